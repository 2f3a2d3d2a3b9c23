// The element layer through the contract: access modes, the shared file
// record, the directory walk, special elements, limits and the error stack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "element_fixtures.h"
#include "nqx.h"
#include "support.h"

using namespace nqxtest;

namespace {

// Most elements of these tests live under this tag; kTag + 1 to kTag + 3 serve where a second,
// distinct tag is needed.
constexpr uint16_t kTag = 500;

// A small NQX file with one plain element (kTag, 2) holding `text`.
void make_file(const std::string &path, const std::string &text = "hello") {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hputelement(fid, kTag, 2, text.data(), static_cast<int32_t>(text.size())),
              static_cast<int32_t>(text.size()));
    ASSERT_EQ(Hclose(fid), 0);
}

std::string as_string(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// Runs fn in directory dir and comes back.
template <class Fn>
void in_directory(const std::string &dir, Fn fn) {
    // The current directory belongs to the whole process, so it must be put back before other
    // tests run. A failed ASSERT inside `fn` returns from `fn` alone, and the old directory is
    // still restored.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    fn();
    std::filesystem::current_path(old);
}

// HEprint writes to a FILE, so a temporary one collects the text. The flush and rewind are needed
// before the same stream can be read back.
std::string captured_heprint() {
    FILE *f = std::tmpfile();
    HEprint(f, 0);
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace

// ---- Access modes ---------------------------------------------------------

enum class Before { Missing, Nqx, NotNqx, Empty };

// One row of the table: the state of the path before the open, the mode, and what must come of it.
// `code` counts for refused opens, `keeps_element` for those that succeed.
struct ModeCase {
    const char *name;
    Before before;
    int32_t mode;
    bool opens;
    nqx_error_t code;   // when it does not open
    bool keeps_element; // the earlier element is still there after the open
};

// The listing and failure messages name a case by its name, not its bytes.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class AccessModes : public ::testing::TestWithParam<ModeCase> {};

// Puts the path into the state the case names, opens it once and checks the outcome. A refused
// open must leave no trace: a missing file stays missing and an existing one keeps its bytes.
TEST_P(AccessModes, OpenAsDocumented) {
    const ModeCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("f.nqx");
    std::vector<uint8_t> text{'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'};
    if (c.before == Before::Nqx) make_file(path, "kept");
    if (c.before == Before::NotNqx) write_file(path, text);
    if (c.before == Before::Empty) write_file(path, std::vector<uint8_t>{});
    // Taken before the open, so that a refusal can be compared byte for byte. A missing file has
    // nothing to read and is checked by its absence instead.
    std::vector<uint8_t> bytes_before = c.before == Before::Missing ? std::vector<uint8_t>{} : read_file(path);

    int32_t fid = Hopen(path.c_str(), c.mode, 0);
    if (!c.opens) {
        EXPECT_EQ(fid, -1);
        EXPECT_EQ(HEvalue(1), c.code) << HEstring(HEvalue(1));
        if (c.before == Before::Missing) {
            EXPECT_FALSE(file_exists(path));
        } else {
            EXPECT_EQ(read_file(path), bytes_before) << "a failed open changed the file";
        }
        return;
    }
    ASSERT_NE(fid, -1) << HEstring(HEvalue(1));
    EXPECT_EQ(HEvalue(1), 0);
    // Hexist answers 0 for an element that is present, hence the comparison before it is set
    // against the flag.
    EXPECT_EQ(Hexist(fid, kTag, 2) == 0, c.keeps_element);
    // Must succeed for files that were just created as well, so creation itself has to supply the
    // version element.
    uint32_t major = 0, minor = 0, release = 0;
    char text81[81];
    EXPECT_EQ(Hgetfileversion(fid, &major, &minor, &release, text81), 0);
    EXPECT_EQ(Hclose(fid), 0);
    // Even a file that was created and closed without a single put has to be recognised as NQX.
    EXPECT_EQ(Hisnqx(path.c_str()), 1);
}

// RDWR and ALL follow the same rules here: they create a missing file, keep an existing NQX file
// and refuse anything else. CREATE replaces whatever is there, and READ creates nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessModes,
    ::testing::Values(
        ModeCase{"ReadMissing", Before::Missing, NQX_ACC_READ, false, NQX_E_FILE_NOT_FOUND, false},
        ModeCase{"ReadNqx", Before::Nqx, NQX_ACC_READ, true, 0, true},
        ModeCase{"ReadNotNqx", Before::NotNqx, NQX_ACC_READ, false, NQX_E_NOT_NQX, false},
        ModeCase{"ReadEmpty", Before::Empty, NQX_ACC_READ, false, NQX_E_NOT_NQX, false},
        ModeCase{"RdwrMissingCreates", Before::Missing, NQX_ACC_RDWR, true, 0, false},
        ModeCase{"RdwrNqx", Before::Nqx, NQX_ACC_RDWR, true, 0, true},
        ModeCase{"RdwrNotNqxUntouched", Before::NotNqx, NQX_ACC_RDWR, false, NQX_E_NOT_NQX, false},
        ModeCase{"RdwrEmptyUntouched", Before::Empty, NQX_ACC_RDWR, false, NQX_E_NOT_NQX, false},
        ModeCase{"CreateMissing", Before::Missing, NQX_ACC_CREATE, true, 0, false},
        ModeCase{"CreateReplacesNqx", Before::Nqx, NQX_ACC_CREATE, true, 0, false},
        ModeCase{"CreateReplacesNotNqx", Before::NotNqx, NQX_ACC_CREATE, true, 0, false},
        ModeCase{"AllMissingCreates", Before::Missing, NQX_ACC_ALL, true, 0, false},
        ModeCase{"AllNqx", Before::Nqx, NQX_ACC_ALL, true, 0, true},
        ModeCase{"AllNotNqxUntouched", Before::NotNqx, NQX_ACC_ALL, false, NQX_E_NOT_NQX, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AccessModes, BadModesAndPaths) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    // None of these values is an accepted mode. The refusal has to come before the file system is
    // touched, which the check for the absent file below confirms for the whole loop.
    for (int32_t mode : {0, 8, -1, 15}) {
        EXPECT_EQ(Hopen(path.c_str(), mode, 0), -1) << mode;
        EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    }
    EXPECT_EQ(Hopen(nullptr, NQX_ACC_READ, 0), -1);
    EXPECT_EQ(Hopen("", NQX_ACC_READ, 0), -1);
    EXPECT_FALSE(file_exists(path));
    // A file inside a directory that does not exist is missing, not damaged.
    EXPECT_EQ(Hopen(dir.file("no/such/f.nqx").c_str(), NQX_ACC_RDWR, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_FILE_NOT_FOUND);
    // A directory is not readable as a file, and has its own code.
    EXPECT_EQ(Hopen(dir.path().c_str(), NQX_ACC_READ, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_READ);
}

// `ndds` is the size asked for and `on_disk` the size that the first directory block must really
// have; for refused sizes `on_disk` is not looked at.
struct NddsCase {
    int32_t ndds;
    bool opens;
    int32_t on_disk;  // DDs of the first block
};

void PrintTo(const NddsCase &c, std::ostream *os) {
    *os << "block size " << c.ndds << (c.opens ? ", first block of " + std::to_string(c.on_disk) : ", refused");
}
// Test names may hold letters, digits and underscores, so a minus sign is spelled out: -2 gives
// SizeMinus2Refused and 5 gives Size5Gives5.
std::string ndds_name(const ::testing::TestParamInfo<NddsCase> &info) {
    const NddsCase &c = info.param;
    std::string n = c.ndds < 0 ? "Minus" + std::to_string(-c.ndds) : std::to_string(c.ndds);
    return "Size" + n + (c.opens ? "Gives" + std::to_string(c.on_disk) : "Refused");
}

class DDBlockSize : public ::testing::TestWithParam<NddsCase> {};

TEST_P(DDBlockSize, NewFile) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, GetParam().ndds);
    if (!GetParam().opens) {
        EXPECT_EQ(fid, -1);
        EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
        EXPECT_FALSE(file_exists(path));
        return;
    }
    ASSERT_NE(fid, -1);
    // With tag 0 Hnumber counts every slot, empty ones included, so a new file reports its full
    // block size although hardly any slot is in use.
    EXPECT_EQ(Hnumber(fid, 0), GetParam().on_disk);
    ASSERT_EQ(Hclose(fid), 0);
    auto bytes = read_file(path);
    // The four magic bytes are followed by the first block's header: a 16-bit count of DDs at
    // offset 4 and the 32-bit offset of the next block at 6. A zero there ends the chain.
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), nqx_magic());
    EXPECT_EQ(get_be16(bytes, 4), GetParam().on_disk);
    EXPECT_EQ(get_be32(bytes, 6), 0u);
}

// Both 0 and -1 select the default, while -2 is refused. 32767 is the largest size accepted and
// 32768 the first one above it.
INSTANTIATE_TEST_SUITE_P(Table, DDBlockSize,
                         ::testing::Values(NddsCase{0, true, NQX_DEFAULT_NDDS}, NddsCase{-1, true, NQX_DEFAULT_NDDS},
                                           NddsCase{1, true, 1}, NddsCase{5, true, 5},
                                           NddsCase{32767, true, 32767}, NddsCase{32768, false, 0},
                                           NddsCase{100000, false, 0}, NddsCase{-2, false, 0}),
                         ndds_name);

// Replacing a file under an open identifier would pull the data from beneath it. The refusal must
// come before anything is truncated, so the element stays readable and the bytes on disk stay
// equal.
TEST(AccessModes, CreateRefusedOnAFileHeldOpen) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    make_file(path, "held");
    auto before = read_file(path);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(Hopen(path.c_str(), NQX_ACC_CREATE, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_IN_USE);
    // Also under another name of the same file.
    ASSERT_EQ(::link(path.c_str(), dir.file("other.nqx").c_str()), 0);
    // The second name is a hard link, so comparing path strings would not reveal that both lead to
    // the same file.
    EXPECT_EQ(Hopen(dir.file("other.nqx").c_str(), NQX_ACC_CREATE, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_IN_USE);
    EXPECT_EQ(as_string(read_element(fid, kTag, 2)), "held");
    EXPECT_EQ(Hclose(fid), 0);
    EXPECT_EQ(read_file(path), before);
    // Once closed, it may be replaced.
    fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    EXPECT_NE(Hexist(fid, kTag, 2), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// ---- Closing ----------------------------------------------------------------

TEST(Close, UnmodifiedFileKeepsItsBytes) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    {
        // Blocks of four DDs cannot hold the version element and six more, so the directory
        // continues in a second block and the chain is covered as well.
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 4);
        ASSERT_NE(fid, -1);
        for (uint16_t ref = 2; ref < 8; ref++) {
            auto data = pattern(ref * 10, ref);
            ASSERT_EQ(Hputelement(fid, kTag, ref, data.data(), static_cast<int32_t>(data.size())), ref * 10);
        }
        // Adds a linked element to the mix: ref 3 has 30 plain bytes and gets 20 more in blocks of
        // 7, two to a link table.
        int32_t aid = HLcreate(fid, kTag, 3, 7, 2);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hwrite(aid, 20, pattern(20, 9).data()), 20);
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);
    }
    auto before = read_file(path);
    struct stat st_before;
    ASSERT_EQ(::stat(path.c_str(), &st_before), 0);
    for (int32_t mode : {NQX_ACC_READ, NQX_ACC_RDWR, NQX_ACC_ALL}) {
        int32_t fid = Hopen(path.c_str(), mode, 0);
        ASSERT_NE(fid, -1);
        for (const auto &e : walk(fid)) {
            // Reading must not mark the file as changed either, so each non-empty slot is read
            // before the close.
            if (e.tag != NQX_TAG_NULL) read_element(fid, e.tag, e.ref);
        }
        // A write access that writes nothing changes nothing.
        if (mode != NQX_ACC_READ) {
            int32_t aid = Hstartaccess(fid, kTag, 4, NQX_ACCESS_WRITE);
            ASSERT_NE(aid, -1);
            ASSERT_EQ(Hendaccess(aid), 0);
        }
        ASSERT_EQ(Hclose(fid), 0);
        EXPECT_EQ(read_file(path), before) << "mode " << mode;
    }
}

// The file is closed with three accesses still open: a plain one, a linked one and one never
// written to. Hclose has to end them itself and store everything they wrote.
TEST(Close, LastCloseEndsOpenAccessesAndFlushes) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 2);
    ASSERT_NE(fid, -1);
    auto plain = pattern(3000, 1), linked = pattern(1000, 2);
    int32_t a1 = Hstartaccess(fid, kTag, 10, NQX_ACCESS_WRITE);
    ASSERT_NE(a1, -1);
    ASSERT_EQ(Hwrite(a1, 1000, plain.data()), 1000);
    int32_t a2 = HLcreate(fid, kTag, 11, 100, 3);
    ASSERT_NE(a2, -1);
    ASSERT_EQ(Hwrite(a2, 1000, linked.data()), 1000);
    // The first 1000 bytes have the linked element's storage behind them by now, so growing to
    // 3000 cannot happen in place. Both contents are compared after the reopen.
    ASSERT_EQ(Hwrite(a1, 2000, plain.data() + 1000), 2000);  // moves it past the other
    int32_t a3 = Hstartaccess(fid, kTag, 12, NQX_ACCESS_WRITE);  // never written to
    ASSERT_NE(a3, -1);
    ASSERT_EQ(Hclose(fid), 0);
    // The accesses are gone with the file.
    uint8_t b;
    // The identifiers must be refused, not reach into a record that no longer exists.
    EXPECT_EQ(Hread(a1, 1, &b), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ACCESS_ID);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(read_element(fid, kTag, 10), plain);
    EXPECT_EQ(read_element(fid, kTag, 11), linked);
    // Starting a write access is enough to create the element: its length is 0, where an absent
    // one would give an error.
    EXPECT_EQ(Hlength(fid, kTag, 12), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// File and access identifiers have separate error codes, so a caller can tell which kind was
// wrong.
TEST(Close, BadIdentifiers) {
    EXPECT_EQ(Hclose(-1), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_FILE_ID);
    EXPECT_EQ(Hclose(12345), -1);
    EXPECT_EQ(Hendaccess(-1), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ACCESS_ID);
    EXPECT_EQ(Hnumber(7, 0), -1);
}

// ---- One file record per open file ------------------------------------------

TEST(SharedRecord, TwoOpensSeeOneDirectory) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    make_file(path);
    int32_t f1 = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(f1, -1);
    // Another name of the same file: through a relative path and a symlink.
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link.nqx").c_str()), 0);
    int32_t f2 = Hopen(dir.file("link.nqx").c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(f2, -1);
    // Both opens lead to the same record, yet each gets an identifier of its own, which is what
    // lets one be closed while the other goes on.
    EXPECT_NE(f1, f2);
    uint16_t r1 = Hnewref(f1);
    ASSERT_EQ(Hputelement(f1, kTag, r1, "one", 3), 3);
    // The second identifier sees the element and hands out another ref.
    EXPECT_EQ(as_string(read_element(f2, kTag, r1)), "one");
    // The element put through `f1` has not been written out by a close. `f2` can avoid its ref
    // just because both share one directory in memory.
    uint16_t r2 = Hnewref(f2);
    EXPECT_NE(r2, r1);
    ASSERT_EQ(Hputelement(f2, kTag, r2, "two", 3), 3);
    // Three are expected: ref 2 from `make_file`, then `r1` and `r2`.
    EXPECT_EQ(Hnumber(f1, kTag), 3);
    EXPECT_EQ(Hnumber(f2, kTag), 3);
    EXPECT_EQ(Hnumber(f1, 0), Hnumber(f2, 0));
    // Closing one identifier leaves the other working.
    int32_t open_on_f2 = Hstartread(f2, kTag, r1);
    ASSERT_NE(open_on_f2, -1);
    int32_t open_on_f1 = Hstartread(f1, kTag, r1);
    ASSERT_NE(open_on_f1, -1);
    ASSERT_EQ(Hclose(f2), 0);
    uint8_t b;
    EXPECT_EQ(Hread(open_on_f2, 1, &b), -1) << "the access of the closed identifier ends with it";
    EXPECT_EQ(Hread(open_on_f1, 1, &b), 1);
    EXPECT_EQ(Hendaccess(open_on_f1), 0);
    EXPECT_EQ(as_string(read_element(f1, kTag, r2)), "two");
    EXPECT_EQ(Hclose(f1), 0);
    // The identifier is used up by the first close, so a second close fails and cannot disturb
    // anything.
    EXPECT_EQ(Hclose(f1), -1);

    int32_t f = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(f, -1);
    EXPECT_EQ(as_string(read_element(f, kTag, r1)), "one");
    EXPECT_EQ(as_string(read_element(f, kTag, r2)), "two");
    EXPECT_EQ(Hclose(f), 0);
}

TEST(SharedRecord, WriteOpenUpgradesAReadOnlyRecord) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    make_file(path);
    int32_t ro = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(ro, -1);
    // Before the upgrade a put is refused. The same file then becomes writable for the record that
    // the read-only identifier also uses.
    EXPECT_EQ(Hputelement(ro, kTag, 9, "x", 1), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_READ_ONLY);
    int32_t reader = Hstartread(ro, kTag, 2);  // stays valid across the upgrade
    ASSERT_NE(reader, -1);
    int32_t rw = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(rw, -1);
    ASSERT_EQ(Hputelement(rw, kTag, 9, "new", 3), 3);
    EXPECT_EQ(as_string(read_element(ro, kTag, 9)), "new");
    char buf[5] = {};
    EXPECT_EQ(Hread(reader, 5, buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(Hendaccess(reader), 0);
    // The last close of the two writes what the record holds.
    ASSERT_EQ(Hclose(rw), 0);
    ASSERT_EQ(Hclose(ro), 0);
    int32_t f = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(as_string(read_element(f, kTag, 9)), "new");
    EXPECT_EQ(Hclose(f), 0);
}

// ---- The walk -----------------------------------------------------------------

TEST(Walk, VisitsEverySlotInDirectoryOrder) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    // Three DDs to a block gives this layout: version, ref 2, ref 3; then refs 4, 5, 6; then ref
    // 7. Even refs carry kTag and odd ones kTag + 1.
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 3);
    ASSERT_NE(fid, -1);
    // Slot 0 holds the version element; then refs 2..7 over three blocks.
    for (uint16_t ref = 2; ref <= 7; ref++)
        ASSERT_EQ(Hputelement(fid, static_cast<uint16_t>(kTag + ref % 2), ref, "abc", 3), 3);
    int32_t lid = HLcreate(fid, kTag, 4, 8, 2);  // becomes special, and adds tag-20 slots
    ASSERT_NE(lid, -1);
    ASSERT_EQ(Hwrite(lid, 20, pattern(20, 1).data()), 20);
    ASSERT_EQ(Hendaccess(lid), 0);
    // Ref 3 sits in slot 2 of the first block, which is the slot expected to be empty further
    // down.
    ASSERT_EQ(Hdeldd(fid, kTag + 1, 3), 0);
    ASSERT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    auto all = walk(fid);
    ASSERT_EQ(static_cast<int32_t>(all.size()), Hnumber(fid, 0));
    EXPECT_EQ(all.size() % 3, 0u) << "every slot of every block";
    // The directory order on disk, slot by slot.
    auto bytes = read_file(path);
    std::vector<std::pair<uint16_t, uint16_t>> on_disk;
    // Follows the chain by hand, independently of the library. A block is a 16-bit count, a 32-bit
    // offset of the next block and then 12 bytes per DD, starting with tag and ref, so DD i begins
    // at at + 6 + 12 * i. The first block lies at 4, and an offset of 0 ends the loop.
    for (uint32_t at = 4; at != 0;) {
        uint16_t n = get_be16(bytes, at);
        for (uint16_t i = 0; i < n; i++)
            on_disk.emplace_back(get_be16(bytes, at + 6 + 12 * i), get_be16(bytes, at + 8 + 12 * i));
        at = get_be32(bytes, at + 2);
    }
    ASSERT_EQ(on_disk.size(), all.size());
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(all[i].tag, on_disk[i].first) << i;
        EXPECT_EQ(all[i].ref, on_disk[i].second) << i;
    }
    EXPECT_EQ(all[0].tag, NQX_TAG_VERSION);
    EXPECT_EQ(all[2].tag, NQX_TAG_NULL) << "the deleted element's slot is empty and still visited";

    // A tag filter finds the special form too, in directory order.
    auto of_tag = walk(fid, kTag);
    ASSERT_EQ(of_tag.size(), 3u);
    EXPECT_EQ(of_tag[0].tag, kTag);
    EXPECT_EQ(of_tag[0].ref, 2);
    EXPECT_EQ(of_tag[1].tag, NQX_SPECIAL_TAG(kTag));
    EXPECT_EQ(of_tag[1].ref, 4);
    EXPECT_EQ(of_tag[1].special, NQX_SPECIAL_LINKED);
    // The logical length: 3 bytes from the first put and 20 appended after the conversion.
    EXPECT_EQ(of_tag[1].length, 23);
    EXPECT_EQ(of_tag[2].ref, 6);
    EXPECT_EQ(Hnumber(fid, kTag), 3);
    // A filter given in either form of the tag matches the plain and the special elements alike,
    // so both counts agree.
    EXPECT_EQ(Hnumber(fid, NQX_SPECIAL_TAG(kTag)), 3);
    auto by_special = walk(fid, NQX_SPECIAL_TAG(kTag));
    EXPECT_EQ(by_special.size(), 3u);
    // Refs 5 and 7 remain under this tag after ref 3 was deleted.
    EXPECT_EQ(walk(fid, kTag + 1).size(), 2u);
    // Tag and ref given: the one element; a ref alone: every tag with it.
    auto one = walk(fid, kTag, 6);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].ref, 6);
    // Internal elements number their refs separately, so one of them can hold ref 5 next to the
    // user's element.
    auto ref5 = walk(fid, 0, 5);  // kTag + 1 and an internal element of tag 20
    ASSERT_EQ(ref5.size(), 2u);
    EXPECT_EQ(ref5[0].tag, kTag + 1);
    EXPECT_EQ(ref5[1].tag, NQX_TAG_SPECIAL_DATA);
    EXPECT_EQ(ref5[1].ref, 5);
    EXPECT_EQ(Hnumber(fid, NQX_TAG_NULL), static_cast<int32_t>(walk(fid, NQX_TAG_NULL).size()));
    EXPECT_GE(Hnumber(fid, NQX_TAG_NULL), 1);
    EXPECT_EQ(Hstartread(fid, 999, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NOT_FOUND);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(Walk, NeverOpensSpecialStorage) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    std::string ext = dir.file("gone.dat");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    // Declares 100 bytes at offset 16 of a file that does not exist. Creating the element must
    // succeed, since no data has to be moved.
    int32_t xid = HXcreate(fid, NQX_TAG_SD_DATA, 2, ext.c_str(), 16, 100);  // file never made
    ASSERT_NE(xid, -1);
    ASSERT_EQ(Hendaccess(xid), 0);
    // A special element of a kind the library does not know, made by hand below.
    ASSERT_EQ(Hputelement(fid, kTag, 3, "body", 4), 0 + 4);
    int32_t lid = HLcreate(fid, kTag, 3, 10, 1);
    ASSERT_NE(lid, -1);
    ASSERT_EQ(Hendaccess(lid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    // The walk is used here to learn where the special header lies in the file, so that it can be
    // patched below.
    auto linked = walk(fid, kTag, 3);
    ASSERT_EQ(linked.size(), 1u);
    ASSERT_EQ(Hclose(fid), 0);
    auto bytes = read_file(path);
    // The header begins with the 16-bit kind, followed by the 32-bit logical length. The patched
    // element claims a kind the library has no reader for, and a length of 777 that matches no
    // stored data.
    put_be16(bytes, static_cast<size_t>(linked[0].offset), 4);           // kind 4
    put_be32(bytes, static_cast<size_t>(linked[0].offset) + 2, 777);     // logical length
    write_file(path, bytes);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    auto all = walk(fid);
    int seen = 0;
    for (const auto &e : all) {
        if (e.tag == NQX_SPECIAL_TAG(NQX_TAG_SD_DATA)) {
            seen++;
            // The inquiry must be answered from the header alone, which is why it succeeds with
            // the external file absent.
            EXPECT_EQ(e.inquire_status, 0);
            EXPECT_EQ(e.length, 100);
            EXPECT_EQ(e.special, NQX_SPECIAL_EXTERNAL);
        }
        if (e.tag == NQX_SPECIAL_TAG(kTag)) {
            seen++;
            EXPECT_EQ(e.inquire_status, 0);
            EXPECT_EQ(e.length, 777);
            EXPECT_EQ(e.special, 4);
        }
    }
    // Makes sure that both branches above really ran; without it an incomplete walk would pass
    // unnoticed.
    EXPECT_EQ(seen, 2);

    int32_t aid = Hstartread(fid, NQX_TAG_SD_DATA, 2);
    // Starting a read succeeds without the external file. Its absence shows at the first Hread,
    // and the description stays available through HDget_special_info until then.
    ASSERT_NE(aid, -1);
    nqx_special_info info;
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    EXPECT_EQ(info.key, NQX_SPECIAL_EXTERNAL);
    EXPECT_EQ(info.offset, 16);
    EXPECT_STREQ(info.path, ext.c_str());
    uint8_t buf[8];
    EXPECT_EQ(Hread(aid, 8, buf), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_EXTERNAL);
    EXPECT_EQ(Hendaccess(aid), 0);

    aid = Hstartread(fid, kTag, 3);
    ASSERT_NE(aid, -1);
    // Kind and length of an unknown special element can still be queried; just reading its data is
    // refused as unsupported.
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    EXPECT_EQ(info.key, 4);
    EXPECT_EQ(info.length, 777);
    EXPECT_EQ(Hread(aid, 8, buf), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
    EXPECT_EQ(Hendaccess(aid), 0);
    // HDget_special_info of a plain element fails cleanly.
    aid = Hstartread(fid, NQX_TAG_VERSION, 0);
    ASSERT_NE(aid, -1);
    EXPECT_EQ(HDget_special_info(aid, &info), -1);
    // A failed call sets the key to -1, so a caller who overlooks the return value does not go on
    // with the previous element's description.
    EXPECT_EQ(info.key, -1);
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// ---- Linked blocks --------------------------------------------------------------

struct LinkedCase {
    int32_t before;        // bytes written as a plain element first (-1: none)
    int32_t block_len;
    // How many blocks one link table refers to before another table is needed.
    int32_t per_unit;
    int32_t appended;
};

void PrintTo(const LinkedCase &c, std::ostream *os) {
    *os << (c.before < 0 ? std::string("new element") : std::to_string(c.before) + " plain bytes first") << ", blocks of "
        << c.block_len << ", " << c.per_unit << " per link table, " << c.appended << " bytes appended";
}
// Builds names such as Plain10_Block4_PerTable2_Append50; a `before` of -1 becomes New, since a
// minus sign is not allowed there.
std::string linked_name(const ::testing::TestParamInfo<LinkedCase> &info) {
    const LinkedCase &c = info.param;
    return (c.before < 0 ? std::string("New") : "Plain" + std::to_string(c.before)) + "_Block" +
           std::to_string(c.block_len) + "_PerTable" + std::to_string(c.per_unit) + "_Append" +
           std::to_string(c.appended);
}

class Linked : public ::testing::TestWithParam<LinkedCase> {};

// Converts an element, or starts a new one, then appends and reads everything back after a reopen.
// The bytes present before the conversion become the first block with their own length, and later
// blocks use `block_len`.
TEST_P(Linked, FirstBlockIsTheDataAlreadyWritten) {
    const LinkedCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    // The marker -1 for no earlier element counts as zero bytes. It stays distinct from 0, which
    // stores an empty plain element first.
    int32_t first = std::max(c.before, 0);
    // One pattern covers the plain part and the appended part, so a single comparison at the end
    // also checks the seam between them.
    auto data = pattern(static_cast<size_t>(first + c.appended), 5);
    if (c.before >= 0) {
        ASSERT_EQ(Hputelement(fid, kTag, 2, data.data(), c.before), c.before);
    }
    // Something after it, so the element cannot simply grow where it lies.
    ASSERT_EQ(Hputelement(fid, kTag, 3, "after", 5), 5);
    int32_t aid = HLcreate(fid, kTag, 2, c.block_len, c.per_unit);
    ASSERT_NE(aid, -1) << HEstring(HEvalue(1));
    int32_t pos = -1, len = -1;
    ASSERT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, &len, nullptr, &pos, nullptr, nullptr), 0);
    EXPECT_EQ(pos, first) << "the access appends";
    EXPECT_EQ(len, first);
    // Appended in uneven pieces.
    for (int32_t done = 0; done < c.appended;) {
        // The sizes run 1, 2, 4, 8, 16, 32, 27 and so on, cut to what remains. Pieces therefore
        // start and end at varying places within the blocks, and some span several.
        int32_t n = std::min(c.appended - done, 1 + done % 37);
        ASSERT_EQ(Hwrite(aid, n, data.data() + first + done), n);
        done += n;
    }
    ASSERT_EQ(Hendaccess(aid), 0);
    uint16_t newref = Hnewref(fid);
    // Refs 2 and 3 are taken by the two user elements. Counting the refs of the internal ones
    // could give a higher number.
    EXPECT_EQ(newref, 4) << "tag 20 refs are not counted";
    ASSERT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(read_element(fid, kTag, 2), data);
    EXPECT_EQ(as_string(read_element(fid, kTag, 3)), "after");
    aid = Hstartread(fid, kTag, 2);
    nqx_special_info info;
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    EXPECT_EQ(info.key, NQX_SPECIAL_LINKED);
    EXPECT_EQ(info.first_len, first);
    EXPECT_EQ(info.block_len, c.block_len);
    EXPECT_EQ(info.nblocks, c.per_unit);
    EXPECT_EQ(info.length, first + c.appended);
    // Random access within it.
    if (data.size() > 10) {
        // The last ten bytes may be spread over several blocks, so the seek has to find its block
        // and the read has to continue across borders.
        ASSERT_EQ(Hseek(aid, static_cast<int32_t>(data.size()) - 10, NQX_SEEK_SET), 0);
        uint8_t tail[10];
        ASSERT_EQ(Hread(aid, 10, tail), 10);
        EXPECT_EQ(std::vector<uint8_t>(tail, tail + 10), std::vector<uint8_t>(data.end() - 10, data.end()));
    }
    EXPECT_EQ(Hendaccess(aid), 0);
    // Every internal element is under tag 20, with refs of its own.
    std::set<uint16_t> refs20;
    for (const auto &e : walk(fid, NQX_TAG_SPECIAL_DATA)) {
        EXPECT_EQ(e.tag, NQX_TAG_SPECIAL_DATA);
        // Insertion fails for a repeated ref, so this shows that no two internal elements share
        // one.
        EXPECT_TRUE(refs20.insert(e.ref).second);
        if (c.before > 0) {
            // An upper bound for data blocks and link tables alike: the longer kind of data block,
            // plus 2 bytes per table entry and 2 more. For 10 plain bytes, blocks of 4 and 2 per
            // table that is 10 + 4 + 2 = 16.
            EXPECT_LE(e.length, std::max(c.block_len, first) + 2 * c.per_unit + 2);
        }
    }
    EXPECT_FALSE(refs20.empty());
    EXPECT_EQ(Hclose(fid), 0);
}

// The rows cover an empty plain element, a new one, conversions without any append, a first block
// far longer or shorter than the later ones, and one-byte blocks with one entry per table.
INSTANTIATE_TEST_SUITE_P(Table, Linked,
                         ::testing::Values(LinkedCase{10, 4, 2, 50}, LinkedCase{0, 16, 1, 33},
                                           LinkedCase{-1, 16, 3, 100}, LinkedCase{100, 1000, 10, 0},
                                           LinkedCase{-1, 7, 5, 0}, LinkedCase{1000, 64, 4, 5000},
                                           LinkedCase{3, 1, 1, 40}),
                         linked_name);

TEST(Linked, BadArgumentsRefused) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hputelement(fid, kTag, 2, "data", 4), 4);
    struct Bad {
        uint16_t tag, ref;
        int32_t block_len, per_unit;
    };
    // Covers lengths and table sizes of zero and below, table sizes of 65536 and more, and a zero
    // ref, a zero tag and the null tag. Each must be refused before the existing element is
    // touched.
    for (Bad b : {Bad{kTag, 2, 0, 4}, Bad{kTag, 2, -8, 4}, Bad{kTag, 2, 8, 0}, Bad{kTag, 2, 8, -1},
                  Bad{kTag, 2, 8, 65536}, Bad{kTag, 2, 8, INT32_MAX}, Bad{kTag, 0, 8, 4}, Bad{0, 2, 8, 4},
                  Bad{NQX_TAG_NULL, 2, 8, 4}}) {
        EXPECT_EQ(HLcreate(fid, b.tag, b.ref, b.block_len, b.per_unit), -1) << b.block_len << " " << b.per_unit;
        EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    }
    EXPECT_EQ(as_string(read_element(fid, kTag, 2)), "data") << "left plain";
    int32_t aid = Hstartread(fid, kTag, 2);
    int16_t special = -1;
    // Reading the right bytes does not prove that the element is still plain, so its special kind
    // is asked for as well.
    ASSERT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &special), 0);
    EXPECT_EQ(special, 0);
    EXPECT_EQ(Hendaccess(aid), 0);
    // A linked element is not turned linked twice.
    int32_t lid = HLcreate(fid, kTag, 2, 8, 4);
    ASSERT_NE(lid, -1);
    ASSERT_EQ(Hendaccess(lid), 0);
    // The second conversion fails, and the data must come through both calls unchanged.
    EXPECT_EQ(HLcreate(fid, kTag, 2, 8, 4), -1);
    EXPECT_EQ(as_string(read_element(fid, kTag, 2)), "data");
    EXPECT_EQ(Hclose(fid), 0);
    // Read-only files are refused.
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(HLcreate(fid, kTag, 7, 8, 4), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_READ_ONLY);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(Linked, ManyBlocksStopCleanlyAtTheTag20RefLimit) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 1024);
    ASSERT_NE(fid, -1);
    int32_t aid = HLcreate(fid, kTag, 2, 1, 1024);
    ASSERT_NE(aid, -1);
    // One-byte blocks: every block takes a tag-20 ref, 65535 in all.
    auto data = pattern(70000, 3);
    int32_t written = 0;
    // `written` counts completed calls alone; the first call that cannot finish ends the loop. The
    // range checked below is wide because link tables may use up refs of their own besides the
    // blocks.
    for (; written < 70000; written += 1000)
        if (Hwrite(aid, 1000, data.data() + written) != 1000) break;
    EXPECT_LT(written, 70000);
    EXPECT_GT(written, 60000);
    // Has to be read before the next library call, because a successful one clears the error
    // stack.
    EXPECT_EQ(HEvalue(1), NQX_E_NO_REF);
    ASSERT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hnewref(fid), 3) << "other refs are unaffected";
    ASSERT_EQ(Hputelement(fid, kTag, 3, "still works", 11), 11);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    auto back = read_element(fid, kTag, 2);
    // Expects exactly the bytes of the completed calls. The 1000-byte write that failed must not
    // lengthen the element, even if some of its blocks could still be had.
    EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + written));
    EXPECT_EQ(as_string(read_element(fid, kTag, 3)), "still works");
    EXPECT_EQ(Hclose(fid), 0);
}

// ---- External elements -------------------------------------------------------------

TEST(External, ExistingElementMovesOutWithoutTruncating) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    std::string ext = dir.file("data.ext");
    // The external file exists beforehand with 300 bytes, so both truncation and stray writes
    // would show.
    auto prior = pattern(300, 7);
    write_file(ext, prior);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    auto a = pattern(50, 1), b = pattern(70, 2);
    ASSERT_EQ(Hputelement(fid, NQX_TAG_SD_DATA, 2, a.data(), 50), 50);
    ASSERT_EQ(Hputelement(fid, NQX_TAG_SD_DATA, 3, b.data(), 70), 70);
    ASSERT_EQ(Hputelement(fid, kTag, 4, "other", 5), 5);
    // The externalizing loop: a walk over tag 702 that moves each element out.
    int32_t walk_id = Hstartread(fid, NQX_TAG_SD_DATA, 0);
    ASSERT_NE(walk_id, -1);
    int32_t offset = 100;
    std::vector<uint16_t> moved;
    do {
        uint16_t tag, ref;
        int32_t length;
        ASSERT_EQ(Hinquire(walk_id, nullptr, &tag, &ref, &length, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tag, NQX_TAG_SD_DATA);
        // The element already has data, so the call copies it to `offset` in the external file and
        // turns the slot into a special one while the walk is still standing on it.
        int32_t xid = HXcreate(fid, tag, ref, ext.c_str(), offset, length);
        ASSERT_NE(xid, -1) << HEstring(HEvalue(1));
        ASSERT_EQ(Hendaccess(xid), 0);
        // The logical length survives the move and gives the next offset: 100 for ref 2, then 150
        // for ref 3, and 220 after the loop.
        ASSERT_EQ(Hinquire(walk_id, nullptr, &tag, nullptr, &length, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(tag, NQX_SPECIAL_TAG(NQX_TAG_SD_DATA)) << "the walk stands on the same slot";
        moved.push_back(ref);
        offset += length;
    } while (Hnextread(walk_id, NQX_TAG_SD_DATA, 0, NQX_SEEK_CUR) == 0);
    ASSERT_EQ(Hendaccess(walk_id), 0);
    EXPECT_EQ(moved, (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(read_element(fid, NQX_TAG_SD_DATA, 2), a);
    ASSERT_EQ(Hclose(fid), 0);

    auto now = read_file(ext);
    // The moved bytes fill 100 to 219. Everything before and after must still be the earlier
    // content, and the size must stay 300.
    ASSERT_EQ(now.size(), 300u) << "not truncated";
    auto expect = prior;
    std::copy(a.begin(), a.end(), expect.begin() + 100);
    std::copy(b.begin(), b.end(), expect.begin() + 150);
    EXPECT_EQ(now, expect);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(read_element(fid, NQX_TAG_SD_DATA, 2), a);
    EXPECT_EQ(read_element(fid, NQX_TAG_SD_DATA, 3), b);
    EXPECT_EQ(as_string(read_element(fid, kTag, 4)), "other");
    int32_t aid = Hstartread(fid, NQX_TAG_SD_DATA, 3);
    nqx_special_info info;
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    EXPECT_EQ(info.key, NQX_SPECIAL_EXTERNAL);
    EXPECT_EQ(info.offset, 150);
    EXPECT_STREQ(info.path, ext.c_str());
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(External, CreatedWhenAbsentAndNewElementsOverExistingBytes) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    auto a = pattern(40, 3);
    ASSERT_EQ(Hputelement(fid, kTag, 2, a.data(), 40), 40);
    std::string fresh = dir.file("fresh.ext");
    int32_t xid = HXcreate(fid, kTag, 2, fresh.c_str(), 10, 40);
    ASSERT_NE(xid, -1);
    ASSERT_EQ(Hendaccess(xid), 0);
    auto made = read_file(fresh);
    // Offset 10 plus 40 bytes. The file had to be created, and the data must not start at its
    // beginning.
    ASSERT_EQ(made.size(), 50u);
    EXPECT_EQ(std::vector<uint8_t>(made.begin() + 10, made.end()), a);

    // A new element over bytes already in another file.
    std::string other = dir.file("other.ext");
    auto bytes = pattern(64, 4);
    write_file(other, bytes);
    xid = HXcreate(fid, kTag, 3, other.c_str(), 8, 20);
    ASSERT_NE(xid, -1);
    ASSERT_EQ(Hendaccess(xid), 0);
    // No element existed under ref 3, so there was nothing to copy out: bytes 8 to 27 of the
    // external file simply become its content.
    EXPECT_EQ(read_element(fid, kTag, 3), std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 28));
    EXPECT_EQ(Hlength(fid, kTag, 3), 20);
    // Appending through the returned access writes into the external file.
    xid = HXcreate(fid, kTag, 5, dir.file("later.ext").c_str(), 0, 0);
    ASSERT_NE(xid, -1);
    // The element starts with length 0 at offset 0, so the write has to extend the external file
    // and the element's logical length together.
    ASSERT_EQ(Hwrite(xid, 6, "abcdef"), 6);
    ASSERT_EQ(Hendaccess(xid), 0);
    EXPECT_EQ(as_string(read_file(dir.file("later.ext"))), "abcdef");
    EXPECT_EQ(as_string(read_element(fid, kTag, 5)), "abcdef");
    ASSERT_EQ(Hclose(fid), 0);
    // Declaring an element over existing bytes must not write to them, which is checked once the
    // NQX file is closed.
    EXPECT_EQ(read_file(other), bytes);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(read_element(fid, kTag, 2), a);
    EXPECT_EQ(as_string(read_element(fid, kTag, 5)), "abcdef");
    EXPECT_EQ(Hclose(fid), 0);

    // Bad arguments.
    fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    EXPECT_EQ(HXcreate(fid, kTag, 9, nullptr, 0, 1), -1);
    EXPECT_EQ(HXcreate(fid, kTag, 9, "", 0, 1), -1);
    EXPECT_EQ(HXcreate(fid, kTag, 9, "x", -1, 1), -1);
    EXPECT_EQ(HXcreate(fid, kTag, 9, "x", 0, -1), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    // None of the four refused calls may leave an element behind under this ref.
    EXPECT_EQ(Hexist(fid, kTag, 9), -1);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(External, RelativePaths) {
    // Two sibling directories: `a` holds the NQX file and its external file, and `b` is the place
    // from which it is opened later.
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "a");
    std::filesystem::create_directory(dir.path() / "b");
    std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
    // Written from a: the relative path is resolved against the current directory.
    in_directory(a, [&] {
        int32_t fid = Hopen("f.nqx", NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        ASSERT_EQ(Hputelement(fid, kTag, 2, "in a", 4), 4);
        int32_t xid = HXcreate(fid, kTag, 2, "ext.dat", 0, 4);
        ASSERT_NE(xid, -1);
        ASSERT_EQ(Hendaccess(xid), 0);
        ASSERT_EQ(Hclose(fid), 0);
    });
    EXPECT_EQ(as_string(read_file(a + "/ext.dat")), "in a");
    std::string nqx = a + "/f.nqx";
    in_directory(b, [&] {
        // Not in the current directory: found beside the NQX file.
        int32_t fid = Hopen(nqx.c_str(), NQX_ACC_READ, 0);
        ASSERT_NE(fid, -1);
        // Works although `b` has no ext.dat yet, so the lookup must fall back to the directory of
        // the NQX file.
        EXPECT_EQ(as_string(read_element(fid, kTag, 2)), "in a");
        EXPECT_EQ(Hclose(fid), 0);
        // In the current directory: that one first.
        write_file(b + "/ext.dat", std::string("in b"));
        fid = Hopen(nqx.c_str(), NQX_ACC_READ, 0);
        // The two candidates have the same length and differ in content, so the result tells which
        // one was read.
        EXPECT_EQ(as_string(read_element(fid, kTag, 2)), "in b");
        EXPECT_EQ(Hclose(fid), 0);
    });
    // The path is stored as given.
    int32_t fid = Hopen(nqx.c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, kTag, 2);
    nqx_special_info info;
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    // Neither the writing directory nor the place where the file was found may be added to the
    // stored name.
    EXPECT_STREQ(info.path, "ext.dat");
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// ---- Growth, limits, refs -------------------------------------------------------------

TEST(Growth, InterleavedWritersNeverOverlap) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    // With several elements growing in turn, each soon finds another one behind it and cannot
    // extend in place, so the writers keep forcing each other to find new room.
    constexpr int kWriters = 4;
    int32_t ids[kWriters];
    std::vector<uint8_t> want[kWriters];
    for (int i = 0; i < kWriters; i++) {
        ids[i] = Hstartaccess(fid, kTag, static_cast<uint16_t>(2 + i), NQX_ACCESS_WRITE);
        ASSERT_NE(ids[i], -1);
    }
    for (int round = 0; round < 40; round++) {
        for (int i = 0; i < kWriters; i++) {
            // Sizes vary between 1 and 50; the first round writes 1, 14, 27 and 40 bytes. The seed
            // differs as well, so bytes landing in the wrong element are noticed.
            auto piece = pattern(static_cast<size_t>(1 + (round * 7 + i * 13) % 50), round * 10 + i);
            ASSERT_EQ(Hwrite(ids[i], static_cast<int32_t>(piece.size()), piece.data()),
                      static_cast<int32_t>(piece.size()));
            want[i].insert(want[i].end(), piece.begin(), piece.end());
        }
    }
    for (int i = 0; i < kWriters; i++) ASSERT_EQ(Hendaccess(ids[i]), 0);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const auto &e : walk(fid))
        if (e.tag != NQX_TAG_NULL && e.length > 0) ranges.emplace_back(e.offset, e.offset + e.length);
    std::sort(ranges.begin(), ranges.end());
    // Sorted by start, so neighbours suffice. Empty slots and empty elements were left out above
    // because they occupy no bytes.
    for (size_t i = 1; i < ranges.size(); i++) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
    for (int i = 0; i < kWriters; i++) EXPECT_EQ(read_element(fid, kTag, static_cast<uint16_t>(2 + i)), want[i]);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(Limits, WritesStopAtTheSigned32BitLimit) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    // Reserve almost everything (the file stays sparse; a large element starts
    // at the first multiple of 64 KiB).
    int32_t big = INT32_MAX - 65536 - 4096;
    int32_t aid = Hstartwrite(fid, kTag, 2, big);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hwrite(aid, 5, "first"), 5);
    ASSERT_EQ(Hendaccess(aid), 0);
    // The reserved length counts, not the 5 bytes written.
    EXPECT_EQ(Hlength(fid, kTag, 2), big);
    // No room for another 8 KiB.
    std::vector<uint8_t> block(8192, 1);
    EXPECT_EQ(Hputelement(fid, kTag, 3, block.data(), 8192), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_TOO_LARGE);
    // The reservation itself must fail, so that a caller learns of the limit before writing any
    // data.
    EXPECT_EQ(Hstartwrite(fid, kTag, 4, 8192), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_TOO_LARGE);
    // Growing the big element past the limit fails, never wraps.
    aid = Hstartaccess(fid, kTag, 2, NQX_ACCESS_WRITE);
    ASSERT_EQ(Hseek(aid, big - 2, NQX_SEEK_SET), 0);
    // Two of these bytes lie inside the element, but the write as a whole would end past INT32_MAX
    // in the file, so it is refused altogether.
    EXPECT_EQ(Hwrite(aid, 8192, block.data()), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_TOO_LARGE);
    ASSERT_EQ(Hseek(aid, 0, NQX_SEEK_END), 0);
    // The buffer holds just 8192 bytes, so the size has to be rejected before any of them is read.
    // Adding this count to the position would also overflow 32 bits.
    EXPECT_EQ(Hwrite(aid, INT32_MAX, block.data()), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_TOO_LARGE);
    EXPECT_EQ(Hendaccess(aid), 0);
    // Small things still fit.
    EXPECT_EQ(Hputelement(fid, kTag, 5, "tiny", 4), 4);
    // A negative length is an argument error and must not be reported as too large.
    EXPECT_EQ(Hstartwrite(fid, kTag, 6, -1), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    // The refused writes must not have changed the recorded length.
    EXPECT_EQ(Hlength(fid, kTag, 2), big);
    EXPECT_EQ(as_string(read_element(fid, kTag, 5)), "tiny");
    aid = Hstartread(fid, kTag, 2);
    char five[5];
    ASSERT_EQ(Hread(aid, 5, five), 5);
    EXPECT_EQ(std::string(five, 5), "first");
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

struct NewrefCase {
    const char *name;
    std::vector<std::pair<uint16_t, uint16_t>> used;  // (tag, first ref..last ref) runs below
    bool all_refs;          // refs 1..65535 under tag 600
    // Refs start at 1, so 0 means that there is no gap.
    uint16_t hole;          // ... except this one
    bool special_only;      // refs 1..65535 under tag 20 only
    uint16_t expect;
};

void PrintTo(const NewrefCase &c, std::ostream *os) { *os << c.name; }

class Newref : public ::testing::TestWithParam<NewrefCase> {};

// Builds the directory by hand, because filling 65535 refs through the library is not what is
// tested. The read-only open will do, since Hnewref picks a number without writing.
TEST_P(Newref, IgnoresTag20AndReportsExhaustion) {
    const NewrefCase &c = GetParam();
    std::vector<RawDD> dds;
    if (c.all_refs || c.special_only) {
        // The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and never
        // end the loop.
        for (uint32_t r = 1; r <= 65535; r++) {
            if (r == c.hole) continue;
            dds.push_back(RawDD{c.special_only ? uint16_t{NQX_TAG_SPECIAL_DATA} : uint16_t{600},
                                static_cast<uint16_t>(r), 0, 0});
        }
    }
    // Each pair adds a single DD, with the first number as its tag and the second as its ref.
    for (auto [tag, ref] : c.used) dds.push_back(RawDD{tag, ref, 0, 0});
    std::vector<std::vector<RawDD>> blocks;
    // A block holds at most 32767 DDs, so 65535 of them are split into 32767, 32767 and 1.
    for (size_t i = 0; i < dds.size(); i += 32767)
        blocks.emplace_back(dds.begin() + static_cast<long>(i),
                            dds.begin() + static_cast<long>(std::min(dds.size(), i + 32767)));
    // A directory needs at least one block, even with no DDs to put in it.
    if (blocks.empty()) blocks.emplace_back();
    TempDir dir;
    std::string path = dir.file("f.nqx");
    write_file(path, raw_directory(blocks));
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1) << HEstring(HEvalue(1));
    EXPECT_EQ(Hnewref(fid), c.expect);
    // Zero is never a valid ref and so can signal failure; the error code tells that the refs have
    // run out.
    EXPECT_EQ(HEvalue(1), c.expect == 0 ? NQX_E_NO_REF : 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// In AfterHighest the ref 40 under tag 1 does not count, so 10 follows 9. In OnlyHole 65535 is
// taken, so the next ref cannot follow the highest one and the gap at 300 has to be found.
INSTANTIATE_TEST_SUITE_P(
    Table, Newref,
    ::testing::Values(NewrefCase{"Empty", {}, false, 0, false, 1},
                      NewrefCase{"AfterHighest", {{700, 5}, {701, 9}, {1, 40}}, false, 0, false, 10},
                      NewrefCase{"Tag20Ignored", {{NQX_TAG_SPECIAL_DATA, 300}, {700, 3}}, false, 0, false, 4},
                      NewrefCase{"AllTag20", {{700, 3}}, false, 0, true, 4},
                      NewrefCase{"None", {}, true, 0, false, 0},
                      NewrefCase{"OnlyHole", {}, true, 300, false, 300}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Newref, ReusesRefsFreedAtTheTop) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    // With the highest possible ref in use, counting upwards is no longer possible, and free refs
    // must be searched for below it.
    ASSERT_EQ(Hputelement(fid, kTag, 65535, "top", 3), 3);
    std::set<uint16_t> got;
    for (int i = 0; i < 5; i++) {
        uint16_t r = Hnewref(fid);
        ASSERT_NE(r, 0);
        EXPECT_TRUE(got.insert(r).second);
        // Each ref handed out must be unused at that moment. It is put to use right away, so the
        // next call has to find a different one.
        EXPECT_NE(Hexist(fid, kTag, r), 0);
        ASSERT_EQ(Hputelement(fid, kTag, r, "x", 1), 1);
    }
    EXPECT_EQ(Hclose(fid), 0);
}

// ---- Elements: small calls -----------------------------------------------------------

TEST(Elements, DupDeleteAndSpecialForms) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hputelement(fid, kTag, 2, "shared", 6), 6);
    // The duplicate is a second directory entry for the same data, with a tag and ref of its own.
    ASSERT_EQ(Hdupdd(fid, kTag + 1, 7, kTag, 2), 0);
    EXPECT_EQ(as_string(read_element(fid, kTag + 1, 7)), "shared");
    // Repeating the call fails because the target exists; the next one fails because its source
    // does not. The two cases have different codes.
    EXPECT_EQ(Hdupdd(fid, kTag + 1, 7, kTag, 2), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_EXISTS);
    EXPECT_EQ(Hdupdd(fid, kTag + 1, 8, kTag, 99), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NOT_FOUND);
    // A linked element's duplicate is special too; both forms of the tag name it.
    int32_t lid = HLcreate(fid, kTag, 2, 4, 2);
    ASSERT_NE(lid, -1);
    ASSERT_EQ(Hwrite(lid, 3, "!!!"), 3);
    ASSERT_EQ(Hendaccess(lid), 0);
    // The source is named by its special form here, while the conversion above used the plain one.
    // Both must lead to the same element.
    ASSERT_EQ(Hdupdd(fid, kTag + 2, 9, NQX_SPECIAL_TAG(kTag), 2), 0);
    EXPECT_EQ(as_string(read_element(fid, NQX_SPECIAL_TAG(kTag + 2), 9)), "shared!!!");
    EXPECT_EQ(as_string(read_element(fid, kTag + 2, 9)), "shared!!!");
    // Converting the original must not remove the plain duplicate made before it, whichever form
    // of the tag is used to ask.
    EXPECT_EQ(Hexist(fid, NQX_SPECIAL_TAG(kTag + 1), 7), 0);
    // A new element is never created under a special form.
    EXPECT_EQ(Hputelement(fid, NQX_SPECIAL_TAG(kTag + 3), 2, "x", 1), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    EXPECT_EQ(Hstartaccess(fid, NQX_SPECIAL_TAG(kTag + 3), 2, NQX_ACCESS_WRITE), -1);
    ASSERT_EQ(Hdeldd(fid, kTag + 1, 7), 0);
    EXPECT_EQ(Hexist(fid, kTag + 1, 7), -1);
    EXPECT_EQ(Hdeldd(fid, kTag + 1, 7), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NOT_FOUND);
    ASSERT_EQ(Hdeldd(fid, NQX_SPECIAL_TAG(kTag + 2), 9), 0);
    // Deleting the duplicate removes its directory entry; the linked data must stay reachable
    // through the original.
    EXPECT_EQ(as_string(read_element(fid, kTag, 2)), "shared!!!");
    // Whole-element calls.
    std::vector<char> buf(16);
    EXPECT_EQ(Hgetelement(fid, kTag, 2, buf.data()), 9);
    EXPECT_EQ(std::string(buf.data(), 9), "shared!!!");
    EXPECT_EQ(Hputelement(fid, kTag, 3, "abcdef", 6), 6);
    // A shorter put replaces the whole element, so nothing of "abcdef" may remain behind "xy". The
    // longer put that follows needs more room than before.
    EXPECT_EQ(Hputelement(fid, kTag, 3, "xy", 2), 2);
    EXPECT_EQ(as_string(read_element(fid, kTag, 3)), "xy");
    EXPECT_EQ(Hputelement(fid, kTag, 3, "0123456789", 10), 10);
    EXPECT_EQ(as_string(read_element(fid, kTag, 3)), "0123456789");
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    // The deletions must have reached the file and not just the directory in memory.
    EXPECT_EQ(Hexist(fid, kTag + 1, 7), -1);
    EXPECT_EQ(Hexist(fid, kTag + 2, 9), -1);
    EXPECT_EQ(as_string(read_element(fid, kTag, 3)), "0123456789");
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(Elements, SeekAndAccessRules) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hputelement(fid, kTag, 2, "0123456789", 10), 10);
    int32_t aid = Hstartread(fid, kTag, 2);
    ASSERT_EQ(Hseek(aid, 4, NQX_SEEK_SET), 0);
    char c2[2];
    ASSERT_EQ(Hread(aid, 2, c2), 2);
    EXPECT_EQ(std::string(c2, 2), "45");
    // Three before the end is position 7, so two bytes read "78" and leave the position at 9. The
    // relative seek by 1 then reaches the end at 10, which is allowed.
    ASSERT_EQ(Hseek(aid, -3, NQX_SEEK_END), 0);
    ASSERT_EQ(Hread(aid, 2, c2), 2);
    EXPECT_EQ(std::string(c2, 2), "78");
    ASSERT_EQ(Hseek(aid, 1, NQX_SEEK_CUR), 0);
    // Reading at the end gives 0 bytes and is no error.
    EXPECT_EQ(Hread(aid, 2, c2), 0) << "at the end";
    // Position 10, the end, is valid and 11 is the first that is not.
    EXPECT_EQ(Hseek(aid, 11, NQX_SEEK_SET), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_SEEK);
    EXPECT_EQ(Hseek(aid, -1, NQX_SEEK_SET), -1);
    EXPECT_EQ(Hwrite(aid, 1, "x"), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ACCESS_MODE);
    EXPECT_EQ(Hread(aid, -1, c2), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    EXPECT_EQ(Hendaccess(aid), 0);
    // The identifier is gone after the first call, so ending it again fails.
    EXPECT_EQ(Hendaccess(aid), -1);
    EXPECT_EQ(Hstartaccess(fid, kTag, 2, 4), -1);
    EXPECT_EQ(Hstartaccess(fid, kTag, 77, NQX_ACCESS_READ), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NOT_FOUND);
    // Overwriting in the middle keeps the rest.
    aid = Hstartaccess(fid, kTag, 2, NQX_ACCESS_WRITE);
    ASSERT_EQ(Hseek(aid, 3, NQX_SEEK_SET), 0);
    ASSERT_EQ(Hwrite(aid, 2, "ab"), 2);
    int32_t len = 0, pos = 0;
    int16_t acc = 0;
    ASSERT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, &len, nullptr, &pos, &acc, nullptr), 0);
    EXPECT_EQ(len, 10);
    // The seek to 3 and two bytes written give 5, while the length stays 10 because the write lies
    // inside the element.
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(acc, NQX_ACCESS_WRITE);
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(as_string(read_element(fid, kTag, 2)), "012ab56789");
    // Hstartwrite reserves its length; what is not written reads as zeros.
    aid = Hstartwrite(fid, kTag, 3, 6);
    ASSERT_EQ(Hwrite(aid, 2, "hi"), 2);
    ASSERT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(read_element(fid, kTag, 3), (std::vector<uint8_t>{'h', 'i', 0, 0, 0, 0}));
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(Elements, FileVersion) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    make_file(path);
    uint32_t lmaj, lmin, lrel;
    char ltext[81];
    ASSERT_EQ(Hgetlibversion(&lmaj, &lmin, &lrel, ltext), 0);
    // Age the version element by hand, then see it refreshed by a write open.
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    auto v = walk(fid, NQX_TAG_VERSION);
    ASSERT_EQ(v.size(), 1u);
    // The first 12 bytes are numbers and the remaining 80 are text, which explains both offsets
    // patched below and the 81-byte buffers, with room for a terminator.
    ASSERT_EQ(v[0].length, 92);
    ASSERT_EQ(Hclose(fid), 0);
    auto bytes = read_file(path);
    put_be32(bytes, static_cast<size_t>(v[0].offset), 0);
    // Four bytes include the terminator, so the rest of the longer text behind it is no longer
    // part of the string.
    std::memcpy(bytes.data() + v[0].offset + 12, "old", 4);
    write_file(path, bytes);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    uint32_t maj = 9, min = 9, rel = 9;
    char text[81];
    // Filled with a visible character, so that a text returned without a terminator would fail the
    // comparison.
    std::memset(text, 'z', sizeof text);
    ASSERT_EQ(Hgetfileversion(fid, &maj, &min, &rel, text), 0);
    EXPECT_EQ(maj, 0u);
    // Just the major number and the text were patched; the minor number must still be the
    // library's.
    EXPECT_EQ(min, lmin);
    EXPECT_STREQ(text, "old");
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    // The put makes this session a real change, and the close then stores the current version
    // along with it.
    ASSERT_EQ(Hputelement(fid, kTag, 3, "x", 1), 1);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_EQ(Hgetfileversion(fid, &maj, &min, &rel, text), 0);
    EXPECT_EQ(maj, lmaj);
    EXPECT_EQ(rel, lrel);
    EXPECT_STREQ(text, ltext);
    // The version element must be refreshed where it is, not joined by a second one.
    EXPECT_EQ(walk(fid, NQX_TAG_VERSION).size(), 1u);
    ASSERT_EQ(Hclose(fid), 0);
    // A file without one reports failure.
    write_file(path, raw_directory({{}}));
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(Hgetfileversion(fid, &maj, &min, &rel, text), -1);
    ASSERT_EQ(Hclose(fid), 0);
}

// ---- Error stack ----------------------------------------------------------------

TEST(ErrorStack, ClearedByEverySuccessfulCall) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    make_file(path);
    EXPECT_EQ(Hopen(dir.file("none").c_str(), NQX_ACC_READ, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_FILE_NOT_FOUND);
    // A failed open of a missing file leaves exactly one entry. Levels count from 1, so asking for
    // level 0 gives no error.
    EXPECT_EQ(HEvalue(2), 0);
    EXPECT_EQ(HEvalue(0), 0);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(HEvalue(1), 0);
    EXPECT_EQ(Hstartread(fid, 999, 0), -1);
    EXPECT_NE(HEvalue(1), 0);
    // A successful call in between is what clears the failure of the one before; its count is the
    // default block size because no slot is left out.
    EXPECT_EQ(Hnumber(fid, 0), NQX_DEFAULT_NDDS);
    EXPECT_EQ(HEvalue(1), 0);
    // The HE calls themselves never clear.
    HEpush(NQX_E_APPLICATION, "mine", "test.cpp", 12);
    // Two pushes in a row must both stay on the stack, which shows that HEpush does not clear it
    // as the H calls do.
    HEpush(NQX_E_APPLICATION, "mine", "test.cpp", 13);
    EXPECT_EQ(HEvalue(1), NQX_E_APPLICATION);
    EXPECT_EQ(HEvalue(2), NQX_E_APPLICATION);
    (void)HEstring(3);
    EXPECT_EQ(HEvalue(2), NQX_E_APPLICATION);
    HEclear();
    EXPECT_EQ(HEvalue(1), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(ErrorStack, NestedFailuresKeepTheirCode) {
    TempDir dir;
    std::string path = dir.file("f.nqx");
    make_file(path);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    // Hputelement fails inside; the code of the inner failure is what is reported.
    EXPECT_EQ(Hputelement(fid, kTag, 5, "x", 1), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_READ_ONLY);
    EXPECT_EQ(Hclose(fid), 0);
    // A failing open of an existing file reports why, not only that it failed.
    write_file(path, raw_directory({{RawDD{}}}));
    auto bytes = read_file(path);
    // Offset 6 holds the position of the next block, and 4 is where this very block starts. The
    // open has to notice the cycle and report a damaged directory, not follow it without end.
    put_be32(bytes, 6, 4);  // the chain returns to itself
    write_file(path, bytes);
    EXPECT_EQ(Hopen(path.c_str(), NQX_ACC_READ, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_DIR);
}

TEST(ErrorStack, PrintsOneLinePerEntryInTheOrderPushed) {
    HEclear();
    EXPECT_EQ(captured_heprint(), "");
    // This failure supplies the first entry, and the push after it adds the second without
    // clearing the first, so two lines are expected.
    EXPECT_EQ(Hopen("/nonexistent/dir/f.nqx", NQX_ACC_READ, 0), -1);
    HEpush(NQX_E_APPLICATION, "copy_blocks", "util/compactor", 321);
    std::string out = captured_heprint();
    size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    EXPECT_EQ(lines, 2u) << out;
    std::string first = out.substr(0, out.find('\n') + 1);
    // A search that may match at position 0 alone, used as a test for the beginning of the line.
    // What follows ", in " depends on the library's internals and is left open.
    EXPECT_EQ(first.rfind(std::string("NQX error 1: ") + HEstring(NQX_E_FILE_NOT_FOUND) + ", in ", 0), 0u) << first;
    std::string second = out.substr(out.find('\n') + 1);
    EXPECT_EQ(second, "NQX error 61: Application error, in copy_blocks() [util/compactor line 321]\n");
    // Printing to a null stream must simply return.
    HEprint(nullptr, 0);  // harmless
}

TEST(ErrorStack, EveryCodeHasItsOwnText) {
    // The list is kept by hand: a new error code is covered here once it is added.
    const nqx_error_t codes[] = {
        NQX_E_NONE, NQX_E_FILE_NOT_FOUND, NQX_E_ACCESS, NQX_E_TOO_MANY_FILES, NQX_E_BAD_FILE_ID,
        NQX_E_BAD_ACCESS_ID, NQX_E_BAD_ARGS, NQX_E_NO_MEMORY, NQX_E_READ, NQX_E_WRITE, NQX_E_SEEK,
        NQX_E_NOT_FOUND, NQX_E_EXISTS, NQX_E_DAMAGED_DIR, NQX_E_DAMAGED_ELEMENT, NQX_E_READ_ONLY,
        NQX_E_IN_USE, NQX_E_TOO_LARGE, NQX_E_NO_REF, NQX_E_BAD_ACCESS_MODE, NQX_E_UNSUPPORTED,
        NQX_E_NOT_SPECIAL, NQX_E_EXTERNAL, NQX_E_CODEC, NQX_E_OPEN, NQX_E_CLOSE, NQX_E_NOT_NQX,
        NQX_E_BAD_ID, NQX_E_BAD_RECORD, NQX_E_BAD_NUMBER_TYPE, NQX_E_INTERNAL, NQX_E_NO_MORE,
        NQX_E_APPLICATION};
    std::set<std::string> texts;
    // The text for an unknown code is the yardstick: a listed code that yields it has no entry of
    // its own.
    std::string unknown = HEstring(9999);
    EXPECT_FALSE(unknown.empty());
    for (nqx_error_t c : codes) {
        ASSERT_NE(HEstring(c), nullptr) << c;
        std::string t = HEstring(c);
        EXPECT_FALSE(t.empty()) << c;
        EXPECT_NE(t, unknown) << c;
        EXPECT_TRUE(texts.insert(t).second) << "two codes share the text " << t;
    }
    EXPECT_EQ(std::string(HEstring(NQX_E_NOT_NQX)), "Not an NQX file");
}

struct IsnqxCase {
    const char *name;
    // Selects how the path is prepared in the switch below.
    int kind;  // 0 valid, 1 missing, 2 not NQX, 3 short, 4 directory
    int32_t result;
    nqx_error_t code;
};

void PrintTo(const IsnqxCase &c, std::ostream *os) { *os << c.name; }

class Isnqx : public ::testing::TestWithParam<IsnqxCase> {};

TEST_P(Isnqx, PushesItsReason) {
    TempDir dir;
    std::string path = dir.file("f");
    switch (GetParam().kind) {
    case 0: make_file(path); break;
    case 1: break;
    case 2: write_file(path, std::string("GIF89a not ours")); break;
    case 3: write_file(path, std::vector<uint8_t>{0x89, 'N', 'Q'}); break;
    // The path of the temporary directory itself takes the place of a file name.
    case 4: path = dir.path().string(); break;
    }
    // Left on the stack on purpose, so the test can tell a cleared stack from one to which the new
    // reason was merely added.
    HEpush(NQX_E_APPLICATION, "earlier", "x", 1);
    EXPECT_EQ(Hisnqx(path.c_str()), GetParam().result);
    // For the valid file the code is 0, so success leaves the stack empty.
    EXPECT_EQ(HEvalue(1), GetParam().code);
    EXPECT_EQ(HEvalue(2), 0) << "the earlier entry was cleared on entry";
}

INSTANTIATE_TEST_SUITE_P(Table, Isnqx,
                         ::testing::Values(IsnqxCase{"Valid", 0, 1, 0},
                                           IsnqxCase{"Missing", 1, 0, NQX_E_FILE_NOT_FOUND},
                                           IsnqxCase{"NotNqx", 2, 0, NQX_E_NOT_NQX},
                                           IsnqxCase{"Short", 3, 0, NQX_E_NOT_NQX},
                                           IsnqxCase{"Directory", 4, 0, NQX_E_READ}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TagNames, MallocedNamesAndSpecialForms) {
    struct Case {
        uint16_t tag;
        const char *name;  // null: none
    };
    for (Case c : {Case{NQX_TAG_SD_DATA, "Scientific Data"}, Case{NQX_TAG_VERSION, "Library Version"},
                   Case{NQX_SPECIAL_TAG(NQX_TAG_SD_DATA), "Special Scientific Data"},
                   Case{NQX_TAG_NULL, "No Data"}, Case{12345, nullptr}, Case{0, nullptr}}) {
        // The caller owns the returned string and frees it. A tag without a name yields null,
        // which `free` accepts, so both branches can share the call below.
        char *n = HDgettagsname(c.tag);
        if (c.name == nullptr) {
            EXPECT_EQ(n, nullptr) << c.tag;
        } else {
            ASSERT_NE(n, nullptr) << c.tag;
            EXPECT_STREQ(n, c.name);
            // Holds for the special form too, where the prefix makes the name longer.
            EXPECT_LE(std::strlen(n), 30u);
        }
        std::free(n);
    }
}
