// How an element's logical bytes are stored: one implementation for plain
// elements and one per special-element kind.
#pragma once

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

// Storage of a plain element.  declared_length > 0 reserves that many bytes
// for a new element (Hstartwrite), which then has at least that length.
std::unique_ptr<Storage> open_plain(FileRecord &record, size_t slot, int32_t declared_length,
                                    nqx_error_t *error);

}  // namespace nqx
