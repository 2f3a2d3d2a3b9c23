// An open access on one element: where it stands, what it may do, and the
// storage it reads and writes through (opened on its first data operation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/directory.h"
#include "core/element_storage.h"
#include "nqx.h"

namespace nqx {

class FileRecord;

struct Access {
    FileRecord *record = nullptr;
    int32_t file_id = -1;
    size_t slot = kNoSlot;
    uint32_t generation = 0;   // of the slot when the storage was opened
    int32_t position = 0;
    bool write = false;
    int32_t declared_length = 0;  // room reserved by Hstartwrite
    bool created = false;  // made a new element: it exists once the access ends, written or not
    std::unique_ptr<Storage> storage;  // opened on first data operation
    // The first failure to record a storage that was put aside before the
    // access ended (a walk moving on); Hendaccess reports it.
    nqx_error_t deferred_error = NQX_E_NONE;

    // Finishes and drops the storage, keeping the first failure for the end.
    void retire_storage();
};

// Opens (or reopens after a change of the slot) the storage of an access.
Storage *access_storage(Access &a);

// Ends an access: its storage's directory entries reach the record, and the
// disk; a new element whose data did not all reach the file is not made.
nqx_error_t end_access(int32_t access_id);

}  // namespace nqx
