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

#include "core/byte_order.h"
#include "nqx.h"
#include "support.h"

namespace {

// The tests create their own elements under this tag. Streams, chunk tables and stored chunks go
// under NQX_TAG_SPECIAL_DATA, so counting that tag shows what storage an element holds.
constexpr uint16_t kTag = 703;
constexpr int32_t kMax = 0x7fffffff;

// Value initialization leaves the fill value and the other parameter words at zero, so a caller
// that wants another fill sets it on the result. cdims must have at least as many entries as dims,
// since the size of dims drives the loop.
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

// mt19937 gives the same sequence for a seed on every platform, so a failing case comes back with
// the same bytes.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Runs of a few values with some noise: compresses with every codec.
std::vector<uint8_t> runs(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    // Bytes 0 to 36 are 0, 37 to 73 are 1, and so on up to 4, then again from 0 at byte 185. About
    // one byte in 40 gets up to 199 added; the largest sum, 203, still fits a byte.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i / 37) % 5 + (rng() % 40 == 0 ? rng() % 200 : 0));
    return v;
}

// Reads from the current position until Hread gives 0, so the caller seeks first. Short reads are
// accepted as long as they make progress; the callers compare the total.
std::vector<uint8_t> read_in_pieces(int32_t aid, int32_t piece) {
    std::vector<uint8_t> out, buf(static_cast<size_t>(piece));
    for (;;) {
        int32_t n = Hread(aid, piece, buf.data());
        EXPECT_GE(n, 0);
        // A failed read has been recorded by EXPECT_GE, which does not stop the test. Leaving here
        // keeps a negative count out of the insert below and ends the loop.
        if (n <= 0) break;
        EXPECT_LE(n, piece);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

// Opens an access of its own, so the element is read as recorded in the file. The default piece is
// odd, which makes the read boundaries drift across any power-of-two block.
std::vector<uint8_t> read_element(int32_t fid, uint16_t ref, int32_t piece = 4093) {
    int32_t aid = Hstartread(fid, kTag, ref);
    EXPECT_NE(aid, -1);
    auto v = read_in_pieces(aid, piece);
    EXPECT_EQ(Hendaccess(aid), 0);
    return v;
}

// The only tag-20 element of the file, decoded by zlib.
std::vector<uint8_t> zlib_view(int32_t fid, size_t expected) {
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);
    int32_t sid = Hstartread(fid, NQX_TAG_SPECIAL_DATA, NQX_WILDCARD);
    int32_t len = 0;
    Hinquire(sid, nullptr, nullptr, nullptr, &len, nullptr, nullptr, nullptr, nullptr);
    // One byte more than expected lets a stream that decodes to too much show itself: one extra
    // byte gives a longer result, and more than that makes uncompress return Z_BUF_ERROR.
    std::vector<uint8_t> packed(static_cast<size_t>(len)), out(expected + 1);
    EXPECT_EQ(Hread(sid, len, packed.data()), len);
    Hendaccess(sid);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, packed.data(), packed.size()), Z_OK);
    // uncompress has set n to the count really decoded, so a stream that is too short also differs
    // from the caller's expected bytes.
    out.resize(n);
    return out;
}

// The file offset of the special header of (kTag, ref).
int32_t header_offset(const std::string &path, uint16_t ref) {
    // Opens the file by itself, so callers use it between Hclose and the next Hopen, when the
    // header is already on disk.
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, kTag, ref);
    int32_t offset = -1;
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, &offset, nullptr, nullptr, nullptr);
    Hendaccess(aid);
    Hclose(fid);
    return offset;
}

// Overwrites bytes in place in a closed file. The range is checked before the copy, so the file
// keeps its length and the offsets of everything else in it.
void patch(const std::string &path, int32_t at, const std::vector<uint8_t> &bytes) {
    auto file = nqxtest::read_file(path);
    ASSERT_LE(static_cast<size_t>(at) + bytes.size(), file.size());
    std::memcpy(file.data() + at, bytes.data(), bytes.size());
    nqxtest::write_file(path, file);
}

// Most significant byte first. Going through uint32_t makes the shifts well defined for negative
// input: -2 becomes FF FF FF FE, and 40000 becomes 00 00 9C 40.
std::vector<uint8_t> be32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
            static_cast<uint8_t>(u)};
}

// ---------------------------------------------------------------------------
// Chunked arrays whose last chunk reaches past 2^31 along the last dimension.

TEST(SpecialEdges, ChunkedOffsetsNearTheLimit) {
    // With 2^31-1 values in chunks of 65536 there are 32768 chunks, and the last one ends at 2^31,
    // one more than int32_t can hold. In the third row the last chunk starts at 2147480000 and
    // would end at 2147520000. End offsets computed in 32 bits would overflow there.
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
        // 0x5A is the letter Z, which is why unwritten bytes show up as "ZZ" in the string
        // compared after reopening.
        l.fill_value[0] = 0x5A;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HMCcreate(fid, kTag, 1, &l);
        ASSERT_NE(aid, -1);
        // The value size is 1 and a leading dimension, if there is one, is 1, so the last
        // dimension is also the length in bytes.
        const int32_t length = r.dims.back();
        // The last bytes read as fill, then as written.
        std::vector<uint8_t> buf(40);
        ASSERT_EQ(Hseek(aid, length - 40, NQX_SEEK_SET), 0);
        // Asks for 100 bytes with 40 left. The read has to be cut at the end of the element, and
        // the buffer has room for exactly those 40.
        ASSERT_EQ(Hread(aid, 100, buf.data()), 40);
        EXPECT_EQ(buf, std::vector<uint8_t>(40, 0x5A));
        ASSERT_EQ(Hseek(aid, length - 10, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 10, "0123456789"), 10);
        EXPECT_EQ(Hwrite(aid, 1, "x"), -1);  // past the end of the array
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);

        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        aid = Hstartread(fid, kTag, 1);
        // Starting 12 bytes before the end takes in two bytes of fill ahead of the ten written
        // ones, so a write that landed at a shifted offset is noticed.
        ASSERT_EQ(Hseek(aid, length - 12, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hread(aid, 40, buf.data()), 12);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 12), "ZZ0123456789");
        // The last chunk by its coordinates: the written bytes, then fill.
        nqx_special_info info;
        ASSERT_EQ(HDget_special_info(aid, &info), 0);
        const int32_t cl = r.cdims.back();
        EXPECT_EQ(info.chunk_size, cl);
        // The dimension array in info belongs to the caller, who releases it with free.
        std::free(info.cdims);
        std::vector<int32_t> origin(r.dims.size(), 0);
        // For the first row this is 2147483646 / 65536 = 32767. Using length - 1 gives the chunk
        // of the last byte even where the length is an exact multiple of the chunk length.
        origin.back() = (length - 1) / cl;
        std::vector<uint8_t> chunk(static_cast<size_t>(cl));
        ASSERT_EQ(HMCreadchunk(aid, origin.data(), chunk.data()), 0);
        // The number of bytes of the last chunk that lie within the array: 65535 in the first row,
        // 3642 in the third. HMCreadchunk returns the chunk whole, so the digits end at this index
        // and not at the end of the buffer.
        const int32_t inside = length - origin.back() * cl;
        EXPECT_EQ(std::string(chunk.begin() + inside - 10, chunk.begin() + inside), "0123456789");
        // The digits 0x30 to 0x39 never equal the fill, so all other bytes are counted, including
        // those outside the array.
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
        // An empty element has no stream yet, so the write would have to start one; with 3000
        // bytes there is an old stream that must survive the failure.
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
            // Writing zero bytes creates no data stream, so the expected count of tag-20 elements
            // depends on the length.
            const int32_t streams = len ? 1 : 0;
            // Header bytes 10 to 13 take the codec type and bytes 14 to 17 the bad parameter word.
            // Each call looks the header up again in the closed file.
            patch(path, header_offset(path, 1) + 10, be32(r.type));
            patch(path, header_offset(path, 1) + 14, be32(r.word0));

            fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
            ASSERT_NE(fid, -1);
            // Opening the element for writing must still succeed: the parameters are judged when a
            // codec is needed, so the error belongs to the Hwrite below.
            aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
            ASSERT_NE(aid, -1);
            ASSERT_EQ(Hseek(aid, 0, NQX_SEEK_END), 0);
            EXPECT_EQ(Hwrite(aid, 4, "abcd"), -1);
            EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), streams);  // no stray stream
            EXPECT_EQ(Hendaccess(aid), 0);                            // nothing was changed
            ASSERT_EQ(Hclose(fid), 0);
            fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
            // The recorded length must be the old one, without the four bytes of the refused
            // append.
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
        // Skip size 2 and level 6 are accepted at creation; only the patch below brings in the bad
        // word.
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
        // Chunk 3 covers values 30 to 39 of the 100.
        int32_t origin[1] = {3};
        // This succeeds because the chunk only goes into the cache. The codec runs when the chunk
        // is stored, here at Hendaccess, so that is where the bad parameter comes to light.
        ASSERT_EQ(HMCwritechunk(aid, origin, chunk.data()), 0);
        EXPECT_EQ(Hendaccess(aid), -1);  // the chunk cannot be stored: said so
        EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
        EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);  // the table only
        ASSERT_EQ(Hclose(fid), 0);
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        // The chunk that could not be stored has no entry in the table, so its ten values read as
        // the zero fill like the other nine chunks.
        EXPECT_EQ(read_element(fid, 1), std::vector<uint8_t>(100, 0));
        Hclose(fid);
    }
}

// ---------------------------------------------------------------------------
// Compressed elements read through Hread in odd piece sizes, with seeks.

struct Codec {
    const char *name;
    int32_t type, param;
};
const Codec kCodecs[] = {
    {"run-length", NQX_COMP_RLE, 0},
    {"skipping Huffman 1", NQX_COMP_SKPHUFF, 1},
    {"skipping Huffman 3", NQX_COMP_SKPHUFF, 3},
    {"deflate 1", NQX_COMP_DEFLATE, 1},
    {"deflate 9", NQX_COMP_DEFLATE, 9},
};

TEST(SpecialEdges, CompressedReadsInOddPieces) {
    const size_t kLen = 150000;
    for (const auto &c : kCodecs) {
        SCOPED_TRACE(c.name);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        auto data = runs(kLen, 7);
        nqx_comp_params p{};
        p.words[0] = c.param;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, c.type, &p);
        ASSERT_NE(aid, -1);
        // Writes of growing, irregular sizes, the first ones tiny.
        for (size_t at = 0, n = 1; at < kLen; at += n, n = n * 3 + 1) {
            n = std::min(n, kLen - at);
            ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(n), data.data() + at), static_cast<int32_t>(n));
        }
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);

        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        // The library's own read cannot show a mistake that its encoder and decoder share; a
        // second decoder can.
        if (c.type == NQX_COMP_DEFLATE) {
            EXPECT_EQ(zlib_view(fid, kLen), data);
        }
        aid = Hstartread(fid, kTag, 1);
        // The sizes 65535, 65536 and 65537 sit on and around a power of two, and 150001 is more
        // than the element holds, so one read must come back short. The single-byte case starts at
        // 147000 to keep it to 3000 reads.
        struct Piece {
            int32_t from, size;
        } pieces[] = {{147000, 1}, {1, 7}, {3, 4096}, {0, 65535}, {5, 65536}, {70000, 65537}, {0, 150001}};
        for (const auto &pc : pieces) {
            SCOPED_TRACE(pc.size);
            ASSERT_EQ(Hseek(aid, pc.from, NQX_SEEK_SET), 0);
            auto got = read_in_pieces(aid, pc.size);
            // The four-iterator form of std::equal also fails when the lengths differ, so bytes
            // missing at the end are caught.
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + pc.from, data.end()) &&
                        got.size() == kLen - static_cast<size_t>(pc.from));
        }
        // Back and forth: each read gives exactly the bytes at its position.
        std::vector<uint8_t> buf(70000);
        // The positions jump both ways and include steps back by one (65536 to 65535, 12 to 11).
        // As each read asks for 70000 bytes, the seek before it usually has to go back over bytes
        // already delivered.
        for (int32_t at : {149999, 0, 65536, 65535, 131072, 12, 11, 100000, 149000}) {
            ASSERT_EQ(Hseek(aid, at, NQX_SEEK_SET), 0);
            // Near the end the read is short: at 149999 one byte is left, at 131072 there are
            // 18928.
            int32_t want = std::min<int32_t>(70000, static_cast<int32_t>(kLen) - at);
            ASSERT_EQ(Hread(aid, 70000, buf.data()), want) << at;
            EXPECT_EQ(0, std::memcmp(buf.data(), data.data() + at, static_cast<size_t>(want))) << at;
        }
        Hendaccess(aid);
        Hclose(fid);
    }
}

// ---------------------------------------------------------------------------
// Compressed elements under sequences of edits, across accesses.  The model
// holds the expected bytes; after each access the element is read back whole
// and (deflate) its stream is decoded by zlib.

TEST(SpecialEdges, CompressedEditSequences) {
    enum Kind { kWrite, kRead, kNewAccess };
    // The lengths traced through the table: appends take the element from 50000 to 70000 and
    // 75000; the read at 49900 straddles the first join. One more byte makes 75001, and the write
    // of 1001 bytes at 74000 ends exactly there. Later appends give 75011 and 75016, the last by
    // an explicit position, and the final write replaces all 75016 bytes. Two accesses with no
    // edit between them are also covered.
    struct Op {
        Kind kind;
        int32_t pos;  // -1: the end
        int32_t len;
    } ops[] = {
        {kWrite, -1, 50000}, {kWrite, 1000, 300},  {kWrite, 1000, 300}, {kWrite, -1, 20000},
        {kRead, 49900, 200}, {kWrite, -1, 5000},   {kNewAccess, 0, 0},  {kRead, 74990, 10},
        {kWrite, -1, 1},     {kWrite, 74000, 1001}, {kNewAccess, 0, 0}, {kWrite, 0, 10},
        {kRead, 0, 20},      {kWrite, 5, 10},      {kWrite, -1, 10},    {kNewAccess, 0, 0},
        {kRead, 75000, 11},  {kNewAccess, 0, 0},   {kWrite, 75011, 5},  {kWrite, 0, 75016},
    };
    for (const auto &c : kCodecs) {
        SCOPED_TRACE(c.name);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        nqx_comp_params p{};
        p.words[0] = c.param;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, c.type, &p);
        ASSERT_NE(aid, -1);
        std::vector<uint8_t> model;
        // Captures by reference, so it follows fid when the file is reopened and c as the codec
        // changes. Call it only after Hendaccess: the new length and stream are recorded when the
        // access ends.
        auto check = [&]() {
            EXPECT_EQ(read_element(fid, 1, 3001), model);
            if (c.type == NQX_COMP_DEFLATE) {
                EXPECT_EQ(zlib_view(fid, model.size()), model);
            }
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);  // one stream, the old ones gone
        };
        // Counts writes only. Odd seeds give compressible runs and even ones noise, so successive
        // edits alternate, and the two writes at 1000 put different bytes in the same place.
        uint32_t seed = 1;
        for (size_t i = 0; i < std::size(ops); i++) {
            const Op &op = ops[i];
            SCOPED_TRACE(i);
            if (op.kind == kNewAccess) {
                ASSERT_EQ(Hendaccess(aid), 0);
                check();
                aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
                ASSERT_NE(aid, -1);
                continue;
            }
            // The end is taken from the model and passed as an absolute position, so a wrong
            // length in the library shows up in the next check instead of moving the write along
            // with it.
            int32_t pos = op.pos < 0 ? static_cast<int32_t>(model.size()) : op.pos;
            ASSERT_EQ(Hseek(aid, pos, NQX_SEEK_SET), 0);
            if (op.kind == kRead) {
                std::vector<uint8_t> buf(static_cast<size_t>(op.len));
                ASSERT_EQ(Hread(aid, op.len, buf.data()), op.len);
                EXPECT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + pos));
                continue;
            }
            auto bytes = seed % 2 ? runs(static_cast<size_t>(op.len), seed) : noise(static_cast<size_t>(op.len), seed);
            seed++;
            ASSERT_EQ(Hwrite(aid, op.len, bytes.data()), op.len);
            // std::copy does not extend the vector, so the model grows first, and only if the
            // write passes its end. An overwrite inside must not shorten it.
            if (model.size() < static_cast<size_t>(pos + op.len)) model.resize(static_cast<size_t>(pos + op.len));
            std::copy(bytes.begin(), bytes.end(), model.begin() + pos);
        }
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        check();
        Hclose(fid);
    }
}

// A write that fails half way through re-encoding (the old stream is cut
// short) leaves the element as it was, and the access says so at its end
// instead of recording a header whose length the new stream does not hold.
TEST(SpecialEdges, CompressedFailedRewriteIsReported) {
    for (const auto &c : kCodecs) {
        SCOPED_TRACE(c.name);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        auto data = runs(20000, 3);
        nqx_comp_params p{};
        p.words[0] = c.param;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, c.type, &p);
        ASSERT_EQ(Hwrite(aid, 20000, data.data()), 20000);
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);
        // Header bytes 2 to 5 hold the element's length. The stream still decodes to 20000 bytes,
        // half of what is now claimed.
        patch(path, header_offset(path, 1) + 2, be32(40000));  // more than the stream holds
        const auto before = nqxtest::read_file(path);

        for (bool append_after : {false, true}) {
            SCOPED_TRACE(append_after);
            // Both rounds start from the same damaged file; without this the second would run on
            // whatever the first left behind.
            nqxtest::write_file(path, before);
            fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
            aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
            ASSERT_NE(aid, -1);
            // Overwriting ten bytes at the front means encoding everything after them again, up to
            // the claimed 40000. The old stream runs out at 20000, which gives the codec error.
            EXPECT_EQ(Hwrite(aid, 10, "0123456789"), -1);
            EXPECT_EQ(HEvalue(1), NQX_E_CODEC);
            if (append_after) {
                ASSERT_EQ(Hseek(aid, 0, NQX_SEEK_END), 0);
                // Once the rewrite has failed, a further write through the same access must fail
                // too, and it must not clear the failure that Hendaccess reports.
                EXPECT_EQ(Hwrite(aid, 5, "abcde"), -1);
            }
            EXPECT_EQ(Hendaccess(aid), -1);
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);  // the half-made stream is gone
            Hclose(fid);
            fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
            // The damaged length is still in the header, because the failed access must not record
            // anything.
            EXPECT_EQ(Hlength(fid, kTag, 1), 40000);
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);
            // Only the first 20000 bytes are asked for, as many as the stream really holds.
            std::vector<uint8_t> buf(20000);
            aid = Hstartread(fid, kTag, 1);
            EXPECT_EQ(Hread(aid, 20000, buf.data()), 20000);  // the old bytes are still there
            EXPECT_EQ(buf, data);
            Hendaccess(aid);
            Hclose(fid);
        }
    }
}

// ---------------------------------------------------------------------------
// Chunked elements: chunks rewritten with other sizes, HMCwritechunk mixed with
// Hwrite on the same chunks, edge chunks.  The model keeps every chunk whole,
// as the test computes it from the coordinates.

struct ChunkModel {
    nqx_chunk_layout l;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<int32_t> per_dim;
    size_t chunk_bytes = 0;

    explicit ChunkModel(const nqx_chunk_layout &layout) : l(layout) {
        size_t n = 1, values = 1;
        for (int i = 0; i < l.rank; i++) {
            // Rounds up, so a partly filled chunk counts: dimensions 5, 7, 9 in chunks of 2, 3, 4
            // give 3 per dimension, 27 chunks in all. Each has 24 values, or 48 bytes at 2 bytes a
            // value.
            per_dim.push_back((l.dims[i] + l.chunk_dims[i] - 1) / l.chunk_dims[i]);
            n *= static_cast<size_t>(per_dim.back());
            values *= static_cast<size_t>(l.chunk_dims[i]);
        }
        chunk_bytes = values * static_cast<size_t>(l.value_size);
        std::vector<uint8_t> fill(chunk_bytes);
        // The fill value is repeated value by value, so with AB CD even offsets hold AB and odd
        // ones CD.
        for (size_t i = 0; i < chunk_bytes; i++) fill[i] = l.fill_value[i % static_cast<size_t>(l.value_size)];
        // Every chunk starts as fill, which is also what the library must return for a chunk never
        // written.
        chunks.assign(n, fill);
    }
    size_t length() const {
        size_t n = static_cast<size_t>(l.value_size);
        for (int i = 0; i < l.rank; i++) n *= static_cast<size_t>(l.dims[i]);
        return n;
    }
    // The chunk and the offset in it of the logical byte at pos.
    std::pair<size_t, size_t> where(size_t pos) const {
        // Byte 629 of the 5 x 7 x 9 array is value 314, second byte. Its coordinates are (4, 6,
        // 8), so it lies in chunk (2, 2, 2), number 26, as value 0 there: the result is {26, 1}.
        // pos must be below length(), because the modulo on the first dimension would wrap a
        // larger one back to the start.
        size_t v = pos / static_cast<size_t>(l.value_size), chunk = 0, local = 0;
        std::vector<size_t> coord(static_cast<size_t>(l.rank));
        // The last dimension varies fastest, so coordinates are split off from the last to the
        // first.
        for (int i = l.rank - 1; i >= 0; i--) {
            coord[static_cast<size_t>(i)] = v % static_cast<size_t>(l.dims[i]);
            v /= static_cast<size_t>(l.dims[i]);
        }
        // Chunk number and place within the chunk are built in row-major order side by side, one
        // from the quotients and the other from the remainders. Edge chunks use the full chunk
        // length here as well, which leaves gaps for their outside part.
        for (int i = 0; i < l.rank; i++) {
            size_t c = coord[static_cast<size_t>(i)], cl = static_cast<size_t>(l.chunk_dims[i]);
            chunk = chunk * static_cast<size_t>(per_dim[static_cast<size_t>(i)]) + c / cl;
            local = local * cl + c % cl;
        }
        return {chunk, local * static_cast<size_t>(l.value_size) + pos % static_cast<size_t>(l.value_size)};
    }
    // Returns a reference, so the tests use it to change the model as well as to read it.
    uint8_t &at(size_t pos) {
        auto [c, o] = where(pos);
        return chunks[c][o];
    }
    // Gathers only the bytes inside the array: 630 of the 1296 that the 27 chunks hold in the
    // example above.
    std::vector<uint8_t> array() {
        std::vector<uint8_t> v(length());
        for (size_t i = 0; i < v.size(); i++) v[i] = at(i);
        return v;
    }
    // Numbers chunks in the same order as where(), so both can index chunks: {1, 2, 0} with 3 per
    // dimension gives (1 * 3 + 2) * 3 + 0 = 15.
    size_t index(const std::vector<int32_t> &origin) const {
        size_t k = 0;
        for (size_t i = 0; i < origin.size(); i++) k = k * static_cast<size_t>(per_dim[i]) + static_cast<size_t>(origin[i]);
        return k;
    }
};

TEST(SpecialEdges, ChunkedRewritesAndMixedWrites) {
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
    for (const auto &c : kCodecs) {
        SCOPED_TRACE(c.name);
        nqxtest::TempDir dir;
        auto path = dir.file("k.nqx");
        auto l = layout(2, {5, 7, 9}, {2, 3, 4}, c.type, c.param);
        l.fill_value[0] = 0xAB;
        l.fill_value[1] = 0xCD;
        ChunkModel model(l);
        ASSERT_EQ(model.length(), 630u);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HMCcreate(fid, kTag, 1, &l);
        ASSERT_NE(aid, -1);
        // Marks each chunk that a write of either kind has touched; the count at the end of the
        // test depends on it.
        std::vector<bool> written(model.chunks.size(), false);
        auto check = [&](int32_t id) {
            // 1, 5 and 47 do not line up with the 2-byte values or the 48-byte chunks, so reads
            // start and stop inside both; 630 takes the array in one call.
            for (int32_t piece : {1, 5, 47, 630}) {
                ASSERT_EQ(Hseek(id, 0, NQX_SEEK_SET), 0);
                EXPECT_EQ(read_in_pieces(id, piece), model.array()) << piece;
            }
            std::vector<uint8_t> buf(model.chunk_bytes);
            // Each dimension has 3 chunks, as worked out in ChunkModel.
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
                // Checked while the access is still open, so reads have to see writes that may not
                // have reached the file yet. The check after reopening covers what was stored.
                check(aid);
                ASSERT_EQ(Hendaccess(aid), 0);
                aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
                ASSERT_NE(aid, -1);
                continue;
            }
            size_t n = op.kind == kChunk ? model.chunk_bytes : static_cast<size_t>(op.len);
            // The compressible case is one byte value repeated. The seed changes with every write,
            // so old content left in a chunk cannot pass for the new.
            auto bytes = op.compressible ? std::vector<uint8_t>(n, static_cast<uint8_t>(seed)) : noise(n, seed);
            seed++;
            if (op.kind == kChunk) {
                ASSERT_EQ(HMCwritechunk(aid, op.origin.data(), bytes.data()), 0);
                model.chunks[model.index(op.origin)] = bytes;
                written[model.index(op.origin)] = true;
            } else {
                ASSERT_EQ(Hseek(aid, op.pos, NQX_SEEK_SET), 0);
                ASSERT_EQ(Hwrite(aid, op.len, bytes.data()), op.len);
                // Bytes next to each other in the array can lie in different chunks, so each is
                // placed on its own: the write at 10 starts in chunk 1, and its next row, from
                // byte 18, begins in chunk 0.
                for (int32_t k = 0; k < op.len; k++) {
                    model.at(static_cast<size_t>(op.pos + k)) = bytes[static_cast<size_t>(k)];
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
TEST(SpecialEdges, ChunkedCacheEviction) {
    // The whole array is 50331696 bytes, so the positions below still fit in int32_t.
    const int32_t kChunk = (16 << 20) + 16;
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    auto l = layout(1, {3 * kChunk}, {kChunk}, NQX_COMP_RLE);
    l.fill_value[0] = 'f';
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HMCcreate(fid, kTag, 1, &l);
    ASSERT_NE(aid, -1);
    // The third write puts two bytes at the end of chunk 1 and two at the start of chunk 2. The
    // fourth returns to chunk 0 and covers the last two of the four a's, so it has to work on the
    // stored chunk and not on fresh fill. The last one ends on the final byte of the array.
    struct Touch {
        int32_t pos;
        const char *bytes;
    } touches[] = {{5, "aaaa"}, {kChunk + 5, "bbbb"}, {2 * kChunk - 2, "cccc"}, {7, "dddd"}, {3 * kChunk - 4, "eeee"}};
    // From position 0: five bytes of fill, the two a's left at 5 and 6, then the d's at 7 to 10.
    std::string expect0 = "fffffaadddd", expect1 = "fffffbbbbf", expect_edge = "cccc";
    for (const auto &t : touches) {
        ASSERT_EQ(Hseek(aid, t.pos, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 4, t.bytes), 4);
    }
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
    // Chunks 1 and 2 have been read since the first look at chunk 0, so it has to come back
    // unchanged a second time.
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
    // Three chunks and the table; storing chunk 0 again after its eviction must not add an
    // element.
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 4);
    Hclose(fid);
}

}  // namespace

namespace {

// A damaged chunk table whose chunks share storage with each other or with the
// table itself is refused, so a write to one chunk can never run over another.
TEST(SpecialEdges, ChunkTableWithSharedRefsIsDamage) {
    for (bool with_table : {false, true}) {
        SCOPED_TRACE(with_table ? "chunk ref is the table's" : "two chunks share a ref");
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        auto l = layout(1, {40}, {10});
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
        // Walks all tag-20 elements with one access. The loop condition only covers a failed
        // start; at the end of the list Hnextread gives -1 and the access is ended by hand.
        for (int32_t w = Hstartread(fid, NQX_TAG_SPECIAL_DATA, 0); w != -1;) {
            int32_t length = 0, offset = 0;
            uint16_t ref = 0;
            Hinquire(w, nullptr, nullptr, &ref, &length, &offset, nullptr, nullptr, nullptr);
            // The chunks are stored raw at 10 bytes each, so a length of 16 picks out the table.
            if (length == 16) table_at = offset, table_ref = ref;
            if (Hnextread(w, NQX_TAG_SPECIAL_DATA, 0, NQX_SEEK_CUR) == -1) {
                Hendaccess(w);
                break;
            }
        }
        Hclose(fid);
        ASSERT_NE(table_at, -1);
        auto file = nqxtest::read_file(path);
        // An entry begins with the chunk's ref, two bytes, high byte first. The start of the table
        // therefore gives the ref of chunk 0.
        uint16_t shared = with_table ? table_ref : nqx::load_be16(file.data() + table_at);
        // Entries are 4 bytes, so offset 4 is the ref of chunk 1, which now names either chunk 0's
        // element or the table.
        patch(path, table_at + 4, {static_cast<uint8_t>(shared >> 8), static_cast<uint8_t>(shared)});

        fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
        aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
        ASSERT_NE(aid, -1);
        int32_t origin[1] = {1};
        // Opening the element is expected to work; the damage has to be found at the latest here,
        // before any chunk is written.
        EXPECT_EQ(HMCwritechunk(aid, origin, chunk.data()), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
        Hendaccess(aid);
        Hclose(fid);
    }
}

}  // namespace

namespace {

// A failure to record an element that an access leaves by moving on with
// Hnextread is reported when that access ends.
TEST(SpecialEdges, FailureOfAnElementLeftByHnextreadIsReportedAtTheEnd) {
    nqxtest::TempDir dir;
    auto path = dir.file("c.nqx");
    auto data = runs(20000, 3);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, NQX_COMP_RLE, nullptr);
    ASSERT_EQ(Hwrite(aid, 20000, data.data()), 20000);
    ASSERT_EQ(Hendaccess(aid), 0);
    // A plain element with the same tag, there for Hnextread to move on to.
    ASSERT_EQ(Hputelement(fid, kTag, 2, "next", 4), 4);
    ASSERT_EQ(Hclose(fid), 0);
    // The same damage as in CompressedFailedRewriteIsReported: the rewrite below runs out of old
    // data.
    patch(path, header_offset(path, 1) + 2, be32(40000));  // more than the stream holds

    fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
    ASSERT_NE(aid, -1);
    EXPECT_EQ(Hwrite(aid, 10, "0123456789"), -1);
    // Moving on succeeds in spite of the failed write, so the access has to carry that failure
    // with it until it ends.
    ASSERT_EQ(Hnextread(aid, kTag, 0, NQX_SEEK_CUR), 0);  // on to (kTag, 2)
    uint16_t ref = 0;
    Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ref, 2);
    // Nothing went wrong with ref 2, where the access now stands; the -1 comes from ref 1.
    EXPECT_EQ(Hendaccess(aid), -1);
    Hclose(fid);
}

}  // namespace
