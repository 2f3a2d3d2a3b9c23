// The hostile environments of tests/support/faults.h: a test that injects a
// fault must be able to trust that the fault happened where it asked.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "faults.h"
#include "nqx.h"
#include "jpeg_fixtures.h"
#include "support.h"

namespace {

using nqxtest::Fault;
using nqxtest::FaultCall;
using nqxtest::FaultKind;

// Runs the program inside the scratch directory, so bare names such as a.jpg in its arguments mean
// the files that dir.file() names here.
nqxtest::RunOptions in_dir(const nqxtest::TempDir &dir) {
    nqxtest::RunOptions o;
    o.cwd = dir.path().string();
    return o;
}

// A run without faults first counts the writes, n; the cases then place their faults relative to
// n.
TEST(FaultSupport, CountsAndFailsTheChosenCall) {
    nqxtest::TempDir dir;
    nqxtest::write_file(dir.file("a.jpg"), nqxtest::make_jpeg({}));
    nqxtest::RunResult clean;
    int64_t n = nqxtest::count_calls("jpegimport", {"a.jpg", "x.nqx"}, nqxtest::writes(), in_dir(dir), &clean);
    ASSERT_EQ(clean.status, 0) << clean.out;
    // More than three writes keep the first, second and last apart, so the cases strike different
    // calls.
    ASSERT_GT(n, 3);
    struct Case {
        const char *name;
        Fault fault;
        int status, signal;
    };
    // A fault gives the calls, the number of the first one hit (from 1), how many are hit (0 for
    // all from there on) and the kind. A killed program shows status -1 and its signal.
    const Case cases[] = {
        {"EIO on the last write", {nqxtest::writes(), n, 1, FaultKind::eio}, 1, 0},
        {"ENOSPC from the second write on", {nqxtest::writes(), 2, 0, FaultKind::enospc}, 1, 0},
        {"killed at the first write", {nqxtest::writes(), 1, 1, FaultKind::sigkill}, -1, SIGKILL},
        {"the open fails", {{FaultCall::open}, 1, 1, FaultKind::eio}, 1, 0},
        {"past the last write: nothing happens", {nqxtest::writes(), n + 1, 1, FaultKind::eio}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An output left by the last case would be appended to, which could change the number of
        // writes and make n wrong.
        std::filesystem::remove(dir.file("y.nqx"));
        auto r = nqxtest::run_program_with_fault("jpegimport", {"a.jpg", "y.nqx"}, c.fault, in_dir(dir));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.signal, c.signal);
    }
}

TEST(FaultSupport, FileLimitMakesWritesFail) {
    nqxtest::TempDir dir;
    std::vector<uint8_t> big = nqxtest::make_jpeg({});
    // Five times the 20000-byte limit, so the import cannot fit.
    big.resize(100000, 0x55);
    nqxtest::write_file(dir.file("a.jpg"), big);
    int32_t fid = Hopen(dir.file("x.nqx").c_str(), NQX_ACC_CREATE, 0);  // appended to, so it stays
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hclose(fid), 0);
    auto r = nqxtest::run_program_with_file_limit("jpegimport", {"a.jpg", "x.nqx"}, 20000, in_dir(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);  // SIGXFSZ is ignored: the write fails instead
    EXPECT_LE(std::filesystem::file_size(dir.file("x.nqx")), 20000u);
}

}  // namespace
