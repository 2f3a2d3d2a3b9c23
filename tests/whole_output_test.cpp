// Every program (and every writing call by name, run as a program of its
// own) with a kill or a failing call at each point where it changes a file:
// the inputs stay byte for byte as they were, an output it creates or
// replaces is either the old file byte for byte (or absent) or the complete
// one, a failure is never reported with exit status 0, and nothing is left
// beside the output but, after a kill, the temporary of the killed run.
// Outputs that a run appends to keep every old element whole, and a run that
// failed gives back the room it took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"
#include "families/named_file.h"
#include "jpeg_fixtures.h"
#include "nqx.h"
#include "raster_fixtures.h"
#include "support.h"

namespace {

using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

// How a run treats its target, which selects the check in sweep: replaced and created targets are
// judged by their bytes, appended ones by their elements.
enum class Output { replaced, created, appended };

// One program run and the file it writes. setup fills an empty directory that is also the run's
// working directory, so args and target are plain names inside it. kind must agree with setup: a
// created target is absent beforehand, the other two kinds need it present.
struct OutputCase {
    const char *name;
    std::string program;
    std::vector<std::string> args;
    std::string target;
    Output kind;
    std::function<void(const TempDir &)> setup;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

void indexed(const TempDir &d, const std::string &name, int n = 1) {
    for (int i = 0; i < n; i++) {
        // The seed 3 + i makes the images differ, so n = 2 puts two distinct pictures into the
        // file.
        nqxtest::IndexedImage im{48, 32, nqxtest::noise(48 * 32, 3 + i), nqxtest::rainbow_palette()};
        ASSERT_TRUE(nqxtest::add_indexed(d.file(name), im));
    }
    nqx::named::drop();
}

void rgb(const TempDir &d, const std::string &name) {
    ASSERT_TRUE(nqxtest::add_rgb(d.file(name), {48, 32, nqxtest::noise(48 * 32 * 3, 5)}));
    nqx::named::drop();
}

// Old content for a target: a single element, tag 777 and ref 1, of 2000 noise bytes. An appending
// run must keep it whole.
void other_nqx(const TempDir &d, const std::string &name) {
    int32_t fid = Hopen(d.file(name).c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    Bytes b = nqxtest::noise(2000, 9);
    ASSERT_EQ(Hputelement(fid, 777, 1, b.data(), 2000), 2000);
    ASSERT_EQ(Hclose(fid), 0);
}

std::vector<OutputCase> cases() {
    auto in8 = [](const TempDir &d) { indexed(d, "in.nqx", 2); };
    auto in8_old = [](const TempDir &d) {
        indexed(d, "in.nqx", 2);
        other_nqx(d, "out.nqx");
    };
    // 48 * 32 = 1536 bytes, one for each pixel of the size given in rawimport's arguments.
    auto raw = [](const TempDir &d) { nqxtest::write_file(d.file("img.raw"), nqxtest::noise(48 * 32, 7)); };
    std::vector<OutputCase> v = {
        {"compactor new output", "compactor", {"in.nqx", "out.nqx"}, "out.nqx", Output::created, in8},
        {"compactor over an output", "compactor", {"in.nqx", "out.nqx"}, "out.nqx", Output::replaced, in8_old},
        {"quantize8 over an output", "quantize8", {"in.nqx", "out.nqx"}, "out.nqx", Output::replaced,
         [](const TempDir &d) {
             rgb(d, "in.nqx");
             other_nqx(d, "out.nqx");
         }},
        {"truecolor over an output", "truecolor", {"in.nqx", "out.nqx"}, "out.nqx", Output::replaced, in8_old},
        {"gifexport new GIF", "gifexport", {"in.nqx", "out.gif"}, "out.gif", Output::created, in8},
        {"gifexport over a GIF", "gifexport", {"in.nqx", "out.gif"}, "out.gif", Output::replaced,
         [](const TempDir &d) {
             indexed(d, "in.nqx", 2);
             nqxtest::write_file(d.file("out.gif"), nqxtest::noise(5000, 4));
         }},
        {"rawimport new output", "rawimport", {"48", "32", "new.nqx", "img.raw"}, "new.nqx", Output::created, raw},
        {"rawimport into an output", "rawimport", {"48", "32", "out.nqx", "img.raw"}, "out.nqx", Output::appended,
         [raw](const TempDir &d) {
             raw(d);
             other_nqx(d, "out.nqx");
         }},
        {"imgsqueeze new output", "imgsqueeze", {"out.nqx", "in.nqx"}, "out.nqx", Output::created, in8},
        {"imgstack new output", "imgstack", {"in.nqx", "-o", "out.nqx"}, "out.nqx", Output::created, in8},
        {"jpegimport new output", "jpegimport", {"a.jpg", "out.nqx"}, "out.nqx", Output::created,
         [](const TempDir &d) { nqxtest::write_file(d.file("a.jpg"), nqxtest::make_jpeg({})); }},
        {"palimport into an output", "palimport", {"p.pal", "out.nqx"}, "out.nqx", Output::appended,
         [](const TempDir &d) {
             nqxtest::write_file(d.file("p.pal"), nqxtest::noise(768, 6));
             other_nqx(d, "out.nqx");
         }},
        {"setforge new vgroup", "setforge", {"out.nqx", "group"}, "out.nqx", Output::appended,
         [](const TempDir &d) { other_nqx(d, "out.nqx"); }},
    };
    // The calls by name, each run alone.
    for (const char *call : {"DFR8putimage", "DF24putimage", "DFPputpal", "DFSDputdata", "SDstart", "Hopen"}) {
        // namedcall gets the call's name and the file as arguments, so each library call is swept
        // in a process of its own. out.nqx exists beforehand, and these calls are expected to put
        // a new file in its place.
        v.push_back({call, "namedcall", {call, "out.nqx"}, "out.nqx", Output::replaced,
                     [](const TempDir &d) { other_nqx(d, "out.nqx"); }});
    }
    for (const char *call : {"DFR8addimage", "DF24addimage", "DFPaddpal", "DFSDadddata", "SDstart"}) {
        v.push_back({call, "namedcall", {call, "out.nqx"}, "out.nqx", Output::created, [](const TempDir &) {}});
    }
    for (const char *call : {"DFR8addimage", "DF24addimage", "DFPaddpal", "DFSDadddata"}) {
        v.push_back({call, "namedcall", {call, "out.nqx"}, "out.nqx", Output::appended,
                     [](const TempDir &d) { other_nqx(d, "out.nqx"); }});
    }
    return v;
}

// googletest needs unique names without spaces or punctuation. The same call occurs under several
// kinds, so namedcall cases get the kind added: DFR8addimage gives DFR8addimage_creating and
// DFR8addimage_appending.
std::string case_name(const testing::TestParamInfo<OutputCase> &info) {
    std::string n = info.param.name;
    if (info.param.program == "namedcall")
        n += info.param.kind == Output::replaced ? " replacing" : info.param.kind == Output::created ? " creating" : " appending";
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

// Counting and fault injection share this list, so that number k of the count is also call k of
// the sweep.
const std::vector<nqxtest::FaultCall> kChanges = {nqxtest::FaultCall::write, nqxtest::FaultCall::pwrite,
                                                  nqxtest::FaultCall::ftruncate, nqxtest::FaultCall::fsync,
                                                  nqxtest::FaultCall::rename};

bool temporary_name(const std::string &n) {
    return n.rfind(".nqx-", 0) == 0 || n.rfind(".gifexport-", 0) == 0;
}

nqxtest::DirFiles files_in(const TempDir &d) { return nqxtest::files_in(d.path()); }

// Sweeps one case. SetUp records the directory before the run and the output of an undisturbed
// run; sweep then repeats the run with a fault at call 1, 2 and so on up to calls_, and compares
// each outcome with those two states. googletest builds a new fixture for each test, so the two
// sweeps of a case do not share a directory.
class WholeOutput : public testing::TestWithParam<OutputCase> {
protected:
    void SetUp() override {
        const OutputCase &c = GetParam();
        c.setup(dir_);
        before_ = files_in(dir_);
        snapshot_before_ = nqxtest::snapshot_elements(dir_.file(c.target));
        options_.cwd = dir_.path().string();
        nqxtest::RunResult clean;
        // The counting run is also the reference run: it leaves the finished output that is read
        // below.
        calls_ = nqxtest::count_calls(c.program, c.args, kChanges, options_, &clean);
        ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
        // With a count of 0 the sweep would loop zero times and pass without checking anything.
        ASSERT_GT(calls_, 0);
        complete_ = nqxtest::read_file(dir_.file(c.target));
        snapshot_complete_ = nqxtest::snapshot_elements(dir_.file(c.target));
        // The judge compares bytes: a second complete run must give the same.
        restore();
        ASSERT_EQ(nqxtest::run_program_with(c.program, c.args, options_).status, 0);
        ASSERT_EQ(nqxtest::read_file(dir_.file(c.target)), complete_) << "the output is not reproducible";
    }

    void restore() { nqxtest::restore_files(dir_.path(), before_); }

    // Judges each fault in turn by how the process ended, by the files beside the target, by the
    // target itself and last by the exit status.
    void sweep(nqxtest::FaultKind kind) {
        const OutputCase &c = GetParam();
        const bool killed = kind == nqxtest::FaultKind::sigkill;
        for (int64_t at = 1; at <= calls_; at++) {
            SCOPED_TRACE("fault at call " + std::to_string(at) + " of " + std::to_string(calls_));
            // Each round starts from the same files, otherwise the leftovers of one fault would
            // count against the next.
            restore();
            auto r = nqxtest::run_program_with_fault(c.program, c.args, {kChanges, at, 1, kind}, options_);
            // Death by SIGKILL shows that the chosen call was reached. After a failing call the
            // program has to end by itself, not by a signal.
            if (killed) {
                EXPECT_EQ(r.signal, SIGKILL);
            } else {
                EXPECT_EQ(r.signal, 0);
            }
            const auto now = files_in(dir_);
            for (const auto &[name, bytes] : now) {
                if (name == c.target) continue;
                // A file known from before is an input and must keep its bytes. A new one is
                // accepted only after a kill and under a temporary's name, because a run that
                // merely failed could still clean up.
                if (before_.count(name) != 0) {
                    EXPECT_EQ(bytes, before_.at(name)) << "input " << name << " changed";
                } else {
                    EXPECT_TRUE(killed && temporary_name(name)) << "left behind: " << name;
                }
            }
            const bool had = before_.count(c.target) != 0;
            const bool has = now.count(c.target) != 0;
            const bool complete = has && now.at(c.target) == complete_;
            if (c.kind != Output::appended) {
                // Old means the same bytes if the target was there before, and no file if it was
                // not. A partly written new output is therefore neither old nor complete.
                const bool old = had ? has && now.at(c.target) == before_.at(c.target) : !has;
                EXPECT_TRUE(old || complete) << "the output is neither the old file nor the complete one";
            } else {
                // An appended file may match neither state byte for byte and still hold whole
                // elements, so the elements are compared; an empty string means no complaint.
                const auto snap = nqxtest::snapshot_elements(dir_.file(c.target));
                EXPECT_EQ(nqxtest::old_or_new_contents(snapshot_before_, snapshot_complete_, snap), "");
                // The size must return to its old value only when a failed run added no element;
                // with a different element count this check is skipped.
                if (!killed && r.status != 0 && snap.elements.size() == snapshot_before_.elements.size()) {
                    EXPECT_EQ(now.at(c.target).size(), before_.at(c.target).size()) << "room not given back";
                }
            }
            // A run may complete its output in spite of the fault, and then either status is
            // accepted; anything less needs a nonzero one.
            if (!killed && !complete) {
                EXPECT_NE(r.status, 0) << "a failure reported as success: " << r.out << r.err;
            }
        }
    }

    TempDir dir_;
    nqxtest::RunOptions options_;
    // The state before the run, as bytes for restore and the comparisons, and as elements for
    // appended targets. complete_ and snapshot_complete_ hold the same two views of the finished
    // target.
    nqxtest::DirFiles before_;
    nqxtest::ElementSnapshot snapshot_before_, snapshot_complete_;
    Bytes complete_;
    int64_t calls_ = 0;
};

TEST_P(WholeOutput, KilledAnywhere) { sweep(nqxtest::FaultKind::sigkill); }
// Here the program lives on after the failed call, so its error handling and clean-up are
// exercised too.
TEST_P(WholeOutput, FailingAnywhere) { sweep(nqxtest::FaultKind::eio); }

INSTANTIATE_TEST_SUITE_P(Programs, WholeOutput, testing::ValuesIn(cases()), case_name);

// The new file reaches the disk before it takes the name: every replace
// syncs it, and when that sync fails the old file stays and the run fails.
TEST(SyncedBeforeRename, AFailingSyncLeavesTheOldFile) {
    struct Run {
        std::string program;
        std::vector<std::string> args;
        std::string target;
    };
    for (const Run &run : std::vector<Run>{{"compactor", {"in.nqx", "out.nqx"}, "out.nqx"},
                                           {"gifexport", {"in.nqx", "out.gif"}, "out.gif"},
                                           {"namedcall", {"DFR8putimage", "out.nqx"}, "out.nqx"},
                                           {"namedcall", {"Hopen", "out.nqx"}, "out.nqx"}}) {
        SCOPED_TRACE(run.program + " " + run.args[0]);
        TempDir dir;
        indexed(dir, "in.nqx", 1);
        other_nqx(dir, "out.nqx");
        nqxtest::write_file(dir.file("out.gif"), nqxtest::noise(300, 8));
        const auto before = files_in(dir);
        nqxtest::RunOptions options;
        options.cwd = dir.path().string();
        nqxtest::RunResult clean;
        // At least one fsync in a clean run proves that there is a sync to fail below. That run
        // also writes the output, hence the restore before the next one.
        EXPECT_GE(nqxtest::count_calls(run.program, run.args, {nqxtest::FaultCall::fsync}, options, &clean), 1);
        ASSERT_EQ(clean.status, 0);
        nqxtest::restore_files(dir.path(), before);
        auto r = nqxtest::run_program_with_fault(run.program, run.args, {{nqxtest::FaultCall::fsync}, 1, 1},
                                                 options);
        EXPECT_NE(r.status, 0);
        // Comparing the whole directory also catches a temporary left beside the old output.
        EXPECT_EQ(files_in(dir), before);
    }
}

// On a full disk rawimport reports the write's own code (9), never one of a
// clean-up; a new output is not left, an existing one keeps its size.
TEST(FullDisk, RawimportReportsTheWriteAndGivesBackTheRoom) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing output" : "new output");
        TempDir dir;
        nqxtest::write_file(dir.file("img.raw"), nqxtest::noise(48 * 32, 7));
        if (existing) other_nqx(dir, "out.nqx");
        const auto before = files_in(dir);
        // The 1536 image bytes cannot fit into 600. The limit applies to the file's size, not to
        // the bytes added, so an existing output, already over 2000 bytes, gets its own size plus
        // 600.
        const int64_t limit = existing ? static_cast<int64_t>(before.at("out.nqx").size()) + 600 : 600;
        nqxtest::RunOptions options;
        options.cwd = dir.path().string();
        auto r = nqxtest::run_program_with_file_limit("rawimport", {"48", "32", "out.nqx", "img.raw"}, limit,
                                                      options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(" Error: 9, in writing image out.nqx"), std::string::npos) << r.out;
        // An existing output must have its old bytes back, not just its old size, and no new name
        // may appear.
        EXPECT_EQ(files_in(dir), before);
    }
}

// Outputs that are no plain files: never renamed over.  A device is written
// where it is (and a full one is a failure before anything is copied); a
// directory is refused with the library's error stack.
TEST(OutputNode, DevicesAreWrittenInPlaceAndDirectoriesRefused) {
    TempDir dir;
    indexed(dir, "in.nqx", 1);
    // On Linux these numbers belong to /dev/null and /dev/full, and writes to the latter fail with
    // ENOSPC. With nodes in the scratch directory, a rename over the output would not touch the
    // real devices. Creating them needs privilege, without which the test fails here.
    ASSERT_EQ(::mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(dir.file("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    std::filesystem::create_directory(dir.file("sub"));
    const std::string cwd = dir.path().string();
    struct Run {
        std::string program, output;
        // -1 stands for any nonzero status; other values are compared exactly.
        int status;
    };
    for (const Run &run : std::vector<Run>{{"compactor", "null", 0},
                                           {"compactor", "full", 1},
                                           {"compactor", "sub", 1},
                                           {"gifexport", "null", 0},
                                           {"gifexport", "full", 255},
                                           {"quantize8", "full", -1}}) {
        SCOPED_TRACE(run.program + " to " + run.output);
        auto r = nqxtest::run_program(run.program, {"in.nqx", run.output}, "", cwd);
        if (run.status >= 0) {
            EXPECT_EQ(r.status, run.status) << r.out << r.err;
        } else {
            EXPECT_NE(r.status, 0);
        }
        if (run.program == "compactor" && run.status != 0) {
            EXPECT_NE(r.err.find("NQX error"), std::string::npos) << "the library's error stack: " << r.err;
            EXPECT_EQ(r.err.find("cannot write"), std::string::npos);
        }
    }
    // A rename over a node would have left a regular file under its name.
    struct stat st;
    ASSERT_EQ(::stat(dir.file("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(::stat(dir.file("full").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("sub")));
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted first. The exact list also shows
    // that no temporary was left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"full", "in.nqx", "null", "sub"}));
}

}  // namespace
