// A dataset's data: hyperslab reads and writes, whole chunks, and the
// storage chosen before the first write.  The data element is read and
// written only through element accesses, so whatever kind it has (plain,
// external, compressed, chunked) the same code serves; its chunking and
// compression are always taken from the element itself.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sd_internal.h"
#include "api_guard.h"

namespace mfnqx {
namespace {

// Values are converted and moved in pieces of at most this many bytes, so the
// scratch memory does not grow with the caller's buffer.
constexpr int64_t kPieceBytes = 4 << 20;
// Runs closer together than this are moved as one span (read, patched,
// written back) instead of one element access each.
constexpr int64_t kSpanBytes = 1 << 20;

// Borrowed pointers, good only while the file and dataset ids stay registered. The raw dataset
// pointer takes no share of the ownership, so it must not be kept past the call.
struct Target {
    SdFile *file = nullptr;
    Dataset *ds = nullptr;
};

// Resolves a dataset id in two steps, first to its selection and then through that selection's
// sd_id to the file. Either lookup can fail, and its error is passed on unchanged.
Result<Target> target_of(int32_t sds_id) {
    nqx_error_t e = NQX_E_NONE;
    Sds *s = sds_of(sds_id, &e);
    if (s == nullptr) return Result<Target>::fail(e);
    SdFile *f = file_of(s->sd_id, &e);
    if (f == nullptr) return Result<Target>::fail(e);
    Target t;
    t.file = f;
    t.ds = s->ds.get();
    return t;
}

// The special kind of the access's element (0 plain), or -1.
int16_t kind_of(int32_t aid, int32_t *length) {
    // Zero already means plain data, so a failed inquiry needs the separate value -1, and callers
    // compare with a particular kind or test for a negative one.
    int16_t special = -1;
    if (Hinquire(aid, nullptr, nullptr, nullptr, length, nullptr, nullptr, nullptr, &special) != 0) return -1;
    return special;
}

// Checks what the data element says of itself against the dataset's records.
nqx_error_t check_element(Dataset &d, int32_t aid, bool reading) {
    int32_t length = 0;
    int16_t kind = kind_of(aid, &length);
    if (kind < 0) return last_error(NQX_E_DAMAGED_ELEMENT);
    if (kind == NQX_SPECIAL_CHUNKED || kind == NQX_SPECIAL_COMPRESSED) {
        nqx_special_info info{};
        if (HDget_special_info(aid, &info) != 0) return last_error(NQX_E_DAMAGED_ELEMENT);
        // Released however the checks end (they allocate).
        const std::unique_ptr<int32_t, decltype(&std::free)> cdims(info.cdims, &std::free);
        bool same = kind != NQX_SPECIAL_CHUNKED || (info.ndims == d.rank && int64_t{info.length} == d.total_bytes());
        // n-bit values of another size than the number type's would read back cut apart.
        if (info.comp_type == NQX_COMP_NBIT && info.comp_params.nbit.value_size != d.value_size) same = false;
        if (!same) return NQX_E_DAMAGED_DATASET;
    }
    // Plain data is made at the dataset's full size, so a shorter element
    // lost its end; only data that grow as written may be shorter.
    if (reading && kind == NQX_SPECIAL_NONE && length < d.total_bytes()) return NQX_E_DAMAGED_DATASET;
    d.data_length = length;
    return NQX_E_NONE;
}

// Makes the data access ready for reading (a missing element needs none:
// it reads as zeros) or for writing (a missing element becomes plain data of
// the full size, reading as zeros until written).
nqx_error_t open_access(SdFile &f, Dataset &d, bool write) {
    if (d.access != -1 && (!write || d.access_write)) return NQX_E_NONE;
    if (write && !f.writable) return NQX_E_READ_ONLY;
    if (nqx_error_t e = end_data_access(d)) return e;
    int32_t aid = -1;
    if (!d.data_exists) {
        if (!write) return NQX_E_NONE;
        aid = Hstartwrite(f.hfile, NQX_TAG_SD_DATA, d.data_ref, static_cast<int32_t>(d.total_bytes()));
        if (aid == -1) return last_error();
        d.data_exists = true;
    } else {
        aid = Hstartaccess(f.hfile, NQX_TAG_SD_DATA, d.data_ref, write ? NQX_ACCESS_WRITE : NQX_ACCESS_READ);
        if (aid == -1) return last_error();
    }
    if (nqx_error_t e = check_element(d, aid, !write)) {
        Hendaccess(aid);
        return e;
    }
    d.access = aid;
    d.access_write = write;
    return NQX_E_NONE;
}

// Reads n bytes at pos, with zeros for whatever the element does not hold. Clearing the buffer
// first covers a missing element, a position past the end and a range that runs over the end: with
// data_length 100, pos 80 and n 50, 20 bytes are read and 30 stay zero.
nqx_error_t read_bytes(Dataset &d, int64_t pos, int64_t n, uint8_t *out) {
    std::memset(out, 0, static_cast<size_t>(n));
    if (d.access == -1 || pos >= d.data_length) return NQX_E_NONE;
    if (Hseek(d.access, static_cast<int32_t>(pos), NQX_SEEK_SET) != 0) return last_error();
    // The request is cut to what is there, so that reading past the stored end is not an error.
    int32_t want = static_cast<int32_t>(std::min<int64_t>(n, d.data_length - pos));
    if (Hread(d.access, want, out) < 0) return last_error(NQX_E_READ);
    return NQX_E_NONE;
}

// Needs an open write access and bytes already in big-endian order. Seeks before writing, so the
// access position left by an earlier call does not matter.
nqx_error_t write_bytes(Dataset &d, int64_t pos, int64_t n, const uint8_t *in) {
    // Data that grow as written (compressed) get the gap before pos as zeros.
    if (pos > d.data_length) {
        if (Hseek(d.access, d.data_length, NQX_SEEK_SET) != 0) return last_error();
        // Sized for the first piece of the gap, which is the largest. Later pieces are equal or
        // smaller and reuse the same zeros.
        std::vector<uint8_t> zeros(static_cast<size_t>(std::min<int64_t>(pos - d.data_length, kPieceBytes)));
        while (d.data_length < pos) {
            int32_t k = static_cast<int32_t>(std::min<int64_t>(pos - d.data_length, kPieceBytes));
            if (Hwrite(d.access, k, zeros.data()) != k) return last_error(NQX_E_WRITE);
            // Advancing the length piece by piece keeps it true if a later write fails. With
            // length 100 and pos 400, 300 zeros go out and the length is 400 when the data follow.
            d.data_length += k;
        }
    }
    if (Hseek(d.access, static_cast<int32_t>(pos), NQX_SEEK_SET) != 0) return last_error();
    if (Hwrite(d.access, static_cast<int32_t>(n), in) != n) return last_error(NQX_E_WRITE);
    // Overwriting inside the data must not shrink the recorded length, hence the maximum.
    d.data_length = static_cast<int32_t>(std::max<int64_t>(d.data_length, pos + n));
    // From here on the dataset counts as written: clear_unwritten_storage refuses to replace its
    // storage and SDcheckempty reports it as not empty.
    d.created_here = false;
    return NQX_E_NONE;
}

// A hyperslab widened to 64 bits, so that bounds and offsets are computed without overflow. The
// defaults describe a scalar: rank 0 with one value.
struct Slab {
    int32_t rank = 0;
    int64_t start[NQX_MAX_RANK] = {}, stride[NQX_MAX_RANK] = {}, edge[NQX_MAX_RANK] = {};
    int64_t values = 1;
};

// Turns the caller's arrays into a Slab and rejects what lies outside the dataset. A null stride
// means 1 in each dimension, while start and edge are required unless the rank is 0.
nqx_error_t check_slab(const Dataset &d, const int32_t *start, const int32_t *stride, const int32_t *edge,
                       Slab *s) {
    s->rank = d.rank;
    if (d.rank == 0) return NQX_E_NONE;
    if (start == nullptr || edge == nullptr) return NQX_E_BAD_ARGS;
    for (int32_t i = 0; i < d.rank; i++) {
        int64_t dim = d.dims[static_cast<size_t>(i)].size;
        s->start[i] = start[i];
        s->stride[i] = stride ? stride[i] : 1;
        s->edge[i] = edge[i];
        if (s->edge[i] < 0 || s->stride[i] < 1) return NQX_E_BAD_SLAB;
        // Tests the last index touched, not start plus edge. With size 10, start 1 and stride 3,
        // an edge of 3 ends at 7 and passes, while an edge of 4 ends at 10 and fails. An edge of 0
        // touches nothing, so its start is not checked.
        if (s->edge[i] > 0 &&
            (s->start[i] < 0 || s->start[i] + (s->edge[i] - 1) * s->stride[i] >= dim))
            return NQX_E_BAD_SLAB;
        s->values *= s->edge[i];
    }
    if (s->values * d.value_size > NQX_SD_MAX_BYTES) return NQX_E_TOO_LARGE;
    return NQX_E_NONE;
}

// Walks the slab as runs of contiguous values: calls run(offset, count,
// buffer_index) in the order the values lie in the caller's buffer (offsets
// and counts in values).  Trailing dimensions taken whole merge into longer
// runs.
template <typename F>
nqx_error_t each_run(const Dataset &d, const Slab &s, F &&run) {
    // An empty slab must stop here. The loop below calls run before it tests anything, and an edge
    // of 0 would never match the incremented index.
    if (s.values == 0) return NQX_E_NONE;
    if (d.rank == 0) return run(0, 1, 0);
    // elt[i] is the number of values one step in dimension i skips, with the last dimension
    // varying fastest. Sizes 4, 5 and 6 give steps of 30, 6 and 1.
    int64_t elt[NQX_MAX_RANK];
    int64_t acc = 1;
    for (int32_t i = d.rank - 1; i >= 0; i--) {
        elt[i] = acc;
        acc *= d.dims[static_cast<size_t>(i)].size;
    }
    int32_t k = d.rank - 1;
    int64_t run_len = 1;
    // Whole trailing dimensions are contiguous in the dataset as well as in the buffer, so they
    // fold into the run. A fully selected dataset ends with k at -1 and makes a single run.
    while (k >= 0 && s.start[k] == 0 && s.stride[k] == 1 && s.edge[k] == d.dims[static_cast<size_t>(k)].size) {
        run_len *= s.edge[k];
        k--;
    }
    int64_t base = 0;
    // One more dimension can join even when taken in part, as long as its stride is 1, because
    // everything inside it is already whole. Its start moves into base, since it is no longer
    // iterated.
    if (k >= 0 && s.stride[k] == 1) {
        run_len *= s.edge[k];
        base = s.start[k] * elt[k];
        k--;
    }
    // Dimensions 0..k are iterated, each value of the odometer one run.
    int64_t idx[NQX_MAX_RANK] = {};
    // Buffer index of the next run. The caller's buffer is packed, so it grows by run_len whatever
    // the gaps in the dataset are.
    int64_t at = 0;
    for (;;) {
        int64_t off = base;
        // For sizes 4 by 6, start 1,2, stride 2,1 and edge 2,3, the run length is 3, base is 2,
        // and the two runs begin at offsets 8 and 20, with buffer indexes 0 and 3.
        for (int32_t i = 0; i <= k; i++) off += (s.start[i] + idx[i] * s.stride[i]) * elt[i];
        if (nqx_error_t e = run(off, run_len, at)) return e;
        at += run_len;
        // Steps the odometer from its innermost dimension, carrying outwards. When the carry
        // leaves dimension 0, or there was nothing to iterate, i is -1 and the walk ends.
        int32_t i = k;
        while (i >= 0 && ++idx[i] == s.edge[i]) idx[i--] = 0;
        if (i < 0) return NQX_E_NONE;
    }
}

// Groups consecutive runs that lie close together into spans, so that strided
// slabs cost one access call per span rather than per value.
struct Span {
    // The range from first to end includes the gaps between runs, which are read and written back
    // along with them.
    int64_t first = -1, end = 0;  // values
    std::vector<std::pair<int64_t, int64_t>> runs;  // (offset, buffer index), all of one length
    int64_t run_len = 0;
};

nqx_error_t transfer(SdFile &f, Dataset &d, const Slab &s, uint8_t *buf, bool write) {
    if (nqx_error_t e = open_access(f, d, write)) return e;
    const int64_t vs = d.value_size;
    std::vector<uint8_t> tmp;
    Span span;
    auto flush = [&]() -> nqx_error_t {
        if (span.runs.empty()) return NQX_E_NONE;
        int64_t bytes = (span.end - span.first) * vs;
        if (span.runs.size() == 1) {
            // One run: straight between the caller's buffer and the element,
            // in pieces.
            auto [off, at] = span.runs[0];
            for (int64_t done = 0; done < bytes;) {
                int64_t n = std::min(kPieceBytes, bytes - done);
                uint8_t *p = buf + at * vs + done;
                if (write) {
                    const uint8_t *src = p;
                    if (vs > 1 && std::endian::native != std::endian::big) {
                        tmp.resize(static_cast<size_t>(n));
                        copy_swapped(tmp.data(), p, n / vs, d.value_size);
                        src = tmp.data();
                    }
                    if (nqx_error_t e = write_bytes(d, off * vs + done, n, src)) return e;
                } else {
                    if (nqx_error_t e = read_bytes(d, off * vs + done, n, p)) return e;
                    to_native(p, n / vs, d.value_size);
                }
                done += n;
            }
        } else {
            tmp.resize(static_cast<size_t>(bytes));
            if (nqx_error_t e = read_bytes(d, span.first * vs, bytes, tmp.data())) return e;
            for (auto [off, at] : span.runs) {
                uint8_t *t = tmp.data() + (off - span.first) * vs;
                uint8_t *p = buf + at * vs;
                size_t n = static_cast<size_t>(span.run_len * vs);
                if (write) {
                    copy_swapped(t, p, span.run_len, d.value_size);
                } else {
                    std::memcpy(p, t, n);
                    to_native(p, span.run_len, d.value_size);
                }
            }
            if (write)
                if (nqx_error_t e = write_bytes(d, span.first * vs, bytes, tmp.data())) return e;
        }
        span.runs.clear();
        span.first = -1;
        return NQX_E_NONE;
    };
    nqx_error_t e = each_run(d, s, [&](int64_t off, int64_t n, int64_t at) -> nqx_error_t {
        bool joins = !span.runs.empty() && off >= span.end && (off + n - span.first) * vs <= kSpanBytes;
        if (!joins) {
            if (nqx_error_t fe = flush()) return fe;
            span.first = off;
            span.run_len = n;
        }
        span.runs.emplace_back(off, at);
        span.end = off + n;
        return NQX_E_NONE;
    });
    if (e != NQX_E_NONE) return e;
    return flush();
}

// Callers test the type before clear_unwritten_storage runs, so an unknown type does not cost the
// dataset its earlier choice.
bool known_comp_type(int32_t type) {
    switch (type) {
        case NQX_COMP_NONE: case NQX_COMP_RLE: case NQX_COMP_NBIT: case NQX_COMP_SKPHUFF:
        case NQX_COMP_DEFLATE: case NQX_COMP_SZIP: case NQX_COMP_JPEG:
            return true;
        default:
            return false;
    }
}

// The parameter words a codec needs that follow from the data: the value
// size of n-bit and szip, the image shape of JPEG (rows × columns of the
// block compressed: the whole rank-2 dataset or one chunk).  Words the caller
// set are kept, but those the data fix must agree with them: an n-bit value
// of another size would cut the number type's values apart, and a JPEG image
// of another shape could never take the block's bytes.
nqx_error_t complete_params(const Dataset &d, int32_t type, const int32_t *block, nqx_comp_params *p) {
    switch (type) {
        case NQX_COMP_NBIT:
            if (p->nbit.value_size == 0) p->nbit.value_size = d.value_size;
            return p->nbit.value_size == d.value_size ? NQX_E_NONE : NQX_E_BAD_ARGS;
        case NQX_COMP_SZIP:
            if (p->szip.bits_per_pixel == 0) p->szip.bits_per_pixel = 8 * d.value_size;
            if (p->szip.pixels_per_scanline == 0 && d.rank > 0)
                p->szip.pixels_per_scanline = std::min(block[d.rank - 1], 4096);
            return NQX_E_NONE;
        case NQX_COMP_JPEG:
            if (d.rank != 2 || d.value_size != 1) return NQX_E_BAD_ARGS;
            if (p->jpeg.rows == 0) p->jpeg.rows = block[0];
            if (p->jpeg.columns == 0) p->jpeg.columns = block[1];
            return p->jpeg.rows == block[0] && p->jpeg.columns == block[1] ? NQX_E_NONE : NQX_E_BAD_ARGS;
        default:
            return NQX_E_NONE;
    }
}

// Storage may be chosen while nothing was written: no data element, or one
// this run made for a choice not yet written through.  The latter is removed.
nqx_error_t clear_unwritten_storage(SdFile &f, Dataset &d) {
    if (!f.writable) return NQX_E_READ_ONLY;
    if (!d.data_exists) return NQX_E_NONE;
    if (!d.created_here) return NQX_E_DATA_WRITTEN;
    // The access ends before its element is deleted, so that d.access does not refer to something
    // gone and is free for adopt to fill.
    if (nqx_error_t e = end_data_access(d)) return e;
    if (Hdeldd(f.hfile, NQX_TAG_SD_DATA, d.data_ref) != 0) return last_error();
    d.data_exists = false;
    d.created_here = false;
    return NQX_E_NONE;
}

// Adopts the write access a creator returned.
nqx_error_t adopt(Dataset &d, int32_t aid, bool unwritten) {
    if (aid == -1) return last_error();
    d.access = aid;
    d.access_write = true;
    d.data_exists = true;
    d.created_here = unwritten;
    if (nqx_error_t e = check_element(d, aid, false)) {
        Hendaccess(aid);
        d.access = -1;
        return e;
    }
    return NQX_E_NONE;
}

// Checks everything about the request before it removes earlier storage, so a bad argument leaves
// the previous choice in place. Chunking must be asked for, compression may be added, and other
// flag bits are refused.
nqx_error_t set_chunk(int32_t sds_id, const nqx_chunk_def *def, int32_t flags) {
    auto t = target_of(sds_id);
    if (!t.ok()) return t.error;
    Dataset &d = *t.value.ds;
    if (def == nullptr || (flags & ~(NQX_CHUNK | NQX_COMP)) != 0 || (flags & NQX_CHUNK) == 0 || d.rank == 0)
        return NQX_E_BAD_ARGS;
    nqx_chunk_layout layout{};
    layout.value_size = d.value_size;
    layout.rank = d.rank;
    for (int32_t i = 0; i < d.rank; i++) {
        layout.dims[i] = d.dims[static_cast<size_t>(i)].size;
        layout.chunk_dims[i] = def->chunk_lengths[i];
        // A chunk may not be longer than its dimension. For sizes 100 by 50, chunks of 30 by 50
        // pass and chunks of 30 by 60 do not.
        if (layout.chunk_dims[i] < 1 || layout.chunk_dims[i] > layout.dims[i]) return NQX_E_BAD_ARGS;
    }
    if (flags & NQX_COMP) {
        layout.comp_type = def->comp.comp_type;
        layout.comp_params = def->comp.params;
        if (!known_comp_type(layout.comp_type)) return NQX_E_BAD_ARGS;
        // Each chunk is compressed by itself, so the codec's block is the chunk and not the
        // dataset.
        if (nqx_error_t e = complete_params(d, layout.comp_type, layout.chunk_dims, &layout.comp_params))
            return e;
    }
    if (nqx_error_t e = clear_unwritten_storage(*t.value.file, d)) return e;
    return adopt(d, HMCcreate(t.value.file->hfile, NQX_TAG_SD_DATA, d.data_ref, &layout), true);
}

nqx_error_t set_compress(int32_t sds_id, int32_t type, const nqx_comp_params *params) {
    auto t = target_of(sds_id);
    if (!t.ok()) return t.error;
    Dataset &d = *t.value.ds;
    if (!known_comp_type(type)) return NQX_E_BAD_ARGS;
    nqx_comp_params p{};
    if (params) p = *params;
    // Without chunks the data are compressed as one block, so the codec's shape is that of the
    // whole dataset.
    int32_t whole[NQX_MAX_RANK];
    for (int32_t i = 0; i < d.rank; i++) whole[i] = d.dims[static_cast<size_t>(i)].size;
    if (nqx_error_t e = complete_params(d, type, whole, &p)) return e;
    if (nqx_error_t e = clear_unwritten_storage(*t.value.file, d)) return e;
    // Choosing no compression only drops the earlier choice. No element is made here, and the
    // first write creates plain data through open_access.
    if (type == NQX_COMP_NONE) return NQX_E_NONE;
    return adopt(d, HCcreate(t.value.file->hfile, NQX_TAG_SD_DATA, d.data_ref, NQX_MODEL_STANDARD, type, &p),
                 true);
}

// Values never written read as 0 in external data too: the external file is
// made to reach the dataset's end now (the bytes it lacked become a hole of
// zeros), so that reads before, between and around writes find their bytes.
// A file someone cuts short later stays damage that reads report.
nqx_error_t reach_dataset_end(Dataset &d) {
    const int32_t last = static_cast<int32_t>(d.total_bytes() - 1);
    uint8_t byte = 0;
    if (Hseek(d.access, last, NQX_SEEK_SET) != 0) return last_error();
    if (Hread(d.access, 1, &byte) == 1) return NQX_E_NONE;  // already there: its bytes stay
    if (HEvalue(1) != NQX_E_EXTERNAL) return last_error(NQX_E_READ);
    HEclear();  // the answer expected of a file that is missing or shorter
    byte = 0;
    if (Hseek(d.access, last, NQX_SEEK_SET) != 0 || Hwrite(d.access, 1, &byte) != 1)
        return last_error(NQX_E_WRITE);
    return NQX_E_NONE;
}

nqx_error_t set_external(int32_t sds_id, const char *path, int32_t offset) {
    auto t = target_of(sds_id);
    if (!t.ok()) return t.error;
    SdFile &f = *t.value.file;
    Dataset &d = *t.value.ds;
    if (path == nullptr || *path == '\0' || offset < 0) return NQX_E_BAD_ARGS;
    if (!f.writable) return NQX_E_READ_ONLY;
    if (d.data_exists && !d.created_here) {
        // Only plain data move out; other storage stays as it was chosen.
        if (nqx_error_t e = open_access(f, d, false)) return e;
        int32_t length = 0;
        if (kind_of(d.access, &length) != NQX_SPECIAL_NONE) return NQX_E_DATA_WRITTEN;
        if (nqx_error_t e = end_data_access(d)) return e;
        return adopt(d, HXcreate(f.hfile, NQX_TAG_SD_DATA, d.data_ref, path, offset, length), false);
    }
    if (nqx_error_t e = clear_unwritten_storage(f, d)) return e;
    if (nqx_error_t e = adopt(d, HXcreate(f.hfile, NQX_TAG_SD_DATA, d.data_ref, path, offset,
                                          static_cast<int32_t>(d.total_bytes())),
                              false))
        return e;
    return reach_dataset_end(d);
}

// The chunked element's information, or NQX_E_NOT_CHUNKED.
nqx_error_t chunk_info(SdFile &f, Dataset &d, bool write, nqx_special_info *info) {
    if (!d.data_exists) return NQX_E_NOT_CHUNKED;
    if (nqx_error_t e = open_access(f, d, write)) return e;
    int32_t length = 0;
    const int16_t kind = kind_of(d.access, &length);
    if (kind < 0) return last_error(NQX_E_READ);  // unknown, not "not chunked"
    if (kind != NQX_SPECIAL_CHUNKED) return NQX_E_NOT_CHUNKED;
    if (HDget_special_info(d.access, info) != 0) return last_error(NQX_E_DAMAGED_ELEMENT);
    return NQX_E_NONE;
}

nqx_error_t chunk_io(int32_t sds_id, const int32_t *origin, void *data, bool write) {
    auto t = target_of(sds_id);
    if (!t.ok()) return t.error;
    Dataset &d = *t.value.ds;
    if (origin == nullptr || data == nullptr) return NQX_E_BAD_ARGS;
    nqx_special_info info{};
    if (nqx_error_t e = chunk_info(*t.value.file, d, write, &info)) return e;
    std::free(info.cdims);
    int64_t n = info.chunk_size / d.value_size;
    if (write) {
        std::vector<uint8_t> tmp(static_cast<size_t>(info.chunk_size));
        copy_swapped(tmp.data(), static_cast<const uint8_t *>(data), n, d.value_size);
        if (HMCwritechunk(d.access, origin, tmp.data()) != 0) return last_error(NQX_E_WRITE);
        d.created_here = false;
        return NQX_E_NONE;
    }
    if (HMCreadchunk(d.access, origin, data) != 0) return last_error(NQX_E_READ);
    to_native(static_cast<uint8_t *>(data), n, d.value_size);
    return NQX_E_NONE;
}

// A dataset that is not chunked is an answer here, not an error: flags become NQX_NONE and def is
// left alone. The compression part of def is filled only when flags include NQX_COMP.
nqx_error_t get_chunk_info(int32_t sds_id, nqx_chunk_def *def, int32_t *flags) {
    auto t = target_of(sds_id);
    if (!t.ok()) return t.error;
    Dataset &d = *t.value.ds;
    int32_t f = NQX_NONE;
    nqx_special_info info{};
    nqx_error_t e = chunk_info(*t.value.file, d, false, &info);
    if (e == NQX_E_NONE) {
        f = NQX_CHUNK | (info.comp_type != NQX_COMP_NONE ? NQX_COMP : 0);
        if (def) {
            for (int32_t i = 0; i < info.ndims && i < NQX_MAX_RANK; i++) def->chunk_lengths[i] = info.cdims[i];
            if (f & NQX_COMP) {
                def->comp.comp_type = info.comp_type;
                def->comp.params = info.comp_params;
            }
        }
        std::free(info.cdims);
    } else if (e != NQX_E_NOT_CHUNKED) {
        return e;
    }
    if (flags) *flags = f;
    return NQX_E_NONE;
}

nqx_error_t get_comp_info(int32_t sds_id, int32_t *type, nqx_comp_params *params) {
    auto t = target_of(sds_id);
    if (!t.ok()) return t.error;
    Dataset &d = *t.value.ds;
    int32_t ty = NQX_COMP_NONE;
    nqx_comp_params p{};
    if (d.data_exists) {
        if (nqx_error_t e = open_access(*t.value.file, d, false)) return e;
        int32_t length = 0;
        int16_t kind = kind_of(d.access, &length);
        if (kind < 0) return last_error(NQX_E_READ);  // unknown, not "not compressed"
        if (kind == NQX_SPECIAL_COMPRESSED || kind == NQX_SPECIAL_CHUNKED) {
            nqx_special_info info{};
            if (HDget_special_info(d.access, &info) != 0) return last_error(NQX_E_DAMAGED_ELEMENT);
            std::free(info.cdims);
            ty = info.comp_type;
            p = info.comp_params;
        }
    }
    if (type) *type = ty;
    if (params) *params = p;
    return NQX_E_NONE;
}

nqx_error_t data_io(int32_t sds_id, const int32_t *start, const int32_t *stride, const int32_t *edge,
                    void *data, bool write) {
    auto t = target_of(sds_id);
    if (!t.ok()) return t.error;
    Dataset &d = *t.value.ds;
    Slab s;
    if (nqx_error_t e = check_slab(d, start, stride, edge, &s)) return e;
    // A null buffer is accepted only when the slab has no values, so this test must follow
    // check_slab, which counts them.
    if (s.values > 0 && data == nullptr) return NQX_E_BAD_ARGS;
    return transfer(*t.value.file, d, s, static_cast<uint8_t *>(data), write);
}

int32_t status(nqx_error_t e, const char *function) {
    if (e == NQX_E_NONE) return 0;
    report(e, function);
    return -1;
}

}  // namespace

// Builds the slab of the full dataset directly, with starts left at zero, so check_slab is not
// needed. It folds into one run, and data must have room for every value.
nqx_error_t whole_data(SdFile &f, Dataset &d, void *data, bool write) {
    Slab s;
    s.rank = d.rank;
    for (int32_t i = 0; i < d.rank; i++) {
        s.stride[i] = 1;
        s.edge[i] = d.dims[static_cast<size_t>(i)].size;
        s.values *= s.edge[i];
    }
    return transfer(f, d, s, static_cast<uint8_t *>(data), write);
}

nqx_error_t end_data_access(Dataset &d) {
    if (d.access == -1) return NQX_E_NONE;
    int32_t aid = d.access;
    // Cleared before the handle is ended, so a failed end is not tried a second time on the same
    // handle.
    d.access = -1;
    return Hendaccess(aid) == 0 ? NQX_E_NONE : last_error(NQX_E_WRITE);
}

}  // namespace mfnqx

using namespace mfnqx;

extern "C" {

int32_t SDwritedata(int32_t sds_id, const int32_t *start, const int32_t *stride, const int32_t *edge,
                    const void *data) try {
    HEclear();
    return status(data_io(sds_id, start, stride, edge, const_cast<void *>(data), true), __func__);
} NQX_API_CATCH(-1)

int32_t SDreaddata(int32_t sds_id, const int32_t *start, const int32_t *stride, const int32_t *edge,
                   void *data) try {
    HEclear();
    return status(data_io(sds_id, start, stride, edge, data, false), __func__);
} NQX_API_CATCH(-1)

int32_t SDsetchunk(int32_t sds_id, const nqx_chunk_def *def, int32_t flags) try {
    HEclear();
    return status(set_chunk(sds_id, def, flags), __func__);
} NQX_API_CATCH(-1)

int32_t SDgetchunkinfo(int32_t sds_id, nqx_chunk_def *def, int32_t *flags) try {
    HEclear();
    return status(get_chunk_info(sds_id, def, flags), __func__);
} NQX_API_CATCH(-1)

int32_t SDsetcompress(int32_t sds_id, int32_t comp_type, const nqx_comp_params *params) try {
    HEclear();
    return status(set_compress(sds_id, comp_type, params), __func__);
} NQX_API_CATCH(-1)

int32_t SDgetcompinfo(int32_t sds_id, int32_t *comp_type, nqx_comp_params *params) try {
    HEclear();
    return status(get_comp_info(sds_id, comp_type, params), __func__);
} NQX_API_CATCH(-1)

int32_t SDsetexternalfile(int32_t sds_id, const char *path, int32_t offset) try {
    HEclear();
    return status(set_external(sds_id, path, offset), __func__);
} NQX_API_CATCH(-1)

int32_t SDwritechunk(int32_t sds_id, const int32_t *origin, const void *data) try {
    HEclear();
    return status(chunk_io(sds_id, origin, const_cast<void *>(data), true), __func__);
} NQX_API_CATCH(-1)

int32_t SDreadchunk(int32_t sds_id, const int32_t *origin, void *data) try {
    HEclear();
    return status(chunk_io(sds_id, origin, data, false), __func__);
} NQX_API_CATCH(-1)

int32_t SDsetchunkcache(int32_t sds_id, int32_t max_cache, int32_t flags) try {
    HEclear();
    auto t = target_of(sds_id);
    nqx_error_t e = t.ok() ? NQX_E_NONE : t.error;
    if (e == NQX_E_NONE && (max_cache < 1 || flags != 0)) e = NQX_E_BAD_ARGS;
    nqx_special_info info{};
    if (e == NQX_E_NONE) e = chunk_info(*t.value.file, *t.value.ds, false, &info);
    if (e != NQX_E_NONE) {
        report(e, __func__);
        return -1;
    }
    std::free(info.cdims);
    t.value.ds->cache_chunks = max_cache;
    return max_cache;
} NQX_API_CATCH(-1)

}  // extern "C"
