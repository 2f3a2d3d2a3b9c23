// Handle tables, error reporting and byte order for the dataset library.
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "sd_internal.h"

namespace mfnqx {
namespace {

// Ids are base_ plus a slot index. Each entry sits behind its own unique_ptr, so a pointer from
// find() stays valid when the vector grows, until that id is removed.
template <typename T>
class Table {
public:
    Table(int32_t base, size_t limit) : base_(base), limit_(limit) {}
    // Takes the lowest empty slot before growing, so the id of a removed entry is handed out again
    // by a later add. Returns -1 once limit_ slots are all in use.
    int32_t add(T v) {
        size_t i = 0;
        while (i < slots_.size() && slots_[i]) i++;
        if (i == slots_.size()) {
            if (slots_.size() >= limit_) return -1;
            slots_.emplace_back();
        }
        slots_[i] = std::make_unique<T>(std::move(v));
        return base_ + static_cast<int32_t>(i);
    }
    T *find(int32_t id) const {
        // Subtracting in 64 bits keeps a very negative id from overflowing; it becomes a negative
        // index and is refused.
        int64_t i = int64_t{id} - base_;
        if (i < 0 || i >= static_cast<int64_t>(slots_.size())) return nullptr;
        return slots_[static_cast<size_t>(i)].get();
    }
    void remove(int32_t id) {
        int64_t i = int64_t{id} - base_;
        // The slot is emptied, not erased, because erasing would shift the later entries and
        // change their ids.
        if (i >= 0 && i < static_cast<int64_t>(slots_.size())) slots_[static_cast<size_t>(i)].reset();
    }
    template <typename F>
    void for_each(F &&f) {
        for (size_t i = 0; i < slots_.size(); i++)
            if (slots_[i]) f(base_ + static_cast<int32_t>(i), *slots_[i]);
    }

private:
    int32_t base_;
    size_t limit_;
    std::vector<std::unique_ptr<T>> slots_;
};

// A static inside a function is built on first use, so the table exists even if a call comes
// during static initialisation elsewhere.
Table<SdFile> &files() {
    static Table<SdFile> t(kFileIdBase, kIdRange);
    return t;
}

Table<Sds> &datasets() {
    static Table<Sds> t(kSdsIdBase, static_cast<size_t>(kMaxDatasetHandles));
    return t;
}

}  // namespace

// The dims vector must hold at least rank entries, as the helper reads that many. Rank 0 gives the
// size of one value, and -1 means a size below 1 or a product over the limit.
int64_t Dataset::total_bytes() const {
    std::vector<int32_t> sizes;
    for (const Dim &d : dims) sizes.push_back(d.size);
    return nqx_sd_data_bytes(rank, sizes.data(), value_size);
}

// An unnamed dataset gets a name made from its ref, so ref 7 reads as "dataset_7".
std::string Dataset::shown_name() const {
    if (!name.empty()) return name;
    char buf[NQX_SD_MAX_NAME + 1];
    nqx_sd_derived_name(ref, buf);
    return buf;
}

nqx_error_t last_error(nqx_error_t fallback) {
    nqx_error_t e = HEvalue(1);
    return e != NQX_E_NONE ? e : fallback;
}

bool memory_ran_out() {
    for (int32_t level = 1;; level++) {
        nqx_error_t e = HEvalue(level);
        if (e == NQX_E_NONE) return false;
        if (e == NQX_E_NO_MEMORY) return true;
    }
}

void report(nqx_error_t code, const char *function) {
    // Memory that ran out anywhere in the call is its reason, whatever a
    // step that failed for want of it was taken for.
    if (memory_ran_out()) code = NQX_E_NO_MEMORY;
    HEpush(code, function, "mfnqx", 0);
}

SdFile *file_of(int32_t sd_id, nqx_error_t *error) {
    SdFile *f = files().find(sd_id);
    if (f == nullptr) *error = NQX_E_BAD_ID;
    return f;
}

Sds *sds_of(int32_t sds_id, nqx_error_t *error) {
    Sds *s = datasets().find(sds_id);
    if (s == nullptr) *error = NQX_E_BAD_ID;
    return s;
}

// An unknown id is reported ahead of bad arguments. The error is already pushed when this returns
// null, so a caller need not report it again.
SdFile *file_for(int32_t sd_id, bool bad_args, const char *function) {
    nqx_error_t e = NQX_E_NONE;
    SdFile *f = file_of(sd_id, &e);
    if (f == nullptr || bad_args) {
        report(f == nullptr ? e : NQX_E_BAD_ARGS, function);
        return nullptr;
    }
    return f;
}

Sds *sds_for(int32_t sds_id, bool bad_args, const char *function) {
    nqx_error_t e = NQX_E_NONE;
    Sds *s = sds_of(sds_id, &e);
    if (s == nullptr || bad_args) {
        report(s == nullptr ? e : NQX_E_BAD_ARGS, function);
        return nullptr;
    }
    return s;
}

// Undoes dim_id_for: the quotient by NQX_MAX_RANK picks the dataset handle and the remainder the
// dimension. If NQX_MAX_RANK were 32, an offset of 70 would mean handle slot 2, dimension 6.
Sds *dim_of(int32_t dim_id, int32_t *index, nqx_error_t *error) {
    int64_t v = int64_t{dim_id} - kDimIdBase;
    if (v < 0 || v >= kIdRange) {
        *error = NQX_E_BAD_ID;
        return nullptr;
    }
    Sds *s = sds_of(kSdsIdBase + static_cast<int32_t>(v / NQX_MAX_RANK), error);
    if (s == nullptr) return nullptr;
    *index = static_cast<int32_t>(v % NQX_MAX_RANK);
    // The remainder can reach NQX_MAX_RANK - 1, so it must still be held against this dataset's
    // own rank.
    if (*index >= s->ds->rank) {
        *error = NQX_E_BAD_ID;
        return nullptr;
    }
    return s;
}

// Checks nothing: sds_id must be a dataset handle and index below NQX_MAX_RANK, or the result runs
// into another handle's dimensions.
int32_t dim_id_for(int32_t sds_id, int32_t index) {
    return kDimIdBase + (sds_id - kSdsIdBase) * NQX_MAX_RANK + index;
}

bool is_file_id(int32_t id) { return files().find(id) != nullptr; }
bool is_sds_id(int32_t id) { return datasets().find(id) != nullptr; }

int32_t add_file(SdFile f) { return files().add(std::move(f)); }

int32_t count_files() {
    int32_t n = 0;
    files().for_each([&](int32_t, SdFile &) { n++; });
    return n;
}

int32_t add_sds(Sds s) { return datasets().add(std::move(s)); }

void remove_sds(int32_t sds_id) { datasets().remove(sds_id); }

// Runs every step even after one fails and returns the first error; once the file is found, its id
// is gone afterwards either way.
nqx_error_t close_file(int32_t sd_id) {
    nqx_error_t first = NQX_E_NONE;
    // Ids are gathered first so that no handle is destroyed while for_each is still passing a
    // reference to it.
    std::vector<int32_t> ids;
    datasets().for_each([&](int32_t id, Sds &s) {
        if (s.sd_id == sd_id) ids.push_back(id);
    });
    for (int32_t id : ids) datasets().remove(id);
    SdFile *f = files().find(sd_id);
    if (f == nullptr) return NQX_E_BAD_ID;
    // Data accesses belong to the open file, so they are ended before Hclose.
    for (auto &[ref, ds] : f->loaded) {
        nqx_error_t e = end_data_access(*ds);
        if (first == NQX_E_NONE) first = e;
    }
    f->loaded.clear();
    if (Hclose(f->hfile) != NQX_SUCCEED && first == NQX_E_NONE) first = last_error(NQX_E_CLOSE);
    files().remove(sd_id);
    return first;
}

namespace {

// Each value of type U from src, turned, into dst; src may be dst, as every
// value is read whole before it is written.
template <typename U>
void swap_each(uint8_t *dst, const uint8_t *src, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
        U v;
        // Going through memcpy lets src and dst have any alignment.
        std::memcpy(&v, src + sizeof(U) * i, sizeof(U));
        if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
        std::memcpy(dst + sizeof(U) * i, &v, sizeof(U));
    }
}

}  // namespace

// Works in place and is its own inverse, so it serves both directions. On a little-endian machine
// the 4-byte value 01 02 03 04 becomes 04 03 02 01.
void swap_values(uint8_t *data, int64_t count, int32_t size) {
    if constexpr (std::endian::native == std::endian::big) return;
    switch (size) {
        case 1:
            return;
        case 2:
            return swap_each<uint16_t>(data, data, count);
        case 4:
            return swap_each<uint32_t>(data, data, count);
        case 8:
            return swap_each<uint64_t>(data, data, count);
        default:
            for (int64_t i = 0; i < count; i++) {
                uint8_t *p = data + i * size;
                // Swaps the outer bytes and moves inward; with an odd size the middle byte stays
                // put.
                for (int32_t a = 0, b = size - 1; a < b; a++, b--) std::swap(p[a], p[b]);
            }
    }
}

// Leaves src unchanged. The two buffers must not overlap, since some paths use memcpy on the whole
// block.
void copy_swapped(uint8_t *dst, const uint8_t *src, int64_t count, int32_t size) {
    if (std::endian::native == std::endian::big || size == 1) {
        std::memcpy(dst, src, static_cast<size_t>(count * size));
        return;
    }
    switch (size) {
        case 2:
            return swap_each<uint16_t>(dst, src, count);
        case 4:
            return swap_each<uint32_t>(dst, src, count);
        case 8:
            return swap_each<uint64_t>(dst, src, count);
        default:
            std::memcpy(dst, src, static_cast<size_t>(count * size));
            swap_values(dst, count, size);
    }
}

// out needs room for NQX_SD_NAME_MAX + 1 bytes; a longer name is cut without an error.
void copy_name(const std::string &name, char *out) {
    if (out == nullptr) return;
    size_t n = std::min<size_t>(name.size(), NQX_SD_NAME_MAX);
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

nqx_error_t check_name(const char *name, bool may_be_empty) {
    if (name == nullptr) return may_be_empty ? NQX_E_NONE : NQX_E_BAD_ARGS;
    // Looking one byte past the limit tells a name of exactly the maximum length from a longer
    // one, without scanning the rest.
    size_t n = strnlen(name, NQX_SD_NAME_MAX + 1);
    if (n > NQX_SD_NAME_MAX) return NQX_E_NAME_TOO_LONG;
    if (n == 0 && !may_be_empty) return NQX_E_BAD_ARGS;
    return NQX_E_NONE;
}

}  // namespace mfnqx
