// Annotations (DFAN).  An element's label (tag NQX_TAG_LABEL) or description
// (NQX_TAG_DESC) is an element that begins with the annotated (tag, ref) and
// goes on with the text; file labels (NQX_TAG_FILE_LABEL) and file descriptions
// (NQX_TAG_FILE_DESC) hold just the text.  No text carries a terminator.
//
// Finding the annotation of an element means knowing the target of every
// annotation element, so an index from target to annotation is kept per open
// file.  When the file's directory has changed, the annotation elements are
// walked again and only the new or moved ones are read; each hit is checked
// against the element itself before it is used.  The first-flag walk over
// file annotations keeps its position in the same per-file state.  All of it
// goes through the public element calls.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/byte_order.h"
#include "core/error_stack.h"
#include "core/file_query.h"
#include "families/named_file.h"
#include "nqx.h"
#include "api_guard.h"

namespace nqx {
namespace {

constexpr int32_t kTargetSize = 4;        // (tag, ref) before an element annotation's text
constexpr size_t kMaxCachedFiles = 64;    // per-file states kept, most recently used
constexpr int kKinds = 2;

enum Kind { kLabel = 0, kDesc = 1 };
constexpr std::array<uint16_t, kKinds> kElementTag = {NQX_TAG_LABEL, NQX_TAG_DESC};
constexpr std::array<uint16_t, kKinds> kFileTag = {NQX_TAG_FILE_LABEL, NQX_TAG_FILE_DESC};

// What the index read of one annotation element, and where it lay then.
struct Seen {
    int32_t offset = 0;
    int32_t length = 0;
    bool annotation = false;  // long enough to name a target
    uint32_t target = 0;
};

struct KindIndex {
    // The directory's stamp when the index was last brought up to date.
    bool current = false;
    uint64_t stamp = 0;
    std::unordered_map<uint16_t, Seen> by_ref;     // annotation elements
    std::unordered_map<uint32_t, uint16_t> ref_of;  // target -> first annotation in directory order
};

struct FileState {
    uint64_t serial = 0;  // the file's identity; never reused by a later file
    KindIndex index[kKinds];
    // The file-annotation walk: how many it has passed.
    size_t passed[kKinds] = {0, 0};
};

std::vector<std::unique_ptr<FileState>> &states() {
    static std::vector<std::unique_ptr<FileState>> s;
    return s;
}

// The state of the file behind an identifier (made when there is none yet).
FileState &state_of(int32_t fid) {
    const uint64_t serial = file_serial(fid);
    auto &all = states();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if ((*it)->serial == serial) {
            std::rotate(it, it + 1, all.end());
            return *all.back();
        }
    }
    // The states of files closed since go (no identifier reaches them again),
    // then the least recently used one if still too many are kept.
    std::erase_if(all, [](const std::unique_ptr<FileState> &s) { return !serial_open(s->serial); });
    if (all.size() >= kMaxCachedFiles) all.erase(all.begin());
    auto s = std::make_unique<FileState>();
    s->serial = serial;
    all.push_back(std::move(s));
    return *all.back();
}

uint32_t target_key(uint16_t tag, uint16_t ref) { return (uint32_t{tag} << 16) | ref; }

// The target named at the start of the element under access `aid`
// (positioned at its start), whose length is given; false when it is too
// short to name one or cannot be read.
bool read_target_at(int32_t aid, int32_t length, uint32_t *key) {
    uint8_t head[kTargetSize];
    if (length < kTargetSize || Hread(aid, kTargetSize, head) != kTargetSize) return false;
    *key = target_key(load_be16(head), load_be16(head + 2));
    return true;
}

// The target and the text length of the element annotation (tag, ref); false
// when there is no such element or it is too short to be one.
bool read_target(int32_t fid, uint16_t tag, uint16_t ref, uint32_t *key, int32_t *text_length) {
    if (!element_exists(fid, tag, ref)) return false;
    int32_t aid = Hstartread(fid, tag, ref);
    if (aid == -1) return false;
    int32_t length = -1;
    bool ok = Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, nullptr) ==
                  NQX_SUCCEED &&
              read_target_at(aid, length, key);
    Hendaccess(aid);
    if (!ok) return false;
    *text_length = length - kTargetSize;
    return true;
}

// Brings the index up to date: the annotation elements are walked and only
// those that are new or moved are read.
void refresh(int32_t fid, KindIndex &ix, Kind kind) {
    const uint64_t stamp = file_change_stamp(fid);
    if (ix.current && ix.stamp == stamp) return;
    std::unordered_map<uint16_t, Seen> by_ref;
    std::unordered_map<uint32_t, uint16_t> ref_of;
    const uint16_t tag = kElementTag[kind];
    // Asked first, so that a file without any pushes no error.
    int32_t aid = Hnumber(fid, tag) > 0 ? Hstartread(fid, tag, NQX_WILDCARD) : -1;
    // The walk's end is no failure: it pushes nothing.
    auto next = [aid, tag] {
        QuietErrors quiet;
        return Hnextread(aid, tag, NQX_WILDCARD, NQX_SEEK_CUR);
    };
    for (int32_t st = aid == -1 ? -1 : 0; st == 0; st = next()) {
        uint16_t ref = 0;
        int32_t length = -1, offset = -1;
        if (Hinquire(aid, nullptr, nullptr, &ref, &length, &offset, nullptr, nullptr, nullptr) != NQX_SUCCEED)
            continue;  // damaged: no annotation
        Seen now;
        now.offset = offset;
        now.length = length;
        auto was = ix.by_ref.find(ref);
        if (was != ix.by_ref.end() && was->second.offset == offset && was->second.length == length) {
            now = was->second;
        } else {
            now.annotation = read_target_at(aid, length, &now.target);
        }
        if (!by_ref.emplace(ref, now).second) continue;  // a duplicate DD: the first one counts
        if (now.annotation) ref_of.emplace(now.target, ref);
    }
    if (aid != -1) Hendaccess(aid);
    ix.by_ref = std::move(by_ref);
    ix.ref_of = std::move(ref_of);
    ix.current = true;
    ix.stamp = stamp;
}

// The ref of the annotation of (tag, ref) and its text length; 0 when none.
// On return the index is current.
uint16_t find_annotation(int32_t fid, Kind kind, uint16_t tag, uint16_t ref, int32_t *text_length) {
    KindIndex &ix = state_of(fid).index[kind];
    const uint32_t want = target_key(tag, ref);
    refresh(fid, ix, kind);
    for (int attempt = 0;; attempt++) {
        auto it = ix.ref_of.find(want);
        if (it == ix.ref_of.end()) return 0;
        const uint16_t ann = it->second;
        uint32_t key;
        if (read_target(fid, kElementTag[kind], ann, &key, text_length) && key == want) return ann;
        if (attempt > 0) return 0;
        // The element changed in place under the index: read every one again.
        ix = KindIndex{};
        refresh(fid, ix, kind);
    }
}

// A file opened by name for one call; a file the caller already holds open
// is shared (the open then makes a second identifier on it).  A read goes
// through the file that the calls by name keep open, so that reading the
// annotations of many elements neither reopens the file nor rebuilds its
// index on every call.
class NamedFile {
public:
    NamedFile(const char *filename, bool write) {
        if (filename == nullptr) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return;
        }
        if (!write) {
            read_.emplace(filename, named::Mode::kRead);
            fid_ = read_->id();
            return;
        }
        struct stat st;
        if (write && name_status(filename, &st) != 0) {  // annotating never creates a file
            NQX_ERROR(NQX_E_FILE_NOT_FOUND);
            return;
        }
        fid_ = Hopen(filename, write ? NQX_ACC_RDWR : NQX_ACC_READ, 0);
    }
    ~NamedFile() { close(); }
    NamedFile(const NamedFile &) = delete;
    NamedFile &operator=(const NamedFile &) = delete;

    bool ok() const { return fid_ != -1; }
    int32_t id() const { return fid_; }
    // Closes the file; false when that failed.
    bool close() {
        if (read_) {
            read_.reset();
            fid_ = -1;
            return true;
        }
        if (fid_ == -1) return true;
        bool ok = Hclose(fid_) == NQX_SUCCEED;
        fid_ = -1;
        return ok;
    }

private:
    std::optional<named::Call> read_;
    int32_t fid_ = -1;
};

int32_t element_length(const char *filename, Kind kind, uint16_t tag, uint16_t ref) {
    NamedFile f(filename, false);
    if (!f.ok()) return -1;
    int32_t length = 0;
    if (find_annotation(f.id(), kind, tag, ref, &length) == 0) {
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
    uint16_t ann = find_annotation(f.id(), kind, tag, ref, &length);
    if (ann == 0) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return -1;
    }
    return read_text(f.id(), kElementTag[kind], ann, kTargetSize, out, capacity);
}

int32_t put_element_text(const char *filename, Kind kind, uint16_t tag, uint16_t ref,
                         const char *text, int32_t length) {
    if (text == nullptr || length < 0 || tag == NQX_TAG_WILDCARD || ref == 0 ||
        length > NQX_MAX_LENGTH - kTargetSize) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    NamedFile f(filename, true);
    if (!f.ok()) return -1;
    KindIndex &ix = state_of(f.id()).index[kind];
    int32_t old_length = 0;
    uint16_t ann = find_annotation(f.id(), kind, tag, ref, &old_length);
    const uint64_t stamp_before = file_change_stamp(f.id());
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
    // The entry reaches the directory only with the call's success.
    EntryBatch batch(f.id());
    if (Hputelement(f.id(), kElementTag[kind], ann, bytes.data(), size) != size || batch.commit() != NQX_E_NONE)
        return -1;
    // The index was current before this write: it stays so with the element
    // written, without walking the others again.
    int32_t aid = ix.current && ix.stamp == stamp_before ? Hstartread(f.id(), kElementTag[kind], ann) : -1;
    Seen now;
    if (aid != -1 && Hinquire(aid, nullptr, nullptr, nullptr, &now.length, &now.offset, nullptr, nullptr,
                              nullptr) == NQX_SUCCEED) {
        now.annotation = true;
        now.target = target_key(tag, ref);
        ix.by_ref[ann] = now;
        ix.ref_of.emplace(now.target, ann);
        ix.stamp = file_change_stamp(f.id());
    } else {
        ix.current = false;
    }
    if (aid != -1) Hendaccess(aid);
    return f.close() ? NQX_SUCCEED : NQX_FAIL;
}

// The next file annotation of the walk, (tag, its ref): its ref, or 0 (error
// pushed) when the walk has passed the last.
uint16_t next_file_annotation(int32_t fid, FileState &s, Kind kind, int32_t is_first) {
    if (is_first) s.passed[kind] = 0;
    const uint16_t tag = kFileTag[kind];
    uint16_t ref = 0;
    int32_t aid = Hnumber(fid, tag) > 0 ? Hstartread(fid, tag, NQX_WILDCARD) : -1;
    bool found = aid != -1;
    for (size_t i = 0; found && i < s.passed[kind]; i++)
        found = Hnextread(aid, tag, NQX_WILDCARD, NQX_SEEK_CUR) == 0;
    // A later DD of an annotation already named is damage, not another one:
    // its reader would read the earlier one's text again.
    while (found && repeats_earlier_dd(fid, access_place(aid))) {
        s.passed[kind]++;
        found = Hnextread(aid, tag, NQX_WILDCARD, NQX_SEEK_CUR) == 0;
    }
    // The ref comes also from a damaged element: its reader reports the damage.
    if (found) Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
    found = found && ref != 0;
    if (aid != -1) Hendaccess(aid);
    if (!found) {
        NQX_ERROR(NQX_E_NO_MORE);
        return 0;
    }
    return ref;
}

int32_t file_length(int32_t fid, Kind kind, int32_t is_first) {
    if (file_serial(fid) == 0) return -1;
    uint16_t ref = next_file_annotation(fid, state_of(fid), kind, is_first);
    return ref == 0 ? -1 : Hlength(fid, kFileTag[kind], ref);
}

int32_t file_text(int32_t fid, Kind kind, char *out, int32_t capacity, int32_t is_first) {
    if (out == nullptr || capacity < 1) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    out[0] = '\0';
    if (file_serial(fid) == 0) return -1;
    FileState &s = state_of(fid);
    uint16_t ref = next_file_annotation(fid, s, kind, is_first);
    if (ref == 0) return -1;
    s.passed[kind]++;  // moves past it even when it cannot be read
    return read_text(fid, kFileTag[kind], ref, 0, out, capacity);
}

int32_t add_file_text(int32_t fid, Kind kind, const char *text, int32_t length) {
    if (text == nullptr || length < 0) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    uint16_t ref = Hnewref(fid);
    if (ref == 0) return -1;
    EntryBatch batch(fid);
    return Hputelement(fid, kFileTag[kind], ref, text, length) == length && batch.commit() == NQX_E_NONE
               ? NQX_SUCCEED
               : NQX_FAIL;
}

// The length of a caller's terminated text; -1 (error pushed) when there is
// none or it is longer than an element may be.
int32_t text_length(const char *text) {
    if (text == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(NQX_MAX_LENGTH)) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    return static_cast<int32_t>(n);
}

}  // namespace
}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t DFANgetlablen(const char *filename, uint16_t tag, uint16_t ref) try {
    ApiScope scope;
    return element_length(filename, kLabel, tag, ref);
} NQX_API_CATCH(-1)

int32_t DFANgetdesclen(const char *filename, uint16_t tag, uint16_t ref) try {
    ApiScope scope;
    return element_length(filename, kDesc, tag, ref);
} NQX_API_CATCH(-1)

int32_t DFANgetlabel(const char *filename, uint16_t tag, uint16_t ref, char *label,
                     int32_t maxlen) try {
    ApiScope scope;
    return element_text(filename, kLabel, tag, ref, label, maxlen);
} NQX_API_CATCH(-1)

int32_t DFANgetdesc(const char *filename, uint16_t tag, uint16_t ref, char *desc,
                    int32_t maxlen) try {
    ApiScope scope;
    return element_text(filename, kDesc, tag, ref, desc, maxlen);
} NQX_API_CATCH(-1)

int32_t DFANputlabel(const char *filename, uint16_t tag, uint16_t ref, const char *label) try {
    ApiScope scope;
    int32_t n = text_length(label);
    if (n < 0) return -1;
    return put_element_text(filename, kLabel, tag, ref, label, n);
} NQX_API_CATCH(-1)

int32_t DFANputdesc(const char *filename, uint16_t tag, uint16_t ref, const char *desc,
                    int32_t desclen) try {
    ApiScope scope;
    return put_element_text(filename, kDesc, tag, ref, desc, desclen);
} NQX_API_CATCH(-1)

int32_t DFANaddfid(int32_t file_id, const char *id) try {
    ApiScope scope;
    int32_t n = text_length(id);
    if (n < 0) return -1;
    return add_file_text(file_id, kLabel, id, n);
} NQX_API_CATCH(-1)

int32_t DFANaddfds(int32_t file_id, const char *desc, int32_t desclen) try {
    ApiScope scope;
    return add_file_text(file_id, kDesc, desc, desclen);
} NQX_API_CATCH(-1)

int32_t DFANgetfidlen(int32_t file_id, int32_t is_first) try {
    ApiScope scope;
    return file_length(file_id, kLabel, is_first);
} NQX_API_CATCH(-1)

int32_t DFANgetfid(int32_t file_id, char *id, int32_t maxlen, int32_t is_first) try {
    ApiScope scope;
    return file_text(file_id, kLabel, id, maxlen, is_first);
} NQX_API_CATCH(-1)

int32_t DFANgetfdslen(int32_t file_id, int32_t is_first) try {
    ApiScope scope;
    return file_length(file_id, kDesc, is_first);
} NQX_API_CATCH(-1)

int32_t DFANgetfds(int32_t file_id, char *desc, int32_t maxlen, int32_t is_first) try {
    ApiScope scope;
    return file_text(file_id, kDesc, desc, maxlen, is_first);
} NQX_API_CATCH(-1)

}  // extern "C"
