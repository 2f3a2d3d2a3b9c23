// A program killed (SIGKILL) at any moment while it writes must leave a file
// that opens, whose every element reads either its old or its new contents.
// The fault wrapper kills the program just before its n-th call that changes
// a file (write, truncate, sync), for every n from the first such call to the
// last of a complete run.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <cctype>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"
#include "jpeg_fixtures.h"
#include "nqx.h"
#include "support.h"

namespace {

using nqxtest::TempDir;

// The refs of the vgroup and the vdata that make_existing made.
int32_t g_vgroup_ref = -1;
int32_t g_vdata_ref = -1;

void put(int32_t fid, uint16_t tag, uint16_t ref, size_t n, unsigned seed) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * seed + seed);
    ASSERT_EQ(Hputelement(fid, tag, ref, data.data(), static_cast<int32_t>(n)), static_cast<int32_t>(n));
}

// An NQX file with a few plain, linked-block and compressed elements, a
// vgroup and a vdata, as setforge and jpegimport would find it.
void make_existing(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 4);  // small DD blocks: new ones get chained
    ASSERT_NE(fid, -1);
    put(fid, 500, 1, 3000, 3);
    put(fid, 500, 2, 10, 5);
    int32_t aid = Hstartwrite(fid, 501, 3, 100);
    ASSERT_NE(aid, -1);
    std::vector<uint8_t> block(100, 7);
    ASSERT_EQ(Hwrite(aid, 100, block.data()), 100);
    ASSERT_EQ(Hendaccess(aid), 0);
    aid = HLcreate(fid, 501, 3, 200, 2);
    ASSERT_NE(aid, -1);
    std::vector<uint8_t> rest(900, 9);
    ASSERT_EQ(Hwrite(aid, 900, rest.data()), 900);
    ASSERT_EQ(Hendaccess(aid), 0);
    nqx_comp_params p{};
    p.words[0] = 6;
    aid = HCcreate(fid, 503, 4, NQX_MODEL_STANDARD, NQX_COMP_DEFLATE, &p);
    ASSERT_NE(aid, -1);
    std::vector<uint8_t> text(5000, 'z');
    ASSERT_EQ(Hwrite(aid, 5000, text.data()), 5000);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Vinitialize(fid), 0);
    int32_t vg = Vattach(fid, -1, "w");
    ASSERT_NE(vg, -1);
    ASSERT_EQ(Vsetname(vg, "group"), 0);
    g_vgroup_ref = VQueryref(vg);
    ASSERT_EQ(Vdetach(vg), 0);
    int32_t vs = VSattach(fid, -1, "w");
    ASSERT_NE(vs, -1);
    ASSERT_EQ(VSsetname(vs, "table"), 0);
    g_vdata_ref = VSQueryref(vs);
    ASSERT_EQ(VSfdefine(vs, "x", NQX_NT_INT32, 1), 0);
    ASSERT_EQ(VSsetfields(vs, "x"), 0);
    int32_t values[3] = {1, 2, 3};
    ASSERT_EQ(VSwrite(vs, reinterpret_cast<uint8_t *>(values), 3, NQX_FULL_INTERLACE), 3);
    ASSERT_EQ(VSdetach(vs), 0);
    ASSERT_EQ(Vfinish(fid), 0);
    ASSERT_EQ(Hclose(fid), 0);
}

struct KillCase {
    const char *name;
    std::string program;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string target;  // the NQX file written
    // Lays out the files of the run in the directory; the target may stay absent.
    std::function<void(const TempDir &)> setup;
    // A known fault, not of the program's own making, that still breaks the
    // kill runs of this case, or the runs with a failing write: its breaks
    // are listed and the case is skipped instead of failing.  Every other
    // check of the case still holds.
    const char *kill_fault = nullptr;
    const char *failure_fault = nullptr;
};


std::vector<KillCase> kill_cases() {
    auto existing = [](const TempDir &d) { make_existing(d.file("t.nqx")); };
    auto jpeg = [](const TempDir &d) {
        make_existing(d.file("t.nqx"));
        std::vector<uint8_t> j = nqxtest::make_jpeg({});
        j.resize(40000, 0x11);  // three chunks of the transfer buffer
        nqxtest::write_file(d.file("a.jpg"), j);
    };
    std::vector<KillCase> v = {
        {"compactor coalescing", "compactor", {"t.nqx", "out.nqx"}, "", "out.nqx", existing},
        {"compactor keeping linked blocks", "compactor", {"-b", "-d2", "t.nqx", "out.nqx"}, "", "out.nqx",
         existing},
        {"compactor over an existing output", "compactor", {"t.nqx", "out.nqx"}, "", "out.nqx",
         [](const TempDir &d) {
             make_existing(d.file("t.nqx"));
             make_existing(d.file("out.nqx"));
         }},
        {"jpegimport into an existing file", "jpegimport", {"a.jpg", "t.nqx"}, "", "t.nqx", jpeg},
        {"jpegimport into a new file", "jpegimport", {"a.jpg", "new.nqx"}, "", "new.nqx", jpeg},
        {"setforge new vgroup", "setforge", {"t.nqx", "another"}, "", "t.nqx", existing},
        {"setforge new vdata", "setforge", {"t.nqx", "rows", "a=l,b=2s"}, "1 2 3\n4 5 6\n7 8 9\n", "t.nqx",
         existing},
        // The vgroup is rewritten with its new members (refs filled in by the test).
        {"setforge linking into a vgroup", "setforge", {"t.nqx", "-l", "VG", "VS"}, "", "t.nqx", existing},
    };
    // The writing calls by name, each as a program of its own, over the file
    // and appending to it.
    for (const char *call : {"DFR8putimage", "DF24putimage", "DFPputpal", "DFSDputdata", "SDstart", "DFR8addimage",
                             "DF24addimage", "DFPaddpal", "DFSDadddata"})
        v.push_back({call, "namedcall", {call, "t.nqx"}, "", "t.nqx", existing});
    return v;
}

// gtest names the case by its name, not its bytes.
void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

// Fills in the refs of a linking case from the file the setup made.
std::vector<std::string> resolve_args(const KillCase &c) {
    std::vector<std::string> args = c.args;
    for (auto &a : args) {
        if (a == "VG") a = std::to_string(g_vgroup_ref);
        if (a == "VS") a = std::to_string(g_vdata_ref);
    }
    return args;
}

// Every call that changes a file: each is a point where the program is killed
// or fails.
const std::vector<nqxtest::FaultCall> kChanges = {nqxtest::FaultCall::write, nqxtest::FaultCall::pwrite,
                                                  nqxtest::FaultCall::ftruncate, nqxtest::FaultCall::fsync};

// The message to skip a case with, when its breaks come from the known fault
// marked on it; empty when it has to pass.  A mark that no longer shows is
// pointed out so that it can go.
std::string known_fault(const char *fault, const std::vector<std::string> &broken_at) {
    if (fault == nullptr) return "";
    if (broken_at.empty()) {
        std::printf("note: no longer broken by \"%s\"; the mark can go\n", fault);
        return "";
    }
    std::string message = "broken by a known fault (" + std::string(fault) + "):";
    for (const auto &b : broken_at) message += "\n  " + b;
    return message;
}

// The files of a case laid out in a directory, and the run of its program
// there with one fault at each write in turn.
class KilledWhileWriting : public testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        const KillCase &c = GetParam();
        c.setup(dir_);
        args_ = resolve_args(c);
        files_ = nqxtest::files_in(dir_.path());
        options_.cwd = dir_.path().string();
        options_.stdin_text = c.stdin_text;
        before_ = nqxtest::snapshot_elements(dir_.file(c.target));
        nqxtest::RunResult clean;
        writes_ = nqxtest::count_calls(c.program, args_, kChanges, options_, &clean);
        ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
        ASSERT_GT(writes_, 0);
        complete_ = nqxtest::snapshot_elements(dir_.file(c.target));
        ASSERT_TRUE(complete_.opens);
        ASSERT_EQ(nqxtest::old_or_new_contents(before_, complete_, complete_), "");
    }

    // Runs the program with the fault at each write; returns the breaks
    // found, each checked at once unless the case is marked with `fault`.
    std::vector<std::string> sweep(nqxtest::FaultKind kind, const char *fault) {
        const KillCase &c = GetParam();
        std::vector<std::string> broken_at;
        for (int64_t at = 1; at <= writes_; at++) {
            SCOPED_TRACE("fault at call " + std::to_string(at) + " of " + std::to_string(writes_));
            restore();
            auto r = nqxtest::run_program_with_fault(c.program, args_, {kChanges, at, 1, kind}, options_);
            if (kind == nqxtest::FaultKind::sigkill) {
                EXPECT_EQ(r.signal, SIGKILL) << "the run was not killed: " << r.out << r.err;
            } else {
                EXPECT_EQ(r.signal, 0);
            }
            std::string broken = nqxtest::old_or_new_contents(before_, complete_,
                                                              nqxtest::snapshot_elements(dir_.file(c.target)));
            if (kind != nqxtest::FaultKind::sigkill && r.status == 0)
                broken += (broken.empty() ? "" : "; ") + std::string("exit status 0");
            if (!broken.empty()) broken_at.push_back("call " + std::to_string(at) + ": " + broken);
            if (fault == nullptr) {
                EXPECT_EQ(broken, "") << r.out << r.err;
            }
            // Only the target may change.
            for (const auto &[name, bytes] : files_) {
                if (name == c.target) continue;
                EXPECT_EQ(nqxtest::read_file(dir_.file(name)), bytes) << name;
            }
        }
        return broken_at;
    }

private:
    void restore() { nqxtest::restore_files(dir_.path(), files_); }

    TempDir dir_;
    std::vector<std::string> args_;
    nqxtest::DirFiles files_;
    nqxtest::RunOptions options_;
    nqxtest::ElementSnapshot before_, complete_;
    int64_t writes_ = 0;
};

TEST_P(KilledWhileWriting, LeavesEveryElementOldOrNew) {
    const char *fault = GetParam().kill_fault;
    std::string skip = known_fault(fault, sweep(nqxtest::FaultKind::sigkill, fault));
    if (!skip.empty()) GTEST_SKIP() << skip;
}

// The same runs with one write failing (EIO) instead: the failure is
// reported by the exit status, and the file is left as after a kill.
TEST_P(KilledWhileWriting, OneFailingWriteIsReported) {
    const char *fault = GetParam().failure_fault;
    std::string skip = known_fault(fault, sweep(nqxtest::FaultKind::eio, fault));
    if (!skip.empty()) GTEST_SKIP() << skip;
}

INSTANTIATE_TEST_SUITE_P(Programs, KilledWhileWriting, testing::ValuesIn(kill_cases()),
                         [](const testing::TestParamInfo<KillCase> &info) { return nqxtest::case_name(info.param.name); });

}  // namespace
