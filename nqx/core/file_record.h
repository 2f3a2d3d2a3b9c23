// One in-memory record per open file (by device and inode), shared by every
// identifier the process holds on it, and the tables of file and access
// identifiers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/directory.h"
#include "nqx.h"
#include "core/posix_file.h"
#include "storage/storage.h"

namespace nqx {

constexpr int32_t kMaxOffset = INT32_MAX;
// Elements declared with at least kAlignedLength bytes start at a multiple of
// kAlignment; the bytes skipped belong to no element.
constexpr int64_t kAlignment = 65536;
constexpr int32_t kAlignedLength = 1 << 20;

// The version element (tag 30): major, minor, release, an 80-byte text.
constexpr uint32_t kLibMajor = 1;
constexpr uint32_t kLibMinor = 0;
constexpr uint32_t kLibRelease = 0;
constexpr const char *kLibVersionText = "NQX storage library 1.0.0";
constexpr int32_t kVersionTextSize = 80;
constexpr int32_t kVersionLength = 12 + kVersionTextSize;

class FileRecord {
public:
    FileRecord();
    // Unique for the life of the process: tells a record from a later one that
    // happens to reuse its address.
    uint64_t serial = 0;
    std::string path;       // as given to the first Hopen
    std::string directory;  // directory of the file, for external paths
    dev_t dev = 0;
    ino_t ino = 0;
    PosixFile file;
    bool writable = false;
    bool modified = false;  // something was written since the open
    int open_count = 0;     // identifiers on this record
    Directory dir;
    int64_t file_size = 0;  // size of the file when it was opened
    int64_t eof = 0;        // end of the allocated space
    int64_t disk_size = 0;  // bytes on disk now

    // Reserves n bytes at the end of the file; its offset, or -1 (error pushed).
    int32_t allocate(int64_t n);
    // The same, starting at a multiple of kAlignment (for large elements, whose
    // copies through page-sized buffers then run at full speed).
    int32_t allocate_aligned(int64_t n);
    // Reserves a DD slot, chaining a new DD block when every slot is taken.
    size_t take_slot();
    // A ref unused under any tag but 20 (0 when none is left), and one unused
    // under tag 20.
    uint16_t new_ref() const;
    uint16_t new_special_ref() const;
    // Creates the element (tag, ref) in a new slot with the given live DD
    // (committed later); its slot, or kNoSlot.
    size_t create_element(uint16_t tag, uint16_t ref, int32_t offset, int32_t length);
    // Writes a whole internal element under tag 20; its ref, or 0.
    uint16_t put_special_data(const std::vector<uint8_t> &bytes);
    // Writes bytes at a file offset (marks the file modified).
    bool write_at(int64_t offset, const void *data, size_t n);
    // Extends the file with zeros to at least `end` bytes.
    bool ensure_size(int64_t end);
    // Writes the directory and, when anything changed, the version element.
    nqx_error_t flush(bool final_close);

    // True when [offset, offset + length) is a sane range inside the file.
    bool range_ok(int32_t offset, int32_t length) const;
};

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

// Identifier tables.
FileRecord *file_from_id(int32_t file_id);
Access *access_from_id(int32_t access_id);
int32_t new_access(FileRecord *record, int32_t file_id, size_t slot, bool write);
// Ends an access: its storage's directory entries reach the record.
nqx_error_t end_access(int32_t access_id);

int32_t open_file(const char *path, int32_t access, int32_t ndds);
// Called before a file is created or replaced, so that a layer above that
// keeps a file open of its own accord lets go of it first; and after a file
// was made (new or replaced), with its identity, so that state kept by
// identity forgets the file that had it before.
// Runs f at exit, before the library's own tables are torn down.
void call_at_exit(void (*f)());
void set_create_hooks(void (*before)(), void (*after)(dev_t dev, ino_t ino));
// Called before an existing file is opened, with its status, so that a file
// kept open by a layer above, and changed by someone else since, is let go
// of and read afresh.
void set_open_hook(void (*hook)(const struct stat &st));
nqx_error_t close_file(int32_t file_id);

// Opens (or reopens after a change of the slot) the storage of an access.
Storage *access_storage(Access &a);

}  // namespace nqx
