/*
 * Keeps the process-wide registry of open file records and two identifier tables, for files and
 * for accesses, that point into it. The registry owns the records; the tables hold bare pointers,
 * so identifiers and accesses have to go before their record is dropped. A batch remembers the
 * record's serial number beside the file identifier, because a freed identifier can be handed out
 * again for another file.
 */
#include "core/id_tables.h"

#include <algorithm>
#include <vector>

#include "core/file_query.h"
#include "core/handle_table.h"
#include "core/object_ids.h"

namespace nqx {
namespace {

std::vector<std::unique_ptr<FileRecord>> &records() {
    static std::vector<std::unique_ptr<FileRecord>> r;
    return r;
}
HandleTable<FileRecord *> &file_ids() {
    static HandleTable<FileRecord *> ids(kFileIdBase, kMaxIds, NQX_E_BAD_FILE_ID, NQX_E_TOO_MANY_FILES);
    return ids;
}
HandleTable<Access> &accesses() {
    static HandleTable<Access> a(kAccessIdBase, kMaxAccesses, NQX_E_BAD_ACCESS_ID, NQX_E_TOO_MANY_ACCESSES);
    return a;
}

}  // namespace

void ensure_tables() {
    // Function-local statics are destroyed in reverse order of construction, so when this is their
    // first use the accesses go first and the records they point to last.
    records();
    file_ids();
    accesses();
}

FileRecord *find_record(dev_t dev, ino_t ino) {
    for (auto &r : records())
        if (r->is(dev, ino)) return r.get();
    return nullptr;
}

// The pending test matters because a record keeps its target after the commit; without it a
// committed file would still match.
FileRecord *find_pending(const std::string &key) {
    for (auto &r : records())
        if (r->pending() && r->target() == key) return r.get();
    return nullptr;
}

bool record_open(uint64_t serial) {
    for (auto &r : records())
        if (r->serial() == serial) return true;
    return false;
}

FileRecord *add_record(std::unique_ptr<FileRecord> record) {
    records().push_back(std::move(record));
    return records().back().get();
}

void drop_record(FileRecord *record) {
    auto &recs = records();
    recs.erase(std::remove_if(recs.begin(), recs.end(),
                              [record](const std::unique_ptr<FileRecord> &p) { return p.get() == record; }),
               recs.end());
}

FileRecord *file_from_id(int32_t file_id) {
    FileRecord **r = file_ids().find(file_id);
    return r == nullptr ? nullptr : *r;
}

int32_t new_file_id(FileRecord *record) {
    int32_t id = file_ids().add(record);
    if (id != -1) record->add_id();
    return id;
}

// Uses peek, so an identifier not in use is ignored without an error. The record stays registered
// even when its count reaches 0.
void remove_file_id(int32_t file_id) {
    FileRecord *r = file_ids().peek(file_id) == nullptr ? nullptr : *file_ids().peek(file_id);
    if (r == nullptr) return;
    file_ids().remove(file_id);
    r->drop_id();
}

uint16_t reserve_ref(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return 0;
    uint16_t ref = r->new_ref();
    if (ref == 0) {
        NQX_ERROR(NQX_E_NO_REF);
        return 0;
    }
    r->dir().hold_ref(ref);
    return ref;
}

// The serial must match as well: if the identifier was freed and given to another file, that file
// would otherwise lose its hold on the same ref number.
void release_ref(int32_t file_id, uint64_t file, uint16_t ref) {
    FileRecord *r = file_ids().peek(file_id) == nullptr ? nullptr : *file_ids().peek(file_id);
    if (r != nullptr && r->serial() == file) r->dir().release_ref(ref);
}

namespace {
FileRecord *record_of(int32_t file_id, uint64_t serial) {
    FileRecord *const *r = file_ids().peek(file_id);
    return r != nullptr && *r != nullptr && (*r)->serial() == serial ? *r : nullptr;
}
}  // namespace

EntryBatch::EntryBatch(int32_t file_id) : file_id_(file_id) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr || !r->writable()) return;
    file_ = r->serial();
    // The floor for a later give_back: if the space ended at 1000 here and a dropped batch grew it
    // to 1400, at most those 400 bytes are returned.
    start_end_ = r->allocated_end();
    r->begin_batch();
}

// Drops a batch that was never committed; after a commit file_ is 0 and this does nothing.
EntryBatch::~EntryBatch() { end(false, 1, nullptr); }

nqx_error_t EntryBatch::commit(size_t visible) {
    nqx_error_t e = NQX_E_NONE;
    end(true, visible, &e);
    return e;
}

void EntryBatch::end(bool keep, size_t visible, nqx_error_t *error) {
    if (file_ == 0) return;
    FileRecord *r = record_of(file_id_, file_);
    file_ = 0;
    if (r == nullptr) return;
    nqx_error_t e = r->end_batch(keep, visible);
    if (error != nullptr) *error = e;
    // What a batch that left nothing wrote is room no entry points at; an
    // access still open may be writing past it, so then it stays.
    if ((!keep || e != NQX_E_NONE) && !has_access(r)) r->give_back(start_end_);
}

// Points the entry of (tag, ref) at the bytes of the other element: both entries then carry the
// same offset and length, and no data is copied. Both elements must already exist.
nqx_error_t share_bytes(int32_t file_id, uint16_t tag, uint16_t ref, uint16_t from_tag, uint16_t from_ref) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return NQX_E_BAD_FILE_ID;
    size_t slot = r->dir().find(tag, ref);
    size_t from = r->dir().find(from_tag, from_ref);
    if (slot == kNoSlot || from == kNoSlot) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return NQX_E_NOT_FOUND;
    }
    DD dd = r->dir().dd(from);
    // The base tag is the target's, but the special mark follows the source, since it belongs with
    // the bytes now shared.
    dd.tag = NQX_IS_SPECIAL_TAG(dd.tag) ? NQX_SPECIAL_TAG(NQX_BASE_TAG(tag)) : NQX_BASE_TAG(tag);
    dd.ref = ref;
    r->dir().set(slot, dd);
    r->mark_modified();
    return r->flush_directory();
}

// Compares where the elements lie, not what they hold: equal contents at different offsets give
// false.
bool same_bytes(int32_t file_id, uint16_t tag, uint16_t ref, uint16_t other_tag, uint16_t other_ref) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return false;
    size_t a = r->dir().find(tag, ref);
    size_t b = r->dir().find(other_tag, other_ref);
    if (a == kNoSlot || b == kNoSlot) return false;
    const DD &x = r->dir().dd(a);
    const DD &y = r->dir().dd(b);
    return x.offset == y.offset && x.length == y.length &&
           NQX_IS_SPECIAL_TAG(x.tag) == NQX_IS_SPECIAL_TAG(y.tag);
}

int32_t reserve_room(int32_t file_id, int32_t length) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return -1;
    if (!r->writable()) {
        NQX_ERROR(NQX_E_READ_ONLY);
        return -1;
    }
    return r->reserve(length);
}

// The bytes go out before the entry is created, so a failed write leaves no element. When only the
// final flush fails, *made is already true although an error is returned, so a caller has to look
// at both.
nqx_error_t put_into_room(int32_t file_id, uint16_t tag, uint16_t ref, int32_t offset, const void *data,
                          int32_t length, bool *made) {
    *made = false;
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return NQX_E_BAD_FILE_ID;
    if (!r->writable()) {
        NQX_ERROR(NQX_E_READ_ONLY);
        return NQX_E_READ_ONLY;
    }
    if (r->dir().find(tag, ref) != kNoSlot) {
        NQX_ERROR(NQX_E_EXISTS);
        return NQX_E_EXISTS;
    }
    // The sum is taken in 64 bits: offset 2147483000 plus length 1000 is 2147484000, past the
    // int32_t maximum of 2147483647.
    if (offset < 0 || length < 0 || int64_t{offset} + length > r->allocated_end()) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return NQX_E_BAD_ARGS;
    }
    if (!r->write_at(offset, data, static_cast<size_t>(length))) {
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }
    size_t slot = r->create_element(tag, ref, offset, length);
    if (slot == kNoSlot) return NQX_E_TOO_LARGE;
    r->dir().commit(slot);
    *made = true;
    return r->flush_directory();  // pushes its own error
}

Access *access_from_id(int32_t access_id) { return accesses().find(access_id); }

int32_t new_access(FileRecord *record, int32_t file_id, size_t slot, bool write) {
    Access a;
    a.record = record;
    a.file_id = file_id;
    a.slot = slot;
    a.write = write;
    a.generation = record->dir().generation(slot);
    return accesses().add(std::move(a));
}

void remove_access(int32_t access_id) { accesses().remove(access_id); }

bool has_access(const FileRecord *record) {
    bool found = false;
    accesses().for_each([&](int32_t, const Access &a) { found = found || a.record == record; });
    return found;
}

bool has_pending() {
    for (auto &r : records())
        if (r->pending()) return true;
    return false;
}

// Once f has removed its access, the reference it was given dangles and must not be read.
void for_each_access(void (*f)(void *context, int32_t id, const Access &a), void *context) {
    accesses().for_each([&](int32_t id, const Access &a) { f(context, id, a); });
}

}  // namespace nqx
