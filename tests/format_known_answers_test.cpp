// Known answers of the on-disk format (docs/format.md): small inputs written
// through the library, with the exact bytes each must give written out here,
// and small files written by hand that must read as their bytes say.  They pin
// the encodings, not where the library places an element: a test finds each
// element through the DD blocks it parses itself, as the format describes them,
// and refs the library chose are read from the file and checked to lead where
// the format says.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "element_fixtures.h"
#include "nqx.h"
#include "special_fixtures.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nqxtest::TempDir;

constexpr uint16_t kTag = 500;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes be32(uint32_t v) { return nqxtest::be32(static_cast<int32_t>(v)); }
uint16_t get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }
uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}

// A file as the format describes it, read without the library: the magic
// number, the chain of DD blocks from offset 4, and the data each DD points at.
struct OnDisk {
    struct DD {
        uint16_t tag, ref;
        int32_t offset, length;
    };
    Bytes file;
    std::vector<DD> dds;
    std::vector<size_t> blocks;  // file offsets of the DD blocks, in chain order

    explicit OnDisk(const std::string &path) : file(nqxtest::read_file(path)) {
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0x89, 'N', 'Q', 'X'}));
        for (size_t at = 4; at != 0 && blocks.size() < 1000;) {
            blocks.push_back(at);
            uint16_t n = get16(file, at);
            for (size_t i = 0; i < n; i++) {
                size_t p = at + 6 + 12 * i;
                dds.push_back({get16(file, p), get16(file, p + 2), static_cast<int32_t>(get32(file, p + 4)),
                               static_cast<int32_t>(get32(file, p + 8))});
            }
            at = get32(file, at + 2);
        }
    }
    // The data of the DD of exactly this (stored) tag and ref; fails the test
    // when there is none.
    Bytes data(uint16_t tag, uint16_t ref) const {
        for (const auto &d : dds)
            if (d.tag == tag && d.ref == ref) return Bytes(file.begin() + d.offset, file.begin() + d.offset + d.length);
        ADD_FAILURE() << "no DD " << tag << "/" << ref;
        return {};
    }
    size_t count(uint16_t tag) const {
        size_t n = 0;
        for (const auto &d : dds) n += d.tag == tag;
        return n;
    }
};

// Writes one compressed element (kTag, 1) of data, created with the type and
// first parameter word, and gives the file back as it is on disk.
OnDisk compressed_file(const TempDir &dir, int32_t type, int32_t word0, const Bytes &data, bool defaults = false) {
    auto path = dir.file("c.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    nqx_comp_params p{};
    p.words[0] = word0;
    int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, type, defaults ? nullptr : &p);
    EXPECT_NE(aid, -1);
    if (!data.empty()) {
        EXPECT_EQ(Hwrite(aid, static_cast<int32_t>(data.size()), data.data()), static_cast<int32_t>(data.size()));
    }
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hclose(fid), 0);
    // The logical bytes read back as written.
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(nqxtest::read_element(fid, kTag, 1), data);
    Hclose(fid);
    return OnDisk(path);
}

// The compressed header of (kTag, 1) and its stream: the header must be the
// 40 bytes of the format with these fields, and the ref it names the stream.
Bytes stream_of(const OnDisk &f, int32_t type, int32_t word0, size_t logical) {
    Bytes h = f.data(NQX_SPECIAL_TAG(kTag), 1);
    if (h.size() != 40) {
        ADD_FAILURE() << "compressed header of " << h.size() << " bytes";
        return {};
    }
    uint16_t stream_ref = get16(h, 38);
    Bytes stream = logical ? f.data(NQX_TAG_SPECIAL_DATA, stream_ref) : Bytes{};
    EXPECT_EQ(h, cat({be16(NQX_SPECIAL_COMPRESSED), be32(static_cast<uint32_t>(logical)),
                      be32(NQX_MODEL_STANDARD), be32(static_cast<uint32_t>(type)),
                      be32(static_cast<uint32_t>(word0)), Bytes(16, 0),
                      be32(static_cast<uint32_t>(stream.size())), be16(stream_ref)}));
    if (logical == 0) {
        EXPECT_EQ(stream_ref, 0) << "an empty element has no stream";
    }
    return stream;
}

// ---- Codecs ------------------------------------------------------------------

struct StreamCase {
    const char *name;
    int32_t type, word0;
    Bytes data, stream;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

Bytes repeat(size_t n, uint8_t b) { return Bytes(n, b); }
Bytes counting(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
    return v;
}

// Skipping Huffman.  The first code of every model, from 257 counts of 1:
// symbols 0 and 1 take 9 bits (111111110, 111111111), every other symbol 8
// bits, counting up from 00000000 for symbol 2 (so 'A' is 00111111, 'a'
// 01011111, 'b' 01100000) to 11111110 for the end-of-stream mark (256).
// 40 times 'A' with skip size 1: after 32 coded symbols the code is rebuilt;
// 'A' (count 33) then has the 1-bit code 0, so the last 8 take one byte, and
// the end-of-stream mark (count 1) closes the stream, zero-padded.
const Bytes kSkphuff40A = cat({repeat(32, 0x3F), {0x00, 0x00, 0x00, 0xDF}});

const StreamCase kStreams[] = {
    // Run-length: c < 128: c + 1 literals; c >= 128: one byte repeated c - 128 + 3 times.
    {"RunLengthRunOf3ThenLiteral", NQX_COMP_RLE, 0, text("aaab"), {0x80, 'a', 0x00, 'b'}},
    {"RunLengthTwoAreLiterals", NQX_COMP_RLE, 0, text("aab"), {0x02, 'a', 'a', 'b'}},
    {"RunLengthLiteralsRunLiterals", NQX_COMP_RLE, 0, text("xybbbbbz"), {0x01, 'x', 'y', 0x82, 'b', 0x00, 'z'}},
    {"RunLengthLongestRun", NQX_COMP_RLE, 0, repeat(130, 7), {0xFF, 7}},
    {"RunLengthRunOf131", NQX_COMP_RLE, 0, repeat(131, 7), {0xFF, 7, 0x00, 7}},
    {"RunLength129Literals", NQX_COMP_RLE, 0, counting(129), cat({{0x7F}, counting(128), {0x00, 128}})},
    // Skipping Huffman: one byte, each position its own model, the first interval.
    // 111111110 (symbol 0), 11111110 (end), padding.
    {"SkippingHuffmanOneByte", NQX_COMP_SKPHUFF, 1, {0x00}, {0xFF, 0x7F, 0x00}},
    // 'a' and 'b' each in their own model; the end mark in the model of position 4.
    {"SkippingHuffmanSkip2", NQX_COMP_SKPHUFF, 2, text("abab"), {0x5F, 0x60, 0x5F, 0x60, 0xFE}},
    {"SkippingHuffmanRebuildAfter32", NQX_COMP_SKPHUFF, 1, repeat(40, 'A'), kSkphuff40A},
    // Deflate at level 0 is fully determined: zlib header 78 01, one stored
    // final block (01, length, its complement), the bytes, Adler-32 big-endian.
    {"DeflateLevel0", NQX_COMP_DEFLATE, 0, text("hello"),
     {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o', 0x06, 0x2C, 0x02, 0x15}},
};

class KnownStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(KnownStream, WritesExactlyTheseBytes) {
    const StreamCase &c = GetParam();
    TempDir dir;
    auto f = compressed_file(dir, c.type, c.word0, c.data);
    EXPECT_EQ(stream_of(f, c.type, c.word0, c.data.size()), c.stream);
    EXPECT_EQ(f.count(NQX_TAG_SPECIAL_DATA), 1u);  // the stream is the only internal element
}

INSTANTIATE_TEST_SUITE_P(Format, KnownStream, ::testing::ValuesIn(kStreams),
                         [](const auto &info) { return std::string(info.param.name); });

// Deflate at other levels: the zlib header of the level, the data zlib gives
// back, and the Adler-32 of the data at the end (the deflate data between are
// zlib's own).
TEST(KnownStreamDeflate, FramingAtEachLevel) {
    struct Row {
        int32_t level;
        uint8_t flags;
    } rows[] = {{1, 0x01}, {2, 0x5E}, {5, 0x5E}, {6, 0x9C}, {7, 0xDA}, {9, 0xDA}};
    const Bytes data = cat({text("known answers "), repeat(300, 'z'), counting(256)});
    const uLong adler = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.level);
        TempDir dir;
        auto f = compressed_file(dir, NQX_COMP_DEFLATE, r.level, data);
        Bytes s = stream_of(f, NQX_COMP_DEFLATE, r.level, data.size());
        ASSERT_GT(s.size(), 6u);
        EXPECT_EQ(s[0], 0x78);
        EXPECT_EQ(s[1], r.flags);
        EXPECT_EQ(get32(s, s.size() - 4), adler);
        Bytes back(data.size() + 1);
        uLongf n = back.size();
        ASSERT_EQ(uncompress(back.data(), &n, s.data(), s.size()), Z_OK);
        back.resize(n);
        EXPECT_EQ(back, data);
    }
    // No parameters: level 6, recorded as such in the header.
    TempDir dir;
    auto f = compressed_file(dir, NQX_COMP_DEFLATE, 0, data, true);
    EXPECT_EQ(stream_of(f, NQX_COMP_DEFLATE, 6, data.size())[1], 0x9C);
}

TEST(KnownStreamDefaults, SkipSizeOneAndEmptyElement) {
    TempDir dir;
    auto f = compressed_file(dir, NQX_COMP_SKPHUFF, 0, repeat(40, 'A'), true);
    EXPECT_EQ(stream_of(f, NQX_COMP_SKPHUFF, 1, 40), kSkphuff40A);
    TempDir dir2;
    auto empty = compressed_file(dir2, NQX_COMP_RLE, 0, {});
    EXPECT_TRUE(stream_of(empty, NQX_COMP_RLE, 0, 0).empty());
    EXPECT_EQ(empty.count(NQX_TAG_SPECIAL_DATA), 0u);
}

// ---- The directory, the version element --------------------------------------

const Bytes kEmptyDD = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A file made by hand, byte for byte: the library reads it as its bytes say.
TEST(KnownDirectory, HandMadeFileReads) {
    const Bytes file = cat({
        {0x89, 'N', 'Q', 'X'},
        {0x00, 0x02, 0x00, 0x00, 0x00, 0x22},                 // 4: 2 DDs; the next block at 34
        {0x01, 0xF4, 0x00, 0x07, 0, 0, 0, 0x34, 0, 0, 0, 3},  // (500, 7): 3 bytes at 52
        kEmptyDD,
        {0x00, 0x01, 0x00, 0x00, 0x00, 0x00},                 // 34: 1 DD, the end of the chain
        {0x01, 0xF5, 0x00, 0x09, 0, 0, 0, 0x37, 0, 0, 0, 2},  // (501, 9): 2 bytes at 55
        text("xyz"), text("pq")});
    TempDir dir;
    auto path = dir.file("hand.nqx");
    nqxtest::write_file(path, file);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(Hnumber(fid, 0), 3);  // every slot, the empty one included
    EXPECT_EQ(nqxtest::read_element(fid, 500, 7), text("xyz"));
    EXPECT_EQ(nqxtest::read_element(fid, 501, 9), text("pq"));
    auto all = nqxtest::walk(fid);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].tag, NQX_TAG_NULL);
    EXPECT_EQ(all[2].offset, 0x37);
    EXPECT_EQ(Hgetfileversion(fid, nullptr, nullptr, nullptr, nullptr), -1);  // it has none
    ASSERT_EQ(Hclose(fid), 0);
    EXPECT_EQ(nqxtest::read_file(path), file);  // reading changed nothing
}

// The DD blocks the library writes: each DD is tag, ref, offset, length as the
// walk reports them, empty slots are tag 1 and zeros, and a full block is
// followed by a chained block of the same size.
TEST(KnownDirectory, WrittenDDBlocks) {
    TempDir dir;
    auto path = dir.file("d.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 3);
    ASSERT_NE(fid, -1);
    for (uint16_t ref = 1; ref <= 3; ref++) ASSERT_EQ(Hputelement(fid, kTag, ref, "abc", ref), ref);
    ASSERT_EQ(Hclose(fid), 0);
    OnDisk f(path);
    ASSERT_EQ(f.blocks.size(), 2u);
    EXPECT_EQ(f.blocks[0], 4u);
    EXPECT_EQ(get16(f.file, 4), 3);  // a full block of 3
    EXPECT_EQ(get32(f.file, 6), f.blocks[1]);
    EXPECT_EQ(get16(f.file, f.blocks[1]), 3);
    EXPECT_EQ(get32(f.file, f.blocks[1] + 2), 0u);
    // The version element and the three elements, then two empty slots.
    ASSERT_EQ(f.dds.size(), 6u);
    EXPECT_EQ(f.dds[0].tag, NQX_TAG_VERSION);
    const Bytes abc = text("abc");
    for (uint16_t ref = 1; ref <= 3; ref++) EXPECT_EQ(f.data(kTag, ref), Bytes(abc.begin(), abc.begin() + ref));
    const size_t last = f.blocks[1] + 6;
    EXPECT_EQ(Bytes(f.file.begin() + last + 12, f.file.begin() + last + 24), kEmptyDD);
    EXPECT_EQ(Bytes(f.file.begin() + last + 24, f.file.begin() + last + 36), kEmptyDD);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    auto all = nqxtest::walk(fid);
    Hclose(fid);
    ASSERT_EQ(all.size(), f.dds.size());
    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].tag, f.dds[i].tag);
        EXPECT_EQ(all[i].ref, f.dds[i].ref);
        if (all[i].tag != NQX_TAG_NULL) {
            EXPECT_EQ(all[i].offset, f.dds[i].offset);
            EXPECT_EQ(all[i].length, f.dds[i].length);
        }
    }
}

TEST(KnownVersionElement, NewFile) {
    TempDir dir;
    auto path = dir.file("v.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hclose(fid), 0);
    OnDisk f(path);
    ASSERT_EQ(f.blocks.size(), 1u);
    EXPECT_EQ(get16(f.file, 4), NQX_DEFAULT_NDDS);
    Bytes want = cat({be32(1), be32(0), be32(0), text("NQX storage library 1.0.0")});
    want.resize(92, 0);
    EXPECT_EQ(f.data(NQX_TAG_VERSION, 1), want);
}

// ---- Special headers and their tables ------------------------------------------

// An element of 6 plain bytes made linked (blocks of 4, 2 per link table),
// then 10 bytes appended: block 0 is the old bytes where they lay, then
// blocks of 4, allocated whole; two link tables.
TEST(KnownSpecial, LinkedHeaderAndLinkTables) {
    TempDir dir;
    auto path = dir.file("l.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hputelement(fid, kTag, 1, "abcdef", 6), 6);
    int32_t aid = HLcreate(fid, kTag, 1, 4, 2);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hwrite(aid, 10, "ghijklmnop"), 10);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    OnDisk f(path);
    Bytes h = f.data(NQX_SPECIAL_TAG(kTag), 1);
    ASSERT_EQ(h.size(), 20u);
    const uint16_t table1 = get16(h, 18);
    EXPECT_EQ(h, cat({{0x00, 0x01}, be32(16), be32(6), be32(4), be32(2), be16(table1)}));
    Bytes t1 = f.data(NQX_TAG_SPECIAL_DATA, table1);
    ASSERT_EQ(t1.size(), 6u);  // next table, then one block ref per entry
    const uint16_t table2 = get16(t1, 0);
    Bytes t2 = f.data(NQX_TAG_SPECIAL_DATA, table2);
    ASSERT_EQ(t2.size(), 6u);
    EXPECT_EQ(get16(t2, 0), 0);  // the end of the chain
    EXPECT_EQ(f.data(NQX_TAG_SPECIAL_DATA, get16(t1, 2)), text("abcdef"));
    EXPECT_EQ(f.data(NQX_TAG_SPECIAL_DATA, get16(t1, 4)), text("ghij"));
    EXPECT_EQ(f.data(NQX_TAG_SPECIAL_DATA, get16(t2, 2)), text("klmn"));
    EXPECT_EQ(f.data(NQX_TAG_SPECIAL_DATA, get16(t2, 4)), cat({text("op"), {0, 0}}));
    EXPECT_EQ(f.count(NQX_TAG_SPECIAL_DATA), 6u);
}

// A new element (first block empty, its entry 0), blocks of 4, 3 per link
// table, 12 bytes written; then a table entry set to 0 by hand: that block
// was never written and reads as zeros.
TEST(KnownSpecial, NewLinkedElementAndAnUnwrittenBlock) {
    TempDir dir;
    auto path = dir.file("l.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HLcreate(fid, kTag, 1, 4, 3);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hwrite(aid, 12, "AAAABBBBCCCC"), 12);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    OnDisk f(path);
    Bytes h = f.data(NQX_SPECIAL_TAG(kTag), 1);
    ASSERT_EQ(h.size(), 20u);
    const uint16_t table1 = get16(h, 18);
    EXPECT_EQ(h, cat({{0x00, 0x01}, be32(12), be32(0), be32(4), be32(3), be16(table1)}));
    Bytes t1 = f.data(NQX_TAG_SPECIAL_DATA, table1);
    ASSERT_EQ(t1.size(), 8u);
    EXPECT_EQ(get16(t1, 2), 0);  // block 0, of length 0
    Bytes t2 = f.data(NQX_TAG_SPECIAL_DATA, get16(t1, 0));
    ASSERT_EQ(t2.size(), 8u);
    EXPECT_EQ(get16(t2, 0), 0);
    EXPECT_EQ(get16(t2, 4), 0);  // blocks 4 and 5: not written
    EXPECT_EQ(get16(t2, 6), 0);
    EXPECT_EQ(f.data(NQX_TAG_SPECIAL_DATA, get16(t1, 4)), text("AAAA"));
    EXPECT_EQ(f.data(NQX_TAG_SPECIAL_DATA, get16(t1, 6)), text("BBBB"));
    EXPECT_EQ(f.data(NQX_TAG_SPECIAL_DATA, get16(t2, 2)), text("CCCC"));

    int32_t table_at = -1;
    for (const auto &d : f.dds)
        if (d.tag == NQX_TAG_SPECIAL_DATA && d.ref == table1) table_at = d.offset;
    ASSERT_GE(table_at, 0);
    nqxtest::patch(path, table_at + 6, {0, 0});  // entry 2, block "BBBB"
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(nqxtest::read_element(fid, kTag, 1), cat({text("AAAA"), Bytes(4, 0), text("CCCC")}));
    Hclose(fid);
}

TEST(KnownSpecial, ExternalHeaderAndFile) {
    TempDir dir;
    auto path = dir.file("x.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hputelement(fid, kTag, 1, "hello", 5), 5);
    int32_t aid = HXcreate(fid, kTag, 1, dir.file("x.ext").c_str(), 3, 0);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    OnDisk f(path);
    const std::string ext = dir.file("x.ext");
    EXPECT_EQ(f.data(NQX_SPECIAL_TAG(kTag), 1),
              cat({{0x00, 0x02}, be32(5), be32(3), be32(static_cast<uint32_t>(ext.size())), text(ext)}));
    EXPECT_EQ(nqxtest::read_file(ext), cat({Bytes(3, 0), text("hello")}));
}

TEST(KnownSpecial, CompressedHeaderOfEachType) {
    struct Row {
        int32_t type, word0;
    } rows[] = {{NQX_COMP_RLE, 0}, {NQX_COMP_SKPHUFF, 3}, {NQX_COMP_DEFLATE, 9}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        TempDir dir;
        auto f = compressed_file(dir, r.type, r.word0, text("header"));
        stream_of(f, r.type, r.word0, 6);  // checks all 40 bytes
    }
}

// Value size 2, dimensions 3 x 5, chunks 2 x 2 (2 x 3 chunks), run-length,
// fill AB CD.  Chunk (0, 1) compresses; chunk (1, 2) does not and is stored
// raw; the other chunks are never written.
TEST(KnownSpecial, ChunkedHeaderChunkTableAndChunks) {
    TempDir dir;
    auto path = dir.file("k.nqx");
    auto l = nqxtest::chunk_layout(2, {3, 5}, {2, 2}, NQX_COMP_RLE);
    l.fill_value[0] = 0xAB;
    l.fill_value[1] = 0xCD;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HMCcreate(fid, kTag, 1, &l);
    ASSERT_NE(aid, -1);
    const Bytes runs = repeat(8, 0x11), noise = text("12345678");
    int32_t c01[2] = {0, 1}, c12[2] = {1, 2};
    ASSERT_EQ(HMCwritechunk(aid, c01, runs.data()), 0);
    ASSERT_EQ(HMCwritechunk(aid, c12, noise.data()), 0);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    OnDisk f(path);
    Bytes h = f.data(NQX_SPECIAL_TAG(kTag), 1);
    ASSERT_EQ(h.size(), 40u + 16 + 2);
    const uint16_t table = get16(h, 54);
    EXPECT_EQ(h, cat({{0x00, 0x05}, be32(30), be32(2), be32(2),  //
                      be32(3), be32(2), be32(5), be32(2),         // dimension, chunk length
                      be32(NQX_COMP_RLE), Bytes(20, 0), be16(table), {0xAB, 0xCD}}));
    Bytes t = f.data(NQX_TAG_SPECIAL_DATA, table);
    ASSERT_EQ(t.size(), 24u);
    const uint16_t r01 = get16(t, 4), r12 = get16(t, 20);
    EXPECT_EQ(t, cat({Bytes(4, 0), be16(r01), be16(NQX_COMP_RLE), Bytes(12, 0), be16(r12), be16(NQX_COMP_NONE)}));
    EXPECT_EQ(f.data(NQX_TAG_SPECIAL_DATA, r01), (Bytes{0x85, 0x11}));  // a run of 8
    EXPECT_EQ(f.data(NQX_TAG_SPECIAL_DATA, r12), noise);
    // Row-major through the chunks, fill where nothing was written.
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    Bytes want;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 5; c++) {
            if (r < 2 && c >= 2 && c < 4) want.insert(want.end(), {0x11, 0x11});
            else if (r == 2 && c == 4) want.insert(want.end(), {'1', '2'});
            else want.insert(want.end(), {0xAB, 0xCD});
        }
    EXPECT_EQ(nqxtest::read_element(fid, kTag, 1), want);
    Hclose(fid);
}

// ---- Object families -------------------------------------------------------------

TEST(KnownObjects, Annotations) {
    TempDir dir;
    auto path = dir.file("a.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hputelement(fid, kTag, 7, "x", 1), 1);
    ASSERT_EQ(DFANaddfid(fid, "file label"), 0);
    ASSERT_EQ(DFANaddfds(fid, "file\0desc", 9), 0);
    ASSERT_EQ(Hclose(fid), 0);
    ASSERT_EQ(DFANputlabel(path.c_str(), kTag, 7, "lab"), 0);
    ASSERT_EQ(DFANputdesc(path.c_str(), kTag, 7, "desc", 4), 0);
    OnDisk f(path);
    auto only = [&](uint16_t tag) {
        for (const auto &d : f.dds)
            if (d.tag == tag) return f.data(tag, d.ref);
        ADD_FAILURE() << "no element of tag " << tag;
        return Bytes{};
    };
    EXPECT_EQ(only(NQX_TAG_FILE_LABEL), text("file label"));
    EXPECT_EQ(only(NQX_TAG_FILE_DESC), (Bytes{'f', 'i', 'l', 'e', 0, 'd', 'e', 's', 'c'}));
    EXPECT_EQ(only(NQX_TAG_LABEL), cat({{0x01, 0xF4, 0x00, 0x07}, text("lab")}));
    EXPECT_EQ(only(NQX_TAG_DESC), cat({{0x01, 0xF4, 0x00, 0x07}, text("desc")}));
}

TEST(KnownObjects, Group) {
    TempDir dir;
    auto path = dir.file("g.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t g = DFdisetup(3);
    ASSERT_EQ(DFdiput(g, NQX_TAG_IMAGE_DIM, 2), 0);
    ASSERT_EQ(DFdiput(g, NQX_TAG_RASTER_IMAGE, 0x1234), 0);
    ASSERT_EQ(DFdiwrite(fid, g, NQX_TAG_RASTER_GROUP, 2), 0);
    ASSERT_EQ(Hclose(fid), 0);
    EXPECT_EQ(OnDisk(path).data(NQX_TAG_RASTER_GROUP, 2), (Bytes{0x01, 0x2C, 0x00, 0x02, 0x01, 0x2F, 0x12, 0x34}));
}

TEST(KnownObjects, VgroupAndVdata) {
    TempDir dir;
    auto path = dir.file("v.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Vinitialize(fid), 0);
    // A vdata of two records: X float32, Y two int16.
    int32_t vs = VSattach(fid, -1, "w");
    ASSERT_EQ(VSfdefine(vs, "X", NQX_NT_FLOAT32, 1), 0);
    ASSERT_EQ(VSfdefine(vs, "Y", NQX_NT_INT16, 2), 0);
    ASSERT_EQ(VSsetname(vs, "xy"), 0);
    ASSERT_EQ(VSsetfields(vs, "X,Y"), 0);
    struct {
        float x;
        int16_t y[2];
    } recs[2] = {{1.5f, {2, -3}}, {-2.0f, {256, 5}}};
    Bytes packed;
    for (const auto &r : recs) {
        const auto *p = reinterpret_cast<const uint8_t *>(&r.x);
        packed.insert(packed.end(), p, p + 4);
        p = reinterpret_cast<const uint8_t *>(r.y);
        packed.insert(packed.end(), p, p + 4);
    }
    ASSERT_EQ(VSwrite(vs, packed.data(), 2, NQX_FULL_INTERLACE), 2);
    const uint16_t vs_ref = static_cast<uint16_t>(VSQueryref(vs));
    ASSERT_EQ(VSdetach(vs), 0);
    // A vgroup "vg" of class "cls" with the vdata and an empty vgroup.
    int32_t inner = Vattach(fid, -1, "w");
    const uint16_t inner_ref = static_cast<uint16_t>(VQueryref(inner));
    int32_t vg = Vattach(fid, -1, "w");
    const uint16_t vg_ref = static_cast<uint16_t>(VQueryref(vg));
    ASSERT_EQ(Vsetname(vg, "vg"), 0);
    ASSERT_EQ(Vsetclass(vg, "cls"), 0);
    int32_t member = VSattach(fid, vs_ref, "r");
    ASSERT_GE(Vinsert(vg, member), 0);
    ASSERT_EQ(VSdetach(member), 0);
    ASSERT_GE(Vinsert(vg, inner), 0);
    ASSERT_EQ(Vdetach(inner), 0);
    ASSERT_EQ(Vdetach(vg), 0);
    ASSERT_EQ(Vfinish(fid), 0);
    ASSERT_EQ(Hclose(fid), 0);

    OnDisk f(path);
    EXPECT_EQ(f.data(NQX_TAG_VGROUP, vg_ref),
              cat({{0x00, 0x02}, text("vg"), {0x00, 0x03}, text("cls"), {0x00, 0x02},  //
                   {0x07, 0xAA}, be16(vs_ref), {0x07, 0xAD}, be16(inner_ref)}));
    EXPECT_EQ(f.data(NQX_TAG_VGROUP, inner_ref), (Bytes{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.data(NQX_TAG_VDATA_HEADER, vs_ref),
              cat({{0x00, 0x01, 0x00, 0x00}, be32(2), be32(8), {0x00, 0x02},  //
                   {0x00, 0x05, 0x00, 0x01, 0x00, 0x01, 'X'},                  // float32, order 1
                   {0x00, 0x16, 0x00, 0x02, 0x00, 0x01, 'Y'},                  // int16, order 2
                   {0x00, 0x02}, text("xy")}));
    EXPECT_EQ(f.data(NQX_TAG_VDATA_STORAGE, vs_ref),
              (Bytes{0x3F, 0xC0, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFD,  //
                     0xC0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05}));
}

}  // namespace
