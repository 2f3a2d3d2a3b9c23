/*
 * Answers questions about open files by resolving an identifier to its FileRecord or Access and
 * asking that object or its directory. Nothing found is kept between calls, so an answer holds
 * only until the file next changes. A few calls act on the record instead: they commit it, abandon
 * it or cut it back.
 */
#include "core/file_query.h"

#include "core/error_stack.h"
#include "core/id_tables.h"
#include "core/new_file.h"

namespace nqx {

uint64_t file_serial(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    // 0 cannot be mistaken for a file: the counter is raised before use, so the first record gets
    // 1.
    return r == nullptr ? 0 : r->serial();
}

bool serial_open(uint64_t serial) { return record_open(serial); }

bool file_writable(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    return r != nullptr && r->writable();
}

uint64_t file_change_stamp(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    return r == nullptr ? 0 : r->dir().change_stamp();
}

uint64_t file_write_stamp(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    return r == nullptr ? 0 : r->writes();
}

bool file_status(int32_t file_id, struct stat *st) {
    FileRecord *r = file_from_id(file_id);
    return r != nullptr && st != nullptr && r->status(st);
}

std::string file_path(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    return r == nullptr ? std::string() : r->path();
}

bool ref_in_use(int32_t file_id, uint16_t ref) {
    FileRecord *r = file_from_id(file_id);
    return r != nullptr && r->dir().ref_in_use(ref);
}

bool element_exists(int32_t file_id, uint16_t tag, uint16_t ref) {
    QuietErrors quiet;
    return Hexist(file_id, tag, ref) == NQX_SUCCEED;
}

bool file_pending(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    return r != nullptr && r->pending();
}

bool name_pending(const char *path, struct stat *st) {
    if (path == nullptr || !has_pending()) return false;
    FileRecord *r = find_pending(pending_key(path));
    // A pending file whose status cannot be had counts as not pending when st is given, so
    // name_status then falls back to the path itself.
    return r != nullptr && (st == nullptr || r->status(st));
}

int name_status(const char *path, struct stat *st) {
    if (name_pending(path, st)) return 0;
    if (int err = stat_path(path, st); err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

nqx_error_t commit_new_file(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return NQX_E_BAD_FILE_ID;
    return commit_file(*r);
}

void abandon_new_file(int32_t file_id) {
    QuietErrors quiet;
    // Does nothing to a file already at its name, since abandon() returns at once unless the
    // record is pending.
    if (FileRecord *r = file_from_id(file_id)) r->abandon();
}

void give_back_room(int32_t file_id, int64_t size) {
    QuietErrors quiet;
    FileRecord *r = file_from_id(file_id);
    // `size` is only a floor: with size 1000 and a file that was 4096 bytes when opened, at least
    // 4096 stay.
    if (r != nullptr && !r->pending() && !has_access(r)) r->give_back(size);
}

int64_t access_place(int32_t access_id) {
    Access *a = access_from_id(access_id);
    return a == nullptr ? -1 : static_cast<int64_t>(a->slot);
}

bool repeats_earlier_dd(int32_t file_id, int64_t place) {
    FileRecord *r = file_from_id(file_id);
    // The sign is tested before the cast, which would turn -1 into a huge slot number.
    return r != nullptr && place >= 0 && static_cast<size_t>(place) < r->dir().slot_count() &&
           r->dir().duplicate(static_cast<size_t>(place));
}

int32_t start_read_from(int32_t file_id, uint16_t tag, uint16_t ref, int64_t place) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return -1;
    // The search includes `place` itself: to go on after a match in slot 7, pass 8. A negative
    // place starts at slot 0.
    const size_t from = place < 0 ? 0 : static_cast<size_t>(place);
    size_t slot = from >= r->dir().slot_count() ? kNoSlot : r->dir().find_match(from, tag, ref);
    return slot == kNoSlot ? -1 : new_access(r, file_id, slot, false);
}

}  // namespace nqx
