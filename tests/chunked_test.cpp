// Chunked elements: row-major reads and writes through chunks, fill values,
// whole-chunk access by coordinates, compressed chunks, information and
// refused layouts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "nqx.h"
#include "support.h"

namespace {

constexpr uint16_t kTag = 702;

nqx_chunk_layout layout(int32_t vs, std::vector<int32_t> dims, std::vector<int32_t> cdims, int32_t comp = 0) {
    nqx_chunk_layout l{};
    l.value_size = vs;
    l.rank = static_cast<int32_t>(dims.size());
    for (size_t i = 0; i < dims.size(); i++) {
        l.dims[i] = dims[i];
        l.chunk_dims[i] = cdims[i];
    }
    l.comp_type = comp;
    return l;
}

std::vector<uint8_t> whole(int32_t fid, uint16_t ref) {
    int32_t len = Hlength(fid, kTag, ref);
    std::vector<uint8_t> v(static_cast<size_t>(std::max(len, 0)));
    int32_t aid = Hstartread(fid, kTag, ref);
    EXPECT_EQ(Hread(aid, len, v.data()), len);
    Hendaccess(aid);
    return v;
}

// The bytes of chunk `origin` computed from the row-major array by coordinates.
std::vector<uint8_t> expected_chunk(const nqx_chunk_layout &l, const std::vector<uint8_t> &array,
                                    const std::vector<int32_t> &origin) {
    size_t values = 1;
    for (int i = 0; i < l.rank; i++) values *= static_cast<size_t>(l.chunk_dims[i]);
    std::vector<uint8_t> out(values * static_cast<size_t>(l.value_size));
    for (size_t k = 0; k < values; k++) {
        size_t rest = k;
        std::vector<int32_t> c(static_cast<size_t>(l.rank));
        for (int i = l.rank - 1; i >= 0; i--) {
            c[static_cast<size_t>(i)] = origin[static_cast<size_t>(i)] * l.chunk_dims[i] +
                                        static_cast<int32_t>(rest % static_cast<size_t>(l.chunk_dims[i]));
            rest /= static_cast<size_t>(l.chunk_dims[i]);
        }
        bool inside = true;
        size_t index = 0;
        for (int i = 0; i < l.rank; i++) {
            inside = inside && c[static_cast<size_t>(i)] < l.dims[i];
            index = index * static_cast<size_t>(l.dims[i]) + static_cast<size_t>(c[static_cast<size_t>(i)]);
        }
        for (int b = 0; b < l.value_size; b++)
            out[k * static_cast<size_t>(l.value_size) + static_cast<size_t>(b)] =
                inside ? array[index * static_cast<size_t>(l.value_size) + static_cast<size_t>(b)] : l.fill_value[b];
    }
    return out;
}

TEST(Chunked, RowMajorThroughChunksWithEveryCompression) {
    for (int32_t comp : {NQX_COMP_NONE, NQX_COMP_RLE, NQX_COMP_SKPHUFF, NQX_COMP_DEFLATE}) {
        SCOPED_TRACE(comp);
        nqxtest::TempDir dir;
        auto path = dir.file("k.nqx");
        auto l = layout(2, {7, 9, 5}, {3, 4, 2}, comp);
        l.fill_value[0] = 0xAB;
        l.fill_value[1] = 0xCD;
        if (comp == NQX_COMP_SKPHUFF) l.comp_params.skphuff.skip_size = 2;
        std::vector<uint8_t> array(7 * 9 * 5 * 2);
        std::mt19937 rng(1);
        for (size_t i = 0; i < array.size(); i++) array[i] = static_cast<uint8_t>(i % 2 ? i / 10 : rng() % 4);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HMCcreate(fid, kTag, 3, &l);
        ASSERT_NE(aid, -1);
        for (size_t at = 0; at < array.size();) {  // pieces of odd sizes cut across chunks
            int32_t n = static_cast<int32_t>(std::min<size_t>(rng() % 40 + 1, array.size() - at));
            ASSERT_EQ(Hwrite(aid, n, array.data() + at), n);
            at += static_cast<size_t>(n);
        }
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);

        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        EXPECT_EQ(Hlength(fid, kTag, 3), 630);
        EXPECT_EQ(whole(fid, 3), array);
        aid = Hstartread(fid, kTag, 3);
        int16_t kind = 0;
        Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &kind);
        EXPECT_EQ(kind, NQX_SPECIAL_CHUNKED);
        nqx_special_info info;
        ASSERT_EQ(HDget_special_info(aid, &info), 0);
        EXPECT_EQ(info.key, NQX_SPECIAL_CHUNKED);
        EXPECT_EQ(info.chunk_size, 3 * 4 * 2 * 2);
        EXPECT_EQ(info.ndims, 3);
        ASSERT_NE(info.cdims, nullptr);
        EXPECT_EQ(info.cdims[0], 3);
        EXPECT_EQ(info.cdims[1], 4);
        EXPECT_EQ(info.cdims[2], 2);
        EXPECT_EQ(info.comp_type, comp);
        std::free(info.cdims);
        // Every chunk by coordinates, edge chunks with fill outside the array.
        std::vector<uint8_t> buf(48);
        for (int32_t a = 0; a < 3; a++)
            for (int32_t b = 0; b < 3; b++)
                for (int32_t c = 0; c < 3; c++) {
                    int32_t origin[3] = {a, b, c};
                    ASSERT_EQ(HMCreadchunk(aid, origin, buf.data()), 0);
                    EXPECT_EQ(buf, expected_chunk(l, array, {a, b, c})) << a << b << c;
                }
        int32_t outside[3] = {3, 0, 0};
        EXPECT_EQ(HMCreadchunk(aid, outside, buf.data()), -1);
        EXPECT_EQ(HMCwritechunk(aid, outside, buf.data()), -1);  // read access
        // Random reads.
        for (int k = 0; k < 50; k++) {
            int32_t at = static_cast<int32_t>(rng() % 630), n = static_cast<int32_t>(rng() % 100 + 1);
            std::vector<uint8_t> got(static_cast<size_t>(n));
            ASSERT_EQ(Hseek(aid, at, NQX_SEEK_SET), 0);
            int32_t want = std::min(n, 630 - at);
            ASSERT_EQ(Hread(aid, n, got.data()), want);
            EXPECT_EQ(0, std::memcmp(got.data(), array.data() + at, static_cast<size_t>(want)));
        }
        Hendaccess(aid);
        // 27 chunks and the table, all tag 20.
        EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 28);
        Hclose(fid);
    }
}

TEST(Chunked, UnwrittenChunksReadAsFill) {
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    auto l = layout(4, {4, 6}, {2, 4}, NQX_COMP_DEFLATE);
    std::memcpy(l.fill_value, "\x01\x02\x03\x04", 4);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HMCcreate(fid, kTag, 1, &l);
    ASSERT_NE(aid, -1);
    std::vector<uint8_t> chunk(2 * 4 * 4);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>(100 + i);
    int32_t origin[2] = {1, 1};  // the lower right chunk: values (2..3, 4..5) inside
    ASSERT_EQ(HMCwritechunk(aid, origin, chunk.data()), 0);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    auto got = whole(fid, 1);
    std::vector<uint8_t> want;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 6; c++)
            for (int b = 0; b < 4; b++) {
                if (r >= 2 && c >= 4) want.push_back(chunk[static_cast<size_t>(((r - 2) * 4 + (c - 4)) * 4 + b)]);
                else want.push_back(static_cast<uint8_t>(b + 1));
            }
    EXPECT_EQ(got, want);
    aid = Hstartread(fid, kTag, 1);
    std::vector<uint8_t> back(chunk.size());
    ASSERT_EQ(HMCreadchunk(aid, origin, back.data()), 0);
    EXPECT_EQ(back, chunk);  // the whole chunk as written, outside part included
    Hendaccess(aid);
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 2);  // the table and one chunk
    Hclose(fid);
}

TEST(Chunked, RewritesAndZeroDimensions) {
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    auto l = layout(1, {1000}, {100}, NQX_COMP_RLE);
    int32_t aid = HMCcreate(fid, kTag, 1, &l);
    std::vector<uint8_t> a(1000, 'a'), b(1000);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(Hwrite(aid, 1000, a.data()), 1000);
    ASSERT_EQ(Hendaccess(aid), 0);
    // The chunks grow (runs become noise): they move, the refs stay.
    aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
    ASSERT_EQ(Hwrite(aid, 1000, b.data()), 1000);
    EXPECT_EQ(Hwrite(aid, 1, b.data()), -1);  // the array's size is fixed
    ASSERT_EQ(Hendaccess(aid), 0);
    auto s = layout(8, {}, {});
    std::memcpy(s.fill_value, "scalar!!", 8);
    aid = HMCcreate(fid, kTag, 2, &s);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(whole(fid, 1), b);
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 12);
    auto v = whole(fid, 2);
    EXPECT_EQ(std::string(v.begin(), v.end()), "scalar!!");
    aid = Hstartread(fid, kTag, 2);
    nqx_special_info info;
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    EXPECT_EQ(info.ndims, 0);
    EXPECT_EQ(info.chunk_size, 8);
    std::free(info.cdims);
    Hendaccess(aid);
    Hclose(fid);
}

TEST(Chunked, BadLayoutsAreRefused) {
    struct Row {
        const char *what;
        nqx_chunk_layout l;
        nqx_error_t code;
    } rows[] = {
        {"value size 0", layout(0, {4}, {2}), NQX_E_BAD_ARGS},
        {"value size 17", layout(17, {4}, {2}), NQX_E_BAD_ARGS},
        {"dimension 0", layout(1, {4, 0}, {2, 1}), NQX_E_BAD_ARGS},
        {"chunk length 0", layout(1, {4}, {0}), NQX_E_BAD_ARGS},
        {"too many chunks", layout(1, {70000}, {1}), NQX_E_BAD_ARGS},
        {"too long", layout(16, {100000, 100000}, {100, 100}), NQX_E_BAD_ARGS},
        {"n-bit without its shape", layout(1, {4}, {2}, NQX_COMP_NBIT), NQX_E_BAD_ARGS},
        {"szip without its shape", layout(1, {4}, {2}, NQX_COMP_SZIP), NQX_E_BAD_ARGS},
        {"jpeg", layout(1, {4}, {2}, NQX_COMP_JPEG), NQX_E_UNSUPPORTED},
    };
    rows[0].l.rank = 1;
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    for (auto &r : rows) {
        EXPECT_EQ(HMCcreate(fid, kTag, 1, &r.l), -1) << r.what;
        EXPECT_EQ(HEvalue(1), r.code) << r.what;
    }
    auto bad_rank = layout(1, {4}, {2});
    bad_rank.rank = 33;
    EXPECT_EQ(HMCcreate(fid, kTag, 1, &bad_rank), -1);
    bad_rank.rank = -1;
    EXPECT_EQ(HMCcreate(fid, kTag, 1, &bad_rank), -1);
    ASSERT_EQ(Hputelement(fid, kTag, 1, "x", 1), 1);
    auto ok = layout(1, {4}, {2});
    EXPECT_EQ(HMCcreate(fid, kTag, 1, &ok), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_EXISTS);
    int32_t aid = Hstartread(fid, kTag, 1);
    int32_t origin[1] = {0};
    char buf[4];
    EXPECT_EQ(HMCreadchunk(aid, origin, buf), -1);  // not a chunked element
    Hendaccess(aid);
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 0);
    Hclose(fid);
}

}  // namespace
