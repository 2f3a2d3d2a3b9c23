// The create of Hopen: a new or replacing file takes its name only when it is
// laid out whole, so that a process stopped at any point of the create leaves
// the name as it was (absent, or the old file), and a failed create leaves no
// temporary behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/new_file.h"
#include "core/posix_file.h"
#include "nqx.h"
#include "support.h"
#include "write_faults.h"

using namespace nqxtest;

namespace {

std::set<std::string> names_in(const TempDir &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    return names;
}

void make_nqx(const std::string &path, uint16_t ref) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    const char data[] = "the old file";
    ASSERT_EQ(Hputelement(fid, 500, ref, data, sizeof data), static_cast<int32_t>(sizeof data));
    ASSERT_EQ(Hclose(fid), 0);
}

struct CreateCase {
    const char *name;
    int32_t access;
    bool existing;  // a file is there to be replaced
};

const CreateCase kCreates[] = {
    {"create, absent", NQX_ACC_CREATE, false},
    {"read-write, absent", NQX_ACC_RDWR, false},
    {"create if absent", NQX_ACC_ALL, false},
    {"create, replacing", NQX_ACC_CREATE, true},
};

// gtest names the case by its name, not its bytes.
void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }

class Create : public testing::TestWithParam<CreateCase> {};

// What the name shows at each write of the create, seen from the write hook.
std::string g_watched;
std::vector<uint8_t> g_old_bytes;
std::vector<std::string> g_seen_wrong;

int watch_name(int64_t, size_t) {
    std::vector<uint8_t> now;
    bool there = file_exists(g_watched);
    if (there) now = read_file(g_watched);
    bool old = g_old_bytes.empty() ? !there : (there && now == g_old_bytes);
    if (!old) g_seen_wrong.push_back(there ? std::to_string(now.size()) + " bytes" : "absent");
    return 0;
}

// While the create writes, the name holds what it held before.
TEST_P(Create, NameUnchangedUntilLaidOut) {
    const CreateCase &c = GetParam();
    TempDir dir;
    g_watched = dir.file("f.nqx");
    if (c.existing) make_nqx(g_watched, 7);
    g_old_bytes = c.existing ? read_file(g_watched) : std::vector<uint8_t>{};
    g_seen_wrong.clear();
    nqx::write_fault = watch_name;
    int32_t fid = Hopen(g_watched.c_str(), c.access, 0);
    nqx::write_fault = nullptr;
    ASSERT_NE(fid, -1);
    EXPECT_EQ(g_seen_wrong, std::vector<std::string>{});
    ASSERT_EQ(Hclose(fid), 0);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"f.nqx"});
    fid = Hopen(g_watched.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(Hlength(fid, 500, 7), -1);  // the replaced file's element is gone
    EXPECT_EQ(Hclose(fid), 0);
}

// A create whose n-th write fails, for every n: the open fails, the name is as
// before and no temporary is left.
TEST_P(Create, FailureLeavesNameAndDirectoryAsBefore) {
    const CreateCase &c = GetParam();
    TempDir dir;
    const std::string p = dir.file("f.nqx");
    if (c.existing) make_nqx(p, 7);
    const auto before_names = names_in(dir);
    const auto before_bytes = c.existing ? read_file(p) : std::vector<uint8_t>{};
    int failed = 0;
    for (int skip = 0;; skip++) {
        SCOPED_TRACE("failing write " + std::to_string(skip + 1));
        int32_t fid;
        {
            WriteFaults faults(skip, true);
            fid = Hopen(p.c_str(), c.access, 0);
            if (faults.refused() == 0) {
                ASSERT_NE(fid, -1);
                ASSERT_EQ(Hclose(fid), 0);
                break;
            }
        }
        failed++;
        EXPECT_EQ(fid, -1);
        EXPECT_EQ(names_in(dir), before_names);
        if (c.existing) {
            EXPECT_EQ(read_file(p), before_bytes);
        }
    }
    EXPECT_GE(failed, 2);  // magic number, DD block, version element
}

INSTANTIATE_TEST_SUITE_P(Modes, Create, testing::ValuesIn(kCreates), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p != '\0'; p++) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// The file put in place is the record's file: a second open while it is held
// shares the record, and a replacing open of it is refused as in use.
TEST(CreatedFile, RecordIsTheFileAtTheName) {
    TempDir dir;
    const std::string p = dir.file("f.nqx");
    make_nqx(p, 1);
    for (int32_t access : {NQX_ACC_CREATE, NQX_ACC_RDWR}) {
        if (access == NQX_ACC_RDWR) std::filesystem::remove(p);
        SCOPED_TRACE("access " + std::to_string(access));
        int32_t fid = Hopen(p.c_str(), access, 0);
        ASSERT_NE(fid, -1);
        const char data[] = "pending";
        ASSERT_EQ(Hputelement(fid, 500, 9, data, sizeof data), static_cast<int32_t>(sizeof data));
        int32_t again = Hopen(p.c_str(), NQX_ACC_READ, 0);
        ASSERT_NE(again, -1);
        EXPECT_EQ(Hlength(again, 500, 9), static_cast<int32_t>(sizeof data));
        EXPECT_EQ(Hopen(p.c_str(), NQX_ACC_CREATE, 0), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_IN_USE);
        EXPECT_EQ(Hclose(again), 0);
        EXPECT_EQ(Hclose(fid), 0);
    }
}

// A replaced file keeps its permission bits; a symbolic link to it keeps
// pointing at the new file.
TEST(CreatedFile, ReplacingKeepsModeAndLinks) {
    TempDir dir;
    const std::string p = dir.file("f.nqx");
    const std::string link = dir.file("link.nqx");
    make_nqx(p, 1);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("f.nqx", link.c_str()), 0);
    int32_t fid = Hopen(link.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hclose(fid), 0);
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    fid = Hopen(p.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(Hlength(fid, 500, 1), -1);
    EXPECT_EQ(Hclose(fid), 0);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"f.nqx", "link.nqx"}));
}

// A name someone else took meanwhile is never replaced by the new file.
TEST(CreatedFile, TakenNameNotReplaced) {
    TempDir dir;
    const std::string from = dir.file("laid-out");
    const std::string to = dir.file("taken");
    write_file(from, std::vector<uint8_t>{1, 2, 3});
    write_file(to, std::vector<uint8_t>{4, 5});
    EXPECT_EQ(nqx::move_to_free_name(from, to), EEXIST);
    EXPECT_EQ(read_file(to), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(read_file(from), (std::vector<uint8_t>{1, 2, 3}));
    std::filesystem::remove(to);
    EXPECT_EQ(nqx::move_to_free_name(from, to), 0);
    EXPECT_EQ(read_file(to), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(file_exists(from));
}

}  // namespace
