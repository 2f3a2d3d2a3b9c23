// externalize, run as a program.
//
// BM_BigElement: one 512 MiB element moved out to a new data file, against cp
// of the same NQX file, in alternation so that both see the same state of the
// machine.  The counter "ratio" is externalize's time over cp's (goal: at most
// 1.1).
//
// BM_SmallElements/n: n elements of 16 bytes moved out.  The time at 60,000
// should stay within 3.5 times the time at 20,000 (linear, not quadratic).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nqx.h"
#include "support.h"

namespace {

constexpr int64_t kBigSize = int64_t{512} << 20;
constexpr int32_t kChunk = 1 << 20;
constexpr int32_t kSmallSize = 16;

using Clock = std::chrono::steady_clock;

// Runs a program with its output to /dev/null, in directory cwd; its time in
// seconds, or -1 when it failed.
double timed_run(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        nqxbench::exec_child(exe, args);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

bool make_big(const std::string &path) {
    std::vector<uint8_t> buf(kChunk);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 131 + 7);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = Hstartaccess(fid, NQX_TAG_SD_DATA, 2, NQX_ACCESS_WRITE);
    bool ok = aid != -1;
    for (int64_t done = 0; ok && done < kBigSize; done += kChunk) ok = Hwrite(aid, kChunk, buf.data()) == kChunk;
    ok = Hendaccess(aid) == 0 && ok;
    return Hclose(fid) == 0 && ok;
}

void BM_BigElement(benchmark::State &state) {
    nqxtest::TempDir dir;
    const std::string cwd = dir.path().string();
    double ours = 0, cp = 0;
    bool ok = true;
    // Each pass starts from the same clean state: nothing dirty in the page
    // cache that the kernel would be writing back meanwhile.
    auto settle = [&] {
        ::unlink(dir.file("copy.nqx").c_str());
        ::unlink(dir.file("DataFile").c_str());
        ::sync();
    };
    for (auto _ : state) {
        if (!make_big(dir.file("big.nqx"))) ok = false;
        settle();
        double c = timed_run("/bin/cp", {"cp", "big.nqx", "copy.nqx"}, cwd);
        settle();
        double e = timed_run(nqxtest::program_path("externalize"), {"externalize", "big.nqx"}, cwd);
        if (c < 0 || e < 0 || std::filesystem::file_size(dir.file("DataFile")) != static_cast<uintmax_t>(kBigSize))
            ok = false;
        cp += c;
        ours += e;
        state.SetIterationTime(e);
    }
    settle();
    if (!ok) state.SkipWithError("a pass failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["externalize_MiBps"] = 512.0 * n / ours;
    state.counters["cp_MiBps"] = 512.0 * n / cp;
    state.counters["ratio"] = ours / cp;
}
BENCHMARK(BM_BigElement)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_SmallElements(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    nqxtest::TempDir dir;
    const std::string cwd = dir.path().string();
    const std::string pristine = dir.file("pristine.nqx");
    {
        uint8_t data[kSmallSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        int32_t fid = Hopen(pristine.c_str(), NQX_ACC_CREATE, 0);
        for (int i = 0; i < n; i++)
            if (Hputelement(fid, NQX_TAG_SD_DATA, static_cast<uint16_t>(i + 2), data, kSmallSize) != kSmallSize) {
                state.SkipWithError("Hputelement failed");
                return;
            }
        Hclose(fid);
    }
    for (auto _ : state) {
        ::unlink(dir.file("DataFile").c_str());
        std::filesystem::copy_file(pristine, dir.file("small.nqx"), std::filesystem::copy_options::overwrite_existing);
        double t = timed_run(nqxtest::program_path("externalize"), {"externalize", "small.nqx"}, cwd);
        if (t < 0 || std::filesystem::file_size(dir.file("DataFile")) != static_cast<uintmax_t>(n) * kSmallSize) {
            state.SkipWithError("externalize failed");
            return;
        }
        state.SetIterationTime(t);
    }
}
BENCHMARK(BM_SmallElements)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
