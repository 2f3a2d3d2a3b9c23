// Opens the input through the dataset library and drives every reader over
// every dataset: information, chunking, compression, strings, dimensions,
// scales, attributes, names and values, then the DFSD walk.  Nothing may
// crash, hang, leak or read outside a buffer.  The work per input is capped so
// that a legitimately large declared size cannot time out.
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "mfnqx.h"

namespace {

constexpr int32_t kMaxDatasets = 64;
constexpr int64_t kMaxValueBytes = 4 << 20;  // values read per dataset
constexpr int32_t kTextCapacity = 256;

// Bytes one value occupies, used to size the read buffers; any type code not listed counts as one
// byte.
int64_t value_size(int32_t type) {
    switch (type) {
        case NQX_NT_INT16: case NQX_NT_UINT16: return 2;
        case NQX_NT_INT32: case NQX_NT_UINT32: case NQX_NT_FLOAT32: return 4;
        case NQX_NT_FLOAT64: return 8;
        default: return 1;
    }
}

// Takes a file, dataset or dimension id alike, and looks at no more than the first 16 attributes
// whatever count n claims.
void attributes(int32_t id, int32_t n) {
    // Static, so the 524280 bytes (65535 values of 8 bytes, the widest type) are allocated once;
    // attribute reads rely on that being enough, as count is not compared with it.
    static std::vector<uint8_t> values(65535 * 8);
    char name[NQX_SD_NAME_MAX + 1];
    for (int32_t i = 0; i < n && i < 16; i++) {
        int32_t nt = 0, count = 0;
        if (SDattrinfo(id, i, name, &nt, &count) == 0) {
            SDfindattr(id, name);
            SDreadattr(id, i, values.data());
        }
    }
}

// Every exit after a successful SDselect must go through SDendaccess, or the dataset id stays
// open.
void dataset(int32_t sd, int32_t index) {
    int32_t sds = SDselect(sd, index);
    if (sds == -1) return;
    char name[NQX_SD_NAME_MAX + 1];
    int32_t rank = 0, dims[NQX_MAX_RANK] = {}, nt = 0, nattrs = 0, flags = 0, type = 0, empty = 0, len = 0;
    if (SDgetinfo(sds, name, &rank, dims, &nt, &nattrs) != 0) {
        SDendaccess(sds);
        return;
    }
    SDnametoindex(sd, name);
    SDgetnamelen(sds, &len);
    SDiscoordvar(sds);
    SDcheckempty(sds, &empty);
    nqx_chunk_def def{};
    SDgetchunkinfo(sds, &def, &flags);
    nqx_comp_params params{};
    SDgetcompinfo(sds, &type, &params);
    char l[kTextCapacity], u[kTextCapacity], f[kTextCapacity], c[kTextCapacity];
    SDgetdatastrs(sds, l, u, f, c, kTextCapacity);
    attributes(sds, nattrs);
    int64_t bytes = value_size(nt);
    std::vector<int32_t> start(static_cast<size_t>(rank), 0), edge(dims, dims + rank);
    for (int32_t i = 0; i < rank; i++) {
        int32_t dim = SDgetdimid(sds, i);
        int32_t size = 0, snt = 0, dattrs = 0;
        // Reuses name, l, u and f, so the dataset's own name and strings are gone from here on.
        if (SDdiminfo(dim, name, &size, &snt, &dattrs) == 0) {
            SDgetdimstrs(dim, l, u, f, kTextCapacity);
            attributes(dim, dattrs);
            // Allows 8 bytes per scale value whatever snt is, so scales of up to 524288 values are
            // read; widening to 64 bits first keeps the product from overflowing.
            if (snt != 0 && int64_t{size} * 8 <= kMaxValueBytes) {
                SDgetdimscale(dim, fuzz::scratch(static_cast<size_t>(size) * 8));
            }
        }
        bytes *= dims[i];
        // Stopping at the first excess keeps the product small: a 1000 by 1000 float64 dataset
        // goes 8, 8000, 8000000, passes 4194304 and is not read. Later dimensions are then not
        // queried either.
        if (bytes > kMaxValueBytes) break;
    }
    if (bytes <= kMaxValueBytes) {
        SDreaddata(sds, start.data(), nullptr, edge.data(), fuzz::scratch(static_cast<size_t>(bytes)));
        int64_t chunk = value_size(nt);
        // Same early stop for one chunk: int16 values in 100 by 50 chunks give 2, 200, 10000
        // bytes.
        for (int32_t i = 0; i < rank && chunk <= kMaxValueBytes; i++) chunk *= def.chunk_lengths[i];
        // A zero chunk length makes the product 0, which skips the read; otherwise only the chunk
        // at the origin is read.
        if (flags != 0 && chunk > 0 && chunk <= kMaxValueBytes) {
            std::vector<int32_t> origin(static_cast<size_t>(rank), 0);
            SDreadchunk(sds, origin.data(), fuzz::scratch(static_cast<size_t>(chunk)));
        }
    }
    SDendaccess(sds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = fuzz::input_path(data, size);
    int32_t sd = SDstart(path, NQX_SD_READ);
    if (sd != -1) {
        int32_t n = 0, nattrs = 0;
        if (SDfileinfo(sd, &n, &nattrs) == 0) {
            attributes(sd, nattrs);
            for (int32_t i = 0; i < n && i < kMaxDatasets; i++) dataset(sd, i);
        }
        SDend(sd);
    }
    // Runs even if SDstart failed, since the DFSD calls open the input by path themselves.
    DFSDrestart();
    for (int i = 0; i < kMaxDatasets; i++) {
        int32_t rank = 0, dims[NQX_MAX_RANK];
        if (DFSDgetdims(path, &rank, dims, NQX_MAX_RANK) != 0) {
            // One unreadable dataset does not end the walk; only an exhausted walk or an
            // unopenable file does, with the loop bound as backstop.
            if (fuzz::walk_over()) break;
            continue;
        }
        int32_t nt = 0;
        DFSDgetNT(&nt);
        int64_t bytes = value_size(nt);
        for (int32_t k = 0; k < rank; k++) bytes *= dims[k];
        if (bytes > kMaxValueBytes) continue;
        DFSDgetdata(path, rank, dims, fuzz::scratch(static_cast<size_t>(bytes)));
    }
    fuzz::end_input();
    return 0;
}
