// Scientific datasets by file name (DFSD): adding a dataset to a file and
// walking a file's datasets.  The layout is the one the dataset library
// uses (nqx_sd_records.h, docs/format.md section Scientific datasets): a
// group (700) of the dimension record (701), the number type (106) and the
// data (702), values big-endian and row-major.  Built on the public calls.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/error_stack.h"
#include "core/file_query.h"
#include "families/named_file.h"
#include "nqx.h"
#include "nqx_sd_records.h"
#include "api_guard.h"

namespace nqx {
namespace {

// Data are converted and written in pieces of this many bytes.
constexpr int64_t kPieceBytes = 1 << 20;

struct Walk {
    named::Identity file;  // the file the walk is on
    int32_t next = 0;      // index of the next dataset to announce
    uint16_t last_ref = 0; // group announced last, 0 before the first
    bool announced = false;
    uint16_t data_ref = 0;
    int32_t rank = 0;
    int32_t dims[NQX_MAX_RANK] = {};
    int32_t number_type = 0;
};

struct State {
    int32_t write_type = NQX_NT_FLOAT32;
    Walk walk;
};

void forget_walk(const named::Identity &id);

State &state() {
    static State s;
    static bool listening = false;
    if (!listening) {
        listening = true;
        named::on_new_file(forget_walk);
    }
    return s;
}

// A file created or replaced starts its walk afresh.
void forget_walk(const named::Identity &id) {
    Walk &w = state().walk;
    if (w.file == id) w = Walk{};
}

void swap_values(uint8_t *p, int64_t count, int32_t size) {
    if constexpr (std::endian::native == std::endian::big) return;
    if (size == 1) return;
    for (int64_t i = 0; i < count; i++, p += size)
        std::reverse(p, p + size);
}

// The refs of the dataset groups, in directory order.
std::vector<uint16_t> group_refs(int32_t fid) {
    std::vector<uint16_t> refs;
    int32_t aid = Hstartread(fid, NQX_TAG_SD_GROUP, NQX_WILDCARD);
    if (aid == -1) return refs;
    do {
        uint16_t ref = 0;
        if (Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr) == 0)
            refs.push_back(ref);
    } while (Hnextread(aid, NQX_TAG_SD_GROUP, NQX_WILDCARD, NQX_SEEK_CUR) == 0);
    Hendaccess(aid);
    return refs;
}

// A small record read whole, at most max bytes; false when it is missing or
// of another size.
bool read_small(int32_t fid, uint16_t tag, uint16_t ref, std::vector<uint8_t> *out, int32_t max) {
    int32_t len = Hlength(fid, tag, ref);
    if (len < 0 || len > max) return false;
    out->resize(static_cast<size_t>(len));
    return len == 0 || Hgetelement(fid, tag, ref, out->data()) == len;
}

// Reads the records of the dataset group `ref` into the walk; false when
// they are damaged.
bool describe(int32_t fid, uint16_t ref, Walk *w) {
    int32_t g = DFdiread(fid, NQX_TAG_SD_GROUP, ref);
    if (g == -1) return false;
    uint16_t tag = 0, mref = 0, dims_ref = 0, nt_ref = 0, data_ref = 0;
    while (DFdiget(g, &tag, &mref) == 0) {
        if (tag == NQX_TAG_SD_DIMS && dims_ref == 0) dims_ref = mref;
        if (tag == NQX_TAG_NUMBER_TYPE && nt_ref == 0) nt_ref = mref;
        if (tag == NQX_TAG_SD_DATA && data_ref == 0) data_ref = mref;
    }
    if (dims_ref == 0 || nt_ref == 0 || data_ref == 0) return false;
    std::vector<uint8_t> bytes;
    if (!read_small(fid, NQX_TAG_NUMBER_TYPE, nt_ref, &bytes, NQX_NUMBER_TYPE_RECORD_SIZE) ||
        nqx_sd_decode_number_type(bytes.data(), bytes.size(), &w->number_type) != 0)
        return false;
    nqx_sd_dims_record d;
    if (!read_small(fid, NQX_TAG_SD_DIMS, dims_ref, &bytes, static_cast<int32_t>(nqx_sd_dims_size(NQX_MAX_RANK))) ||
        nqx_sd_decode_dims(bytes.data(), bytes.size(), &d) != 0 ||
        nqx_sd_data_bytes(d.rank, d.dims, nqx_sd_type_size(w->number_type)) < 0)
        return false;
    w->rank = d.rank;
    std::copy(d.dims, d.dims + d.rank, w->dims);
    w->data_ref = data_ref;
    return true;
}

// The group after the one announced last, in directory order: found from
// that group's own place, so that a walk over many datasets stays linear;
// when that group is gone, by counting from the first.
bool next_group(int32_t fid, const Walk &w, uint16_t *ref) {
    if (w.last_ref != 0) {
        int32_t aid = Hstartread(fid, NQX_TAG_SD_GROUP, w.last_ref);
        if (aid != -1) {
            // Damaged entries (a later DD of a group already named among them)
            // are passed over, as group_refs passes over them.
            bool found = false;
            while (!found && Hnextread(aid, NQX_TAG_SD_GROUP, NQX_WILDCARD, NQX_SEEK_CUR) == 0)
                found = Hinquire(aid, nullptr, nullptr, ref, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
            Hendaccess(aid);
            return found;
        }
    }
    std::vector<uint16_t> refs = group_refs(fid);
    if (static_cast<size_t>(w.next) >= refs.size()) return false;
    *ref = refs[static_cast<size_t>(w.next)];
    return true;
}

// Announces the next dataset of the file; 0 or an error code.
nqx_error_t announce(const char *filename) {
    named::Call call(filename, named::Mode::kRead);
    if (!call.ok()) return HEvalue(1) ? HEvalue(1) : NQX_E_OPEN;
    int32_t fid = call.id();
    Walk &w = state().walk;
    if (!(w.file == call.identity())) {
        w = Walk{};
        w.file = call.identity();
    }
    uint16_t ref = 0;
    if (!next_group(fid, w, &ref)) return NQX_E_NO_MORE;
    w.next++;
    w.last_ref = ref;  // a damaged dataset is passed over by the next call
    w.announced = describe(fid, ref, &w);
    return w.announced ? NQX_E_NONE : NQX_E_DAMAGED_DATASET;
}

nqx_error_t write_data(int32_t fid, uint16_t ref, int64_t bytes, int32_t size, const uint8_t *data) {
    int32_t aid = Hstartwrite(fid, NQX_TAG_SD_DATA, ref, static_cast<int32_t>(bytes));
    if (aid == -1) return HEvalue(1);
    std::vector<uint8_t> piece;
    nqx_error_t e = NQX_E_NONE;
    for (int64_t done = 0; done < bytes && e == NQX_E_NONE;) {
        int32_t n = static_cast<int32_t>(std::min(kPieceBytes, bytes - done));
        const uint8_t *p = data + done;
        if (size > 1 && std::endian::native != std::endian::big) {
            piece.assign(p, p + n);
            swap_values(piece.data(), n / size, size);
            p = piece.data();
        }
        if (Hwrite(aid, n, p) != n) e = HEvalue(1) ? HEvalue(1) : NQX_E_WRITE;
        done += n;
    }
    if (Hendaccess(aid) != 0 && e == NQX_E_NONE) e = HEvalue(1) ? HEvalue(1) : NQX_E_WRITE;
    return e;
}

nqx_error_t put_record(int32_t fid, uint16_t tag, uint16_t ref, const uint8_t *bytes, int32_t n) {
    return Hputelement(fid, tag, ref, bytes, n) == n ? NQX_E_NONE : (HEvalue(1) ? HEvalue(1) : NQX_E_WRITE);
}

// Data first, then the records, then the group that points at them.
nqx_error_t add_dataset(const char *filename, named::Mode mode, int32_t rank, const int32_t *dims,
                        const void *data) {
    int32_t type = state().write_type;
    int32_t size = nqx_sd_type_size(type);
    if (filename == nullptr || rank < 1 || rank > NQX_MAX_RANK || dims == nullptr || data == nullptr)
        return NQX_E_BAD_ARGS;
    int64_t bytes = nqx_sd_data_bytes(rank, dims, size);
    if (bytes < 0) {
        for (int32_t i = 0; i < rank; i++)
            if (dims[i] < 1) return NQX_E_BAD_ARGS;
        return NQX_E_TOO_LARGE;
    }
    struct stat st{};
    if (stat(filename, &st) == 0 && !Hisnqx(filename)) return NQX_E_NOT_NQX;
    named::Call call(filename, mode);
    if (!call.ok()) return HEvalue(1) ? HEvalue(1) : NQX_E_OPEN;
    int32_t fid = call.id();
    // The dataset's entries reach the directory together at the end, or none.
    std::optional<EntryBatch> batch;
    batch.emplace(fid);
    nqx_error_t e = NQX_E_NONE;
    uint16_t ref = Hnewref(fid);
    if (ref == 0) e = HEvalue(1) ? HEvalue(1) : NQX_E_NO_REF;
    if (e == NQX_E_NONE) e = write_data(fid, ref, bytes, size, static_cast<const uint8_t *>(data));
    if (e == NQX_E_NONE) {
        uint8_t nt[NQX_NUMBER_TYPE_RECORD_SIZE];
        nqx_number_type_record r = nqx_sd_number_type(type);
        nqx_encode_number_type(&r, nt);
        e = put_record(fid, NQX_TAG_NUMBER_TYPE, ref, nt, sizeof nt);
    }
    if (e == NQX_E_NONE) {
        nqx_sd_dims_record d{};
        d.version = NQX_SD_RECORD_VERSION;
        d.rank = static_cast<uint16_t>(rank);
        std::copy(dims, dims + rank, d.dims);
        std::vector<uint8_t> rec(nqx_sd_dims_size(rank));
        nqx_sd_writer w = nqx_sd_writer_init(rec.data(), rec.size());
        nqx_sd_put_dims(&w, &d);
        e = put_record(fid, NQX_TAG_SD_DIMS, ref, rec.data(), static_cast<int32_t>(rec.size()));
    }
    if (e == NQX_E_NONE) {
        int32_t g = DFdisetup(3);
        if (g == -1 || DFdiput(g, NQX_TAG_SD_DIMS, ref) != 0 || DFdiput(g, NQX_TAG_NUMBER_TYPE, ref) != 0 ||
            DFdiput(g, NQX_TAG_SD_DATA, ref) != 0 || DFdiwrite(fid, g, NQX_TAG_SD_GROUP, ref) != 0)
            e = HEvalue(1) ? HEvalue(1) : NQX_E_WRITE;
    }
    if (e == NQX_E_NONE) e = batch->commit();
    // A dropped batch takes its entries back before the call gives back the
    // room they had.
    batch.reset();
    if (!call.finish(e == NQX_E_NONE) && e == NQX_E_NONE) e = HEvalue(1) ? HEvalue(1) : NQX_E_WRITE;
    return e;
}

int32_t fail(nqx_error_t e, const char *function) {
    push_error(e, function, __FILE_NAME__, __LINE__);
    return NQX_FAIL;
}

}  // namespace
}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t DFSDsetNT(int32_t number_type) try {
    ApiScope scope;
    if (nqx_sd_type_size(number_type) == 0) return fail(NQX_E_BAD_NUMBER_TYPE, __func__);
    state().write_type = number_type & ~NQX_NT_NATIVE;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFSDadddata(const char *filename, int32_t rank, const int32_t *dimsizes, const void *data) try {
    ApiScope scope;
    nqx_error_t e = add_dataset(filename, named::Mode::kAppend, rank, dimsizes, data);
    return e == NQX_E_NONE ? NQX_SUCCEED : fail(e, __func__);
} NQX_API_CATCH(-1)

int32_t DFSDputdata(const char *filename, int32_t rank, const int32_t *dimsizes, const void *data) try {
    ApiScope scope;
    nqx_error_t e = add_dataset(filename, named::Mode::kCreate, rank, dimsizes, data);
    return e == NQX_E_NONE ? NQX_SUCCEED : fail(e, __func__);
} NQX_API_CATCH(-1)

int32_t DFSDgetdims(const char *filename, int32_t *rank, int32_t *dimsizes, int32_t maxrank) try {
    ApiScope scope;
    if (filename == nullptr || rank == nullptr || dimsizes == nullptr) return fail(NQX_E_BAD_ARGS, __func__);
    nqx_error_t e = announce(filename);
    if (e != NQX_E_NONE) return fail(e, __func__);
    const Walk &w = state().walk;
    if (w.rank > maxrank) return fail(NQX_E_BAD_ARGS, __func__);
    *rank = w.rank;
    std::copy(w.dims, w.dims + w.rank, dimsizes);
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFSDgetNT(int32_t *number_type) try {
    ApiScope scope;
    const Walk &w = state().walk;
    if (number_type == nullptr || w.number_type == 0) return fail(NQX_E_BAD_ARGS, __func__);
    *number_type = w.number_type;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFSDgetdata(const char *filename, int32_t rank, const int32_t *dimsizes, void *data) try {
    ApiScope scope;
    if (filename == nullptr || dimsizes == nullptr || data == nullptr) return fail(NQX_E_BAD_ARGS, __func__);
    Walk &w = state().walk;
    named::Identity id;
    if (!w.announced || !named::identity_of(filename, &id) || !(id == w.file)) {
        nqx_error_t e = announce(filename);
        if (e != NQX_E_NONE) return fail(e, __func__);
    }
    w.announced = false;
    if (rank != w.rank || !std::equal(w.dims, w.dims + w.rank, dimsizes)) return fail(NQX_E_BAD_ARGS, __func__);
    int32_t size = nqx_sd_type_size(w.number_type);
    int64_t bytes = nqx_sd_data_bytes(w.rank, w.dims, size);
    auto *out = static_cast<uint8_t *>(data);
    named::Call call(filename, named::Mode::kRead);
    if (!call.ok()) return NQX_FAIL;
    int32_t fid = call.id();
    nqx_error_t e = NQX_E_NONE;
    // Data never written read as zeros.
    if (element_exists(fid, NQX_TAG_SD_DATA, w.data_ref)) {
        int32_t aid = Hstartaccess(fid, NQX_TAG_SD_DATA, w.data_ref, NQX_ACCESS_READ);
        int32_t length = -1;
        int16_t special = 0;
        if (aid == -1 ||
            Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, &special) != 0) {
            e = HEvalue(1) ? HEvalue(1) : NQX_E_READ;
        } else if (special == NQX_SPECIAL_NONE ? length < bytes
                                               : special == NQX_SPECIAL_CHUNKED && length != bytes) {
            // Plain data is written whole, chunks cover the whole dataset:
            // anything less is damage, not values to read as zeros.
            e = NQX_E_DAMAGED_DATASET;
        } else {
            std::memset(out, 0, static_cast<size_t>(bytes));
            if (Hread(aid, static_cast<int32_t>(bytes), out) < 0) e = HEvalue(1) ? HEvalue(1) : NQX_E_READ;
        }
        if (aid != -1) Hendaccess(aid);
    } else {
        std::memset(out, 0, static_cast<size_t>(bytes));
    }
    if (e != NQX_E_NONE) return fail(e, __func__);
    swap_values(out, bytes / size, size);
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFSDrestart(void) try {
    ApiScope scope;
    Walk &w = state().walk;
    w.next = 0;
    w.last_ref = 0;
    w.announced = false;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

}  // extern "C"
