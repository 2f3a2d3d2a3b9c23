// A file that Hopen or a call by name creates or replaces appears at its name
// only when complete: until then the name shows the old file byte for byte
// (or nothing), a failure leaves it so with no temporary behind, and a failed
// append gives back the room it took.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "families/named_file.h"
#include "faults.h"
#include "nqx.h"
#include "support.h"
#include "write_faults.h"

namespace {

using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, unsigned seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * seed + (i >> 7));
    return v;
}

std::set<std::string> names_in(const TempDir &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
    return names;
}

// An NQX file with one plain element, as the calls find it.
void make_old(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    Bytes b = pattern(3000, 3);
    ASSERT_EQ(Hputelement(fid, 700, 1, b.data(), 3000), 3000);
    ASSERT_EQ(Hclose(fid), 0);
}

// A directory holding such a file, f.nqx, and its bytes.
struct WithOldFile {
    TempDir dir;
    std::string f = dir.file("f.nqx");
    Bytes before = (make_old(f), nqxtest::read_file(f));
};

const Bytes kImage = pattern(40 * 30, 5);
const Bytes kRgb = pattern(40 * 30 * 3, 7);
const Bytes kPalette = pattern(768, 11);

struct Writer {
    const char *name;
    bool appends;  // adds to an existing file (else writes the file anew)
    std::function<bool(const char *)> call;
};

const int32_t kDims[2] = {30, 40};

std::vector<Writer> writers() {
    return {
        {"DFR8putimage", false, [](const char *f) { return DFR8putimage(f, kImage.data(), 40, 30, 0) == 0; }},
        {"DF24putimage", false, [](const char *f) { return DF24putimage(f, kRgb.data(), 40, 30) == 0; }},
        {"DFPputpal", false, [](const char *f) { return DFPputpal(f, kPalette.data(), 0, "w") == 0; }},
        {"DFSDputdata", false, [](const char *f) { return DFSDputdata(f, 2, kDims, kImage.data()) == 0; }},
        {"DFR8addimage", true, [](const char *f) { return DFR8addimage(f, kImage.data(), 40, 30, 0) == 0; }},
        {"DF24addimage", true, [](const char *f) { return DF24addimage(f, kRgb.data(), 40, 30) == 0; }},
        {"DFPaddpal", true, [](const char *f) { return DFPaddpal(f, kPalette.data()) == 0; }},
        {"DFSDadddata", true, [](const char *f) { return DFSDadddata(f, 2, kDims, kImage.data()) == 0; }},
    };
}

class EveryWriter : public ::testing::TestWithParam<Writer> {};

// Each write of the call fails in turn (once, and as a full disk from there):
// (SDstart, whose file stays open across calls, is swept as a program in
// whole_output_test.cpp.)
// a failed call leaves an existing file byte for byte as it was, or no file
// where there was none, and no temporary; a call that succeeds left a file
// that reads whole.  The error stack names the write, not a clean-up.
TEST_P(EveryWriter, FailingAnywhereLeavesTheOldFileOrNone) {
    const Writer &w = GetParam();
    TempDir dir;
    const std::string f = dir.file("f.nqx");
    DFSDsetNT(NQX_NT_UINT8);
    for (bool existing : {true, false}) {
        for (bool once : {true, false}) {
            int failures = 0;
            for (int skip = 0;; skip++) {
                SCOPED_TRACE(std::string(existing ? "existing" : "missing") + (once ? ", one error" : ", errors from") +
                             " at write " + std::to_string(skip + 1));
                nqx::named::drop();
                std::filesystem::remove(f);
                if (existing) make_old(f);
                const Bytes before = existing ? nqxtest::read_file(f) : Bytes{};
                const auto old_elements = nqxtest::snapshot_elements(f);
                const auto names_before = names_in(dir);
                bool ok;
                int refused;
                nqx_error_t code;
                {
                    nqxtest::WriteFaults faults(skip, once);
                    ok = w.call(f.c_str());
                    code = HEvalue(1);
                    refused = faults.refused();
                    // What the cache keeps open is closed under the same faults.
                    nqx::named::drop();
                }
                if (refused == 0) {
                    EXPECT_TRUE(ok);
                    break;
                }
                if (ok) {
                    EXPECT_TRUE(nqxtest::file_exists(f));
                    EXPECT_TRUE(Hisnqx(f.c_str()));
                    continue;
                }
                failures++;
                EXPECT_NE(code, NQX_E_NOT_FOUND) << "a clean-up pushed over the cause";
                EXPECT_EQ(names_in(dir), names_before) << "a temporary or a new file was left";
                if (existing && !w.appends) {
                    EXPECT_EQ(nqxtest::read_file(f), before) << "the old file changed";
                } else if (existing) {
                    // Every element stays as it was; without a new one (an
                    // entry whose write failed may still reach the disk at
                    // the close), the file is cut back to its old size.
                    auto now = nqxtest::snapshot_elements(f);
                    ASSERT_TRUE(now.opens);
                    for (const auto &[key, bytes] : old_elements.elements) {
                        ASSERT_EQ(now.elements.count(key), 1u);
                        EXPECT_EQ(now.elements.at(key), bytes);
                    }
                    if (now.elements.size() == old_elements.elements.size()) {
                        EXPECT_EQ(std::filesystem::file_size(f), before.size()) << "the room was not given back";
                    }
                } else {
                    EXPECT_FALSE(nqxtest::file_exists(f)) << "a failed create left a file";
                }
            }
            EXPECT_GT(failures, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, EveryWriter, ::testing::ValuesIn(writers()),
                         [](const ::testing::TestParamInfo<Writer> &i) { return std::string(i.param.name); });

// While a replacement is pending the name shows the old file to everyone
// else; in this process another open of the name shares the new file, and
// another create of it is refused.  The last Hclose puts it in place.
TEST(PendingReplacement, TheNameShowsTheOldFileUntilTheClose) {
    WithOldFile old;
    const std::string &f = old.f;
    const Bytes &before = old.before;
    int32_t fid = Hopen(f.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    Bytes data = pattern(5000, 9);
    ASSERT_EQ(Hputelement(fid, 701, 2, data.data(), 5000), 5000);
    EXPECT_EQ(nqxtest::read_file(f), before);
    EXPECT_TRUE(Hisnqx(f.c_str()));

    int32_t second = Hopen(f.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(second, -1);
    EXPECT_EQ(Hexist(second, 701, 2), 0) << "the second open sees the new file";
    EXPECT_EQ(Hexist(second, 700, 1), -1);
    EXPECT_EQ(Hopen(f.c_str(), NQX_ACC_CREATE, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_IN_USE);
    EXPECT_EQ(DFANputlabel(f.c_str(), 701, 2, "a label"), 0) << "a call by name shares it too";
    EXPECT_EQ(Hclose(second), 0);
    EXPECT_EQ(nqxtest::read_file(f), before) << "only the last close commits";

    ASSERT_EQ(Hclose(fid), 0);
    int32_t now = Hopen(f.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(now, -1);
    EXPECT_EQ(Hexist(now, 701, 2), 0);
    EXPECT_EQ(Hexist(now, 700, 1), -1);
    EXPECT_EQ(DFANgetlablen(f.c_str(), 701, 2), 7);
    EXPECT_EQ(HEvalue(1), 0) << "a length query that succeeded left an error behind";
    EXPECT_EQ(Hclose(now), 0);
    EXPECT_EQ(names_in(old.dir), std::set<std::string>{"f.nqx"});
}

// A close that fails gives up the new file: an existing file stays as it
// was, a missing one stays missing (access 4 and 7), and nothing is left.
TEST(PendingReplacement, AFailedCloseLeavesTheNameAsItWas) {
    for (int32_t access : {NQX_ACC_CREATE, NQX_ACC_ALL}) {
        for (bool existing : {true, false}) {
            if (access == NQX_ACC_ALL && existing) continue;  // 7 updates an existing file in place
            SCOPED_TRACE(std::to_string(access) + (existing ? " existing" : " missing"));
            TempDir dir;
            const std::string f = dir.file("f.nqx");
            if (existing) make_old(f);
            const Bytes before = existing ? nqxtest::read_file(f) : Bytes{};
            int32_t fid = Hopen(f.c_str(), access, 0);
            ASSERT_NE(fid, -1);
            int32_t aid = Hstartwrite(fid, 702, 1, 4000);
            ASSERT_NE(aid, -1);
            Bytes data = pattern(4000, 13);
            {
                nqxtest::WriteFaults faults(0);
                EXPECT_EQ(Hwrite(aid, 4000, data.data()), -1);
                EXPECT_EQ(Hclose(fid), -1);
            }
            EXPECT_EQ(names_in(dir), existing ? std::set<std::string>{"f.nqx"} : std::set<std::string>{});
            if (existing) {
                EXPECT_EQ(nqxtest::read_file(f), before);
            }
        }
    }
}

// A failed write through an access of an existing file does not leave the
// file grown by the bytes that did reach it, once the access ended.
TEST(FailedAppend, GivesBackItsRoom) {
    WithOldFile old;
    const std::string &f = old.f;
    const Bytes &before = old.before;
    int32_t fid = Hopen(f.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    int32_t aid = Hstartwrite(fid, 703, 1, 300000);
    ASSERT_NE(aid, -1);
    Bytes part = pattern(100000, 17);
    ASSERT_EQ(Hwrite(aid, 100000, part.data()), 100000);
    {
        nqxtest::WriteFaults faults(0);
        EXPECT_EQ(Hwrite(aid, 100000, part.data()), -1);
    }
    EXPECT_EQ(Hendaccess(aid), -1);
    EXPECT_EQ(std::filesystem::file_size(f), before.size());
    EXPECT_EQ(Hclose(fid), 0);
    EXPECT_EQ(nqxtest::read_file(f), before);
}

// A replacement of something that is not a plain file writes it where it is
// and never renames over it: the node stays a node.
TEST(NotAPlainFile, IsWrittenInPlaceNeverRenamedOver) {
    TempDir dir;
    const std::string null_node = dir.file("null"), full_node = dir.file("full"), fifo = dir.file("fifo");
    ASSERT_EQ(::mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(full_node.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    int32_t fid = Hopen(null_node.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(Hclose(fid), 0);
    EXPECT_EQ(Hopen(full_node.c_str(), NQX_ACC_CREATE, 0), -1);
    EXPECT_EQ(Hopen(fifo.c_str(), NQX_ACC_CREATE, 0), -1);
    EXPECT_EQ(DFR8putimage(full_node.c_str(), kImage.data(), 40, 30, 0), -1);
    nqx::named::drop();
    struct stat st;
    ASSERT_EQ(::stat(null_node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(::stat(full_node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"null", "full", "fifo"}));
}

// The temporary of a process that was killed is removed by the next create
// in that directory; one of a live process is not.
TEST(Leftovers, OfDeadProcessesGoAtTheNextCreate) {
    TempDir dir;
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = ".nqx-" + std::to_string(child) + "-1-abc.new";
    const std::string live = ".nqx-" + std::to_string(getppid()) + "-1-abc.new";
    const std::string other = ".nqx-notapid.new";
    for (const auto &n : {dead, live, other}) nqxtest::write_file(dir.file(n), std::string("x"));
    int32_t fid = Hopen(dir.file("f.nqx").c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hclose(fid), 0);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"f.nqx", live, other}));
}

}  // namespace
