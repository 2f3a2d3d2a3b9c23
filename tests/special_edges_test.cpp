// Compressed and chunked elements at their edges: offsets near 2^31, stored
// parameters out of range, reads in odd pieces with seeks, edit sequences
// checked against a model of the bytes (zlib judges deflate streams), failed
// writes that must be reported, chunk rewrites, mixed chunk and byte writes,
// and cache eviction.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "byte_order.h"
#include "nqx.h"
#include "support.h"

namespace {

constexpr uint16_t kTag = 703;
constexpr int32_t kMax = 0x7fffffff;

nqx_chunk_layout layout(int32_t vs, std::vector<int32_t> dims, std::vector<int32_t> cdims, int32_t comp = 0,
                        int32_t param = 0) {
    nqx_chunk_layout l{};
    l.value_size = vs;
    l.rank = static_cast<int32_t>(dims.size());
    for (size_t i = 0; i < dims.size(); i++) {
        l.dims[i] = dims[i];
        l.chunk_dims[i] = cdims[i];
    }
    l.comp_type = comp;
    l.comp_params.words[0] = param;
    return l;
}

// ---------------------------------------------------------------------------
// Chunked arrays whose last chunk reaches past 2^31 along the last dimension.

TEST(SpecialEdges, ChunkedOffsetsNearTheLimit) {
    struct Row {
        const char *what;
        std::vector<int32_t> dims, cdims;
        int32_t comp;
    } rows[] = {
        {"one dimension, raw", {kMax}, {65536}, NQX_COMP_NONE},
        {"one dimension, run-length", {kMax}, {65536}, NQX_COMP_RLE},
        {"leading dimension of 1, deflate", {1, kMax - 5}, {1, 40000}, NQX_COMP_DEFLATE},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        nqxtest::TempDir dir;
        auto path = dir.file("k.nqx");
        auto l = layout(1, r.dims, r.cdims, r.comp);
        l.fill_value[0] = 0x5A;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HMCcreate(fid, kTag, 1, &l);
        ASSERT_NE(aid, -1);
        const int32_t length = r.dims.back();
        // The last bytes read as fill, then as written.
        std::vector<uint8_t> buf(40);
        ASSERT_EQ(Hseek(aid, length - 40, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hread(aid, 100, buf.data()), 40);
        EXPECT_EQ(buf, std::vector<uint8_t>(40, 0x5A));
        ASSERT_EQ(Hseek(aid, length - 10, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 10, "0123456789"), 10);
        EXPECT_EQ(Hwrite(aid, 1, "x"), -1);  // past the end of the array
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);

        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        aid = Hstartread(fid, kTag, 1);
        ASSERT_EQ(Hseek(aid, length - 12, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hread(aid, 40, buf.data()), 12);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 12), "ZZ0123456789");
        // The last chunk by its coordinates: the written bytes, then fill.
        nqx_special_info info;
        ASSERT_EQ(HDget_special_info(aid, &info), 0);
        const int32_t cl = r.cdims.back();
        EXPECT_EQ(info.chunk_size, cl);
        std::free(info.cdims);
        std::vector<int32_t> origin(r.dims.size(), 0);
        origin.back() = (length - 1) / cl;
        std::vector<uint8_t> chunk(static_cast<size_t>(cl));
        ASSERT_EQ(HMCreadchunk(aid, origin.data(), chunk.data()), 0);
        const int32_t inside = length - origin.back() * cl;
        EXPECT_EQ(std::string(chunk.begin() + inside - 10, chunk.begin() + inside), "0123456789");
        EXPECT_EQ(std::count(chunk.begin(), chunk.end(), 0x5A), cl - 10);
        Hendaccess(aid);
        Hclose(fid);
    }
}

}  // namespace
