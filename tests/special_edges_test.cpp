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

// Runs of a few values with some noise: compresses with every codec.
std::vector<uint8_t> runs(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i / 37) % 5 + (rng() % 40 == 0 ? rng() % 200 : 0));
    return v;
}

std::vector<uint8_t> read_in_pieces(int32_t aid, int32_t piece) {
    std::vector<uint8_t> out, buf(static_cast<size_t>(piece));
    for (;;) {
        int32_t n = Hread(aid, piece, buf.data());
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        EXPECT_LE(n, piece);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

std::vector<uint8_t> read_element(int32_t fid, uint16_t ref, int32_t piece = 4093) {
    int32_t aid = Hstartread(fid, kTag, ref);
    EXPECT_NE(aid, -1);
    auto v = read_in_pieces(aid, piece);
    EXPECT_EQ(Hendaccess(aid), 0);
    return v;
}

// The file offset of the special header of (kTag, ref).
int32_t header_offset(const std::string &path, uint16_t ref) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, kTag, ref);
    int32_t offset = -1;
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, &offset, nullptr, nullptr, nullptr);
    Hendaccess(aid);
    Hclose(fid);
    return offset;
}

void patch(const std::string &path, int32_t at, const std::vector<uint8_t> &bytes) {
    auto file = nqxtest::read_file(path);
    ASSERT_LE(static_cast<size_t>(at) + bytes.size(), file.size());
    std::memcpy(file.data() + at, bytes.data(), bytes.size());
    nqxtest::write_file(path, file);
}

std::vector<uint8_t> be32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
            static_cast<uint8_t>(u)};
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

// ---------------------------------------------------------------------------
// Parameters stored in a header (a damaged or foreign file) that no codec
// accepts: writing fails with a clear error, never a crash or a huge
// allocation, and nothing is left behind.

struct ParamRow {
    const char *what;
    int32_t type, word0;
};
const ParamRow kBadParams[] = {
    {"skip size 0", NQX_COMP_SKPHUFF, 0},
    {"skip size -1", NQX_COMP_SKPHUFF, -1},
    {"skip size 257", NQX_COMP_SKPHUFF, 257},
    {"skip size 2^31-1", NQX_COMP_SKPHUFF, kMax},
    {"level 10", NQX_COMP_DEFLATE, 10},
    {"level -2", NQX_COMP_DEFLATE, -2},
};

TEST(SpecialEdges, CompressedStoredParametersOutOfRange) {
    for (const auto &r : kBadParams) {
        for (int32_t len : {0, 3000}) {
            SCOPED_TRACE(std::string(r.what) + (len ? ", with data" : ", empty"));
            nqxtest::TempDir dir;
            auto path = dir.file("c.nqx");
            int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
            int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, r.type, nullptr);
            ASSERT_NE(aid, -1);
            auto data = runs(static_cast<size_t>(len), 1);
            ASSERT_EQ(Hwrite(aid, len, data.data()), len);
            ASSERT_EQ(Hendaccess(aid), 0);
            ASSERT_EQ(Hclose(fid), 0);
            const int32_t streams = len ? 1 : 0;
            patch(path, header_offset(path, 1) + 10, be32(r.type));
            patch(path, header_offset(path, 1) + 14, be32(r.word0));

            fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
            ASSERT_NE(fid, -1);
            aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
            ASSERT_NE(aid, -1);
            ASSERT_EQ(Hseek(aid, 0, NQX_SEEK_END), 0);
            EXPECT_EQ(Hwrite(aid, 4, "abcd"), -1);
            EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), streams);  // no stray stream
            EXPECT_EQ(Hendaccess(aid), 0);                            // nothing was changed
            ASSERT_EQ(Hclose(fid), 0);
            fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
            EXPECT_EQ(Hlength(fid, kTag, 1), len);
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), streams);
            Hclose(fid);
        }
    }
}

TEST(SpecialEdges, ChunkedStoredParametersOutOfRange) {
    for (const auto &r : kBadParams) {
        SCOPED_TRACE(r.what);
        nqxtest::TempDir dir;
        auto path = dir.file("k.nqx");
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        auto l = layout(1, {100}, {10}, r.type, r.type == NQX_COMP_SKPHUFF ? 2 : 6);
        int32_t aid = HMCcreate(fid, kTag, 1, &l);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);
        // Rank 1: the compression type at 22, its first parameter word at 26.
        patch(path, header_offset(path, 1) + 26, be32(r.word0));

        fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
        aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
        ASSERT_NE(aid, -1);
        std::vector<uint8_t> chunk(10, 7);
        int32_t origin[1] = {3};
        ASSERT_EQ(HMCwritechunk(aid, origin, chunk.data()), 0);
        EXPECT_EQ(Hendaccess(aid), -1);  // the chunk cannot be stored: said so
        EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
        EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);  // the table only
        ASSERT_EQ(Hclose(fid), 0);
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        EXPECT_EQ(read_element(fid, 1), std::vector<uint8_t>(100, 0));
        Hclose(fid);
    }
}

}  // namespace
