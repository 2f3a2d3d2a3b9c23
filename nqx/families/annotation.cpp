// Annotations (DFAN).  An element's label (tag NQX_TAG_LABEL) or description
// (NQX_TAG_DESC) is an element that begins with the annotated (tag, ref) and
// goes on with the text; file labels (NQX_TAG_FILE_LABEL) and file descriptions
// (NQX_TAG_FILE_DESC) hold just the text.  No text carries a terminator.
//
// Finding the annotation of an element means knowing the target of every
// annotation element, so an index from target to annotation slot is kept per
// open file record.  When the directory has grown or moved anything, its slots
// are compared in memory with what the index saw and only new or moved
// annotation elements are read; each hit is checked against the element
// itself before it is used.  The first-flag walk
// over file annotations keeps its position in the same per-file state.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/byte_order.h"
#include "core/error_stack.h"
#include "core/file_record.h"
#include "core/id_tables.h"
#include "nqx.h"

namespace nqx {
namespace {

constexpr int32_t kTargetSize = 4;        // (tag, ref) before an element annotation's text
constexpr size_t kMaxCachedFiles = 64;    // per-file states kept, most recently used
constexpr int kKinds = 2;

enum Kind { kLabel = 0, kDesc = 1 };
constexpr std::array<uint16_t, kKinds> kElementTag = {NQX_TAG_LABEL, NQX_TAG_DESC};
constexpr std::array<uint16_t, kKinds> kFileTag = {NQX_TAG_FILE_LABEL, NQX_TAG_FILE_DESC};

// What the index knows of one directory slot: the DD it read there and, when
// that DD is an annotation, its target.
struct SlotSeen {
    bool known = false;
    DD dd;
    bool annotation = false;
    uint32_t target = 0;
};

struct KindIndex {
    // The shape of the directory when the index was last brought up to date;
    // while it holds, nothing was added or moved.
    bool current = false;
    int64_t eof = 0;
    size_t slots = 0;
    std::vector<SlotSeen> seen;                  // per slot
    std::unordered_map<uint32_t, size_t> slot_of;  // target -> lowest annotation slot
};

struct FileState {
    // Which file record this is: the pointer alone could be reused after a close.
    const FileRecord *record = nullptr;
    uint64_t serial = 0;
    KindIndex index[kKinds];
    // The file-annotation walk: the slot to search from.
    size_t cursor[kKinds] = {0, 0};
};

std::vector<std::unique_ptr<FileState>> &states() {
    static std::vector<std::unique_ptr<FileState>> s;
    return s;
}

bool same_record(const FileState &s, const FileRecord &r) {
    return s.serial == r.serial();
}

FileState &state_of(const FileRecord &r) {
    auto &all = states();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (same_record(**it, r)) {
            std::rotate(it, it + 1, all.end());
            return *all.back();
        }
    }
    // The least recently used state goes: mostly one of a file closed long ago.
    if (all.size() >= kMaxCachedFiles) all.erase(all.begin());
    auto s = std::make_unique<FileState>();
    s->record = &r;
    s->serial = r.serial();
    all.push_back(std::move(s));
    return *all.back();
}

void forget(const FileRecord &r) {
    auto &all = states();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&r](const std::unique_ptr<FileState> &s) { return same_record(*s, r); }),
              all.end());
}

uint32_t target_key(uint16_t tag, uint16_t ref) { return (uint32_t{tag} << 16) | ref; }

// The target and the text length of the element annotation (tag, ref); false
// when there is no such element or it is too short to be one.
bool read_target(int32_t fid, const FileRecord &r, uint16_t tag, uint16_t ref, uint32_t *key,
                 int32_t *text_length) {
    if (r.dir().find(tag, ref) == kNoSlot) return false;
    int32_t aid = Hstartread(fid, tag, ref);
    if (aid == -1) return false;
    int32_t length = -1;
    uint8_t head[kTargetSize];
    bool ok = Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr,
                       nullptr) == NQX_SUCCEED &&
              length >= kTargetSize && Hread(aid, kTargetSize, head) == kTargetSize;
    Hendaccess(aid);
    if (!ok) return false;
    *key = target_key(load_be16(head), load_be16(head + 2));
    *text_length = length - kTargetSize;
    return true;
}

bool same_dd(const DD &a, const DD &b) {
    return a.tag == b.tag && a.ref == b.ref && a.offset == b.offset && a.length == b.length;
}

void mark_current(KindIndex &ix, const FileRecord &r) {
    ix.current = true;
    ix.eof = r.allocated_end();
    ix.slots = r.dir().slot_count();
}

// Records what slot now holds, keeping slot_of the lowest slot per target.
// Targets that lost their slot are collected in `orphans`.
void note_slot(KindIndex &ix, size_t slot, const SlotSeen &now, std::vector<uint32_t> *orphans) {
    SlotSeen &was = ix.seen[slot];
    if (was.annotation) {
        auto it = ix.slot_of.find(was.target);
        if (it != ix.slot_of.end() && it->second == slot) {
            ix.slot_of.erase(it);
            orphans->push_back(was.target);
        }
    }
    was = now;
    if (now.annotation) {
        auto [it, added] = ix.slot_of.emplace(now.target, slot);
        if (!added && slot < it->second) it->second = slot;
    }
}

// Brings the index up to date: the slots are compared in memory and only the
// annotation elements that are new or moved are read.
void refresh(int32_t fid, const FileRecord &r, KindIndex &ix, Kind kind) {
    if (ix.current && ix.eof == r.allocated_end() && ix.slots == r.dir().slot_count()) return;
    const uint16_t tag = kElementTag[kind];
    const size_t n = r.dir().slot_count();
    ix.seen.resize(n);
    std::vector<uint32_t> orphans;
    for (size_t slot = 0; slot < n; slot++) {
        const DD &dd = r.dir().dd(slot);
        const SlotSeen &was = ix.seen[slot];
        const bool is_annotation_tag = dd.tag != NQX_TAG_NULL && NQX_BASE_TAG(dd.tag) == tag;
        if (was.known && same_dd(was.dd, dd)) continue;
        if (!is_annotation_tag && !was.annotation) {
            ix.seen[slot].known = true;
            ix.seen[slot].dd = dd;
            continue;
        }
        SlotSeen now;
        now.known = true;
        now.dd = dd;
        int32_t length;
        if (is_annotation_tag) now.annotation = read_target(fid, r, tag, dd.ref, &now.target, &length);
        note_slot(ix, slot, now, &orphans);
    }
    // A target whose annotation went may have another one further on.
    for (uint32_t target : orphans) {
        if (ix.slot_of.count(target) != 0) continue;
        for (size_t slot = 0; slot < n; slot++) {
            if (ix.seen[slot].annotation && ix.seen[slot].target == target) {
                ix.slot_of.emplace(target, slot);
                break;
            }
        }
    }
    mark_current(ix, r);
}

// The ref of the annotation of (tag, ref) and its text length; 0 when none.
// On return the index is current.
uint16_t find_annotation(int32_t fid, const FileRecord &r, Kind kind, uint16_t tag, uint16_t ref,
                         int32_t *text_length) {
    KindIndex &ix = state_of(r).index[kind];
    const uint32_t want = target_key(tag, ref);
    refresh(fid, r, ix, kind);
    for (int attempt = 0;; attempt++) {
        auto it = ix.slot_of.find(want);
        if (it == ix.slot_of.end()) return 0;
        const uint16_t ann = ix.seen[it->second].dd.ref;
        uint32_t key;
        if (read_target(fid, r, kElementTag[kind], ann, &key, text_length) && key == want)
            return ann;
        if (attempt > 0) return 0;
        // The element changed in place under the index: read every one again.
        ix = KindIndex{};
        refresh(fid, r, ix, kind);
    }
}

// A file opened by name for one call; a record the caller already holds open
// is shared, one opened only for this call is closed again (and its state
// dropped with it).
class NamedFile {
public:
    NamedFile(const char *filename, bool write) {
        if (filename == nullptr) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return;
        }
        struct stat st;
        if (write && ::stat(filename, &st) != 0) {  // annotating never creates a file
            NQX_ERROR(NQX_E_FILE_NOT_FOUND);
            return;
        }
        fid_ = Hopen(filename, write ? NQX_ACC_RDWR : NQX_ACC_READ, 0);
        if (fid_ == -1) return;
        record_ = file_from_id(fid_);
        sole_ = record_->open_count() == 1;
    }
    ~NamedFile() { close(); }
    NamedFile(const NamedFile &) = delete;
    NamedFile &operator=(const NamedFile &) = delete;

    bool ok() const { return fid_ != -1; }
    int32_t id() const { return fid_; }
    FileRecord &record() const { return *record_; }
    // Closes the file; false when that failed.
    bool close() {
        if (fid_ == -1) return true;
        if (sole_) forget(*record_);
        bool ok = Hclose(fid_) == NQX_SUCCEED;
        fid_ = -1;
        return ok;
    }

private:
    int32_t fid_ = -1;
    FileRecord *record_ = nullptr;
    bool sole_ = false;
};

int32_t element_length(const char *filename, Kind kind, uint16_t tag, uint16_t ref) {
    NamedFile f(filename, false);
    if (!f.ok()) return -1;
    int32_t length = 0;
    if (find_annotation(f.id(), f.record(), kind, tag, ref, &length) == 0) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return -1;
    }
    return length;
}

// Reads up to capacity - 1 bytes of the text after `skip` bytes of the element
// (tag, ref) and terminates it; the bytes stored, or -1.
int32_t read_text(int32_t fid, uint16_t tag, uint16_t ref, int32_t skip, char *out,
                  int32_t capacity) {
    int32_t aid = Hstartread(fid, tag, ref);
    if (aid == -1) return -1;
    int32_t length = 0;
    bool ok = Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, nullptr) ==
              NQX_SUCCEED;  // a damaged element must not read as an empty text
    int32_t n = ok ? std::min(std::max(length - skip, 0), capacity - 1) : 0;
    ok = ok && (skip == 0 || Hseek(aid, skip, NQX_SEEK_SET) == NQX_SUCCEED) &&
              (n == 0 || Hread(aid, n, out) == n);
    Hendaccess(aid);
    if (!ok) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return n;
}

int32_t element_text(const char *filename, Kind kind, uint16_t tag, uint16_t ref, char *out,
                     int32_t capacity) {
    if (out == nullptr || capacity < 1) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    out[0] = '\0';
    NamedFile f(filename, false);
    if (!f.ok()) return -1;
    int32_t length = 0;
    uint16_t ann = find_annotation(f.id(), f.record(), kind, tag, ref, &length);
    if (ann == 0) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return -1;
    }
    return read_text(f.id(), kElementTag[kind], ann, kTargetSize, out, capacity);
}

int32_t put_element_text(const char *filename, Kind kind, uint16_t tag, uint16_t ref,
                         const char *text, int32_t length) {
    if (text == nullptr || length < 0 || tag == NQX_TAG_WILDCARD || ref == 0 ||
        length > kMaxOffset - kTargetSize) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    NamedFile f(filename, true);
    if (!f.ok()) return -1;
    FileRecord &r = f.record();
    int32_t old_length = 0;
    uint16_t ann = find_annotation(f.id(), r, kind, tag, ref, &old_length);
    const bool is_new = ann == 0;
    if (is_new) {
        ann = Hnewref(f.id());
        if (ann == 0) return -1;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(kTargetSize) + static_cast<size_t>(length));
    store_be16(bytes.data(), tag);
    store_be16(bytes.data() + 2, ref);
    if (length > 0) std::memcpy(bytes.data() + kTargetSize, text, static_cast<size_t>(length));
    const int32_t size = static_cast<int32_t>(bytes.size());
    if (Hputelement(f.id(), kElementTag[kind], ann, bytes.data(), size) != size) return -1;
    // The index was current before this write; it stays so with the new element.
    KindIndex &ix = state_of(r).index[kind];
    size_t slot = r.dir().find(kElementTag[kind], ann);
    if (slot != kNoSlot && ix.seen.size() == r.dir().slot_count()) {
        SlotSeen now;
        now.known = true;
        now.dd = r.dir().dd(slot);
        now.annotation = true;
        now.target = target_key(tag, ref);
        std::vector<uint32_t> orphans;
        note_slot(ix, slot, now, &orphans);
        mark_current(ix, r);
    } else {
        ix.current = false;
    }
    return f.close() ? NQX_SUCCEED : NQX_FAIL;
}

// The next file annotation of the walk: its slot, or kNoSlot (error pushed).
size_t next_file_annotation(const FileRecord &r, FileState &s, Kind kind, int32_t is_first) {
    if (is_first) s.cursor[kind] = 0;
    size_t slot = r.dir().find_match(s.cursor[kind], kFileTag[kind], NQX_WILDCARD);
    if (slot == kNoSlot) NQX_ERROR(NQX_E_NO_MORE);
    return slot;
}

int32_t file_length(int32_t fid, Kind kind, int32_t is_first) {
    FileRecord *r = file_from_id(fid);
    if (r == nullptr) return -1;
    size_t slot = next_file_annotation(*r, state_of(*r), kind, is_first);
    if (slot == kNoSlot) return -1;
    return Hlength(fid, kFileTag[kind], r->dir().dd(slot).ref);
}

int32_t file_text(int32_t fid, Kind kind, char *out, int32_t capacity, int32_t is_first) {
    if (out == nullptr || capacity < 1) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    out[0] = '\0';
    FileRecord *r = file_from_id(fid);
    if (r == nullptr) return -1;
    FileState &s = state_of(*r);
    size_t slot = next_file_annotation(*r, s, kind, is_first);
    if (slot == kNoSlot) return -1;
    s.cursor[kind] = slot + 1;  // moves past it even when it cannot be read
    return read_text(fid, kFileTag[kind], r->dir().dd(slot).ref, 0, out, capacity);
}

int32_t add_file_text(int32_t fid, Kind kind, const char *text, int32_t length) {
    if (text == nullptr || length < 0) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    if (file_from_id(fid) == nullptr) return -1;
    uint16_t ref = Hnewref(fid);
    if (ref == 0) return -1;
    return Hputelement(fid, kFileTag[kind], ref, text, length) == length ? NQX_SUCCEED : NQX_FAIL;
}

// The length of a caller's terminated text; -1 (error pushed) when there is
// none or it is longer than an element may be.
int32_t text_length(const char *text) {
    if (text == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(kMaxOffset)) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    return static_cast<int32_t>(n);
}

}  // namespace
}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t DFANgetlablen(const char *filename, uint16_t tag, uint16_t ref) {
    ApiScope scope;
    return element_length(filename, kLabel, tag, ref);
}

int32_t DFANgetdesclen(const char *filename, uint16_t tag, uint16_t ref) {
    ApiScope scope;
    return element_length(filename, kDesc, tag, ref);
}

int32_t DFANgetlabel(const char *filename, uint16_t tag, uint16_t ref, char *label,
                     int32_t maxlen) {
    ApiScope scope;
    return element_text(filename, kLabel, tag, ref, label, maxlen);
}

int32_t DFANgetdesc(const char *filename, uint16_t tag, uint16_t ref, char *desc,
                    int32_t maxlen) {
    ApiScope scope;
    return element_text(filename, kDesc, tag, ref, desc, maxlen);
}

int32_t DFANputlabel(const char *filename, uint16_t tag, uint16_t ref, const char *label) {
    ApiScope scope;
    int32_t n = text_length(label);
    if (n < 0) return -1;
    return put_element_text(filename, kLabel, tag, ref, label, n);
}

int32_t DFANputdesc(const char *filename, uint16_t tag, uint16_t ref, const char *desc,
                    int32_t desclen) {
    ApiScope scope;
    return put_element_text(filename, kDesc, tag, ref, desc, desclen);
}

int32_t DFANaddfid(int32_t file_id, const char *id) {
    ApiScope scope;
    int32_t n = text_length(id);
    if (n < 0) return -1;
    return add_file_text(file_id, kLabel, id, n);
}

int32_t DFANaddfds(int32_t file_id, const char *desc, int32_t desclen) {
    ApiScope scope;
    return add_file_text(file_id, kDesc, desc, desclen);
}

int32_t DFANgetfidlen(int32_t file_id, int32_t is_first) {
    ApiScope scope;
    return file_length(file_id, kLabel, is_first);
}

int32_t DFANgetfid(int32_t file_id, char *id, int32_t maxlen, int32_t is_first) {
    ApiScope scope;
    return file_text(file_id, kLabel, id, maxlen, is_first);
}

int32_t DFANgetfdslen(int32_t file_id, int32_t is_first) {
    ApiScope scope;
    return file_length(file_id, kDesc, is_first);
}

int32_t DFANgetfds(int32_t file_id, char *desc, int32_t maxlen, int32_t is_first) {
    ApiScope scope;
    return file_text(file_id, kDesc, desc, maxlen, is_first);
}

}  // extern "C"
