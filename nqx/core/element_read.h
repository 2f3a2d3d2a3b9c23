// Whole elements read into the library's own memory.  A length taken from a
// file is a claim, not a fact: memory is taken only as the element really
// gives bytes, so a hostile length costs nothing, and memory that runs out
// is an error code, never an exception out of a C call.
#pragma once

#include <cstdint>
#include <vector>

#include "nqx.h"

namespace nqx {

// Reads `length` bytes from read access aid into *out (replacing what it
// held), in pieces.  0, or the code pushed: the read's own code when a read
// fails, NQX_E_DAMAGED_ELEMENT when the element ends early, NQX_E_NO_MEMORY.
nqx_error_t read_access_bytes(int32_t aid, int64_t length, std::vector<uint8_t> *out);

// The logical bytes of element (tag, ref): 0, or the code pushed, also
// NQX_E_DAMAGED_ELEMENT when its length is above `max`.
nqx_error_t read_element_bytes(int32_t file_id, uint16_t tag, uint16_t ref, int64_t max,
                               std::vector<uint8_t> *out);

// out->resize(n), with memory that runs out pushed as NQX_E_NO_MEMORY.
bool try_resize(std::vector<uint8_t> *out, size_t n);

}  // namespace nqx
