// Chunked elements: row-major reads and writes through chunks, fill values,
// whole-chunk access by coordinates, compressed chunks, information and
// refused layouts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "nqx.h"
#include "special_fixtures.h"
#include "support.h"

namespace {

// Creates chunked elements in temporary files and compares what the library reads back with bytes
// the tests work out themselves. The expected bytes come from expected_chunk for a single chunk,
// or from ChunkModel, which mirrors a whole element while it is being rewritten. Most tests write
// through one access, end it, close the file and reopen it for reading, so the final comparison
// sees stored data and not cached chunks. Counting the NQX_TAG_SPECIAL_DATA elements then shows
// how many chunks were stored, since each written chunk takes one element and the chunk table one
// more.
constexpr uint16_t kTag = 702;

using nqxtest::chunk_layout;

// Reads the element in one call, as long as Hlength says it is. The read is checked with EXPECT,
// so a short read is reported and the caller still gets the buffer.
std::vector<uint8_t> whole(int32_t fid, uint16_t ref) {
    int32_t len = Hlength(fid, kTag, ref);
    // A negative length from a failed lookup becomes an empty vector here; cast directly to size_t
    // it would ask for an enormous allocation.
    std::vector<uint8_t> v(static_cast<size_t>(std::max(len, 0)));
    int32_t aid = Hstartread(fid, kTag, ref);
    EXPECT_EQ(Hread(aid, len, v.data()), len);
    Hendaccess(aid);
    return v;
}

// The bytes of chunk `origin` computed from the row-major array by coordinates.
std::vector<uint8_t> expected_chunk(const nqx_chunk_layout &l, const std::vector<uint8_t> &array,
                                    const std::vector<int32_t> &origin) {
    // A chunk is computed at full size even at the edge of the array, because HMCreadchunk fills a
    // whole chunk buffer: 3 x 4 x 2 values of 2 bytes make 48 bytes.
    size_t values = 1;
    for (int i = 0; i < l.rank; i++) values *= static_cast<size_t>(l.chunk_dims[i]);
    std::vector<uint8_t> out(values * static_cast<size_t>(l.value_size));
    for (size_t k = 0; k < values; k++) {
        size_t rest = k;
        std::vector<int32_t> c(static_cast<size_t>(l.rank));
        // Peels k apart from the fastest dimension up. In a 3 x 4 x 2 chunk, k = 13 gives 13 % 2 =
        // 1, then 6 % 4 = 2, then 1, so the local position is (1, 2, 1); for origin (1, 1, 1) that
        // is array position (4, 6, 3).
        for (int i = l.rank - 1; i >= 0; i--) {
            c[static_cast<size_t>(i)] = origin[static_cast<size_t>(i)] * l.chunk_dims[i] +
                                        static_cast<int32_t>(rest % static_cast<size_t>(l.chunk_dims[i]));
            rest /= static_cast<size_t>(l.chunk_dims[i]);
        }
        // Tested per dimension, not on the final index: a coordinate past its row still folds into
        // an index that belongs to another value. Position (0, 0, 5) in a 7 x 9 x 5 array would
        // give index 5, which is really (0, 1, 0).
        bool inside = true;
        size_t index = 0;
        for (int i = 0; i < l.rank; i++) {
            inside = inside && c[static_cast<size_t>(i)] < l.dims[i];
            // Row-major index over the array's dimensions, not the chunk's: (4, 6, 3) in 7 x 9 x 5
            // gives (4 * 9 + 6) * 5 + 3 = 213, so with 2-byte values the bytes start at 426.
            index = index * static_cast<size_t>(l.dims[i]) + static_cast<size_t>(c[static_cast<size_t>(i)]);
        }
        for (int b = 0; b < l.value_size; b++)
            out[k * static_cast<size_t>(l.value_size) + static_cast<size_t>(b)] =
                inside ? array[index * static_cast<size_t>(l.value_size) + static_cast<size_t>(b)] : l.fill_value[b];
    }
    return out;
}

// Writes the same 630-byte array under four compression types, then checks it as a whole, chunk by
// chunk and at random offsets. The generator has a fixed seed, so each run uses the same data and
// the same piece sizes.
TEST(Chunked, RowMajorThroughChunksWithEveryCompression) {
    for (int32_t comp : {NQX_COMP_NONE, NQX_COMP_RLE, NQX_COMP_SKPHUFF, NQX_COMP_DEFLATE}) {
        SCOPED_TRACE(comp);
        nqxtest::TempDir dir;
        auto path = dir.file("k.nqx");
        auto l = chunk_layout(2, {7, 9, 5}, {3, 4, 2}, comp);
        // The two fill bytes differ, so fill that starts at the wrong byte of a value shows up as
        // CD AB.
        l.fill_value[0] = 0xAB;
        l.fill_value[1] = 0xCD;
        // The skip matches the 2-byte value size, so the first and the second bytes of the values
        // form separate streams.
        if (comp == NQX_COMP_SKPHUFF) l.comp_params.skphuff.skip_size = 2;
        std::vector<uint8_t> array(7 * 9 * 5 * 2);
        std::mt19937 rng(1);
        // Even bytes are random in 0..3 and odd bytes climb slowly, one step in 10 positions up to
        // 62. The two halves of a value thus behave differently, and there is still something to
        // compress.
        for (size_t i = 0; i < array.size(); i++) array[i] = static_cast<uint8_t>(i % 2 ? i / 10 : rng() % 4);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HMCcreate(fid, kTag, 3, &l);
        ASSERT_NE(aid, -1);
        for (size_t at = 0; at < array.size();) {  // pieces of odd sizes cut across chunks
            // Pieces are 1 to 40 bytes long, so they can also split a 2-byte value; the last one
            // is cut to what remains.
            int32_t n = static_cast<int32_t>(std::min<size_t>(rng() % 40 + 1, array.size() - at));
            ASSERT_EQ(Hwrite(aid, n, array.data() + at), n);
            at += static_cast<size_t>(n);
        }
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);

        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        // 7 * 9 * 5 values of 2 bytes. The length is that of the array, not of the 27 full chunks,
        // which would be 1296 bytes.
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
        // The caller owns the cdims array that HDget_special_info returned and must free it.
        std::free(info.cdims);
        // Every chunk by coordinates, edge chunks with fill outside the array.
        std::vector<uint8_t> buf(48);
        // Each dimension has three chunks once rounded up: 7 / 3, 9 / 4 and 5 / 2. The corner
        // chunk (2, 2, 2) starts at (6, 8, 4) and has just one value inside the array; its other
        // 46 bytes must be fill.
        for (int32_t a = 0; a < 3; a++)
            for (int32_t b = 0; b < 3; b++)
                for (int32_t c = 0; c < 3; c++) {
                    int32_t origin[3] = {a, b, c};
                    ASSERT_EQ(HMCreadchunk(aid, origin, buf.data()), 0);
                    EXPECT_EQ(buf, expected_chunk(l, array, {a, b, c})) << a << b << c;
                }
        // Valid chunk coordinates along the first dimension are 0..2, so 3 is the first one
        // outside.
        int32_t outside[3] = {3, 0, 0};
        EXPECT_EQ(HMCreadchunk(aid, outside, buf.data()), -1);
        EXPECT_EQ(HMCwritechunk(aid, outside, buf.data()), -1);  // read access
        // Random reads.
        for (int k = 0; k < 50; k++) {
            int32_t at = static_cast<int32_t>(rng() % 630), n = static_cast<int32_t>(rng() % 100 + 1);
            std::vector<uint8_t> got(static_cast<size_t>(n));
            ASSERT_EQ(Hseek(aid, at, NQX_SEEK_SET), 0);
            // A read that runs past the end is shortened, not refused: at 600 with n = 50, just 30
            // bytes come back.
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

// Writes one chunk of a 2 x 2 grid and nothing else, so the other three have to come from the fill
// value without being stored.
TEST(Chunked, UnwrittenChunksReadAsFill) {
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    auto l = chunk_layout(4, {4, 6}, {2, 4}, NQX_COMP_DEFLATE);
    std::memcpy(l.fill_value, "\x01\x02\x03\x04", 4);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HMCcreate(fid, kTag, 1, &l);
    ASSERT_NE(aid, -1);
    std::vector<uint8_t> chunk(2 * 4 * 4);
    // Bytes 100..131 are all different and cannot be mistaken for the fill bytes 1..4.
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
                // The chunk's own row length of 4 is the stride, though just columns 4 and 5 lie
                // inside the array. Row 3, column 5 gives (1 * 4 + 1) * 4 = 20, so its first byte
                // is 120.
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

// Covers two separate things in one file: ten run-length chunks rewritten with data that no longer
// compresses, and an element of rank 0.
TEST(Chunked, RewritesAndZeroDimensions) {
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    auto l = chunk_layout(1, {1000}, {100}, NQX_COMP_RLE);
    int32_t aid = HMCcreate(fid, kTag, 1, &l);
    std::vector<uint8_t> a(1000, 'a'), b(1000);
    // Neighbouring bytes differ by 13 modulo 256, so there is no run for the run-length coder to
    // shorten.
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(Hwrite(aid, 1000, a.data()), 1000);
    ASSERT_EQ(Hendaccess(aid), 0);
    // The chunks grow (runs become noise): they move, the refs stay.
    aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
    ASSERT_EQ(Hwrite(aid, 1000, b.data()), 1000);
    // The position is already at 1000, so even one more byte has to be refused.
    EXPECT_EQ(Hwrite(aid, 1, b.data()), -1);  // the array's size is fixed
    ASSERT_EQ(Hendaccess(aid), 0);
    // With no dimensions the array is a single value, here 8 bytes long. It is never written, so
    // reading it must return the fill value.
    auto s = chunk_layout(8, {}, {});
    std::memcpy(s.fill_value, "scalar!!", 8);
    aid = HMCcreate(fid, kTag, 2, &s);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(whole(fid, 1), b);
    // Ten chunks and their table make 11, and the table of the unwritten scalar is the twelfth. A
    // rewrite that added elements instead of reusing them would raise the count.
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 12);
    auto v = whole(fid, 2);
    EXPECT_EQ(std::string(v.begin(), v.end()), "scalar!!");
    aid = Hstartread(fid, kTag, 2);
    nqx_special_info info;
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    EXPECT_EQ(info.ndims, 0);
    // The product over no dimensions is 1, so the chunk holds one 8-byte value.
    EXPECT_EQ(info.chunk_size, 8);
    std::free(info.cdims);
    Hendaccess(aid);
    Hclose(fid);
}

TEST(Chunked, BadLayoutsAreRefused) {
    // Each row breaks a rule and names the error expected. The 70000 one-byte chunks are more than
    // a 16-bit ref can number. The "too long" row would need 1.6 * 10^11 bytes, beyond an int32_t
    // length, and has a million chunks as well.
    struct Row {
        const char *what;
        nqx_chunk_layout l;
        nqx_error_t code;
    } rows[] = {
        {"value size 0", chunk_layout(0, {4}, {2}), NQX_E_BAD_ARGS},
        {"value size 17", chunk_layout(17, {4}, {2}), NQX_E_BAD_ARGS},
        {"dimension 0", chunk_layout(1, {4, 0}, {2, 1}), NQX_E_BAD_ARGS},
        {"chunk length 0", chunk_layout(1, {4}, {0}), NQX_E_BAD_ARGS},
        {"too many chunks", chunk_layout(1, {70000}, {1}), NQX_E_BAD_ARGS},
        {"too long", chunk_layout(16, {100000, 100000}, {100, 100}), NQX_E_BAD_ARGS},
        {"n-bit without its shape", chunk_layout(1, {4}, {2}, NQX_COMP_NBIT), NQX_E_BAD_ARGS},
        {"szip without its shape", chunk_layout(1, {4}, {2}, NQX_COMP_SZIP), NQX_E_BAD_ARGS},
        {"jpeg without its shape", chunk_layout(1, {4}, {2}, NQX_COMP_JPEG), NQX_E_BAD_ARGS},
    };
    rows[0].l.rank = 1;
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    for (auto &r : rows) {
        // All rows use the same ref, so a layout accepted by mistake would also disturb the rows
        // after it.
        EXPECT_EQ(HMCcreate(fid, kTag, 1, &r.l), -1) << r.what;
        EXPECT_EQ(HEvalue(1), r.code) << r.what;
    }
    auto bad_rank = chunk_layout(1, {4}, {2});
    // The rank is overwritten after a valid layout has been built, so the rank is all that is
    // wrong with it.
    bad_rank.rank = 33;
    EXPECT_EQ(HMCcreate(fid, kTag, 1, &bad_rank), -1);
    bad_rank.rank = -1;
    EXPECT_EQ(HMCcreate(fid, kTag, 1, &bad_rank), -1);
    // The plain element is added after the refused layouts: once ref 1 is taken, a create can fail
    // for that reason alone, which is what the next check wants.
    ASSERT_EQ(Hputelement(fid, kTag, 1, "x", 1), 1);
    auto ok = chunk_layout(1, {4}, {2});
    EXPECT_EQ(HMCcreate(fid, kTag, 1, &ok), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_EXISTS);
    int32_t aid = Hstartread(fid, kTag, 1);
    int32_t origin[1] = {0};
    char buf[4];
    EXPECT_EQ(HMCreadchunk(aid, origin, buf), -1);  // not a chunked element
    Hendaccess(aid);
    // None of the refused creates may leave a chunk table behind.
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 0);
    Hclose(fid);
}

}  // namespace

// ---------------------------------------------------------------------------
// Chunked elements at their edges: offsets near 2^31, stored parameters out of
// range, chunk rewrites, mixed chunk and byte writes, cache eviction, damaged
// chunk tables.
namespace {

using nqxtest::be32;
using nqxtest::noise;
using nqxtest::patch;
using nqxtest::read_in_pieces;

// The largest int32_t, 2^31 - 1, and so the greatest length an element can state.
constexpr int32_t kMax = 0x7fffffff;

// Fixes the tag to kTag, so the tests below name just the path and the ref.
int32_t header_offset(const std::string &path, uint16_t ref) { return nqxtest::header_offset(path, kTag, ref); }

// ---------------------------------------------------------------------------
// Chunked arrays whose last chunk reaches past 2^31 along the last dimension.

TEST(Chunked, OffsetsNearTheLimit) {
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
        auto l = chunk_layout(1, r.dims, r.cdims, r.comp);
        l.fill_value[0] = 0x5A;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HMCcreate(fid, kTag, 1, &l);
        ASSERT_NE(aid, -1);
        const int32_t length = r.dims.back();
        // The last bytes read as fill, then as written.
        std::vector<uint8_t> buf(40);
        ASSERT_EQ(Hseek(aid, length - 40, NQX_SEEK_SET), 0);
        // Asks for 100 bytes with 40 left, so the end of the array has to cut the request short;
        // adding 100 to the position would overflow an int32_t.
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
        // The fill byte 0x5A is the letter Z, so the two bytes before the written ones read as ZZ.
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 12), "ZZ0123456789");
        // The last chunk by its coordinates: the written bytes, then fill.
        nqx_special_info info;
        ASSERT_EQ(HDget_special_info(aid, &info), 0);
        const int32_t cl = r.cdims.back();
        EXPECT_EQ(info.chunk_size, cl);
        std::free(info.cdims);
        std::vector<int32_t> origin(r.dims.size(), 0);
        // Divides the last valid offset, not the length, which would give one chunk too many when
        // the chunk length divides the array evenly.
        origin.back() = (length - 1) / cl;
        std::vector<uint8_t> chunk(static_cast<size_t>(cl));
        ASSERT_EQ(HMCreadchunk(aid, origin.data(), chunk.data()), 0);
        // The bytes of the last chunk that belong to the array: 65535 of 65536 in the first two
        // rows, 3642 of 40000 in the third.
        const int32_t inside = length - origin.back() * cl;
        EXPECT_EQ(std::string(chunk.begin() + inside - 10, chunk.begin() + inside), "0123456789");
        // No digit has the code 0x5A, so every byte of the chunk except the ten written ones must
        // count as fill, including those outside the array.
        EXPECT_EQ(std::count(chunk.begin(), chunk.end(), 0x5A), cl - 10);
        Hendaccess(aid);
        Hclose(fid);
    }
}

// ---------------------------------------------------------------------------
// Parameters stored in a header (a damaged or foreign file) that no codec
// accepts: writing fails with a clear error, never a crash or a huge
// allocation, and nothing is left behind.

TEST(Chunked, StoredParametersOutOfRange) {
    // Each element is created with parameters that are accepted and then closed; the bad word is
    // put straight into the file, so it reaches the library by way of the stored header.
    for (const auto &r : nqxtest::kBadStoredParams) {
        SCOPED_TRACE(r.what);
        nqxtest::TempDir dir;
        auto path = dir.file("k.nqx");
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        auto l = chunk_layout(1, {100}, {10}, r.type, r.type == NQX_COMP_SKPHUFF ? 2 : 6);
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
        // The write itself is accepted, because the chunk is not encoded until the access ends;
        // that is where the failure has to be reported.
        ASSERT_EQ(HMCwritechunk(aid, origin, chunk.data()), 0);
        EXPECT_EQ(Hendaccess(aid), -1);  // the chunk cannot be stored: said so
        EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
        EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);  // the table only
        ASSERT_EQ(Hclose(fid), 0);
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        // With no chunk recorded in the table there is nothing to decode, so the element still
        // reads as 100 fill bytes in spite of its parameters.
        EXPECT_EQ(whole(fid, 1), std::vector<uint8_t>(100, 0));
        Hclose(fid);
    }
}

// ---------------------------------------------------------------------------
// Chunked elements: chunks rewritten with other sizes, HMCwritechunk mixed with
// Hwrite on the same chunks, edge chunks.  The model keeps every chunk whole,
// as the test computes it from the coordinates.

struct ChunkModel {
    nqx_chunk_layout l;
    // One full-size buffer per chunk, in row-major order of the chunk grid. Bytes outside the
    // array are kept too, since a whole-chunk read must return them.
    std::vector<std::vector<uint8_t>> chunks;
    // Chunks along each dimension, rounded up so that a partial chunk at the edge counts.
    std::vector<int32_t> per_dim;
    size_t chunk_bytes = 0;

    // Starts with every chunk filled, the state of an element nobody has written to. Dimensions 5
    // x 7 x 9 in chunks of 2 x 3 x 4 give a 3 x 3 x 3 grid, so 27 buffers of 24 values, 48 bytes
    // each.
    explicit ChunkModel(const nqx_chunk_layout &layout) : l(layout) {
        size_t n = 1, values = 1;
        for (int i = 0; i < l.rank; i++) {
            per_dim.push_back((l.dims[i] + l.chunk_dims[i] - 1) / l.chunk_dims[i]);
            n *= static_cast<size_t>(per_dim.back());
            values *= static_cast<size_t>(l.chunk_dims[i]);
        }
        chunk_bytes = values * static_cast<size_t>(l.value_size);
        std::vector<uint8_t> fill(chunk_bytes);
        // Repeats the fill value over the chunk: with AB CD, even offsets get AB and odd ones CD.
        for (size_t i = 0; i < chunk_bytes; i++) fill[i] = l.fill_value[i % static_cast<size_t>(l.value_size)];
        chunks.assign(n, fill);
    }
    // Counts the bytes inside the array, which is less than the chunks hold together: 630 against
    // 27 * 48 = 1296.
    size_t length() const {
        size_t n = static_cast<size_t>(l.value_size);
        for (int i = 0; i < l.rank; i++) n *= static_cast<size_t>(l.dims[i]);
        return n;
    }
    // The chunk and the offset in it of the logical byte at pos.
    std::pair<size_t, size_t> where(size_t pos) const {
        // Position 300 with 2-byte values is value 150, at coordinates (2, 2, 6). Dividing by the
        // chunk lengths gives chunk (1, 0, 1), number 10, and local position (0, 2, 2), value 10
        // of the chunk. The result is chunk 10, offset 20; position 301 gives offset 21.
        size_t v = pos / static_cast<size_t>(l.value_size), chunk = 0, local = 0;
        std::vector<size_t> coord(static_cast<size_t>(l.rank));
        for (int i = l.rank - 1; i >= 0; i--) {
            coord[static_cast<size_t>(i)] = v % static_cast<size_t>(l.dims[i]);
            v /= static_cast<size_t>(l.dims[i]);
        }
        for (int i = 0; i < l.rank; i++) {
            size_t c = coord[static_cast<size_t>(i)], cl = static_cast<size_t>(l.chunk_dims[i]);
            chunk = chunk * static_cast<size_t>(per_dim[static_cast<size_t>(i)]) + c / cl;
            local = local * cl + c % cl;
        }
        return {chunk, local * static_cast<size_t>(l.value_size) + pos % static_cast<size_t>(l.value_size)};
    }
    // Returns a reference into the chunk buffer, so the same call serves for reading and for
    // mirroring a written byte. The position must be below length().
    uint8_t &at(size_t pos) {
        auto [c, o] = where(pos);
        return chunks[c][o];
    }
    // Builds the row-major view from the chunks one byte at a time, so anything written as a whole
    // chunk appears here at its place in the array.
    std::vector<uint8_t> array() {
        std::vector<uint8_t> v(length());
        for (size_t i = 0; i < v.size(); i++) v[i] = at(i);
        return v;
    }
    // The number of a chunk from its grid coordinates, in the same order as where(): {1, 2, 0} in
    // a 3 x 3 x 3 grid is (1 * 3 + 2) * 3 + 0 = 15.
    size_t index(const std::vector<int32_t> &origin) const {
        size_t k = 0;
        for (size_t i = 0; i < origin.size(); i++) k = k * static_cast<size_t>(per_dim[i]) + static_cast<size_t>(origin[i]);
        return k;
    }
};

// Applies each operation to the element and to the model, and compares the two before each new
// access and once more after the file is reopened. The order of the operations matters: chunks are
// written small, then large, then small again, and bytes land in chunks that the same access has
// just written whole.
TEST(Chunked, RewritesAndMixedWrites) {
    enum Kind { kChunk, kBytes, kNewAccess };
    struct Op {
        Kind kind;
        std::vector<int32_t> origin;  // kChunk
        int32_t pos, len;             // kBytes
        bool compressible;
    } ops[] = {
        {kChunk, {0, 0, 0}, 0, 0, true},       // small when compressed
        {kBytes, {}, 10, 100, false},          // across chunks, into the one just written
        {kChunk, {0, 0, 0}, 0, 0, false},      // the same chunk again, now noise
        {kChunk, {2, 2, 2}, 0, 0, false},      // an edge chunk: its outside part is kept
        {kBytes, {}, 627, 3, true},            // the last bytes, in that edge chunk
        {kNewAccess, {}, 0, 0, false},
        {kChunk, {0, 0, 0}, 0, 0, true},       // shrinks back
        {kBytes, {}, 0, 630, false},           // everything
        {kChunk, {1, 2, 0}, 0, 0, true},       // after the bytes, in the same access
        {kNewAccess, {}, 0, 0, false},
        {kBytes, {}, 300, 7, true},
        {kChunk, {2, 0, 1}, 0, 0, false},
    };
    for (const auto &c : nqxtest::kSpecialCodecs) {
        SCOPED_TRACE(c.name);
        nqxtest::TempDir dir;
        auto path = dir.file("k.nqx");
        auto l = chunk_layout(2, {5, 7, 9}, {2, 3, 4}, c.type, c.param);
        l.fill_value[0] = 0xAB;
        l.fill_value[1] = 0xCD;
        ChunkModel model(l);
        // The operations below use fixed offsets such as 627 + 3 and a full write of 630, so the
        // shape must keep this length.
        ASSERT_EQ(model.length(), 630u);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HMCcreate(fid, kTag, 1, &l);
        ASSERT_NE(aid, -1);
        std::vector<bool> written(model.chunks.size(), false);
        // Compares both views: the byte stream in pieces of several sizes, and each chunk with its
        // outside part. A failed ASSERT leaves just this lambda, not the test.
        auto check = [&](int32_t id) {
            for (int32_t piece : {1, 5, 47, 630}) {
                ASSERT_EQ(Hseek(id, 0, NQX_SEEK_SET), 0);
                EXPECT_EQ(read_in_pieces(id, piece), model.array()) << piece;
            }
            std::vector<uint8_t> buf(model.chunk_bytes);
            for (int32_t a = 0; a < 3; a++)
                for (int32_t b = 0; b < 3; b++)
                    for (int32_t d = 0; d < 3; d++) {
                        int32_t origin[3] = {a, b, d};
                        ASSERT_EQ(HMCreadchunk(id, origin, buf.data()), 0);
                        EXPECT_EQ(buf, model.chunks[model.index({a, b, d})]) << a << b << d;
                    }
        };
        uint32_t seed = 10;
        for (size_t i = 0; i < std::size(ops); i++) {
            const Op &op = ops[i];
            SCOPED_TRACE(i);
            if (op.kind == kNewAccess) {
                // Checked before the access ends, so chunks that are still cached have to read
                // correctly as well.
                check(aid);
                ASSERT_EQ(Hendaccess(aid), 0);
                aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
                ASSERT_NE(aid, -1);
                continue;
            }
            size_t n = op.kind == kChunk ? model.chunk_bytes : static_cast<size_t>(op.len);
            // Either one repeated byte, which compresses well, or noise, which does not. The seed
            // changes with each write, so data left over from an earlier write is noticed.
            auto bytes = op.compressible ? std::vector<uint8_t>(n, static_cast<uint8_t>(seed)) : noise(n, seed);
            seed++;
            if (op.kind == kChunk) {
                ASSERT_EQ(HMCwritechunk(aid, op.origin.data(), bytes.data()), 0);
                model.chunks[model.index(op.origin)] = bytes;
                written[model.index(op.origin)] = true;
            } else {
                ASSERT_EQ(Hseek(aid, op.pos, NQX_SEEK_SET), 0);
                ASSERT_EQ(Hwrite(aid, op.len, bytes.data()), op.len);
                for (int32_t k = 0; k < op.len; k++) {
                    model.at(static_cast<size_t>(op.pos + k)) = bytes[static_cast<size_t>(k)];
                    // Marked byte by byte, as one write can touch several chunks: of bytes
                    // 627..629 the first lies in chunk {2, 2, 1} and the other two in {2, 2, 2}.
                    written[model.where(static_cast<size_t>(op.pos + k)).first] = true;
                }
            }
        }
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        aid = Hstartread(fid, kTag, 1);
        check(aid);
        Hendaccess(aid);
        // The table and one element per chunk ever written.
        EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1 + std::count(written.begin(), written.end(), true));
        Hclose(fid);
    }
}

// Chunks larger than half the cache: each touch of another chunk stores the
// one cached, and coming back to it reads it again from the file.
TEST(Chunked, CacheEviction) {
    // A little over 16 MiB. The size matters: with smaller chunks, two could stay in the cache
    // together and nothing would be stored and read again.
    const int32_t kChunk = (16 << 20) + 16;
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    auto l = chunk_layout(1, {3 * kChunk}, {kChunk}, NQX_COMP_RLE);
    l.fill_value[0] = 'f';
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HMCcreate(fid, kTag, 1, &l);
    ASSERT_NE(aid, -1);
    // The touches go to chunk 0, chunk 1, across the border from 1 to 2, back to 0, then to the
    // end of 2. Chunk 0 has to come back from the file before its second write.
    struct Touch {
        int32_t pos;
        const char *bytes;
    } touches[] = {{5, "aaaa"}, {kChunk + 5, "bbbb"}, {2 * kChunk - 2, "cccc"}, {7, "dddd"}, {3 * kChunk - 4, "eeee"}};
    // "aaaa" covers offsets 5..8 and "dddd" later covers 7..10, so two of the a's survive. They
    // would be missing if chunk 0 were dropped without being stored, or not read back before the
    // second write.
    std::string expect0 = "fffffaadddd", expect1 = "fffffbbbbf", expect_edge = "cccc";
    for (const auto &t : touches) {
        ASSERT_EQ(Hseek(aid, t.pos, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 4, t.bytes), 4);
    }
    // Takes the access id as a parameter, so it serves both the write access and the later read
    // access.
    auto read_at = [](int32_t id, int32_t pos, size_t n) {
        std::string s(n, '\0');
        EXPECT_EQ(Hseek(id, pos, NQX_SEEK_SET), 0);
        EXPECT_EQ(Hread(id, static_cast<int32_t>(n), s.data()), static_cast<int32_t>(n));
        return s;
    };
    // Read back within the access, the chunks going in and out of the cache.
    EXPECT_EQ(read_at(aid, 0, 11), expect0);
    EXPECT_EQ(read_at(aid, kChunk, 10), expect1);
    EXPECT_EQ(read_at(aid, 2 * kChunk - 2, 4), expect_edge);
    EXPECT_EQ(read_at(aid, 0, 11), expect0);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    aid = Hstartread(fid, kTag, 1);
    EXPECT_EQ(read_at(aid, 0, 11), expect0);
    EXPECT_EQ(read_at(aid, kChunk, 10), expect1);
    EXPECT_EQ(read_at(aid, 2 * kChunk - 2, 4), expect_edge);
    EXPECT_EQ(read_at(aid, 3 * kChunk - 5, 5), "feeee");
    Hendaccess(aid);
    // Three chunks and the table: storing a chunk repeatedly on eviction must not add elements.
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 4);
    Hclose(fid);
}


// A damaged chunk table whose chunks share storage with each other or with the
// table itself is refused, so a write to one chunk can never run over another.
TEST(Chunked, ChunkTableWithSharedRefsIsDamage) {
    // Stores chunks 0 and 1, then changes the ref in the table entry of chunk 1 so that it names
    // either chunk 0 or the table.
    for (bool with_table : {false, true}) {
        SCOPED_TRACE(with_table ? "chunk ref is the table's" : "two chunks share a ref");
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        auto l = chunk_layout(1, {40}, {10});
        int32_t aid = HMCcreate(fid, kTag, 1, &l);
        ASSERT_NE(aid, -1);
        std::vector<uint8_t> chunk(10, 5);
        for (int32_t c : {0, 1}) {
            int32_t origin[1] = {c};
            ASSERT_EQ(HMCwritechunk(aid, origin, chunk.data()), 0);
        }
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);

        // The table is the tag-20 element of 4 chunks x 4 bytes.
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        int32_t table_at = -1;
        uint16_t table_ref = 0;
        // Walks through all elements with the special data tag, any ref. The loop ends when
        // Hnextread finds no more; its own condition just covers a failed start.
        for (int32_t w = Hstartread(fid, NQX_TAG_SPECIAL_DATA, 0); w != -1;) {
            int32_t length = 0, offset = 0;
            uint16_t ref = 0;
            Hinquire(w, nullptr, nullptr, &ref, &length, &offset, nullptr, nullptr, nullptr);
            // The length of 16 tells the table from the stored chunks; both its offset and its ref
            // are needed below.
            if (length == 16) table_at = offset, table_ref = ref;
            if (Hnextread(w, NQX_TAG_SPECIAL_DATA, 0, NQX_SEEK_CUR) == -1) {
                Hendaccess(w);
                break;
            }
        }
        Hclose(fid);
        ASSERT_NE(table_at, -1);
        auto file = nqxtest::read_file(path);
        // The first two bytes of the table are the ref of chunk 0, stored high byte first.
        uint16_t shared = with_table ? table_ref : nqx::load_be16(file.data() + table_at);
        // Entries are 4 bytes long, so offset 4 is where the ref of chunk 1 begins.
        patch(path, table_at + 4, {static_cast<uint8_t>(shared >> 8), static_cast<uint8_t>(shared)});

        fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
        aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
        // Opening the access still succeeds; the damage has to be reported by the chunk write that
        // follows.
        ASSERT_NE(aid, -1);
        int32_t origin[1] = {1};
        EXPECT_EQ(HMCwritechunk(aid, origin, chunk.data()), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
        Hendaccess(aid);
        Hclose(fid);
    }
}

}  // namespace
