// Damaged files: a damaged directory makes the open fail cleanly; a damaged
// element makes only its own access fail.  Neither is ever changed by a
// failed or a read-only use.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "directory_damage.h"
#include "element_fixtures.h"
#include "nqx.h"
#include "support.h"

using namespace nqxtest;

namespace {

// The plain, linked and external elements share this tag and differ by ref. The good element sits
// under kTag + 1.
constexpr uint16_t kTag = 500;
constexpr uint16_t kPlain = 2, kLinked = 3, kExternal = 4, kGood = 5;
const std::string kPlainText = "plain data";
const std::string kGoodText = "good";

// Where the parts of the sample file lie, found through the library.
struct Layout {
    // Slots are indexes in walk order, which equal the DD's place in the first block. The header
    // and table fields are byte offsets in the file.
    size_t slot_plain = 0, slot_linked = 0, slot_external = 0;
    size_t linked_header = 0, external_header = 0;
    size_t table = 0;          // first link table's data
    size_t slot_block1 = 0;    // DD slot of the linked element's second block
    std::vector<uint8_t> linked_data, external_data;
    std::string ext_path;
};

// Returns the index of the first entry with this tag and ref. With no match it records a failure
// and returns 0, so the caller goes on with slot 0.
size_t slot_of(const std::vector<WalkEntry> &all, uint16_t tag, uint16_t ref) {
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].tag == tag && all[i].ref == ref) return i;
    ADD_FAILURE() << "no slot for " << tag << "/" << ref;
    return 0;
}

// A file of one DD block: the version element, a plain, a linked and an
// external element, and one more good element.
Layout make_sample(const std::string &path, const std::string &ext) {
    Layout l;
    l.ext_path = ext;
    l.external_data = pattern(40, 9);
    write_file(ext, l.external_data);
    // Room for 32 DDs keeps the whole directory in the first block. The damage functions depend on
    // it, since they compute a DD's place from its slot alone.
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 32);
    EXPECT_NE(fid, -1);
    EXPECT_EQ(Hputelement(fid, kTag, kPlain, kPlainText.data(), 10), 10);
    l.linked_data = pattern(40, 4);
    EXPECT_EQ(Hputelement(fid, kTag, kLinked, l.linked_data.data(), 10), 10);
    // The element starts as 10 plain bytes and becomes linked with blocks of 8 and two blocks to a
    // table. The next 30 bytes need four more blocks, so the chain runs over more than one table,
    // which the table cases need.
    int32_t aid = HLcreate(fid, kTag, kLinked, 8, 2);
    EXPECT_NE(aid, -1);
    EXPECT_EQ(Hwrite(aid, 30, l.linked_data.data() + 10), 30);
    EXPECT_EQ(Hendaccess(aid), 0);
    // The external element covers the full 40 bytes of its file from offset 0, so any larger
    // offset makes it run past the end.
    aid = HXcreate(fid, kTag, kExternal, ext.c_str(), 0, 40);
    EXPECT_NE(aid, -1);
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hputelement(fid, kTag + 1, kGood, kGoodText.data(), 4), 4);
    EXPECT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    auto all = walk(fid);
    l.slot_plain = slot_of(all, kTag, kPlain);
    // The linked and external elements are listed under the special form of the tag, so the base
    // tag would not match here.
    l.slot_linked = slot_of(all, NQX_SPECIAL_TAG(kTag), kLinked);
    l.slot_external = slot_of(all, NQX_SPECIAL_TAG(kTag), kExternal);
    l.linked_header = static_cast<size_t>(all[l.slot_linked].offset);
    l.external_header = static_cast<size_t>(all[l.slot_external].offset);
    EXPECT_EQ(Hclose(fid), 0);
    auto bytes = read_file(path);
    // The linked header, as used here, has its kind at 0, the logical length at 2, the first
    // block's length at 6, the block length at 10, the blocks per table at 14 and the ref of the
    // first table at 18, which makes 20 bytes.
    uint16_t table_ref = get_be16(bytes, l.linked_header + 18);
    size_t table_slot = slot_of(all, NQX_TAG_SPECIAL_DATA, table_ref);
    l.table = static_cast<size_t>(all[table_slot].offset);
    // A table starts with the ref of the next table, followed by its block refs: the first block
    // at 2, the second at 4.
    uint16_t block1 = get_be16(bytes, l.table + 4);
    l.slot_block1 = slot_of(all, NQX_TAG_SPECIAL_DATA, block1);
    return l;
}

// ---- Damaged directories ----------------------------------------------------------

struct DirCase {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
};

// The listing and failure messages name a case by its name, not its bytes.
void PrintTo(const DirCase &c, std::ostream *os) { *os << c.name; }

class DamagedDirectory : public ::testing::TestWithParam<DirCase> {};

// The sample is damaged on disk and then opened in three modes. Each open must fail with the same
// error, so the check of the directory cannot depend on the mode.
TEST_P(DamagedDirectory, OpenFailsCleanly) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    make_sample(path, dir.file("ext.dat"));
    auto bytes = read_file(path);
    GetParam().damage(bytes);
    write_file(path, bytes);
    for (int32_t mode : {NQX_ACC_READ, NQX_ACC_RDWR, NQX_ACC_ALL}) {
        EXPECT_EQ(Hopen(path.c_str(), mode, 0), -1) << mode;
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_DIR) << mode << ": " << HEstring(HEvalue(1));
    }
    // Two of the modes may write, and even those must leave the file alone when the open fails.
    EXPECT_EQ(read_file(path), bytes) << "the damaged file was changed";
    EXPECT_EQ(Hisnqx(path.c_str()), 1) << "the magic number is intact";
}

// The count of DDs follows the 4-byte magic number. It is signed, so 0x8000 reads as -32768 and
// 0xFFFF as -1.
void set_count(std::vector<uint8_t> &b, uint16_t n) { put_be16(b, 4, n); }
// The offset of the next block follows the count, at byte 6. The DDs start after it, at byte 10,
// with 12 bytes each.
void set_next(std::vector<uint8_t> &b, uint32_t next) { put_be32(b, 6, next); }

// The offsets follow from that layout. A count of 32767 asks for 393,204 bytes of DDs, far more
// than the sample holds. A next offset of 4 is the first block itself, and 4 + 6 + 12 * 3 = 46 is
// the start of its fourth DD. Cutting the file at 46 leaves three of the 32 DDs, and cutting it at
// 7 ends inside the next offset.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedDirectory,
    ::testing::Values(
        DirCase{"NegativeCount", [](auto &b) { set_count(b, 0x8000); }},
        DirCase{"CountMinusOne", [](auto &b) { set_count(b, 0xFFFF); }},
        DirCase{"BlockPastEnd", [](auto &b) { set_count(b, 32767); }},
        DirCase{"NextPastEnd", [](auto &b) { set_next(b, static_cast<uint32_t>(b.size()) + 100); }},
        DirCase{"NextAtEnd", [](auto &b) { set_next(b, static_cast<uint32_t>(b.size()) - 3); }},
        DirCase{"NextInsideMagic", [](auto &b) { set_next(b, 2); }},
        DirCase{"NextNegative", [](auto &b) { set_next(b, 0x80000000u); }},
        DirCase{"ChainToItself", [](auto &b) { set_next(b, 4); }},
        DirCase{"NextOverlapsFirstBlock", [](auto &b) { set_next(b, 4 + 6 + 12 * 3); }},
        DirCase{"TruncatedInDDs", [](auto &b) { b.resize(4 + 6 + 12 * 3); }},
        DirCase{"TruncatedInHeader", [](auto &b) { b.resize(7); }},
        DirCase{"MagicOnly", [](auto &b) { b.resize(4); }},
        DirCase{"ChainBackToFirst",
                [](auto &b) {
                    // Two good blocks of one DD each; the second leads back to the first.
                    b = raw_directory({{RawDD{}}, {RawDD{}}});
                    // A block with one DD takes 2 + 4 + 12 = 18 bytes. The second block therefore
                    // starts at 22 and its next offset lies at 24, which is set to 4, the first
                    // block.
                    put_be32(b, 4 + 18 + 2, 4);
                }},
        DirCase{"ChainBetweenTwoLaterBlocks",
                [](auto &b) {
                    b = raw_directory({{RawDD{}}, {RawDD{}}, {RawDD{}}});
                    // The third block starts at 40 and now leads back to the second at 22. The
                    // loop never touches the first block, so a check that looks just for a return
                    // to the start would miss it.
                    put_be32(b, 4 + 18 + 18 + 2, 4 + 18);
                }},
        DirCase{"OverlappingLaterBlocks",
                [](auto &b) {
                    // The second block claims a DD more, running over the third.
                    b = raw_directory({{RawDD{}}, {RawDD{}, RawDD{}}, {RawDD{}}});
                    // With two DDs the second block runs from 22 to 52, where the third begins. A
                    // count of 3 stretches it to 64, over the third block's count, next offset and
                    // part of its DD.
                    put_be16(b, 4 + 18, 3);
                }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Damaged elements ------------------------------------------------------------

enum Target { kTargetPlain, kTargetLinked, kTargetExternal };

// One way to damage one element. The damage function gets the Layout as well, so it can reach the
// DD, the header, the link table or a block by its offset.
struct ElementCase {
    const char *name;
    Target target;
    // True where the header itself is refused. False where the header makes sense and the fault
    // shows up later, in a table, a block or the external file, and for the plain cases, where it
    // is not consulted.
    bool info_fails;  // HDget_special_info refuses the header
    std::function<void(std::vector<uint8_t> &, const Layout &)> damage;
};

void PrintTo(const ElementCase &c, std::ostream *os) { *os << c.name; }

class DamagedElement : public ::testing::TestWithParam<ElementCase> {};

size_t dd_at(size_t slot) { return first_block_dd(slot); }

// Opens the damaged file in both modes and checks three things: the damaged element does not read,
// the other elements give their full data, and the file's bytes stay the same.
TEST_P(DamagedElement, OnlyThatElementFails) {
    const ElementCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("f.nqx");
    Layout l = make_sample(path, dir.file("ext.dat"));
    auto bytes = read_file(path);
    c.damage(bytes, l);
    write_file(path, bytes);

    for (int32_t mode : {NQX_ACC_READ, NQX_ACC_RDWR}) {
        SCOPED_TRACE(mode);
        int32_t fid = Hopen(path.c_str(), mode, 0);
        ASSERT_NE(fid, -1) << HEstring(HEvalue(1));
        auto all = walk(fid);
        // Damage to an element must not shorten the walk, so the entries visited are compared with
        // the library's own count.
        EXPECT_EQ(static_cast<int32_t>(all.size()), Hnumber(fid, 0)) << "every slot is still walked";
        uint16_t ref = c.target == kTargetPlain ? kPlain : c.target == kTargetLinked ? kLinked : kExternal;
        bool ok = true;
        read_element(fid, kTag, ref, &ok);
        EXPECT_FALSE(ok) << "the damaged element reads";
        EXPECT_NE(last_read_error(), 0);
        if (c.target != kTargetPlain) {
            // Starting an access needs the DD alone. A bad header is reported by the calls that
            // use it, so the access must open here even when the next call fails.
            int32_t aid = Hstartread(fid, kTag, ref);
            ASSERT_NE(aid, -1) << "the DD itself is sound";
            nqx_special_info info;
            // Comparing the two truth values tests both directions: a header that should be
            // refused must fail, and one that is sound must still be described.
            EXPECT_EQ(HDget_special_info(aid, &info) == -1, c.info_fails);
            if (c.info_fails) {
                // info is not initialised above, so a key of -1 shows that the failing call sets
                // it.
                EXPECT_EQ(info.key, -1);
            }
            EXPECT_EQ(Hendaccess(aid), 0);
        }
        // Everything else is intact.
        if (c.target != kTargetPlain) {
            // Each of the next three checks is skipped for the element under test, so two of the
            // three run in every case, besides the good element.
            EXPECT_EQ(read_element(fid, kTag, kPlain), std::vector<uint8_t>(kPlainText.begin(), kPlainText.end()));
        }
        if (c.target != kTargetLinked) {
            EXPECT_EQ(read_element(fid, kTag, kLinked), l.linked_data);
        }
        if (c.target != kTargetExternal) {
            EXPECT_EQ(read_element(fid, kTag, kExternal), l.external_data);
        }
        EXPECT_EQ(read_element(fid, kTag + 1, kGood), std::vector<uint8_t>(kGoodText.begin(), kGoodText.end()));
        uint32_t major;
        // The version element is one more neighbour that must survive. Just the status is checked,
        // and outputs that are not wanted are passed as null.
        EXPECT_EQ(Hgetfileversion(fid, &major, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(Hclose(fid), 0);
        // The writable mode matters most here: opening, failing to read and closing must not write
        // anything back.
        EXPECT_EQ(read_file(path), bytes) << "reading changed the file";
    }
}

// A DD holds the tag at 0, the ref at 2, the offset at 4 and the length at 8, big-endian. The
// arguments are signed so that a case can plant a negative value; a length of -5 is stored as
// 0xFFFFFFFB.
void set_dd(std::vector<uint8_t> &b, size_t slot, int32_t offset, int32_t length) {
    put_be32(b, dd_at(slot) + 4, static_cast<uint32_t>(offset));
    put_be32(b, dd_at(slot) + 8, static_cast<uint32_t>(length));
}
int32_t dd_offset(const std::vector<uint8_t> &b, size_t slot) {
    return static_cast<int32_t>(get_be32(b, dd_at(slot) + 4));
}

using Bytes = std::vector<uint8_t>;

// Numbers are picked to sit just outside a limit or to overflow a 32-bit sum. 0x7FFFFFF0 + 0x100
// passes the largest int32_t, as does 0x7FFFFFF0 plus the external length of 40. A first block of
// 41 exceeds the element's 40 bytes, a header of 19 is one byte short, and 70000 blocks per table
// do not fit in 16 bits. An external offset of 30 needs 70 bytes from a file of 40.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedElement,
    ::testing::Values(
        ElementCase{"PlainOffsetPastEnd", kTargetPlain, false,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_plain, static_cast<int32_t>(b.size()) + 10, 10); }},
        ElementCase{"PlainLengthPastEnd", kTargetPlain, false,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_plain, dd_offset(b, l.slot_plain), static_cast<int32_t>(b.size())); }},
        ElementCase{"PlainNegativeLength", kTargetPlain, false,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_plain, dd_offset(b, l.slot_plain), -5); }},
        ElementCase{"PlainNegativeOffset", kTargetPlain, false,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_plain, -100, 10); }},
        ElementCase{"PlainRangeWraps", kTargetPlain, false,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_plain, 0x7FFFFFF0, 0x100); }},
        ElementCase{"SpecialHeaderTooShort", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_linked, dd_offset(b, l.slot_linked), 3); }},
        ElementCase{"SpecialHeaderPastEnd", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_linked, dd_offset(b, l.slot_linked), 0x7FFF0000); }},
        ElementCase{"SpecialHeaderNegativeLength", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_linked, dd_offset(b, l.slot_linked), -20); }},
        ElementCase{"LinkedHeaderWrongSize", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_linked, dd_offset(b, l.slot_linked), 19); }},
        ElementCase{"LinkedNegativeLogicalLength", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.linked_header + 2, 0xFFFFFFF0u); }},
        ElementCase{"LinkedFirstLongerThanElement", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.linked_header + 6, 41); }},
        ElementCase{"LinkedBlockLengthZero", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.linked_header + 10, 0); }},
        ElementCase{"LinkedBlockLengthNegative", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.linked_header + 10, 0xFFFFFFF8u); }},
        ElementCase{"LinkedPerUnitZero", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.linked_header + 14, 0); }},
        ElementCase{"LinkedPerUnitHuge", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.linked_header + 14, 70000); }},
        ElementCase{"LinkedNoTable", kTargetLinked, false,
                    [](Bytes &b, const Layout &l) { put_be16(b, l.linked_header + 18, 0); }},
        ElementCase{"LinkedTableMissing", kTargetLinked, false,
                    [](Bytes &b, const Layout &l) { put_be16(b, l.linked_header + 18, 999); }},
        ElementCase{"LinkedTableLoops", kTargetLinked, false,
                    [](Bytes &b, const Layout &l) { put_be16(b, l.table, get_be16(b, l.linked_header + 18)); }},
        ElementCase{"LinkedTooFewTables", kTargetLinked, false,
                    [](Bytes &b, const Layout &l) { put_be16(b, l.table, 0); }},
        ElementCase{"LinkedLogicalLengthBeyondBlocks", kTargetLinked, false,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.linked_header + 2, 0x7FFFFFFF); }},
        ElementCase{"LinkedBlockMissing", kTargetLinked, false,
                    [](Bytes &b, const Layout &l) { put_be16(b, l.table + 4, 999); }},
        ElementCase{"LinkedBlockTooShort", kTargetLinked, false,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_block1, dd_offset(b, l.slot_block1), 3); }},
        ElementCase{"LinkedBlockPastEnd", kTargetLinked, false,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_block1, static_cast<int32_t>(b.size()), 8); }},
        ElementCase{"ExternalPathLengthZero", kTargetExternal, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.external_header + 10, 0); }},
        ElementCase{"ExternalPathLengthHuge", kTargetExternal, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.external_header + 10, 0x7FFFFFFF); }},
        ElementCase{"ExternalPathLengthOffByOne", kTargetExternal, true,
                    [](Bytes &b, const Layout &l) {
                        // The path follows the 14 fixed bytes of the header and the DD's length
                        // covers both, so a path length one too large no longer agrees with the
                        // DD.
                        put_be32(b, l.external_header + 10, static_cast<uint32_t>(l.ext_path.size() + 1));
                    }},
        ElementCase{"ExternalPathWithNul", kTargetExternal, true,
                    [](Bytes &b, const Layout &l) { b[l.external_header + 14 + 2] = 0; }},
        ElementCase{"ExternalNegativeOffset", kTargetExternal, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.external_header + 6, 0xFFFFFFFFu); }},
        ElementCase{"ExternalRangeWraps", kTargetExternal, true,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.external_header + 6, 0x7FFFFFF0u); }},
        ElementCase{"ExternalPastItsFile", kTargetExternal, false,
                    [](Bytes &b, const Layout &l) { put_be32(b, l.external_header + 6, 30); }},
        ElementCase{"ExternalFileMissing", kTargetExternal, false,
                    [](Bytes &b, const Layout &l) { b[l.external_header + 14 + l.ext_path.size() - 1] ^= 0x20; }},
        // Bytes inside the DD block: a directory write would change them.
        ElementCase{"PlainInsideDDBlock", kTargetPlain, false,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_plain, static_cast<int32_t>(dd_at(0)), 10); }},
        ElementCase{"LinkedHeaderInsideDDBlock", kTargetLinked, true,
                    [](Bytes &b, const Layout &l) {
                        // Slot 1 starts at byte 22, so the header is placed at 19, inside slot 0.
                        // The length is kept as it was, so the place is the one thing wrong with
                        // the DD.
                        set_dd(b, l.slot_linked, static_cast<int32_t>(dd_at(1)) - 3,
                               static_cast<int32_t>(get_be32(b, dd_at(l.slot_linked) + 8)));
                    }},
        ElementCase{"LinkedBlockInsideDDBlock", kTargetLinked, false,
                    [](Bytes &b, const Layout &l) { set_dd(b, l.slot_block1, 4, 8); }},
        ElementCase{"ExternalHeaderStraddlesDDBlockEnd", kTargetExternal, true,
                    [](Bytes &b, const Layout &l) {
                        int32_t length = static_cast<int32_t>(get_be32(b, dd_at(l.slot_external) + 8));
                        // Slot 32 would start at 10 + 12 * 32 = 394, the first byte after the
                        // block. Starting at 393 makes the header share a single byte with the
                        // directory, the smallest overlap there can be.
                        set_dd(b, l.slot_external, static_cast<int32_t>(dd_at(32)) - 1, length);
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

// Unknown codes are reported, not treated as damage.
TEST(DamagedElement, UnknownKindIsListedAndReported) {
    // The kind is signed, so -1 goes to disk as 0xFFFF and must come back as -1. The list also
    // covers small unused codes and the largest positive one.
    for (int16_t kind : {4, 6, -1, 32767}) {
        TempDir dir;
        std::string path = dir.file("f.nqx");
        Layout l = make_sample(path, dir.file("ext.dat"));
        auto bytes = read_file(path);
        // The kind is the first two bytes of the special header, and the other fields are left as
        // they were.
        put_be16(bytes, l.linked_header, static_cast<uint16_t>(kind));
        write_file(path, bytes);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        ASSERT_NE(fid, -1);
        int32_t aid = Hstartread(fid, kTag, kLinked);
        ASSERT_NE(aid, -1);
        int16_t special = 0;
        int32_t length = 0;
        EXPECT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, &special), 0);
        EXPECT_EQ(special, kind);
        // The logical length is still reported for a kind the library does not know.
        EXPECT_EQ(length, 40);
        nqx_special_info info;
        EXPECT_EQ(HDget_special_info(aid, &info), 0);
        EXPECT_EQ(info.key, kind);
        uint8_t buf[4];
        EXPECT_EQ(Hread(aid, 4, buf), -1);
        // The error tells an unknown kind from damage, so a caller can skip the element without
        // treating the file as broken.
        EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
        EXPECT_EQ(Hendaccess(aid), 0);
        EXPECT_EQ(read_element(fid, kTag + 1, kGood).size(), 4u);
        EXPECT_EQ(Hclose(fid), 0);
        EXPECT_EQ(read_file(path), bytes);
    }
}

}  // namespace

namespace {

// A block shorter than its place in the chain refuses writes into the part it
// lacks, so nothing after it is overwritten.
TEST(DamagedElement, ShortLinkedBlockRefusesWritesPastItsEnd) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    Layout l = make_sample(path, dir.file("ext.dat"));
    auto bytes = read_file(path);
    // The DD's place: 4 bytes of magic number, 6 of block header and 12 for each slot before it.
    size_t dd = 4 + 6 + 12 * l.slot_block1;
    put_be32(bytes, dd + 8, 2);  // block 1 holds 8 bytes; its DD now says 2
    write_file(path, bytes);
    // The block's place in the file is kept, to compare the bytes there after the refused write.
    const size_t block_at = get_be32(bytes, dd + 4);

    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    int32_t aid = Hstartaccess(fid, kTag, kLinked, NQX_ACCESS_WRITE);
    ASSERT_NE(aid, -1);
    // The first block holds bytes 0 to 9 of the element and block 1 holds 10 to 17. Position 14 is
    // byte 4 of block 1, still inside the chain's range but beyond the two bytes its DD now
    // admits.
    ASSERT_EQ(Hseek(aid, 10 + 4, NQX_SEEK_SET), 0);  // inside block 1, past its 2 bytes
    const uint8_t junk[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Hwrite(aid, 4, junk), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
    Hendaccess(aid);
    EXPECT_EQ(Hclose(fid), 0);
    auto after = read_file(path);
    // Guards the comparison below, which reads up to this point in the second buffer.
    ASSERT_GE(after.size(), block_at + 8);
    // Compares bytes 2 to 7 of the block, the part the DD no longer covers. A write that trusted
    // the block length of 8 would have put 0xEE into bytes 4 to 7.
    EXPECT_TRUE(std::equal(bytes.begin() + static_cast<long>(block_at) + 2,
                           bytes.begin() + static_cast<long>(block_at) + 8,
                           after.begin() + static_cast<long>(block_at) + 2));
}

// A walk over damaged elements still learns which element each one is.
TEST(DamagedElement, InquireNamesAnElementWhoseHeaderCannotBeRead) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    Layout l = make_sample(path, dir.file("ext.dat"));
    auto bytes = read_file(path);
    // Three bytes hold the kind and one more, too few for any linked header.
    set_dd(bytes, l.slot_linked, dd_offset(bytes, l.slot_linked), 3);
    write_file(path, bytes);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    int32_t aid = Hstartread(fid, kTag, kLinked);
    ASSERT_NE(aid, -1);
    // Zeroed first, so the values checked below must have come from the failing call.
    uint16_t tag = 0, ref = 0;
    // The call fails because the header cannot be read, yet it must fill in the tag and ref, which
    // come from the DD.
    EXPECT_EQ(Hinquire(aid, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
    EXPECT_EQ(NQX_BASE_TAG(tag), kTag);
    // The tag is returned in its special form, so a caller that wants the plain number has to take
    // the base tag.
    EXPECT_TRUE(NQX_IS_SPECIAL_TAG(tag));
    EXPECT_EQ(ref, kLinked);
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

}  // namespace

namespace {

// A DD that repeats an element an earlier DD names, and one whose bytes lie
// inside a DD block: the walk still visits and counts the entry, but it is
// damaged (Hinquire fails, naming it; its data do not read) while the first
// DD of the pair, and every other element, read as before.
class DamagedEntry : public ::testing::TestWithParam<DirDamage> {};

// First checks the sample as written, then damages one DD and opens the file in both modes. The
// damaged entry is met in three ways: by a full walk, by a wildcard access that stops on it, and
// by a look-up of its tag and ref.
TEST_P(DamagedEntry, IsWalkedButNeverReadAndTheRestIsIntact) {
    TempDir dir;
    const std::string path = dir.file("f.nqx");
    const DamageSample s = write_damage_sample(path);
    {
        int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        ASSERT_NE(fid, -1);
        auto all = walk(fid);
        ASSERT_EQ(all.size(), 16u);
        const std::pair<uint16_t, uint16_t> layout[] = {
            {s.kSd, 2}, {s.kSd, 3}, {s.kOther, 6}, {s.kSd, 4}, {s.kOther, 5}};
        // Entry 0 is left out. The check ties walk indexes to slots, which the rest of the test
        // relies on when it compares an index with the damaged slot.
        for (size_t i = 0; i < 5; i++) {
            EXPECT_EQ(all[i + 1].tag, layout[i].first) << i;
            EXPECT_EQ(all[i + 1].ref, layout[i].second) << i;
        }
        // Two DDs with different names point at the same bytes. That is allowed, and both must go
        // on reading.
        EXPECT_EQ(all[kSlotShared].offset, all[kSlotB].offset);
        ASSERT_EQ(Hclose(fid), 0);
    }
    // Returns the slot that was damaged. The file is read again below, so later comparisons are
    // against the damaged bytes.
    const size_t bad = damage_directory(path, GetParam());
    const auto bytes = read_file(path);
    // The DD is decoded straight from the file, independent of the library, and serves as the
    // expected answer for the walk.
    const RawDD dd{get_be16(bytes, first_block_dd(bad)), get_be16(bytes, first_block_dd(bad) + 2),
                   static_cast<int32_t>(get_be32(bytes, first_block_dd(bad) + 4)),
                   static_cast<int32_t>(get_be32(bytes, first_block_dd(bad) + 8))};

    for (int32_t mode : {NQX_ACC_READ, NQX_ACC_RDWR}) {
        SCOPED_TRACE(mode);
        int32_t fid = Hopen(path.c_str(), mode, 0);
        ASSERT_NE(fid, -1) << HEstring(HEvalue(1));
        auto all = walk(fid);
        EXPECT_EQ(Hnumber(fid, 0), 16);
        ASSERT_EQ(all.size(), 16u);
        // The one failing status must be that of the damaged slot; the other 15 entries answer
        // normally.
        for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].inquire_status, i == bad ? -1 : 0) << i;
        EXPECT_EQ(all[bad].tag, dd.tag);
        EXPECT_EQ(all[bad].ref, dd.ref);
        // A failed inquiry still reports the DD's raw tag, ref, offset and length, even where
        // those values are what makes it damaged.
        EXPECT_EQ(all[bad].offset, dd.offset);
        EXPECT_EQ(all[bad].length, dd.length);
        EXPECT_EQ(all[bad].special, NQX_SPECIAL_NONE);

        // A walk access standing on the damaged entry reads nothing.
        int32_t aid = Hstartread(fid, NQX_TAG_WILDCARD, NQX_WILDCARD);
        ASSERT_NE(aid, -1);
        // The access starts on the first entry, so as many steps as the slot's index bring it onto
        // the damaged one. A slot of 3 takes three steps. Stepping onto the entry succeeds; using
        // it is what fails.
        for (size_t i = 0; i < bad; i++) ASSERT_EQ(Hnextread(aid, NQX_TAG_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR), 0);
        EXPECT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
        uint8_t buf[16];
        EXPECT_EQ(Hread(aid, sizeof buf, buf), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
        nqx_special_info info;
        EXPECT_EQ(HDget_special_info(aid, &info), -1);
        EXPECT_EQ(Hendaccess(aid), 0);

        EXPECT_EQ(read_element(fid, s.kSd, 2), s.a);
        EXPECT_EQ(Hlength(fid, s.kSd, 2), 100);
        EXPECT_EQ(read_element(fid, s.kOther, 6), s.b);
        EXPECT_EQ(read_element(fid, s.kOther, 5), s.d);
        bool ok = true;
        // The two kinds of damage leave different elements readable. A duplicate loses the name it
        // had before. A DD that points into the directory keeps its name but gives no data.
        if (GetParam() == DirDamage::kDuplicate) {
            EXPECT_EQ(read_element(fid, s.kSd, 4), s.c);
            read_element(fid, s.kSd, 3, &ok);
            EXPECT_FALSE(ok) << "702/3 is renamed away";
            // The look-up finds the first; the walk goes on to the second.
            aid = Hstartread(fid, s.kSd, 2);
            ASSERT_NE(aid, -1);
            EXPECT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
            // Asks for the same tag and ref again, which moves from the sound DD to its duplicate.
            ASSERT_EQ(Hnextread(aid, s.kSd, 2, NQX_SEEK_CUR), 0);
            int32_t offset = 0;
            EXPECT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, nullptr, &offset, nullptr, nullptr, nullptr), -1);
            // The offset is the duplicate's own, which proves that the access stands on the second
            // DD and not on the first.
            EXPECT_EQ(offset, dd.offset);
            EXPECT_EQ(Hread(aid, sizeof buf, buf), -1);
            EXPECT_EQ(Hendaccess(aid), 0);
        } else {
            // This element shares its bytes with another one and reads normally, so sharing is not
            // taken for damage.
            EXPECT_EQ(read_element(fid, s.kSd, 3), s.b);
            read_element(fid, s.kSd, 4, &ok);
            EXPECT_FALSE(ok) << "702/4 reads DD bytes";
            EXPECT_EQ(last_read_error(), NQX_E_DAMAGED_ELEMENT);
        }
        ASSERT_EQ(Hclose(fid), 0);
        EXPECT_EQ(read_file(path), bytes) << "opening changed the file";
    }
}

// Runs the test once for each entry of kDirDamages, named through the helper that comes with the
// table.
INSTANTIATE_TEST_SUITE_P(Table, DamagedEntry, ::testing::ValuesIn(kDirDamages),
                         [](const auto &info) { return std::string(dir_damage_name(info.param)); });

// A special element named twice: the second DD does not borrow the first
// one's header or its storage.
TEST(DamagedEntry, SecondNameOfASpecialElementIsDamaged) {
    // The plain element's DD takes the linked element's ref, so a plain DD and a special DD name
    // the same element. The duplicate must be recognised by base tag, since the stored tags
    // differ.
    TempDir dir;
    std::string path = dir.file("f.nqx");
    Layout l = make_sample(path, dir.file("ext.dat"));
    auto bytes = read_file(path);
    put_be16(bytes, dd_at(l.slot_plain) + 2, kLinked);  // 500/2 becomes a second 500/3
    write_file(path, bytes);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    auto all = walk(fid);
    // Which DD counts as sound depends on directory order, so the test first makes sure that the
    // plain one comes earlier.
    ASSERT_LT(l.slot_plain, l.slot_linked);
    // The first DD of the pair in directory order is the plain one.
    EXPECT_EQ(all[l.slot_plain].inquire_status, 0);
    // The linked element's header and blocks are untouched. It is refused just because its name is
    // already taken.
    EXPECT_EQ(all[l.slot_linked].inquire_status, -1);
    // Looking up the linked element's ref now gives the plain text, the data of the first DD.
    EXPECT_EQ(read_element(fid, kTag, kLinked), std::vector<uint8_t>(kPlainText.begin(), kPlainText.end()));
    int32_t aid = Hstartread(fid, kTag, kLinked);
    ASSERT_NE(aid, -1);
    // The next match is the special DD, where neither the header nor the data may be given out.
    ASSERT_EQ(Hnextread(aid, kTag, kLinked, NQX_SEEK_CUR), 0);
    nqx_special_info info;
    EXPECT_EQ(HDget_special_info(aid, &info), -1);
    uint8_t buf[8];
    EXPECT_EQ(Hread(aid, sizeof buf, buf), -1);
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(read_element(fid, kTag + 1, kGood).size(), 4u);
    EXPECT_EQ(Hclose(fid), 0);
    EXPECT_EQ(read_file(path), bytes);
}

}  // namespace

namespace {

// Renames the DD of (tag, from_ref) to (tag, to_ref): a second DD of an
// element the file names already.  The file was made with one large block.
void rename_dd(const std::string &path, uint16_t tag, uint16_t from_ref, uint16_t to_ref) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    auto all = walk(fid);
    ASSERT_EQ(Hclose(fid), 0);
    // The slot is found through the library and then patched in the closed file, so the library
    // has no part in making the duplicate.
    size_t slot = slot_of(all, tag, from_ref);
    // The offset is computed for the first block, which these files are created with 64 DDs for. A
    // slot beyond it would patch some other bytes.
    ASSERT_LT(slot, 64u);
    auto bytes = read_file(path);
    put_be16(bytes, first_block_dd(slot) + 2, to_ref);
    write_file(path, bytes);
}

// Object walks meet a second DD of a group they announced: it is damage, not
// the same object once more (a walk that went back to the first DD's place
// would meet it again and again).
TEST(DamagedEntry, ObjectWalksDoNotAnnounceASecondDDOfAGroupAgain) {
    // Repeats the same damage for three object interfaces: raster images, datasets and file
    // labels. Each file gets three objects, the second takes the ref of the first, and the walk
    // must give the first and third and then end.
    TempDir dir;
    const std::string rasters = dir.file("r.nqx"), datasets = dir.file("d.nqx");
    // The files are created empty but with 64 DD slots, so that what the object interfaces add
    // later lands in the first block, where rename_dd can reach it.
    for (const std::string &p : {rasters, datasets}) {
        int32_t fid = Hopen(p.c_str(), NQX_ACC_CREATE, 64);
        ASSERT_NE(fid, -1);
        ASSERT_EQ(Hclose(fid), 0);
    }
    // Twelve bytes serve both as a 4 by 3 image and as a 3 by 4 dataset. The patterns differ so
    // that the result shows which object was read.
    const std::vector<uint8_t> a = pattern(12, 1), b = pattern(12, 2), c = pattern(12, 3);
    ASSERT_EQ(DFR8setpalette(nullptr), 0);
    uint16_t refs[3];
    for (int i = 0; i < 3; i++) {
        const auto &img = i == 0 ? a : i == 1 ? b : c;
        ASSERT_EQ(DFR8addimage(rasters.c_str(), img.data(), 4, 3, NQX_RASTER_COMP_NONE), 0);
        // Must be asked right after each image is added, because it reports the latest ref.
        refs[i] = DFR8lastref();
    }
    rename_dd(rasters, NQX_TAG_RASTER_GROUP, refs[1], refs[0]);
    // The duplicate does not count as an image.
    EXPECT_EQ(DFR8nimages(rasters.c_str()), 2);
    ASSERT_EQ(DFR8restart(), 0);
    // The walk as imgsqueeze drives it: each image found again by its ref.
    std::vector<int32_t> seen;  // refs announced, -1 for a failure
    int32_t w, h, pal;
    // Three objects need at most four steps. The limit of 8 lets a walk that goes round in circles
    // end in a failed comparison instead of a hang.
    for (int step = 0; step < 8; step++) {
        if (DFR8getdims(rasters.c_str(), &w, &h, &pal) < 0) {
            if (HEvalue(1) == NQX_E_NO_MORE) break;
            EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
            // The failure is recorded and the loop goes on, so the walk must move past the damaged
            // group by itself.
            seen.push_back(-1);
            continue;
        }
        uint16_t ref = DFR8lastref();
        seen.push_back(ref);
        // Goes back to the image by its ref and reads its dimensions once more. The next turn of
        // the loop must then carry on after this image. With a ref that two DDs share, this is
        // where a walk could fall back.
        ASSERT_EQ(DFR8readref(rasters.c_str(), ref), 0);
        ASSERT_EQ(DFR8getdims(rasters.c_str(), &w, &h, &pal), 0);
    }
    // The damaged group shows up once as a failure between the two sound images, and the third
    // image is still reached.
    EXPECT_EQ(seen, (std::vector<int32_t>{refs[0], -1, refs[2]}));
    int32_t fid = Hopen(rasters.c_str(), NQX_ACC_READ, 0);
    int32_t gr = GRstart(fid);
    int32_t n = 0, attrs = 0;
    EXPECT_EQ(GRfileinfo(gr, &n, &attrs), 0);
    // The GR interface counts images on its own and must come to the same number.
    EXPECT_EQ(n, 2);
    GRend(gr);
    Hclose(fid);

    const int32_t dims[2] = {3, 4};
    ASSERT_EQ(DFSDsetNT(NQX_NT_UINT8), 0);
    for (const auto *d : {&a, &b, &c}) ASSERT_EQ(DFSDadddata(datasets.c_str(), 2, dims, d->data()), 0);
    fid = Hopen(datasets.c_str(), NQX_ACC_READ, 0);
    auto groups = walk(fid, NQX_TAG_SD_GROUP);
    Hclose(fid);
    // Confirms one group for each dataset, so that groups[1] is the second one added.
    ASSERT_EQ(groups.size(), 3u);
    rename_dd(datasets, NQX_TAG_SD_GROUP, groups[1].ref, groups[0].ref);
    ASSERT_EQ(DFSDrestart(), 0);
    std::vector<std::vector<uint8_t>> got;
    for (int step = 0; step < 8; step++) {
        int32_t rank = 0, d[2];
        // Any failure ends this loop, so unlike the raster walk it accepts no error on the way:
        // the damaged group has to be passed over silently.
        if (DFSDgetdims(datasets.c_str(), &rank, d, 2) != 0) break;
        std::vector<uint8_t> v(12);
        ASSERT_EQ(DFSDgetdata(datasets.c_str(), 2, d, v.data()), 0);
        got.push_back(v);
    }
    // The second dataset is gone and the third is still found.
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{a, c}));

    const std::string labels = dir.file("l.nqx");
    fid = Hopen(labels.c_str(), NQX_ACC_CREATE, 64);
    for (const char *text : {"one", "two", "three"}) ASSERT_EQ(DFANaddfid(fid, text), 0);
    auto ids = walk(fid, NQX_TAG_FILE_LABEL);
    ASSERT_EQ(Hclose(fid), 0);
    ASSERT_EQ(ids.size(), 3u);
    // File labels have no group around them, so here the DD of the label itself gets the duplicate
    // ref.
    rename_dd(labels, NQX_TAG_FILE_LABEL, ids[1].ref, ids[0].ref);
    fid = Hopen(labels.c_str(), NQX_ACC_READ, 0);
    std::vector<std::string> texts;
    // The first call asks for the first label and later ones for the next. The length is asked
    // before the text is read, and its failure marks the end. The limit of 8 stops a walk that
    // repeats itself.
    for (int32_t first = 1; DFANgetfidlen(fid, first) >= 0 && texts.size() < 8; first = 0) {
        char buf[16];
        // The text is fetched with the same `first` as its length, so both calls refer to the same
        // label. Sixteen bytes hold the longest text, "three", with its end mark.
        ASSERT_GE(DFANgetfid(fid, buf, sizeof buf, first), 0);
        texts.push_back(buf);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "three"}));
    Hclose(fid);
}

}  // namespace
