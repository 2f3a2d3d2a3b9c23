// What the object families may ask of a file beyond the public calls: its
// identity, name and status, whether its directory changed, whether a ref is
// taken, and where in directory order a walk stands; and the hooks through
// which a family that keeps a file open of its own accord follows the opens
// and creates of others.  The families include this and the public contract,
// nothing else of the file's internals.  For an
// identifier not in use each pushes its bad-identifier code and gives 0
// (false, -1, an empty name).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "nqx.h"

namespace nqx {

// The identity of the file behind an identifier: equal for identifiers on the
// same file, never given again to a file opened later.
uint64_t file_serial(int32_t file_id);
// Whether the file a serial was given to is still open: state kept for one
// that closed is of no more use, since its serial is never given again.
bool serial_open(uint64_t serial);
bool file_writable(int32_t file_id);
// Changes whenever any DD of the file changes in memory (an element added,
// moved, grown or removed); equal stamps mean the same directory.
uint64_t file_change_stamp(int32_t file_id);
// Changes with every write of the file's bytes through this process (an
// update in place too, which leaves the directory as it was).
uint64_t file_write_stamp(int32_t file_id);
// The status of the open file (its device and inode, size and times as they
// are now); false when it cannot be had.
bool file_status(int32_t file_id, struct stat *st);
// The path the file was first opened by.
std::string file_path(int32_t file_id);
// True when the ref names an element under any tag (empty slots and the
// library's own internal storage aside): what a new object may not take.
bool ref_in_use(int32_t file_id, uint16_t ref);

// The place in directory order of the element an access is on, or -1.
// Places stay while the file is open and across a reopen (the order is the
// file's), so a walk that spans calls keeps one and continues from it.
int64_t access_place(int32_t access_id);
// True when the DD at `place` names an element that an earlier DD names: a
// damaged entry, whose look-ups by tag and ref would give the earlier one.
bool repeats_earlier_dd(int32_t file_id, int64_t place);
// Hstartread searching from `place` on: a read access on the first element
// there that matches tag and ref (0: any).  -1 when none does, with nothing
// pushed (the end of a walk is its caller's to report); -1 and the code
// pushed when the access cannot be had.
int32_t start_read_from(int32_t file_id, uint16_t tag, uint16_t ref, int64_t place);

// Runs f at exit, before the library's own tables are torn down.
void call_at_exit(void (*f)());
// Called before a file is created or replaced, so that a layer above that
// keeps a file open of its own accord lets go of it first; and after a file
// was made (new or replaced), with its identity, so that state kept by
// identity forgets the file that had it before.
void set_create_hooks(void (*before)(), void (*after)(dev_t dev, ino_t ino));
// Called when an identifier on a new file not yet at its name is closed and
// others remain, with the file's serial, so that a layer above that keeps
// the file open of its own accord lets go of it: the caller's close then
// puts the file in place.
void set_pending_close_hook(void (*hook)(uint64_t serial));
// Called before an existing file is opened, with its status, so that a file
// kept open by a layer above, and changed by someone else since, is let go
// of and read afresh.
void set_open_hook(void (*hook)(const struct stat &st));

// Hexist as a question, not a failure: pushes nothing when the element is
// absent (clean-ups and lookups must leave the stack to the real cause).
bool element_exists(int32_t file_id, uint16_t tag, uint16_t ref);

// A new file not yet at its name (created by Hopen and not yet committed).
bool file_pending(int32_t file_id);
// True when this process writes a new file for that name, not yet at it;
// then *st (when given) is that file's status.
bool name_pending(const char *path, struct stat *st = nullptr);
// stat(2) of a name as this process sees it: the pending new file for that
// name, else the file at it.  0, or -1 with errno set.
int name_status(const char *path, struct stat *st);
// Puts a pending new file at its name now, keeping it open (see
// commit_file in the core): 0, or an error (pushed) after which the file is
// abandoned, its identifiers still to be closed.  0 for a file not pending.
nqx_error_t commit_new_file(int32_t file_id);
// Gives up a pending new file: its name stays as it was, and the
// identifiers on it are only good for closing.
void abandon_new_file(int32_t file_id);
// After a failed call: cuts the file back to `size` bytes, as far as nothing
// in it refers to the bytes past that, when no access is open on it.
// Pushes nothing.
void give_back_room(int32_t file_id, int64_t size);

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

// The entries that the calls made while it lives commit are held back: its
// commit() makes them all at once (in one directory write where they share a
// DD block); dropped without (or when an inner batch on the file is dropped),
// the call leaves none of them.  Batches on one file nest.
class EntryBatch {
public:
    explicit EntryBatch(int32_t file_id);
    ~EntryBatch();
    EntryBatch(const EntryBatch &) = delete;
    EntryBatch &operator=(const EntryBatch &) = delete;
    // 0, or an error (pushed) and nothing of the batch made.  The last
    // `visible` new entries (those the object is found and counted by, made
    // last) reach the disk in one write, after the others.
    nqx_error_t commit(size_t visible = 1);

private:
    void end(bool keep, size_t visible, nqx_error_t *error);
    int32_t file_id_ = -1;
    uint64_t file_ = 0;  // the record's serial, 0 when the identifier is not in use
    int64_t start_end_ = 0;  // the end of the allocated space when it began
};

// Points the existing element (tag, ref) at the bytes of (from_tag, from_ref),
// as Hdupdd would make it (special form included).  0, or an error (pushed).
nqx_error_t share_bytes(int32_t file_id, uint16_t tag, uint16_t ref, uint16_t from_tag, uint16_t from_ref);
// True when both elements exist and point at the same bytes.
bool same_bytes(int32_t file_id, uint16_t tag, uint16_t ref, uint16_t other_tag, uint16_t other_ref);

}  // namespace nqx
