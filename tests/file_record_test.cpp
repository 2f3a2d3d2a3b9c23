// The file record through the contract: which version element a close
// refreshes, the limit of each identifier table, and the one magic-number
// check shared by Hisnqx and Hopen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "element_fixtures.h"
#include "nqx.h"
#include "support.h"

using namespace nqxtest;

namespace {

// Byte positions in a new file: the first DD block follows the magic number,
// and the version element takes its first slot.
constexpr size_t kFirstDD = 4 + 6;
constexpr size_t kVersionDDRef = kFirstDD + 2;
constexpr size_t kVersionDDOffset = kFirstDD + 4;

uint32_t be32(const std::vector<uint8_t> &v, size_t at) {
    return (uint32_t{v[at]} << 24) | (uint32_t{v[at + 1]} << 16) | (uint32_t{v[at + 2]} << 8) | v[at + 3];
}

uint32_t file_major(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1);
    uint32_t major = 99, minor = 99, release = 99;
    char text[81];
    EXPECT_EQ(Hgetfileversion(fid, &major, &minor, &release, text), 0);
    EXPECT_EQ(Hclose(fid), 0);
    return major;
}

}  // namespace

// A version element under a ref other than 1, holding an older version: a
// close after a write brings it up to date, in place, without adding another.
TEST(VersionElement, RefreshedWhateverItsRef) {
    TempDir dir;
    const std::string path = dir.file("v.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hclose(fid), 0);
    auto bytes = read_file(path);
    ASSERT_EQ(bytes[kVersionDDRef + 1], 1) << "the version element of a new file has ref 1";
    put_be16(bytes, kVersionDDRef, 7);
    const size_t at = be32(bytes, kVersionDDOffset);
    put_be32(bytes, at, 0);  // major version 0: written by an older library
    write_file(path, bytes);
    ASSERT_EQ(file_major(path), 0u);

    fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    const std::string data = "x";
    ASSERT_EQ(Hputelement(fid, 500, 2, data.data(), 1), 1);
    ASSERT_EQ(Hclose(fid), 0);

    uint32_t lib_major = 0;
    Hgetlibversion(&lib_major, nullptr, nullptr, nullptr);
    EXPECT_EQ(file_major(path), lib_major);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(Hnumber(fid, NQX_TAG_VERSION), 1);
    EXPECT_EQ(Hexist(fid, NQX_TAG_VERSION, 7), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// A close in which nothing was written leaves even an old version alone.
TEST(VersionElement, UntouchedWithoutWrites) {
    TempDir dir;
    const std::string path = dir.file("v.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hclose(fid), 0);
    auto bytes = read_file(path);
    put_be32(bytes, be32(bytes, kVersionDDOffset), 0);
    write_file(path, bytes);
    fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_EQ(Hclose(fid), 0);
    EXPECT_EQ(read_file(path), bytes);
}

// Each identifier table at its limit pushes its own family's code.
TEST(IdentifierTables, FullTableGivesTheFamilysCode) {
    TempDir dir;
    const std::string path = dir.file("ids.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    struct Family {
        const char *name;
        nqx_error_t code;
        int32_t (*attach)(int32_t fid);
        int32_t (*release)(int32_t id);
    };
    const Family families[] = {
        {"vgroup", NQX_E_TOO_MANY_VGROUPS, [](int32_t f) { return Vattach(f, -1, "w"); }, Vdetach},
        {"vdata", NQX_E_TOO_MANY_VDATAS, [](int32_t f) { return VSattach(f, -1, "w"); }, VSdetach},
        {"group", NQX_E_TOO_MANY_GROUPS, [](int32_t) { return DFdisetup(1); },
         [](int32_t g) {
             while (DFdiget(g, nullptr, nullptr) == 0) {
             }
             return 0;
         }},
        {"access", NQX_E_TOO_MANY_ACCESSES, [](int32_t f) { return Hstartread(f, NQX_TAG_VERSION, 1); },
         Hendaccess},
    };
    for (const Family &fam : families) {
        std::vector<int32_t> ids;
        int32_t id;
        while ((id = fam.attach(fid)) != -1 && ids.size() < (1u << 20)) ids.push_back(id);
        EXPECT_EQ(id, -1) << fam.name;
        EXPECT_EQ(HEvalue(1), fam.code) << fam.name << ": " << HEstring(HEvalue(1));
        EXPECT_GT(ids.size(), 1000u) << fam.name;
        for (int32_t i : ids) EXPECT_EQ(fam.release(i), 0) << fam.name;
        // The lowest identifier is reused first.
        id = fam.attach(fid);
        EXPECT_EQ(id, ids.front()) << fam.name;
        fam.release(id);
    }
    EXPECT_EQ(Hclose(fid), 0);
}

// The magic number is checked once, the same way for Hisnqx and Hopen.
TEST(MagicNumber, HisnqxAndOpenAgree) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"short", {0x89, 'N', 'Q'}},
        {"other", {'G', 'I', 'F', '8', '9', 'a'}},
        {"high bit stripped", {0x09, 'N', 'Q', 'X', 0, 0, 0, 0, 0, 0}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        const std::string path = dir.file("f");
        write_file(path, c.bytes);
        EXPECT_EQ(Hisnqx(path.c_str()), 0) << c.name;
        EXPECT_EQ(HEvalue(1), NQX_E_NOT_NQX) << c.name;
        for (int32_t mode : {NQX_ACC_READ, NQX_ACC_RDWR, NQX_ACC_ALL}) {
            EXPECT_EQ(Hopen(path.c_str(), mode, 0), -1) << c.name << " mode " << mode;
            EXPECT_EQ(HEvalue(1), NQX_E_NOT_NQX) << c.name << " mode " << mode;
        }
        EXPECT_EQ(read_file(path), c.bytes) << c.name << ": never overwritten";
    }
    const std::string missing = dir.file("missing");
    EXPECT_EQ(Hisnqx(missing.c_str()), 0);
    EXPECT_EQ(HEvalue(1), NQX_E_FILE_NOT_FOUND);
    EXPECT_EQ(Hopen(missing.c_str(), NQX_ACC_READ, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_FILE_NOT_FOUND);
}

TEST(MagicNumber, UnreadableFileGivesThePermissionCode) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir dir;
    const std::string path = dir.file("locked.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hclose(fid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EQ(Hisnqx(path.c_str()), 0);
    EXPECT_EQ(HEvalue(1), NQX_E_ACCESS);
    EXPECT_EQ(Hopen(path.c_str(), NQX_ACC_READ, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_ACCESS);
}
