// What the object families may ask of a file beyond the public calls: its
// identity and whether its directory changed.  For an identifier not in use
// each pushes NQX_E_BAD_FILE_ID and gives 0 (false).
#pragma once

#include <cstdint>

#include "nqx.h"

namespace nqx {

// The identity of the file behind an identifier: equal for identifiers on the
// same file, never given again to a file opened later.
uint64_t file_serial(int32_t file_id);
bool file_writable(int32_t file_id);
// Changes whenever any DD of the file changes in memory (an element added,
// moved, grown or removed); equal stamps mean the same directory.
uint64_t file_change_stamp(int32_t file_id);
// A ref for an object that is written later: Hnewref and every other
// reservation pass over it until it is released, though no element has it
// yet.  0 (error pushed) when no ref is left.
uint16_t reserve_ref(int32_t file_id);
// Lets go of a reserved ref, when the identifier is still on the file with
// identity `file` (a closed file took its reservations with it).
void release_ref(int32_t file_id, uint64_t file, uint16_t ref);

// Room at the end of the allocated space for a new element that is written
// later, so that what is written meanwhile comes after it and may go on
// growing in place: its offset, or -1 (error pushed).  Room never used stays
// unused space.
int32_t reserve_room(int32_t file_id, int32_t length);
// Writes a new plain element (tag, ref) into room from reserve_room (at most
// its length): its bytes first, then its DD.  0, or an error (pushed); *made
// tells whether the element exists now (true with a failed directory write,
// whose DD then stays pending as for every other element).
nqx_error_t put_into_room(int32_t file_id, uint16_t tag, uint16_t ref, int32_t offset, const void *data,
                          int32_t length, bool *made);

}  // namespace nqx
