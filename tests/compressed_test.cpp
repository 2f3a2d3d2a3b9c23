// Compressed elements: creation, streaming writes, reads with seeks, writes
// that re-encode, information, refused types, stored types the library cannot
// decode and damaged streams.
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

// Tests store their elements under this tag, told apart by ref, while the encoded bytes go to a
// separate element under NQX_TAG_SPECIAL_DATA. A typical test creates a file in its own TempDir,
// writes through an access, ends the access and closes the file, then reopens it and compares what
// comes back with bytes kept in memory. The damage tests change header bytes on disk between the
// close and the reopen, so no file may be open while it is patched.
constexpr uint16_t kTag = 702;

// Gives the same bytes for the same n and seed, because std::mt19937 is fully specified by the
// standard. The base value changes every 64 bytes and wraps after 6: i = 63 gives 0, i = 64 gives
// 1, i = 448 gives 0 again. About one byte in fifty gets 0 to 4 added, so the runs are broken now
// and then and no value exceeds 10.
std::vector<uint8_t> sample(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i / 64) % 7 + (rng() % 50 == 0 ? rng() % 5 : 0));
    return v;
}

// Opens its own read access, so a caller that has written must end its write access first.
// Failures are noted with EXPECT, since the ASSERT macros return without a value and cannot be
// used in a function that returns a vector.
std::vector<uint8_t> read_all(int32_t fid, uint16_t tag, uint16_t ref, int32_t piece = 999) {
    int32_t aid = Hstartread(fid, tag, ref);
    EXPECT_NE(aid, -1);
    auto out = nqxtest::read_in_pieces(aid, piece);
    EXPECT_EQ(Hendaccess(aid), 0);
    return out;
}

// One codec and the value its tests put in words[0] of the parameters; tests that pass nullptr to
// HCcreate use only the type.
struct TypeCase {
    int32_t type;
    int32_t param;
};
const TypeCase kTypes[] = {{NQX_COMP_RLE, 0}, {NQX_COMP_SKPHUFF, 4}, {NQX_COMP_DEFLATE, 6}};

TEST(Compressed, StreamsWritesAndReadsBack) {
    for (const auto &t : kTypes) {
        // Names the codec in any failure message of this round. A failed ASSERT leaves the whole
        // test, so the codecs after it are then not tried.
        SCOPED_TRACE(t.type);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        auto data = sample(300000, 1);
        nqx_comp_params p{};
        p.words[0] = t.param;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        int32_t aid = HCcreate(fid, kTag, 5, NQX_MODEL_STANDARD, t.type, &p);
        ASSERT_NE(aid, -1);
        // 70001 does not divide 300000: four full writes reach 280004 and the fifth carries the
        // remaining 19996 bytes, so one encoder state has to last across calls of uneven size.
        for (size_t at = 0; at < data.size(); at += 70001) {
            int32_t n = static_cast<int32_t>(std::min<size_t>(70001, data.size() - at));
            ASSERT_EQ(Hwrite(aid, n, data.data() + at), n);
        }
        int32_t len = 0;
        // Asked while the write access is still open, so the length must already count every byte
        // written, and count it before compression.
        ASSERT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, &len, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(len, 300000);
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);

        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        ASSERT_NE(fid, -1);
        EXPECT_EQ(Hlength(fid, kTag, 5), 300000);
        EXPECT_EQ(read_all(fid, kTag, 5), data);
        aid = Hstartread(fid, kTag, 5);
        uint16_t tag = 0;
        int16_t kind = 0;
        // The element was opened by its plain tag, yet the inquiry must give the special form of
        // the tag and still the uncompressed length.
        ASSERT_EQ(Hinquire(aid, nullptr, &tag, nullptr, &len, nullptr, nullptr, nullptr, &kind), 0);
        EXPECT_EQ(tag, NQX_SPECIAL_TAG(kTag));
        EXPECT_EQ(kind, NQX_SPECIAL_COMPRESSED);
        EXPECT_EQ(len, 300000);
        nqx_special_info info;
        ASSERT_EQ(HDget_special_info(aid, &info), 0);
        EXPECT_EQ(info.key, NQX_SPECIAL_COMPRESSED);
        EXPECT_EQ(info.comp_type, t.type);
        EXPECT_EQ(info.model_type, NQX_MODEL_STANDARD);
        EXPECT_EQ(info.comp_params.words[0], t.param);
        EXPECT_GT(info.comp_size, 0);
        // The sample is mostly runs of 64 equal bytes, so each codec has to get it below half its
        // size; a stream stored unpacked would fail here.
        EXPECT_LT(info.comp_size, 300000 / 2);
        // The stream is the one tag-20 element, of comp_size bytes.
        EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);
        int32_t sid = Hstartread(fid, NQX_TAG_SPECIAL_DATA, 0);
        int32_t slen = 0;
        Hinquire(sid, nullptr, nullptr, nullptr, &slen, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(slen, info.comp_size);
        Hendaccess(sid);
        if (t.type == NQX_COMP_DEFLATE) {  // zlib judges the stored stream
            std::vector<uint8_t> packed(static_cast<size_t>(slen)), back(data.size());
            sid = Hstartread(fid, NQX_TAG_SPECIAL_DATA, 0);
            ASSERT_EQ(Hread(sid, slen, packed.data()), slen);
            Hendaccess(sid);
            // For uncompress this is the room in the buffer on entry and the decoded size on
            // return.
            uLongf n = back.size();
            ASSERT_EQ(uncompress(back.data(), &n, packed.data(), packed.size()), Z_OK);
            EXPECT_EQ(back, data);
        }
        // Seeking back restarts the decoder; seeking ahead skips.
        std::vector<uint8_t> buf(5000);
        // The order matters: 250000 skips ahead, 10 goes back, 123456 skips ahead from 5010, 0
        // goes back again. The last position, 299999, leaves one byte, so a request for 5000 must
        // return 1.
        for (int32_t at : {250000, 10, 123456, 0, 299999}) {
            ASSERT_EQ(Hseek(aid, at, NQX_SEEK_SET), 0);
            int32_t want = std::min<int32_t>(5000, 300000 - at);
            ASSERT_EQ(Hread(aid, 5000, buf.data()), want);
            EXPECT_EQ(0, std::memcmp(buf.data(), data.data() + at, static_cast<size_t>(want))) << at;
        }
        // The last round left the position at 300000, the end, where a read returns 0 and is not
        // an error.
        EXPECT_EQ(Hread(aid, 10, buf.data()), 0);
        Hendaccess(aid);
        Hclose(fid);
    }
}

TEST(Compressed, WritesElsewhereReencode) {
    for (const auto &t : kTypes) {
        SCOPED_TRACE(t.type);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        auto data = sample(100000, 2);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        // Null parameters must be accepted for every codec here, in contrast to the explicit ones
        // of the test above.
        int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, t.type, nullptr);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hwrite(aid, 60000, data.data()), 60000);
        // Overwrite inside, then go on appending.
        std::vector<uint8_t> patch(300, 0xEE);
        ASSERT_EQ(Hseek(aid, 1000, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 300, patch.data()), 300);
        std::memcpy(data.data() + 1000, patch.data(), 300);
        // The overwrite left the position at 1300, so without this seek the next 20000 bytes would
        // replace old data instead of growing the element to 80000.
        ASSERT_EQ(Hseek(aid, 60000, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 20000, data.data() + 60000), 20000);
        // Reading back in the same access, then writing at the end again.
        std::vector<uint8_t> buf(100);
        // These 100 bytes straddle offset 60000, where the first write ended and the later append
        // began, so a bad join between the two would show.
        ASSERT_EQ(Hseek(aid, 59950, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hread(aid, 100, buf.data()), 100);
        EXPECT_EQ(0, std::memcmp(buf.data(), data.data() + 59950, 100));
        // The read moved the position to 60050; the append has to start from 80000 to match the
        // model data.
        ASSERT_EQ(Hseek(aid, 80000, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 10000, data.data() + 80000), 10000);
        ASSERT_EQ(Hendaccess(aid), 0);
        // A later access appends the rest.
        aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
        ASSERT_NE(aid, -1);
        // A new write access does not start at the end, so appending the last 10000 bytes needs
        // this seek first.
        ASSERT_EQ(Hseek(aid, 0, NQX_SEEK_END), 0);
        ASSERT_EQ(Hwrite(aid, 10000, data.data() + 90000), 10000);
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        EXPECT_EQ(read_all(fid, kTag, 1), data);
        EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);  // old streams are gone
        Hclose(fid);
    }
}

TEST(Compressed, ExistingElementAndEmptyElement) {
    nqxtest::TempDir dir;
    auto path = dir.file("c.nqx");
    auto data = sample(5000, 3);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hputelement(fid, kTag, 2, data.data(), 5000), 5000);
    // The element already exists as a plain one of 5000 bytes. HCcreate must take over its content
    // and leave the position behind it, so that the write below appends without a seek.
    int32_t aid = HCcreate(fid, kTag, 2, NQX_MODEL_STANDARD, NQX_COMP_DEFLATE, nullptr);
    ASSERT_NE(aid, -1);
    int32_t pos = -1;
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, &pos, nullptr, nullptr);
    EXPECT_EQ(pos, 5000);
    ASSERT_EQ(Hwrite(aid, 5, "tail!"), 5);
    ASSERT_EQ(Hendaccess(aid), 0);
    // Ended without a single write: the element must still exist afterwards, with length 0 and
    // nothing to read.
    aid = HCcreate(fid, kTag, 3, NQX_MODEL_STANDARD, NQX_COMP_RLE, nullptr);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    data.insert(data.end(), {'t', 'a', 'i', 'l', '!'});
    EXPECT_EQ(read_all(fid, kTag, 2), data);
    EXPECT_EQ(Hlength(fid, kTag, 3), 0);
    EXPECT_TRUE(read_all(fid, kTag, 3).empty());
    Hclose(fid);
}

TEST(Compressed, UnsupportedTypesAreRefused) {
    // Named types that cannot be created give NQX_E_BAD_ARGS, while type numbers 6 and -1 and a
    // modeling type of 1 give NQX_E_UNSUPPORTED.
    struct Row {
        int32_t model, type;
        nqx_error_t code;
    } rows[] = {
        {0, NQX_COMP_NONE, NQX_E_BAD_ARGS}, {0, NQX_COMP_NBIT, NQX_E_BAD_ARGS},
        {0, NQX_COMP_SZIP, NQX_E_BAD_ARGS}, {0, NQX_COMP_JPEG, NQX_E_BAD_ARGS},
        {0, 6, NQX_E_UNSUPPORTED}, {0, -1, NQX_E_UNSUPPORTED}, {1, NQX_COMP_RLE, NQX_E_UNSUPPORTED},
    };
    nqxtest::TempDir dir;
    auto path = dir.file("c.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    for (const auto &r : rows) {
        EXPECT_EQ(HCcreate(fid, kTag, 9, r.model, r.type, nullptr), -1) << r.type;
        // The code is read straight after the refused call, before Hexist, which returns -1 here
        // as well. Since a refusal must leave no element behind, every row can use ref 9 again.
        EXPECT_EQ(HEvalue(1), r.code) << r.type;
        EXPECT_EQ(Hexist(fid, kTag, 9), -1);
    }
    nqx_comp_params p{};
    // zlib levels end at 9, so 12 must be refused at creation rather than when the first byte is
    // written.
    p.deflate.level = 12;
    EXPECT_EQ(HCcreate(fid, kTag, 9, 0, NQX_COMP_DEFLATE, &p), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    Hclose(fid);
}

// Patches the header of the compressed element (kTag, 1) of a file.
void patch_header(const std::string &path, int32_t at, const std::vector<uint8_t> &bytes) {
    nqxtest::patch_header(path, kTag, 1, at, bytes);
}

TEST(Compressed, StoredTypeWithoutCodecFailsOnlyTheRead) {
    nqxtest::TempDir dir;
    auto path = dir.file("c.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HCcreate(fid, kTag, 1, 0, NQX_COMP_RLE, nullptr);
    ASSERT_EQ(Hwrite(aid, 6, "abcdef"), 6);
    Hendaccess(aid);
    ASSERT_EQ(Hclose(fid), 0);
    patch_header(path, 6, {0, 0, 0, 1, 0, 0, 0, 7});  // modeling type 1, compression type 7
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    // Opening the file, asking the length and reading the special information need no decoder, so
    // they must work with an unknown type; only Hread has to fail.
    EXPECT_EQ(Hlength(fid, kTag, 1), 6);
    aid = Hstartread(fid, kTag, 1);
    nqx_special_info info;
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    EXPECT_EQ(info.comp_type, 7);
    EXPECT_EQ(info.model_type, 1);
    char buf[8];
    EXPECT_EQ(Hread(aid, 6, buf), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
    Hendaccess(aid);
    Hclose(fid);
}

TEST(Compressed, DamagedStreamFailsTheRead) {
    for (const auto &t : kTypes) {
        SCOPED_TRACE(t.type);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        auto data = sample(20000, 4);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HCcreate(fid, kTag, 1, 0, t.type, nullptr);
        ASSERT_EQ(Hwrite(aid, 20000, data.data()), 20000);
        Hendaccess(aid);
        Hclose(fid);
        // Claim more bytes than the stream holds: the read must fail, not hang.
        patch_header(path, 2, {0, 0, 0x9c, 0x40});  // 40000
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        std::vector<uint8_t> buf(40000);
        aid = Hstartread(fid, kTag, 1);
        EXPECT_EQ(Hread(aid, 40000, buf.data()), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_CODEC);
        Hendaccess(aid);
        Hclose(fid);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Compressed elements at their edges: stored parameters out of range, reads in
// odd pieces with seeks, edit sequences checked against a model of the bytes
// (zlib judges deflate streams), failed writes that must be reported.
namespace {

using nqxtest::be32;
using nqxtest::noise;
using nqxtest::patch;
using nqxtest::read_in_pieces;
using nqxtest::runs;

// The only tag-20 element of the file, decoded by zlib.
std::vector<uint8_t> zlib_view(int32_t fid, size_t expected) {
    // The wildcard search below takes whichever stream it meets, so the count must be 1 for the
    // result to belong to the element under test.
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);
    int32_t sid = Hstartread(fid, NQX_TAG_SPECIAL_DATA, NQX_WILDCARD);
    int32_t len = 0;
    Hinquire(sid, nullptr, nullptr, nullptr, &len, nullptr, nullptr, nullptr, nullptr);
    // The spare byte lets a stream that decodes to one byte too many come back longer than
    // expected, so the caller's comparison fails on it. A still longer stream makes uncompress
    // return an error. It also keeps the buffer from being empty when expected is 0.
    std::vector<uint8_t> packed(static_cast<size_t>(len)), out(expected + 1);
    EXPECT_EQ(Hread(sid, len, packed.data()), len);
    Hendaccess(sid);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, packed.data(), packed.size()), Z_OK);
    out.resize(n);
    return out;
}

// Fields patched from this offset, stored high byte first: the uncompressed length at +2, the
// modeling type at +6, the compression type at +10 and the first parameter word at +14.
int32_t header_offset(const std::string &path, uint16_t ref) { return nqxtest::header_offset(path, kTag, ref); }

// ---------------------------------------------------------------------------
// Parameters stored in a header (a damaged or foreign file) that no codec
// accepts: writing fails with a clear error, never a crash or a huge
// allocation, and nothing is left behind.

TEST(Compressed, StoredParametersOutOfRange) {
    for (const auto &r : nqxtest::kBadStoredParams) {
        // The empty element has no stream yet, so a write would have to start the first one; with
        // 3000 bytes a write has to deal with a stream that is already there. Both paths must
        // check the stored parameters.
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
            // A write of 0 bytes must not create a stream, so the empty element is expected to
            // have none both before and after the failed write.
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
            // The refusal comes before anything is altered, so ending the access succeeds.
            // FailedRewriteIsReported covers the other case, where re-encoding had begun and the
            // end returns -1.
            EXPECT_EQ(Hendaccess(aid), 0);                            // nothing was changed
            ASSERT_EQ(Hclose(fid), 0);
            // Reopening shows what is on disk, so a length or stream recorded by the failed access
            // would be seen here.
            fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
            EXPECT_EQ(Hlength(fid, kTag, 1), len);
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), streams);
            Hclose(fid);
        }
    }
}

// ---------------------------------------------------------------------------
// Compressed elements read through Hread in odd piece sizes, with seeks.

TEST(Compressed, ReadsInOddPieces) {
    const size_t kLen = 150000;
    for (const auto &c : nqxtest::kSpecialCodecs) {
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
        if (c.type == NQX_COMP_DEFLATE) {
            EXPECT_EQ(zlib_view(fid, kLen), data);
        }
        aid = Hstartread(fid, kTag, 1);
        // Reads of one byte start at 147000 to keep them to 3000 calls. The sizes 65535, 65536 and
        // 65537 lie around 2^16, and 150001 asks for one byte more than the element holds.
        struct Piece {
            int32_t from, size;
        } pieces[] = {{147000, 1}, {1, 7}, {3, 4096}, {0, 65535}, {5, 65536}, {70000, 65537}, {0, 150001}};
        for (const auto &pc : pieces) {
            SCOPED_TRACE(pc.size);
            ASSERT_EQ(Hseek(aid, pc.from, NQX_SEEK_SET), 0);
            auto got = read_in_pieces(aid, pc.size);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + pc.from, data.end()) &&
                        got.size() == kLen - static_cast<size_t>(pc.from));
        }
        // Back and forth: each read gives exactly the bytes at its position.
        std::vector<uint8_t> buf(70000);
        // Each read moves the position on by what it returned, so most of these seeks go
        // backwards. Near the end the count is short: 149999 gives 1 byte and 149000 gives 1000.
        for (int32_t at : {149999, 0, 65536, 65535, 131072, 12, 11, 100000, 149000}) {
            ASSERT_EQ(Hseek(aid, at, NQX_SEEK_SET), 0);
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

TEST(Compressed, EditSequences) {
    enum Kind { kWrite, kRead, kNewAccess };
    // The steps depend on each other through the size, which grows to 50000, 70000, 75000, 75001,
    // 75011 and 75016. Positions such as 74990 with length 10 or 74000 with length 1001 are chosen
    // to finish exactly at the end, so changing one length means working out the later ones again.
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
    for (const auto &c : nqxtest::kSpecialCodecs) {
        SCOPED_TRACE(c.name);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        nqx_comp_params p{};
        p.words[0] = c.param;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, c.type, &p);
        ASSERT_NE(aid, -1);
        std::vector<uint8_t> model;
        // Opens accesses of its own, so the write access must be ended before the call. It
        // captures fid by reference and therefore also works after the file has been closed and
        // reopened.
        auto check = [&]() {
            EXPECT_EQ(read_all(fid, kTag, 1, 3001), model);
            if (c.type == NQX_COMP_DEFLATE) {
                EXPECT_EQ(zlib_view(fid, model.size()), model);
            }
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);  // one stream, the old ones gone
        };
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
            int32_t pos = op.pos < 0 ? static_cast<int32_t>(model.size()) : op.pos;
            ASSERT_EQ(Hseek(aid, pos, NQX_SEEK_SET), 0);
            if (op.kind == kRead) {
                std::vector<uint8_t> buf(static_cast<size_t>(op.len));
                ASSERT_EQ(Hread(aid, op.len, buf.data()), op.len);
                EXPECT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + pos));
                continue;
            }
            // The seed advances only on writes, so odd ones take runs and even ones noise. The two
            // writes at 1000 thus store different bytes in the same place, and each codec sees the
            // same sequence because the seed restarts at 1.
            auto bytes = seed % 2 ? runs(static_cast<size_t>(op.len), seed) : noise(static_cast<size_t>(op.len), seed);
            seed++;
            ASSERT_EQ(Hwrite(aid, op.len, bytes.data()), op.len);
            // Only a write past the end makes the model longer: 1001 bytes at 74000 end at 75001,
            // the size it already has, and change no length.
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
TEST(Compressed, FailedRewriteIsReported) {
    for (const auto &c : nqxtest::kSpecialCodecs) {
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
        patch(path, header_offset(path, 1) + 2, be32(40000));  // more than the stream holds
        // Taken after the patch, so that both rounds below start from the same damaged file,
        // whatever the round before did to it.
        const auto before = nqxtest::read_file(path);

        for (bool append_after : {false, true}) {
            SCOPED_TRACE(append_after);
            nqxtest::write_file(path, before);
            fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
            aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
            ASSERT_NE(aid, -1);
            // The access starts at 0, so this overwrites the first 10 bytes and needs the rest of
            // the old stream copied. The copy expects 40000 bytes, and the old stream runs out
            // after 20000.
            EXPECT_EQ(Hwrite(aid, 10, "0123456789"), -1);
            EXPECT_EQ(HEvalue(1), NQX_E_CODEC);
            if (append_after) {
                ASSERT_EQ(Hseek(aid, 0, NQX_SEEK_END), 0);
                // An append after the failure must be refused too, since there is no complete new
                // stream to add to.
                EXPECT_EQ(Hwrite(aid, 5, "abcde"), -1);
            }
            EXPECT_EQ(Hendaccess(aid), -1);
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);  // the half-made stream is gone
            Hclose(fid);
            fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
            // The length stays at the patched 40000: a failed rewrite neither repairs the header
            // nor records a new one.
            EXPECT_EQ(Hlength(fid, kTag, 1), 40000);
            EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);
            std::vector<uint8_t> buf(20000);
            aid = Hstartread(fid, kTag, 1);
            // The read stops at 20000, just where the stream ends, so it succeeds although the
            // header claims more.
            EXPECT_EQ(Hread(aid, 20000, buf.data()), 20000);  // the old bytes are still there
            EXPECT_EQ(buf, data);
            Hendaccess(aid);
            Hclose(fid);
        }
    }
}


// A failure to record an element that an access leaves by moving on with
// Hnextread is reported when that access ends.
TEST(Compressed, FailureOfAnElementLeftByHnextreadIsReportedAtTheEnd) {
    nqxtest::TempDir dir;
    auto path = dir.file("c.nqx");
    auto data = runs(20000, 3);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, NQX_COMP_RLE, nullptr);
    ASSERT_EQ(Hwrite(aid, 20000, data.data()), 20000);
    ASSERT_EQ(Hendaccess(aid), 0);
    // A second element with the same tag gives Hnextread somewhere to go.
    ASSERT_EQ(Hputelement(fid, kTag, 2, "next", 4), 4);
    ASSERT_EQ(Hclose(fid), 0);
    patch(path, header_offset(path, 1) + 2, be32(40000));  // more than the stream holds

    fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
    ASSERT_NE(aid, -1);
    EXPECT_EQ(Hwrite(aid, 10, "0123456789"), -1);
    // Moving on succeeds despite the failed write, so the failure has to be remembered by the
    // access. Hendaccess then returns -1, even though the element it is on by then, ref 2, is
    // undamaged.
    ASSERT_EQ(Hnextread(aid, kTag, 0, NQX_SEEK_CUR), 0);  // on to (kTag, 2)
    uint16_t ref = 0;
    Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ref, 2);
    EXPECT_EQ(Hendaccess(aid), -1);
    Hclose(fid);
}

}  // namespace
