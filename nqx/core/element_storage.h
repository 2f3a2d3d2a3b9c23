// How an element's logical bytes are stored, as the accesses of the core see
// it: one implementation for plain elements and one per special kind, all in
// the storage layer, which hands the core its opener when a file is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "nqx.h"

namespace nqx {

class FileRecord;

class Storage {
public:
    virtual ~Storage() = default;
    // The element's logical length.
    virtual int32_t length() const = 0;
    // Reads up to n bytes at pos (fewer at the end); the count, or -1 (error pushed).
    virtual int32_t read(int32_t pos, int32_t n, void *buf) = 0;
    // Writes n bytes at pos, growing the element as needed; n, or -1.
    virtual int32_t write(int32_t pos, int32_t n, const void *buf) = 0;
    // Makes what was written reach the directory; 0 or an error code (pushed).
    virtual nqx_error_t finish() = 0;
};

// Opens the storage of the element in `slot`, plain or special; a plain
// element gets room for declared_length bytes (Hstartwrite).  nullptr with
// *error set (and pushed) on failure.
using StorageOpener = std::unique_ptr<Storage> (*)(FileRecord &record, size_t slot,
                                                   int32_t declared_length, nqx_error_t *error);

}  // namespace nqx
