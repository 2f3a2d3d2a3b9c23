// What the object families may ask of a file beyond the public calls: its
// identity and whether its directory changed.  For an identifier not in use
// each pushes NQX_E_BAD_FILE_ID and gives 0 (false).
#pragma once

#include <cstdint>

namespace nqx {

// The identity of the file behind an identifier: equal for identifiers on the
// same file, never given again to a file opened later.
uint64_t file_serial(int32_t file_id);
bool file_writable(int32_t file_id);
// Changes whenever any DD of the file changes in memory (an element added,
// moved, grown or removed); equal stamps mean the same directory.
uint64_t file_change_stamp(int32_t file_id);

}  // namespace nqx
