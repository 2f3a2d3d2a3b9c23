// What the benchmark programs share: the seconds kept for the ratios printed
// after the runs, the clock and the timed loop, the exec of a forked child,
// and the body of main.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace nqxbench {

using Clock = std::chrono::steady_clock;

// Seconds by key, filled by the runs and read by the summary after them.
inline std::map<std::string, double> &seconds() {
    static std::map<std::string, double> s;
    return s;
}

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The wall time of one call of f.
template <typename F>
double seconds_of(F &&f) {
    auto t0 = Clock::now();
    f();
    return seconds_since(t0);
}

// Times `work` once an iteration, after `prepare`, which is not timed; the
// total seconds.  work gives a failure's message, or "" when it succeeded: a
// failure ends the benchmark with that message.
template <typename Prepare, typename Work>
double time_iterations(benchmark::State &state, Prepare &&prepare, Work &&work) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        auto t0 = Clock::now();
        std::string error = work();
        total += seconds_since(t0);
        if (!error.empty()) state.SkipWithError(error.c_str());
    }
    return total;
}

// Keeps the mean seconds of an iteration under key.
inline void keep_mean(benchmark::State &state, const std::string &key, double total) {
    seconds()[key] = total / static_cast<double>(state.iterations());
}

// For a forked child, its redirections made: becomes exe with this argument
// vector (argv[0] included), or exits with 127.
[[noreturn]] inline void exec_child(const std::string &exe, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

// A scratch folder under /tmp (or `base`), named after the benchmark and the
// process, made at construction and removed with everything in it at
// destruction.
class WorkDir {
public:
    explicit WorkDir(const std::string &name, const std::filesystem::path &base = "/tmp")
        : path_(base / ("nqx_bench_" + name + "_" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    // The path of a file inside the folder.
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Runs a shell command; a failure ends the benchmark program, whose figures
// would mean nothing.
inline void shell(const std::string &cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::abort();
    }
}

// Runs the registered benchmarks; `setup` makes the fixture first, so that
// no run pays for it.  0, or 1 when the arguments are not understood.
template <typename F>
int run_benchmarks(int &argc, char **argv, F &&setup) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace nqxbench
