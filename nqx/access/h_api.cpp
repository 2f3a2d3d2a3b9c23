// The C entry points of element access (H) and special-element information.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "core/error_stack.h"
#include "core/file_record.h"
#include "core/id_tables.h"
#include "core/open_close.h"
#include "core/posix_file.h"
#include "storage/special.h"
#include "api_guard.h"

using namespace nqx;

namespace {

// Callers test only for null, which covers both an id that does not resolve and a file that is not
// open for writing.
FileRecord *writable_file(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    if (r != nullptr && !r->writable()) {
        NQX_ERROR(NQX_E_READ_ONLY);
        return nullptr;
    }
    return r;
}

// The slot, pushing NQX_E_NOT_FOUND when it is kNoSlot.
size_t found(size_t slot) {
    // Returns its argument unchanged so that it can wrap a lookup in place; the caller still has
    // to test for kNoSlot. start_write and Hputelement call find() without it, because there a
    // missing element is normal and must not leave an error.
    if (slot == kNoSlot) NQX_ERROR(NQX_E_NOT_FOUND);
    return slot;
}

// The file (writable when `write` is set) and the slot of its element (tag,
// ref); nullptr (error pushed) when either is missing.
FileRecord *file_element(int32_t file_id, uint16_t tag, uint16_t ref, size_t *slot, bool write = false) {
    FileRecord *r = write ? writable_file(file_id) : file_from_id(file_id);
    if (r == nullptr) return nullptr;
    *slot = found(r->dir().find(tag, ref));
    return *slot == kNoSlot ? nullptr : r;
}

// A caller's buffer of `length` bytes: false (NQX_E_BAD_ARGS pushed) when it
// cannot be one.
bool valid_buffer(int32_t length, const void *data) {
    // A null pointer passes when the length is 0, so an empty element can be written without a
    // buffer.
    if (length < 0 || (data == nullptr && length > 0)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return false;
    }
    return true;
}

// Guards the calls that write, create or delete by tag. The base tag is compared, so the special
// form of the null tag is refused as well.
bool writable_tag(uint16_t tag) {
    if (NQX_BASE_TAG(tag) == NQX_TAG_NULL) {  // names no element
        NQX_ERROR(NQX_E_BAD_ARGS);
        return false;
    }
    if (reserved_tag(tag)) {
        NQX_ERROR(NQX_E_RESERVED_TAG);
        return false;
    }
    return true;
}

// Limits the tag of an element about to be created. A special tag is refused because the special
// bit is not the caller's to choose: Hdupdd adds it itself when the source is special. start_write
// asks this only after its lookup has failed.
bool valid_new_tag(uint16_t tag) {
    if (tag == NQX_TAG_WILDCARD || tag == NQX_TAG_NULL || NQX_IS_SPECIAL_TAG(tag)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return false;
    }
    return true;
}

// The logical length and kind of the element in a slot; false when a special
// header cannot be read, a plain DD's range is not one the element could
// hold (a negative length, bytes of a DD block), or the DD repeats an
// earlier DD's element (length then is the DD's).
bool element_shape(FileRecord &r, size_t slot, int32_t *length, int16_t *kind) {
    const DD &dd = r.dir().dd(slot);
    *length = dd.length;
    *kind = NQX_SPECIAL_NONE;
    const bool repeated = r.dir().duplicate(slot);
    if (repeated || !NQX_IS_SPECIAL_TAG(dd.tag)) {
        if (!repeated && dd.length >= 0 && !r.dir().overlaps_blocks(dd.offset, dd.length)) return true;
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        return false;
    }
    SpecialHeader h;
    if (read_special_header(r, slot, &h) != NQX_E_NONE) return false;
    *length = h.length;
    *kind = h.kind;
    return true;
}

// Opens a write access on (tag, ref), creating the element when it does not
// exist; room > 0 reserves that many bytes for a new element.
int32_t start_write(int32_t file_id, uint16_t tag, uint16_t ref, int32_t room, bool reserve) {
    // Tag, file and room are checked before anything is allocated, so a call refused here leaves
    // the directory as it was.
    if (!writable_tag(tag)) return -1;
    FileRecord *r = writable_file(file_id);
    if (r == nullptr) return -1;
    if (room < 0) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    size_t slot = r->dir().find(tag, ref);
    bool created = false;
    if (slot == kNoSlot) {
        if (!valid_new_tag(tag)) return -1;
        // Hnewref returns 0 when it fails, so passing its result on unchecked ends here instead of
        // creating an element with ref 0.
        if (ref == 0) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return -1;
        }
        // The reserved room is not part of the element's length: the DD is created with length 0.
        // With room 100 on a new element, 100 bytes are set aside, the length is 0 and
        // declared_length becomes 100. Without reserve, only a place for 0 bytes is requested.
        int32_t at = reserve && room >= kAlignedLength ? r->allocate_aligned(room)
                                                       : r->allocate(reserve ? room : 0);
        if (at < 0) return -1;
        slot = r->create_element(tag, ref, at, 0);
        if (slot == kNoSlot) return -1;
        // An empty DD points at no data, so it may reach the disk now: an
        // element that is never written to stays, empty.
        r->dir().commit(slot);
        created = true;
    }
    int32_t aid = new_access(r, file_id, slot, true);
    if (aid == -1) return -1;
    // Only a new element owns the room reserved after it.
    if (created && reserve) access_from_id(aid)->declared_length = room;
    access_from_id(aid)->created = created;
    return aid;
}

}  // namespace

extern "C" {

int32_t Hopen(const char *path, int32_t access, int32_t ndds) try {
    ApiScope scope;
    return open_file(path, access, ndds, open_storage);
} NQX_API_CATCH(-1)

int32_t Hclose(int32_t file_id) try {
    ApiScope scope;
    return close_file(file_id) == NQX_E_NONE ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t Hisnqx(const char *path) try {
    ApiScope scope;
    if (path == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return 0;
    }
    return probe_file(path) == NQX_E_NONE ? 1 : 0;
} NQX_API_CATCH(0)

int32_t Hnumber(int32_t file_id, uint16_t tag) try {
    ApiScope scope;
    FileRecord *r = file_from_id(file_id);
    return r == nullptr ? -1 : r->dir().count(tag);
} NQX_API_CATCH(-1)

int32_t Hstartread(int32_t file_id, uint16_t tag, uint16_t ref) try {
    ApiScope scope;
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return -1;
    size_t slot = found(r->dir().find_match(0, tag, ref));
    if (slot == kNoSlot) return -1;
    return new_access(r, file_id, slot, false);
} NQX_API_CATCH(-1)

int32_t Hnextread(int32_t access_id, uint16_t tag, uint16_t ref, int32_t origin) try {
    ApiScope scope;
    Access *a = access_from_id(access_id);
    if (a == nullptr) return -1;
    if (origin != NQX_SEEK_SET && origin != NQX_SEEK_CUR) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    size_t from = origin == NQX_SEEK_SET ? 0 : a->slot + 1;
    size_t slot = found(a->record->dir().find_match(from, tag, ref));
    if (slot == kNoSlot) return -1;
    a->retire_storage();
    a->slot = slot;
    a->position = 0;
    a->declared_length = 0;
    a->generation = a->record->dir().generation(slot);
    return 0;
} NQX_API_CATCH(-1)

int32_t Hinquire(int32_t access_id, int32_t *file_id, uint16_t *tag, uint16_t *ref,
                 int32_t *length, int32_t *offset, int32_t *position, int16_t *access,
                 int16_t *special) try {
    ApiScope scope;
    Access *a = access_from_id(access_id);
    if (a == nullptr) return -1;
    FileRecord &r = *a->record;
    const DD dd = r.dir().dd(a->slot);
    int32_t len = dd.length;
    int16_t kind = NQX_SPECIAL_NONE;
    bool ok = true;
    if (dd.tag != NQX_TAG_NULL) ok = element_shape(r, a->slot, &len, &kind);
    // An open storage knows the length of what it has written but not yet recorded.
    if (a->storage && a->generation == r.dir().generation(a->slot)) len = a->storage->length();
    if (file_id) *file_id = a->file_id;
    if (tag) *tag = dd.tag;
    if (ref) *ref = dd.ref;
    if (length) *length = len;
    if (offset) *offset = dd.offset;
    if (position) *position = a->position;
    if (access) *access = a->write ? NQX_ACCESS_WRITE : NQX_ACCESS_READ;
    if (special) *special = kind;
    return ok ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t Hstartwrite(int32_t file_id, uint16_t tag, uint16_t ref, int32_t length) try {
    ApiScope scope;
    return start_write(file_id, tag, ref, length, true);
} NQX_API_CATCH(-1)

int32_t Hstartaccess(int32_t file_id, uint16_t tag, uint16_t ref, int32_t access) try {
    ApiScope scope;
    if (access & NQX_ACCESS_WRITE) return start_write(file_id, tag, ref, 0, false);
    if (access != NQX_ACCESS_READ) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return -1;
    size_t slot = found(tag == NQX_TAG_NULL ? kNoSlot : r->dir().find_match(0, tag, ref));
    if (slot == kNoSlot) return -1;
    return new_access(r, file_id, slot, false);
} NQX_API_CATCH(-1)

int32_t Hread(int32_t access_id, int32_t length, void *data) try {
    ApiScope scope;
    Access *a = access_from_id(access_id);
    if (a == nullptr) return -1;
    if (!valid_buffer(length, data)) return -1;
    Storage *s = access_storage(*a);
    if (s == nullptr) return -1;
    int32_t n = s->read(a->position, length, data);
    if (n > 0) a->position += n;
    return n;
} NQX_API_CATCH(-1)

int32_t Hwrite(int32_t access_id, int32_t length, const void *data) try {
    ApiScope scope;
    Access *a = access_from_id(access_id);
    if (a == nullptr) return -1;
    if (!a->write || !a->record->writable()) {
        NQX_ERROR(NQX_E_BAD_ACCESS_MODE);
        return -1;
    }
    if (!valid_buffer(length, data)) return -1;
    if (int64_t{a->position} + length > kMaxOffset) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    Storage *s = access_storage(*a);
    if (s == nullptr) return -1;
    int32_t n = s->write(a->position, length, data);
    if (n > 0) a->position += n;
    return n;
} NQX_API_CATCH(-1)

int32_t Hseek(int32_t access_id, int32_t offset, int32_t origin) try {
    ApiScope scope;
    Access *a = access_from_id(access_id);
    if (a == nullptr) return -1;
    Storage *s = access_storage(*a);
    if (s == nullptr) return -1;
    int64_t base = origin == NQX_SEEK_SET ? 0
                   : origin == NQX_SEEK_CUR ? a->position
                   : origin == NQX_SEEK_END ? s->length()
                                            : -1;
    int64_t to = base + offset;
    if (base < 0 || to < 0 || to > std::max(s->length(), a->declared_length)) {
        NQX_ERROR(NQX_E_SEEK);
        return -1;
    }
    a->position = static_cast<int32_t>(to);
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t Hendaccess(int32_t access_id) try {
    ApiScope scope;
    return end_access(access_id) == NQX_E_NONE ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t Hdupdd(int32_t file_id, uint16_t tag, uint16_t ref, uint16_t old_tag, uint16_t old_ref) try {
    ApiScope scope;
    FileRecord *r = writable_file(file_id);
    if (r == nullptr || !writable_tag(tag) || !valid_new_tag(tag)) return -1;
    size_t old = found(r->dir().find(old_tag, old_ref));
    if (old == kNoSlot) return -1;
    if (r->dir().find(tag, ref) != kNoSlot) {
        NQX_ERROR(NQX_E_EXISTS);
        return -1;
    }
    DD src = r->dir().dd(old);
    uint16_t new_tag = NQX_IS_SPECIAL_TAG(src.tag) ? NQX_SPECIAL_TAG(tag) : tag;
    size_t slot = r->create_element(new_tag, ref, src.offset, src.length);
    if (slot == kNoSlot) return -1;
    r->dir().commit(slot);
    return r->flush_directory() == NQX_E_NONE ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t Hdeldd(int32_t file_id, uint16_t tag, uint16_t ref) try {
    ApiScope scope;
    if (!writable_tag(tag)) return -1;
    size_t slot;
    FileRecord *r = file_element(file_id, tag, ref, &slot, true);
    if (r == nullptr) return -1;
    r->dir().set(slot, DD{});
    r->mark_modified();
    return r->flush_directory() == NQX_E_NONE ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

uint16_t Hnewref(int32_t file_id) try {
    ApiScope scope;
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return 0;
    uint16_t ref = r->new_ref();
    if (ref == 0) NQX_ERROR(NQX_E_NO_REF);
    return ref;
} NQX_API_CATCH(0)

int32_t Hputelement(int32_t file_id, uint16_t tag, uint16_t ref, const void *data, int32_t length) try {
    ApiScope scope;
    if (!valid_buffer(length, data) || !writable_tag(tag)) return -1;
    FileRecord *r = writable_file(file_id);
    if (r == nullptr) return -1;
    size_t slot = r->dir().find(tag, ref);
    // A plain element is replaced whole: its new bytes go to a new place and
    // the entry switches to them when they are all written; until then (and
    // for good when the write fails) the element keeps its old bytes.  Only a
    // small update of the same length is made in place.
    bool replace = slot != kNoSlot && !NQX_IS_SPECIAL_TAG(r->dir().dd(slot).tag) &&
                   (r->dir().dd(slot).length != length || length > kSmallUpdate);
    if (replace) {
        DD dd = r->dir().dd(slot);
        int32_t at = length >= kAlignedLength ? r->allocate_aligned(length) : r->allocate(length);
        if (at < 0) return -1;
        dd.offset = at;
        dd.length = 0;
        r->dir().set_live(slot, dd);
    }
    int32_t aid = start_write(file_id, tag, ref, length, true);
    if (aid == -1) {
        if (replace) r->dir().revert(slot);
        return -1;
    }
    if (replace) access_from_id(aid)->declared_length = length;
    int32_t n = Hwrite(aid, length, data);
    bool ended = end_access(aid) == NQX_E_NONE;
    return n == length && ended ? length : -1;
} NQX_API_CATCH(-1)

int32_t Hgetelement(int32_t file_id, uint16_t tag, uint16_t ref, void *data) try {
    ApiScope scope;
    size_t slot;
    FileRecord *r = file_element(file_id, tag, ref, &slot);
    if (r == nullptr) return -1;
    int32_t aid = new_access(r, file_id, slot, false);
    if (aid == -1) return -1;
    Access *a = access_from_id(aid);
    Storage *s = access_storage(*a);
    int32_t n = s == nullptr ? -1 : s->read(0, s->length(), data);
    end_access(aid);
    return n;
} NQX_API_CATCH(-1)

int32_t Hlength(int32_t file_id, uint16_t tag, uint16_t ref) try {
    ApiScope scope;
    size_t slot;
    FileRecord *r = file_element(file_id, tag, ref, &slot);
    if (r == nullptr) return -1;
    int32_t length;
    int16_t kind;
    return element_shape(*r, slot, &length, &kind) ? length : -1;
} NQX_API_CATCH(-1)

int32_t Hexist(int32_t file_id, uint16_t tag, uint16_t ref) try {
    ApiScope scope;
    size_t slot;
    return file_element(file_id, tag, ref, &slot) == nullptr ? -1 : NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t Hgetfileversion(int32_t file_id, uint32_t *major, uint32_t *minor, uint32_t *release,
                        char *text) try {
    ApiScope scope;
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return -1;
    size_t slot = found(r->dir().find_match(0, NQX_TAG_VERSION, NQX_WILDCARD));
    if (slot == kNoSlot) return -1;
    const DD &dd = r->dir().dd(slot);
    if (NQX_IS_SPECIAL_TAG(dd.tag) || dd.length < 12 || !r->range_ok(dd.offset, dd.length)) {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        return -1;
    }
    std::vector<uint8_t> v(static_cast<size_t>(std::min(dd.length, kVersionLength)));
    if (r->read_at(dd.offset, v.data(), v.size()) != static_cast<ssize_t>(v.size())) {
        NQX_ERROR(NQX_E_READ);
        return -1;
    }
    if (major) *major = load_be32(v.data());
    if (minor) *minor = load_be32(v.data() + 4);
    if (release) *release = load_be32(v.data() + 8);
    if (text) {
        size_t n = v.size() - 12;
        std::memcpy(text, v.data() + 12, n);
        std::memset(text + n, 0, static_cast<size_t>(kVersionTextSize + 1) - n);
    }
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t Hgetlibversion(uint32_t *major, uint32_t *minor, uint32_t *release, char *text) try {
    ApiScope scope;
    if (major) *major = kLibMajor;
    if (minor) *minor = kLibMinor;
    if (release) *release = kLibRelease;
    if (text) {
        std::memset(text, 0, kVersionTextSize + 1);
        std::strncpy(text, kLibVersionText, kVersionTextSize);
    }
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t HDget_special_info(int32_t access_id, nqx_special_info *info) try {
    ApiScope scope;
    Access *a = access_from_id(access_id);
    if (a == nullptr) return -1;
    if (info == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    info->key = -1;
    FileRecord &r = *a->record;
    if (!NQX_IS_SPECIAL_TAG(r.dir().dd(a->slot).tag)) {
        NQX_ERROR(NQX_E_NOT_SPECIAL);
        return -1;
    }
    SpecialHeader h;
    if (read_special_header(r, a->slot, &h) != NQX_E_NONE) return -1;
    if (describe_special(h, info) != NQX_E_NONE) {
        std::free(info->cdims);
        std::memset(info, 0, sizeof *info);
        info->key = -1;
        return -1;
    }
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

}  // extern "C"
