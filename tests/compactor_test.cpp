// compactor: a fixture with every storage kind is compacted with each way of
// copying; every element must come out with the same logical bytes, in the
// order of its data, in the expected storage form.  Options, the coalescing
// question and the reports are compared as whole outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/byte_order.h"
#include "directory_damage.h"
#include "faults.h"
#include "jpeg_fixtures.h"
#include "nqx.h"
#include "special_fixtures.h"
#include "support.h"

namespace {

using nqxtest::run_program;

// The value is 1049576, so the first block alone takes more than one pass through the program's
// 1048576-byte buffer.
constexpr int32_t kBigFirstBlock = 1048576 + 1000;  // longer than the copy buffer

// Bytes lie in 0 to 250, and the i / 100 term shifts the sequence every 100 bytes so that it does
// not simply repeat: with seed 1, byte 99 is 99 and byte 100 is 101. Tests call it again with the
// same arguments to get the expected data, so a change here must keep it a pure function of both.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * seed + i / 100) % 251);
    return v;
}

// A failed ASSERT in this and the other void helpers leaves only the helper; the test that called
// it goes on with the fixture as it is, so the first failure reported is the one to read.
void put(int32_t fid, uint16_t tag, uint16_t ref, const std::vector<uint8_t> &data) {
    ASSERT_EQ(Hputelement(fid, tag, ref, data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
}

// Builds the element in two steps: the first bytes are written as a plain element, then HLcreate
// on the same tag and ref turns it into linked blocks with those bytes as first block, and the
// rest is appended. The data must hold at least first bytes; a rest of 0 is allowed and leaves the
// first block alone.
void put_linked(int32_t fid, uint16_t tag, uint16_t ref, int32_t first, int32_t block, int32_t per_unit,
                const std::vector<uint8_t> &data) {
    int32_t aid = Hstartwrite(fid, tag, ref, first);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hwrite(aid, first, data.data()), first);
    ASSERT_EQ(Hendaccess(aid), 0);
    aid = HLcreate(fid, tag, ref, block, per_unit);
    ASSERT_NE(aid, -1);
    int32_t rest = static_cast<int32_t>(data.size()) - first;
    ASSERT_EQ(Hwrite(aid, rest, data.data() + first), rest);
    ASSERT_EQ(Hendaccess(aid), 0);
}

// HCcreate is given a compressed element to write in one call; param lands in the first parameter
// word, as a skip size or a level. The stream is complete only after Hendaccess, so its result is
// checked too.
void put_compressed(int32_t fid, uint16_t tag, uint16_t ref, int32_t type, int32_t param,
                    const std::vector<uint8_t> &data) {
    nqx_comp_params p{};
    p.words[0] = param;
    int32_t aid = HCcreate(fid, tag, ref, NQX_MODEL_STANDARD, type, &p);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(data.size()), data.data()), static_cast<int32_t>(data.size()));
    ASSERT_EQ(Hendaccess(aid), 0);
}

// Every storage kind, shared data and empty slots.  External paths are
// relative to the fixture's directory, where the program runs.
void make_fixture(const nqxtest::TempDir &dir, const std::string &name, bool big) {
    // The element made from ext.dat covers only part of it, bytes 10 to 509, so a copy that
    // ignored the offset or length would show up in the data.
    nqxtest::write_file(dir.file("ext.dat"), pattern(2000, 3));
    nqxtest::write_file(dir.file("myext.dat"), pattern(300, 5));
    std::string path = dir.file(name);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 8);
    ASSERT_NE(fid, -1);
    // Added first and deleted after the last element is in, so that nothing added later can fill
    // its slot and the input really holds a gap.
    put(fid, 700, 40, pattern(10, 1));           // removed again: an empty slot
    put(fid, 500, 2, pattern(3000, 7));
    put(fid, 500, 9, {});                        // empty element
    // After the first block come four full blocks of 5000 and one of 1234 bytes. At 3 blocks per
    // unit those five blocks need a second unit that is only partly used.
    if (big) put_linked(fid, 501, 3, kBigFirstBlock, 5000, 3, pattern(kBigFirstBlock + 4 * 5000 + 1234, 11));
    else put_linked(fid, 501, 3, 700, 5000, 3, pattern(700 + 4 * 5000 + 1234, 11));
    // Five full blocks at 2 per unit take three units, the last one half used.
    put_linked(fid, 501, 4, 100, 1000, 2, pattern(100 + 5 * 1000, 13));  // ends on a block boundary
    int32_t aid = HXcreate(fid, 502, 5, "ext.dat", 10, 500);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    aid = HXcreate(fid, 502, 14, "myext.dat", 0, 300);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    put_compressed(fid, 503, 6, NQX_COMP_RLE, 0, std::vector<uint8_t>(5000, 'r'));
    put_compressed(fid, 503, 7, NQX_COMP_SKPHUFF, 2, pattern(7000, 17));
    put_compressed(fid, 503, 8, NQX_COMP_DEFLATE, 9, pattern(9000, 19));
    // Chunks of 2 by 3 do not divide 5 by 7, so the chunks at the edges reach past the data and
    // must be trimmed when the element is read as a whole.
    auto l = nqxtest::chunk_layout(2, {5, 7}, {2, 3}, NQX_COMP_DEFLATE);
    l.fill_value[0] = 9;
    aid = HMCcreate(fid, 504, 10, &l);
    ASSERT_NE(aid, -1);
    auto half = pattern(40, 23);
    ASSERT_EQ(Hwrite(aid, 40, half.data()), 40);  // the rest stays fill
    ASSERT_EQ(Hendaccess(aid), 0);
    // Both new names point at existing data: 600/11 at a plain element, 601/12 at a linked-block
    // one. With them the fixture has 12 elements that the elements function returns, the number
    // later tests count on.
    ASSERT_EQ(Hdupdd(fid, 600, 11, 500, 2), 0);
    ASSERT_EQ(Hdupdd(fid, 601, 12, 501, 4), 0);
    ASSERT_EQ(Hdeldd(fid, 700, 40), 0);
    ASSERT_EQ(Hclose(fid), 0);
}

// One element as the library presents it. The kind is 0 for plain storage, in which case info
// stays zeroed; offset is used to compare the order of data and to see sharing, not as a value to
// keep.
struct Element {
    uint16_t tag;  // as stored
    uint16_t ref;
    int32_t offset;
    int16_t kind;
    std::vector<uint8_t> data;
    nqx_special_info info;
};

// Every element of a file but empty slots, internal storage and the version,
// by (base tag, ref), read through the library.
std::map<std::pair<uint16_t, uint16_t>, Element> elements(const std::string &path) {
    std::map<std::pair<uint16_t, uint16_t>, Element> out;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1) << path;
    if (fid == -1) return out;
    // Tag 0 and ref 0 match all entries, so the walk meets empty slots and internal storage too
    // and the condition below sorts them out. The names are gathered first and the elements opened
    // afterwards, each through an access of its own.
    int32_t walk = Hstartread(fid, 0, 0);
    std::vector<std::pair<uint16_t, uint16_t>> names;
    do {
        uint16_t tag, ref;
        Hinquire(walk, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (tag != NQX_TAG_NULL && tag != NQX_TAG_SPECIAL_DATA && tag != NQX_TAG_VERSION) names.push_back({tag, ref});
    } while (Hnextread(walk, 0, 0, NQX_SEEK_CUR) == 0);
    Hendaccess(walk);
    for (auto [tag, ref] : names) {
        Element e{};
        e.tag = tag;
        e.ref = ref;
        int32_t aid = Hstartread(fid, tag, ref);
        int32_t len = 0;
        Hinquire(aid, nullptr, nullptr, nullptr, &len, &e.offset, nullptr, nullptr, &e.kind);
        // The length is the logical one, so linked, external, compressed and chunked elements are
        // all read as the plain bytes they stand for. That is what makes input and output
        // comparable when the storage form changes.
        e.data.resize(static_cast<size_t>(len));
        EXPECT_EQ(Hread(aid, len, e.data.data()), len) << tag << "/" << ref;
        std::memset(&e.info, 0, sizeof e.info);
        if (e.kind != 0) {
            EXPECT_EQ(HDget_special_info(aid, &e.info), 0);
            // The chunk dimensions are allocated for the caller, who frees them. The pointer is
            // cleared because the Element is copied into the map and would otherwise carry a
            // dangling address.
            std::free(e.info.cdims);
            e.info.cdims = nullptr;
        }
        Hendaccess(aid);
        // Keyed by the base tag, so an element that was special in the input and is plain in the
        // output is found under the same name.
        out[{NQX_BASE_TAG(tag), ref}] = e;
    }
    Hclose(fid);
    return out;
}

using Elements = std::map<std::pair<uint16_t, uint16_t>, Element>;

// The map's operator[] inserts a missing key, so asking for an absent element gives a blank one
// and makes the map larger. Check count or size before calling this when absence matters.
Element &get(Elements &m, uint16_t tag, uint16_t ref) { return m[{tag, ref}]; }

// (base tag, ref) in the order of their data (ties by tag and ref).
std::vector<std::pair<uint16_t, uint16_t>> data_order(
    const std::map<std::pair<uint16_t, uint16_t>, Element> &els) {
    // Offsets themselves change with compaction, so only the order they give is compared. Names
    // that share data have equal offsets, and the tag and ref in the tuple keep their order fixed.
    std::vector<std::tuple<int32_t, uint16_t, uint16_t>> v;
    for (const auto &[key, e] : els) v.emplace_back(e.offset, key.first, key.second);
    std::sort(v.begin(), v.end());
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (auto [o, t, r] : v) out.push_back({t, r});
    return out;
}

// The storage form wanted for one element of the output: 0 plain, 1 linked blocks, 2 external, 3
// compressed.
struct Form {
    uint16_t tag, ref;
    int16_t kind;
};

// Compares in.nqx with out.nqx in dir. Data and order are checked for all elements, the storage
// form only for those in forms. The last two checks name elements that share data, so in.nqx must
// come from make_fixture.
void check_copy(const nqxtest::TempDir &dir, const std::vector<Form> &forms) {
    auto in = elements(dir.file("in.nqx"));
    auto out = elements(dir.file("out.nqx"));
    // With equal sizes, finding each input key in the output also proves that the output has no
    // extra element.
    ASSERT_EQ(in.size(), out.size());
    for (const auto &[key, e] : in) {
        SCOPED_TRACE(std::to_string(key.first) + "/" + std::to_string(key.second));
        ASSERT_TRUE(out.count(key));
        EXPECT_EQ(out[key].data, e.data);
    }
    EXPECT_EQ(data_order(out), data_order(in));
    for (const auto &f : forms) {
        SCOPED_TRACE(std::to_string(f.tag) + "/" + std::to_string(f.ref));
        const Element &o = get(out, f.tag, f.ref);
        EXPECT_EQ(o.kind, f.kind);
        // The stored tag must agree with the kind: the special form of the tag for special
        // storage, the base tag for plain.
        EXPECT_EQ(o.tag, f.kind == 0 ? f.tag : NQX_SPECIAL_TAG(f.tag));
        const Element &i = get(in, f.tag, f.ref);
        if (f.kind == NQX_SPECIAL_COMPRESSED) {
            EXPECT_EQ(o.info.comp_type, i.info.comp_type);
            EXPECT_EQ(o.info.model_type, i.info.model_type);
            EXPECT_EQ(o.info.comp_params.words[0], i.info.comp_params.words[0]);
        }
    }
    // Shared data stays shared.
    EXPECT_EQ(get(out, 600, 11).offset, get(out, 500, 2).offset);
    EXPECT_EQ(get(out, 601, 12).offset, get(out, 501, 4).offset);
}

TEST(Compactor, DefaultCoalescesAndBringsExternalDataIn) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", true);
    auto r = run_program("compactor", {"in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Each of the 11 forms is pinned: linked, external and chunked elements become plain, and only
    // the three of tag 503 stay special.
    check_copy(dir, {{500, 2, 0}, {501, 3, 0}, {501, 4, 0}, {502, 5, 0}, {502, 14, 0}, {503, 6, 3},
                     {503, 7, 3}, {503, 8, 3}, {504, 10, 0}, {600, 11, 0}, {601, 12, 0}});
    // The internal storage is the 3 compressed streams, nothing else.
    int32_t fid = Hopen(dir.file("out.nqx").c_str(), NQX_ACC_READ, 0);
    // A leftover linked block, link table or chunk would raise this count although the data read
    // back correctly.
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 3);
    Hclose(fid);
}

struct BlockCase {
    std::vector<std::string> args;
    int32_t per_unit_3, per_unit_4;  // blocks per unit expected for (501, 3) and (501, 4)
};

TEST(Compactor, KeepsLinkedBlocksWithTheirSizes) {
    // The input has 3 and 2 blocks per unit. -t7 replaces both numbers, while 0 and a negative
    // number leave them alone; the last row also shows that -t may come before -b.
    const BlockCase cases[] = {
        {{"-b"}, 3, 2}, {{"-b", "-t7"}, 7, 7}, {{"-b", "-t0"}, 3, 2}, {{"-t-3", "-b"}, 3, 2}};
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto args = c.args;
        args.push_back("in.nqx");
        args.push_back("out.nqx");
        auto r = run_program("compactor", args, "", dir.path().string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        check_copy(dir, {{501, 3, 1}, {501, 4, 1}, {601, 12, 1}, {502, 5, 0}});
        auto out = elements(dir.file("out.nqx"));
        // -t changes only the number of blocks per unit: the first block and the block length must
        // stay those of the input, whatever the row.
        EXPECT_EQ(get(out, 501, 3).info.first_len, kBigFirstBlock);
        EXPECT_EQ(get(out, 501, 3).info.block_len, 5000);
        EXPECT_EQ(get(out, 501, 3).info.nblocks, c.per_unit_3);
        EXPECT_EQ(get(out, 501, 4).info.first_len, 100);
        EXPECT_EQ(get(out, 501, 4).info.block_len, 1000);
        EXPECT_EQ(get(out, 501, 4).info.nblocks, c.per_unit_4);
    }
}

TEST(Compactor, KeepsExternalElementsAndRenames) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    // The new file gets the same bytes as ext.dat, so that the renamed element, read through its
    // new path, still passes the data comparison in check_copy.
    nqxtest::write_file(dir.file("new.dat"), pattern(2000, 3));
    auto r = run_program("compactor", {"-x", "-r", "ext.dat", "new.dat", "in.nqx", "out.nqx"}, "",
                         dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Going to rename external file ext.dat to new.dat\n");
    EXPECT_EQ(r.err, "");
    check_copy(dir, {{502, 5, 2}, {502, 14, 2}, {501, 3, 0}});
    auto out = elements(dir.file("out.nqx"));
    EXPECT_STREQ(get(out, 502, 5).info.path, "new.dat");
    EXPECT_EQ(get(out, 502, 5).info.offset, 10);
    EXPECT_STREQ(get(out, 502, 14).info.path, "myext.dat");  // contains "ext.dat", not equal

    // -r without -x: the data are brought in, nothing renamed.
    r = run_program("compactor", {"-r", "ext.dat", "new.dat", "in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Going to rename external file ext.dat to new.dat\n");
    check_copy(dir, {{502, 5, 0}, {502, 14, 0}});
}

using nqxtest::patch_header;

TEST(Compactor, ReportsElementsPassedOver) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    // The damage is in the element's special header, not in myext.dat. The report gives the tag as
    // stored: 502 + 16384 = 16886.
    patch_header(dir.file("in.nqx"), 502, 14, 10, {0, 0, 0, 0});  // path length 0: damaged
    auto r = run_program("compactor", {"-x", "in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "compactor: tag 16886 ref 14 passed over (no external file information); "
                     "it is missing from out.nqx\n");
    auto out = elements(dir.file("out.nqx"));
    // Looked up with count before the size check, because get would insert the missing element and
    // hide its loss.
    EXPECT_EQ(out.count(std::make_pair(uint16_t{502}, uint16_t{14})), 0u);
    EXPECT_EQ(out.size(), 11u);  // everything else is there
    EXPECT_EQ(get(out, 503, 8).data, pattern(9000, 19));
}

// A small input whose middle element is made unreadable by `damage`: the
// elements around it must still reach the output.
struct DamageCase {
    const char *name;
    std::function<void(const std::string &path)> damage;
    uint16_t tag;  // the damaged element's tag as stored
};

// Overwrites bytes in place without changing the file's length. The bound is asserted first
// because memcpy would otherwise write past the buffer.
void patch(const std::string &path, size_t at, const std::vector<uint8_t> &bytes) {
    auto file = nqxtest::read_file(path);
    ASSERT_LE(at + bytes.size(), file.size());
    std::memcpy(file.data() + at, bytes.data(), bytes.size());
    nqxtest::write_file(path, file);
}

// The caller must keep from + n within v; the iterators are not checked.
std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

// DD number i of the first block (a file made by the library).
size_t dd_at(size_t i) { return 4 + 6 + 12 * i; }

TEST(Compactor, ElementsThatCannotBeReadArePassedOverAndTheRunGoesOn) {
    // In the last row dd_at(1) + 8 is 4 + 6 + 12 + 8 = 30, the length field of the entry for
    // 500/1. The four bytes written there are -16 as a big-endian 32-bit number.
    const DamageCase cases[] = {
        {"compression type without a codec",
         [](const std::string &p) { patch_header(p, 503, 2, 10, {0, 0, 0, 7}); }, NQX_SPECIAL_TAG(503)},
        {"deflate stream that does not decode",
         [](const std::string &p) {
             // The stream is looked up by its internal tag with any ref, which works because the
             // file holds only one compressed element. The eight bytes cover the two-byte zlib
             // header, whose method becomes 15 where deflate is 8.
             int32_t at = nqxtest::header_offset(p, NQX_TAG_SPECIAL_DATA, NQX_WILDCARD);  // the only one
             patch(p, static_cast<size_t>(at), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
         },
         NQX_SPECIAL_TAG(503)},
        // DD 0 is the version, then 500/1, 503/2 and its stream, 500/3.
        {"negative length in the directory",
         [](const std::string &p) { patch(p, dd_at(1) + 8, {0xFF, 0xFF, 0xFF, 0xF0}); }, 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nqxtest::TempDir dir;
        std::string in = dir.file("in.nqx");
        int32_t fid = Hopen(in.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        put(fid, 500, 1, pattern(300, 1));
        put_compressed(fid, 503, 2, NQX_COMP_DEFLATE, 6, pattern(4000, 2));
        put(fid, 500, 3, pattern(200, 3));
        ASSERT_EQ(Hclose(fid), 0);
        c.damage(in);
        const auto before = nqxtest::read_file(in);
        // The damaged element is either 500/1 or 503/2, so the tag alone tells the ref; a row that
        // damages 500/3 would need more than this.
        const uint16_t ref = c.tag == 500 ? 1 : 2;

        auto r = run_program("compactor", {"in.nqx", "out.nqx"}, "", dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 tests only the start of the text. The reason in the parentheses is
        // left open, as it differs from row to row; the line count below makes sure nothing else
        // was printed.
        EXPECT_EQ(r.err.rfind("compactor: tag " + std::to_string(c.tag) + " ref " + std::to_string(ref) +
                                  " passed over (",
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(nqxtest::read_file(in), before);
        auto out = elements(dir.file("out.nqx"));
        EXPECT_EQ(out.count({NQX_BASE_TAG(c.tag), ref}), 0u);
        // Goes through the three elements by ref: ref 2 belongs to tag 503, refs 1 and 3 to tag
        // 500.
        for (uint16_t k : {1, 2, 3}) {
            if (k == ref) continue;
            EXPECT_EQ(out.count({k == 2 ? 503 : 500, k}), 1u) << k;
        }
        if (ref != 1) {
            EXPECT_EQ(get(out, 500, 1).data, pattern(300, 1));
        }
        if (ref != 2) {
            EXPECT_EQ(get(out, 503, 2).data, pattern(4000, 2));
        }
        // Needs no condition, since no row damages 500/3. It lies after the damaged element in
        // each row, so it proves that the run went on.
        EXPECT_EQ(get(out, 500, 3).data, pattern(200, 3));
    }
}

// The output is the data file of an external element of the input: replacing
// it would destroy the data, so nothing is written.
TEST(Compactor, RefusesAnOutputThatIsAnExternalFileOfTheInput) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    std::filesystem::create_directory(dir.file("sub"));
    // A hard link is the same file under a name that the input never mentions, so comparing path
    // strings cannot find it; the files themselves must be compared.
    ASSERT_EQ(link(dir.file("ext.dat").c_str(), dir.file("hard.dat").c_str()), 0);
    const auto in_before = nqxtest::read_file(dir.file("in.nqx"));
    const auto ext_before = nqxtest::read_file(dir.file("ext.dat"));
    struct Case {
        std::vector<std::string> args;
        std::string cwd;  // under the test's directory
        std::string err;
    };
    const std::string refused = " is the external file ext.dat of tag 16886 ref 5 in ";
    const Case cases[] = {
        {{"in.nqx", "ext.dat"}, ".", "compactor: ext.dat" + refused + "in.nqx; nothing written\n"},
        {{"-x", "in.nqx", "ext.dat"}, ".", "compactor: ext.dat" + refused + "in.nqx; nothing written\n"},
        {{"in.nqx", "hard.dat"}, ".", "compactor: hard.dat" + refused + "in.nqx; nothing written\n"},
        // Found beside the input, not in the current directory.
        {{"../in.nqx", "../ext.dat"}, "sub",
         "compactor: ../ext.dat" + refused + "../in.nqx; nothing written\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1] + " from " + c.cwd);
        // The program starts in c.cwd. From sub there is no ext.dat in the current directory, so
        // the last row passes only if the path is also tried beside the input.
        auto r = run_program("compactor", c.args, "", dir.file(c.cwd));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(nqxtest::read_file(dir.file("in.nqx")), in_before);
        EXPECT_EQ(nqxtest::read_file(dir.file("ext.dat")), ext_before);
    }
    // Reading all 12 elements again, the external ones among them, shows that the input still
    // works as a whole and not just that its own bytes are unchanged.
    EXPECT_EQ(elements(dir.file("in.nqx")).size(), 12u);
}

// With -x, the new external element must not point into the output itself
// (its data would be whatever the copy wrote there).
TEST(Compactor, ExternalElementNeverPointsIntoTheOutput) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    const auto in_before = nqxtest::read_file(dir.file("in.nqx"));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    // Without -x the rename has no effect on the data: the second row must read the old ext.dat
    // and succeed, though its new name is the output's.
    const Case cases[] = {
        {"renamed to the output",
         {"-x", "-r", "ext.dat", "out.nqx", "in.nqx", "out.nqx"},
         "compactor: tag 16886 ref 5 passed over (its external file is the output file); it is missing "
         "from out.nqx\n"},
        {"renamed to the output, data brought in",
         {"-r", "ext.dat", "out.nqx", "in.nqx", "out.nqx"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without an output, so the elements counted below come from its own run.
        // remove does not fail when the file is absent.
        std::filesystem::remove(dir.file("out.nqx"));
        auto r = run_program("compactor", c.args, "", dir.path().string());
        // An empty expected message stands for success here and below: status 0 and all 12
        // elements, against status 1 and 11.
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(nqxtest::read_file(dir.file("in.nqx")), in_before);
        auto out = elements(dir.file("out.nqx"));
        EXPECT_EQ(out.size(), c.err.empty() ? 12u : 11u);
        if (c.err.empty()) {
            EXPECT_EQ(get(out, 502, 5).data, slice(pattern(2000, 3), 10, 500))
                << "brought in from ext.dat";
        }
    }

    // An external path of the input that names the output file (it did not
    // exist before the run): bringing the data in would read the output.
    std::string odd = dir.file("odd.nqx");
    int32_t fid = Hopen(odd.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    put(fid, 500, 1, pattern(100, 1));
    // The element claims 50 bytes of new.nqx, which is the name the runs below write to.
    int32_t aid = HXcreate(fid, 502, 2, "new.nqx", 0, 50);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    for (std::string x : {"", "-x"}) {
        SCOPED_TRACE(x);
        // An existing output that is also the input's external file is refused before anything is
        // written, as the test above shows. Only with the file gone does the run get as far as
        // passing over the one element.
        std::filesystem::remove(dir.file("new.nqx"));
        std::vector<std::string> args = {"odd.nqx", "new.nqx"};
        if (!x.empty()) args.insert(args.begin(), x);
        auto r = run_program("compactor", args, "", dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "compactor: tag 16886 ref 2 passed over (its external file is the output file); "
                         "it is missing from new.nqx\n");
        auto out = elements(dir.file("new.nqx"));
        // The size is checked before get for the same reason as above: get would add a blank 500/1
        // if it were missing.
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(get(out, 500, 1).data, pattern(100, 1));
    }
}

// With -x into another directory, a relative path found beside the input is
// stored relative to the output's directory, so that it still leads to the data.
TEST(Compactor, RelativeExternalPathsFollowTheOutputIntoAnotherDirectory) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    // Same bytes as ext.dat, so one expected value for 502/5 serves the renamed row as well as the
    // others.
    nqxtest::write_file(dir.file("new.dat"), pattern(2000, 3));
    std::filesystem::create_directories(dir.file("a/b"));
    const std::string abs_ext = dir.file("myext.dat");
    {
        // An absolute path stays as it is.
        int32_t fid = Hopen(dir.file("in.nqx").c_str(), NQX_ACC_RDWR, 0);
        ASSERT_NE(fid, -1);
        // The thirteenth element: bytes 5 to 104 of myext.dat under an absolute path, which no row
        // may rewrite.
        int32_t aid = HXcreate(fid, 502, 15, abs_ext.c_str(), 5, 100);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);
    }
    // Taken after 502/15 was added, so that it is the state the runs must leave behind.
    const auto in_before = nqxtest::read_file(dir.file("in.nqx"));
    // Paths in args are seen from cwd and out from the test's directory, so both spell the same
    // output in their own way: out.nqx from a is a/out.nqx here.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string cwd;
        std::string out;                // the output, from the test's directory
        std::string ext5, ext14;        // stored paths of (502, 5) and (502, 14)
        std::string err;
    };
    // Builds the note for one rewritten path. These notes go to the error output of runs that end
    // with status 0, and out is the output name exactly as given on the command line.
    auto line = [](const std::string &from, const std::string &ref, const std::string &to, const std::string &out) {
        return "compactor: external file " + from + " of tag 16886 ref " + ref + " is stored as " + to +
               ", relative to the directory of " + out + "\n";
    };
    // An output in a/b lies two directories below the data, hence ../../ext.dat; in a, one level
    // suffices. A rename is applied before the path is rewritten, so the second row reports
    // new.dat and not ext.dat.
    const Case cases[] = {
        {"into a subdirectory", {"-x", "in.nqx", "a/b/out.nqx"}, ".", "a/b/out.nqx", "../../ext.dat",
         "../../myext.dat",
         line("ext.dat", "5", "../../ext.dat", "a/b/out.nqx") +
             line("myext.dat", "14", "../../myext.dat", "a/b/out.nqx")},
        {"renamed first", {"-x", "-r", "ext.dat", "new.dat", "in.nqx", "a/out.nqx"}, ".", "a/out.nqx",
         "../new.dat", "../myext.dat",
         line("new.dat", "5", "../new.dat", "a/out.nqx") + line("myext.dat", "14", "../myext.dat", "a/out.nqx")},
        {"input found from another directory", {"-x", "../in.nqx", "out.nqx"}, "a", "a/out.nqx", "../ext.dat",
         "../myext.dat",
         line("ext.dat", "5", "../ext.dat", "out.nqx") + line("myext.dat", "14", "../myext.dat", "out.nqx")},
        {"same directory: unchanged", {"-x", "in.nqx", "./out.nqx"}, ".", "out.nqx", "ext.dat", "myext.dat", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_program("compactor", c.args, "", dir.file(c.cwd));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(nqxtest::read_file(dir.file("in.nqx")), in_before);
        auto out = elements(dir.file(c.out));
        ASSERT_EQ(out.size(), 13u);
        EXPECT_STREQ(get(out, 502, 5).info.path, c.ext5.c_str());
        EXPECT_STREQ(get(out, 502, 14).info.path, c.ext14.c_str());
        EXPECT_STREQ(get(out, 502, 15).info.path, abs_ext.c_str());
        // Read from the output's side, the data are those of the input.
        EXPECT_EQ(get(out, 502, 5).data, slice(pattern(2000, 3), 10, 500));
        EXPECT_EQ(get(out, 502, 14).data, pattern(300, 5));
        EXPECT_EQ(get(out, 502, 15).data, slice(pattern(300, 5), 5, 100));
    }
}

// The new file takes the output's name only when it is complete: a run that
// fails part way (a full disk, an I/O error) leaves the file it was to
// replace as it was, and no other file behind.
TEST(Compactor, AFailedRunKeepsTheOldOutputAndLeavesNoOtherFile) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", true);
    // The old output comes from the small fixture and the input from the big one, so the end of
    // the test can tell a replaced file from a kept one by the size of 501/3.
    make_fixture(dir, "old.nqx", false);
    std::filesystem::rename(dir.file("old.nqx"), dir.file("out.nqx"));
    const auto in_before = nqxtest::read_file(dir.file("in.nqx"));
    const auto out_before = nqxtest::read_file(dir.file("out.nqx"));
    std::set<std::string> names;
    // The names are taken after the rename, so a temporary file that a failed run leaves behind is
    // the only thing that can make the later set differ.
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
    nqxtest::RunOptions o;
    o.cwd = dir.path().string();
    struct Case {
        const char *name;
        std::function<nqxtest::RunResult()> run;
    };
    // Three ways to fail: the output may not grow past 100000, far less than the 1070810 bytes of
    // 501/3 alone; the fifth write fails; and writes fail with a full disk from the tenth on, with
    // -b so that the linked-block copy is the one cut off. The lambdas hold o by reference, so it
    // must outlive them.
    const Case cases[] = {
        {"full disk", [&] { return nqxtest::run_program_with_file_limit("compactor", {"in.nqx", "out.nqx"}, 100000, o); }},
        {"I/O error", [&] {
             return nqxtest::run_program_with_fault("compactor", {"in.nqx", "out.nqx"}, {nqxtest::writes(), 5}, o);
         }},
        {"disk full from the tenth write", [&] {
             return nqxtest::run_program_with_fault("compactor", {"-b", "in.nqx", "out.nqx"},
                                                    {nqxtest::writes(), 10, 0, nqxtest::FaultKind::enospc}, o);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        EXPECT_EQ(r.status, 1);
        // Only some message is required, since its text depends on which step failed.
        EXPECT_NE(r.err, "");
        EXPECT_EQ(nqxtest::read_file(dir.file("in.nqx")), in_before);
        // Byte equality also rules out an old output that was opened and partly rewritten.
        EXPECT_EQ(nqxtest::read_file(dir.file("out.nqx")), out_before);
        std::set<std::string> now;
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) now.insert(e.path().filename());
        EXPECT_EQ(now, names);
    }
    // A complete run replaces it.
    auto r = run_program("compactor", {"in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(elements(dir.file("out.nqx")).size(), 12u);
    Elements out = elements(dir.file("out.nqx"));
    // 1049576 + 20000 + 1234 = 1070810 bytes, against 21934 in the file that was there before.
    EXPECT_EQ(get(out, 501, 3).data.size(),
              static_cast<size_t>(kBigFirstBlock + 4 * 5000 + 1234));
}

struct OptionCase {
    std::vector<std::string> args;
    int status;
    std::string err;
};

TEST(Compactor, OptionsAndTheirErrors) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    // Lets a row name the input under a second path, which must count as the same file just like
    // ./in.nqx.
    ASSERT_EQ(link(dir.file("in.nqx").c_str(), dir.file("hard.nqx").c_str()), 0);
    nqxtest::write_file(dir.file("text.txt"), std::string("not an NQX file\n"));
    const std::string usage =
        "Usage:  compactor [-i | -b] [-d#] [-t#] [-x] [-r <from> <to>] <infile> <outfile>\n"
        "\t-t# : reset the linked block sizing\n"
        "\t-d# : reset the number of DDs per DD block\n"
        "\t-i  : interactively merge linked blocks\n"
        "\t-b  : maintain linked blocking sizes\n"
        "\t-x  : keep external elements external\n"
        "\t-r <from> <to> :\n"
        "\t      change external element names matching <from> to <to>\n";
    const std::string names = "compactor: need 2 unique file names\n";
    const std::string incompatible = "compactor: incompatible options: -i and -b\n";
    // Fewer than two words give the usage text, as does -r without both its names, even after the
    // file names. Two words that leave fewer than two names give the shorter message. A repeated
    // -b or -i counts as a conflict, too. 4294967300 is 2 to the 32nd plus 4, which would turn
    // into 4 if it were cut to 32 bits.
    const OptionCase cases[] = {
        {{}, 1, usage},
        {{"in.nqx"}, 1, usage},
        {{"-b", "in.nqx"}, 1, names},
        {{"in.nqx", "in.nqx"}, 1, names},
        {{"in.nqx", "./in.nqx"}, 1, names},
        {{"in.nqx", "hard.nqx"}, 1, names},
        {{"-x", "-d4"}, 1, names},
        {{"-i", "-b", "in.nqx", "out.nqx"}, 1, incompatible},
        {{"-b", "-i", "in.nqx", "out.nqx"}, 1, incompatible},
        {{"-b", "-b", "in.nqx", "out.nqx"}, 1, incompatible},
        {{"-i", "-i", "in.nqx", "out.nqx"}, 1, incompatible},
        {{"in.nqx", "out.nqx", "-r"}, 1, usage},
        {{"in.nqx", "out.nqx", "-r", "a"}, 1, usage},
        {{"-q", "in.nqx", "out.nqx"}, 0, "Unknown option -q ignored\n"},
        {{"-d", "in.nqx", "out.nqx", "third.nqx"}, 0, ""},
        {{"-d4294967300", "in.nqx", "out.nqx"}, 1, "compactor: the number of -d is out of range: 4294967300\n"},
        {{"-b", "-t-99999999999", "in.nqx", "out.nqx"}, 1,
         "compactor: the number of -t is out of range: -99999999999\n"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = run_program("compactor", c.args, "", dir.path().string());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // One row succeeds with a third file name after the two it needs; the extra name must not be
    // written to.
    EXPECT_FALSE(nqxtest::file_exists(dir.file("third.nqx")));
    // The input is intact after every refusal.
    EXPECT_EQ(elements(dir.file("in.nqx")).size(), 12u);
    // The command name is the last piece of the first word.
    for (std::string argv0 : {"/usr/local/bin/compactor", "disk:[bin]compactor", "c:\\bin\\compactor"}) {
        // With no arguments the program prints its usage, which contains the command name.
        // Comparing with the same usage text shows that slash, bracket and backslash all end the
        // leading part of the path.
        auto r = run_program("compactor", {}, "", "", argv0);
        EXPECT_EQ(r.err, usage);
    }
    // Not an NQX file, or missing: the error stack.
    for (std::string bad : {"text.txt", "missing.nqx"}) {
        auto r = run_program("compactor", {bad, "out2.nqx"}, "", dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("NQX error ", 0), 0u) << r.err;
        // A single line is expected, so the error must not be printed twice or be followed by the
        // usage.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Names of any length.
    std::string long_name(120, 'n');
    // The name is 124 characters long, so it does not fit into a small fixed buffer.
    long_name += ".nqx";
    auto r = run_program("compactor", {"in.nqx", long_name}, "", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(elements(dir.file(long_name)).size(), 12u);
}

TEST(Compactor, DDBlockSizeOfTheNewFile) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    // -d without a number asks for the library's default, the same as its constant.
    for (auto [arg, ndds] : {std::pair<std::string, int>{"-d4", 4}, {"-d", NQX_DEFAULT_NDDS}, {"-d100", 100}}) {
        auto r = run_program("compactor", {arg, "in.nqx", "out.nqx"}, "", dir.path().string());
        EXPECT_EQ(r.status, 0) << arg;
        auto bytes = nqxtest::read_file(dir.file("out.nqx"));
        // The count of the first DD block is a big-endian 16-bit number right after the four bytes
        // at the start of the file.
        EXPECT_EQ(nqx::load_be16s(bytes.data() + 4), ndds) << arg;
        // With -d4 the 12 elements cannot fit into one block, so this also checks that further
        // blocks are linked and read.
        EXPECT_EQ(elements(dir.file("out.nqx")).size(), 12u);
    }
}

struct AnswerCase {
    const char *name;
    std::string input;
    bool first, second;  // coalesced?
};

TEST(Compactor, CoalescingQuestion) {
    // Only the first character of an answer counts, y or Y for yes; an empty line or the end of
    // input means no. A line of up to 79 characters is one answer. From 80 on, what is left over
    // is taken as the second answer, so the y on the next line is never reached.
    const AnswerCase cases[] = {
        {"y and n", "y\nn\n", true, false},
        {"Yes and no", "Yes\nno\n", true, false},
        {"n and Y", "n\nY\n", false, true},
        {"empty lines", "\n\n", false, false},
        {"end of input", "", false, false},
        {"long line", "y" + std::string(99, 'x') + "\ny\n", true, false},  // its rest is the second answer
        {"79 characters are one answer", "y" + std::string(78, 'x') + "\ny\n", true, true},
        {"80 characters leave their last", "y" + std::string(79, 'x') + "\ny\n", true, false},
        {"79 characters at the end of input", "n" + std::string(78, 'x'), false, false},
    };
    // There are just two questions: 601/12 shares the data of 501/4 and follows its answer without
    // being asked about. The tag is the stored one, 501 + 16384 = 16885.
    const std::string question =
        "Would you like to coalesce the following linked-block element:\n\ttag = 16885\n\tref = 3\n(y/n): "
        "Would you like to coalesce the following linked-block element:\n\ttag = 16885\n\tref = 4\n(y/n): ";
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_program("compactor", {"-i", "in.nqx", "out.nqx"}, c.input, dir.path().string());
        EXPECT_EQ(r.status, 0);
        // The output is the same in each row, so both questions are asked even when the input has
        // already ended.
        EXPECT_EQ(r.out, question);
        EXPECT_EQ(r.err, "");
        check_copy(dir, {{501, 3, static_cast<int16_t>(c.first ? 0 : 1)},
                         {501, 4, static_cast<int16_t>(c.second ? 0 : 1)}});
    }
}

TEST(Compactor, FileWithOnlyItsVersion) {
    nqxtest::TempDir dir;
    int32_t fid = Hopen(dir.file("in.nqx").c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hclose(fid), 0);
    auto r = run_program("compactor", {"in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // elements leaves out the version, so an empty map means that nothing else was put into the
    // new file.
    EXPECT_TRUE(elements(dir.file("out.nqx")).empty());
}

}  // namespace

namespace {

// -b copies the rest of a linked-block element in buffer-sized reads until a
// short one: a rest of exactly the copy buffer ends with a read of 0 bytes,
// which must add no block.
TEST(Compactor, KeptLinkedBlocksAroundTheCopyBufferSize) {
    constexpr int32_t kBuffer = 1048576;
    constexpr int32_t kBlock = 262144;
    // With blocks a quarter of the buffer, these rests fill no block, four blocks with the last
    // one byte short, exactly four, and four plus one byte in a fifth.
    const int32_t rests[] = {0, kBuffer - 1, kBuffer, kBuffer + 1};
    nqxtest::TempDir dir;
    for (int32_t rest : rests) {
        SCOPED_TRACE(rest);
        std::string in = dir.file("in.nqx");
        int32_t fid = Hopen(in.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        // Only 10 bytes go into the first block, so nearly all the data, and with it the edge at
        // the buffer size, lie in the linked blocks.
        put_linked(fid, 501, 3, 10, kBlock, 8, pattern(10 + static_cast<size_t>(rest), 29));
        ASSERT_EQ(Hclose(fid), 0);
        auto r = run_program("compactor", {"-b", "in.nqx", "out.nqx"}, "", dir.path().string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto out_elements = elements(dir.file("out.nqx"));
        EXPECT_EQ(get(out_elements, 501, 3).data, pattern(10 + static_cast<size_t>(rest), 29));
        int32_t blocks_in = 0, blocks_out = 0;
        fid = Hopen(in.c_str(), NQX_ACC_READ, 0);
        // Counts the internal elements, which hold the blocks and their tables. An empty block
        // added at the end would not change the data read back, but it would make the output's
        // count differ from the input's.
        blocks_in = Hnumber(fid, NQX_TAG_SPECIAL_DATA);
        Hclose(fid);
        fid = Hopen(dir.file("out.nqx").c_str(), NQX_ACC_READ, 0);
        blocks_out = Hnumber(fid, NQX_TAG_SPECIAL_DATA);
        Hclose(fid);
        EXPECT_EQ(blocks_out, blocks_in);
        const Element &e = get(out_elements, 501, 3);
        EXPECT_EQ(e.kind, NQX_SPECIAL_LINKED);
        EXPECT_EQ(e.info.first_len, 10);
        EXPECT_EQ(e.info.block_len, kBlock);
        EXPECT_EQ(e.info.nblocks, 8);
    }
}

}  // namespace

namespace {

// A DD naming an element a DD before it names (here over the data that 720/6
// shares), and a DD over a DD block's bytes: each is passed over with its
// line; the first DD of the pair and the element that shared the second's
// data come out with their own bytes.
TEST(Compactor, DamagedDirectoryEntriesArePassedOver) {
    using nqxtest::DirDamage;
    using S = nqxtest::DamageSample;
    for (DirDamage how : nqxtest::kDirDamages) {
        SCOPED_TRACE(nqxtest::dir_damage_name(how));
        nqxtest::TempDir dir;
        const std::string in = dir.file("in.nqx");
        // Returns the sample's element data and the bytes of the finished file; the latter show
        // below that the run left its input alone.
        const auto damaged = nqxtest::write_damaged_sample(in, how);
        const S &s = damaged.sample;

        auto r = run_program("compactor", {"in.nqx", "out.nqx"}, "", dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // A duplicate is the entry that repeats 702/2; in the other kind of damage it is 702/4
        // whose data lie over a DD block.
        const int bad_ref = how == DirDamage::kDuplicate ? 2 : 4;
        EXPECT_EQ(r.err, "compactor: tag 702 ref " + std::to_string(bad_ref) +
                             " passed over (damaged directory entry); it is missing from out.nqx\n");
        EXPECT_EQ(nqxtest::read_file(in), damaged.bytes);

        // With the duplicate, 702/3 no longer exists under its name, yet its data b survive
        // through 720/6. With the other damage 702/3 keeps b and 702/4 is the one lost.
        std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> want = {
            {{S::kSd, 2}, s.a}, {{S::kOther, 6}, s.b}, {{S::kOther, 5}, s.d}};
        if (how == DirDamage::kDuplicate)
            want[{S::kSd, 4}] = s.c;
        else
            want[{S::kSd, 3}] = s.b;
        std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> got;
        for (auto &[name, e] : elements(dir.file("out.nqx"))) got[name] = e.data;
        // Comparing whole maps also fails on an element too many, for example one made from the
        // damaged entry.
        EXPECT_EQ(got, want);
    }
}

}  // namespace

namespace {

using Bytes = std::vector<uint8_t>;

// A smooth image with some noise: what lossy coding changes.
Bytes picture(int rows, int columns) {
    // The third term adds 0 to 36 in a fixed pattern, so the picture is the same in each run:
    // pixel (0, 0) is 0, x = 1 gives 3 + 1 = 4 and y = 1 gives 2 + 19 = 21. Sums above 255 wrap
    // around.
    Bytes v(static_cast<size_t>(rows * columns));
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < columns; x++)
            v[static_cast<size_t>(y * columns + x)] =
                static_cast<uint8_t>((x * 3 + y * 2 + ((x * 7919 + y * 104729) % 37)) & 0xFF);
    return v;
}

// JPEG-coded data are never decoded and re-encoded by a copy: a compressed
// element of type 7 is copied as stored, its stream byte for byte (judged
// against the input's own bytes, decoded by libjpeg-turbo), pass after pass;
// a chunked JPEG dataset becomes plain data of the values it read as; a
// raster JPEG image's stream is a plain element, copied as it is.
TEST(Compactor, JpegDataKeepTheirValuesPassAfterPass) {
    constexpr int kRows = 64, kColumns = 64;
    for (int quality : {50, 100}) {
        SCOPED_TRACE(quality);
        nqxtest::TempDir dir;
        const std::string first = dir.file("pass0.nqx");
        const Bytes image = picture(kRows, kColumns);
        int32_t fid = Hopen(first.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        nqx_comp_params p{};
        // The fields are quality, the baseline flag and the two sizes of the image. For the
        // chunked element below the sizes are those of one chunk, 32 by 32, since each chunk is
        // coded as an image of its own.
        p.jpeg = {quality, 1, kRows, kColumns};
        int32_t aid = HCcreate(fid, NQX_TAG_SD_DATA, 2, NQX_MODEL_STANDARD, NQX_COMP_JPEG, &p);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(image.size()), image.data()), static_cast<int32_t>(image.size()));
        ASSERT_EQ(Hendaccess(aid), 0);
        nqx_chunk_layout l{};
        l.value_size = 1;
        l.rank = 2;
        l.dims[0] = kRows;
        l.dims[1] = kColumns;
        l.chunk_dims[0] = 32;
        l.chunk_dims[1] = 32;
        l.comp_type = NQX_COMP_JPEG;
        l.comp_params.jpeg = {quality, 1, 32, 32};
        aid = HMCcreate(fid, NQX_TAG_SD_DATA, 3, &l);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(image.size()), image.data()), static_cast<int32_t>(image.size()));
        ASSERT_EQ(Hendaccess(aid), 0);
        // The file is closed before the raster call, which opens it again by name to add its
        // image.
        ASSERT_EQ(Hclose(fid), 0);
        nqx_comp_params rp{};
        rp.jpeg.quality = quality;
        rp.jpeg.force_baseline = 1;
        // The raster parameters are set in a call of their own and apply to the next image added,
        // so this must come before DFR8addimage. That call takes the columns first, unlike the
        // dims above.
        ASSERT_EQ(DFR8setcompress(NQX_RASTER_COMP_JPEG, &rp), 0);
        ASSERT_EQ(DFR8addimage(first.c_str(), image.data(), kColumns, kRows, NQX_RASTER_COMP_JPEG), 0);
        const uint16_t raster = DFR8lastref();

        const nqxtest::StoredCompressed stored = nqxtest::stored_compressed(first, NQX_TAG_SD_DATA, 2);
        ASSERT_EQ(stored.header.size(), 38u);
        ASSERT_FALSE(stored.stream.empty());
        // A decoder outside the library gives the reference values, so an error that the library
        // made both in writing and in reading would not pass unnoticed.
        const auto judged = nqxtest::decode_jpeg(stored.stream);
        ASSERT_TRUE(judged.ok);
        ASSERT_EQ(judged.pixels.size(), image.size());
        auto in = elements(first);
        EXPECT_EQ(get(in, NQX_TAG_SD_DATA, 2).data, judged.pixels) << "the library reads what the stream holds";
        // A condition of the test itself: if the coding lost nothing, decoding and coding again
        // could leave the values alone and the comparisons below would prove little.
        EXPECT_NE(judged.pixels, image) << "the coding is lossy";
        // The values as the library reads them from the input are the reference for the chunked
        // element, and the stored bytes for the raster image, as both come out as plain data.
        const Bytes chunked = get(in, NQX_TAG_SD_DATA, 3).data;
        const Bytes raster_stream = get(in, NQX_TAG_RASTER_IMAGE, raster).data;

        std::string from = first;
        // Each pass copies the output of the one before, so a loss too small to see in one copy
        // could add up. The comparisons stay with the first file, not with the pass before.
        for (int pass = 1; pass <= 3; pass++) {
            SCOPED_TRACE(pass);
            const std::string to = dir.file("pass" + std::to_string(pass) + ".nqx");
            auto r = run_program("compactor", {from, to});
            ASSERT_EQ(r.status, 0) << r.err;
            const nqxtest::StoredCompressed now = nqxtest::stored_compressed(to, NQX_TAG_SD_DATA, 2);
            // Checks the stored form as well as the values: a stream coded anew could still decode
            // to nearly the same picture, but header and stream would not be identical.
            EXPECT_EQ(now.header, stored.header);
            EXPECT_EQ(now.stream, stored.stream);
            auto out = elements(to);
            EXPECT_EQ(get(out, NQX_TAG_SD_DATA, 2).kind, NQX_SPECIAL_COMPRESSED);
            EXPECT_EQ(get(out, NQX_TAG_SD_DATA, 2).data, judged.pixels);
            EXPECT_EQ(get(out, NQX_TAG_SD_DATA, 3).data, chunked);
            EXPECT_EQ(get(out, NQX_TAG_RASTER_IMAGE, raster).data, raster_stream);
            from = to;
        }
    }
}

}  // namespace
