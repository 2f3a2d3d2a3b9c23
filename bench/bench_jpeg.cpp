// jpegimport and jpegexport on a 200 MB file (a small JPEG followed by a long
// trailer) against cp of the same file, in the same run.  Goal: each program
// within 1.2 times the time of cp.  The ratios are printed after the runs,
// with dd through a 16 KiB buffer for reference.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "jpeg_fixtures.h"
#include "support.h"

namespace {

constexpr size_t kFileSize = size_t{200} << 20;

struct Fixture {
    nqxtest::TempDir dir;
    Fixture() {
        std::vector<uint8_t> bytes = nqxtest::make_jpeg(nqxtest::JpegOptions{});
        bytes.reserve(kFileSize);
        while (bytes.size() < kFileSize) bytes.push_back(static_cast<uint8_t>(bytes.size() * 131));
        nqxtest::write_file(dir.file("big.jpg"), bytes);
        // The NQX file that export reads.
        auto r = nqxtest::run_program("jpegimport", {"big.jpg", "big.nqx"}, "", dir.path().string());
        if (r.status != 0) std::fprintf(stderr, "setup import failed: %s\n", r.out.c_str());
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

std::map<std::string, double> &seconds() {
    static std::map<std::string, double> s;
    return s;
}

// Times one run of a program per iteration; the output is removed first.
void run_timed(benchmark::State &state, const std::string &key, const std::string &program,
               const std::vector<std::string> &args, const std::string &output) {
    Fixture &f = fixture();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(f.dir.file(output));
        // Each run starts with no write-back of the one before pending.
        ::sync();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        auto r = nqxtest::run_program(program, args, "", f.dir.path().string());
        auto t1 = std::chrono::steady_clock::now();
        if (r.status != 0) state.SkipWithError((program + " failed: " + r.out + r.err).c_str());
        total += std::chrono::duration<double>(t1 - t0).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
    seconds()[key] = total / static_cast<double>(state.iterations());
}

void BM_cp(benchmark::State &state) {
    run_timed(state, "cp", "/bin/cp", {"big.jpg", "copy.jpg"}, "copy.jpg");
}
// The same copy through a 16 KiB user-space buffer, as the programs must make
// it: the floor for them, where cp copies inside the kernel.
void BM_dd_16k(benchmark::State &state) {
    run_timed(state, "dd", "/bin/dd", {"if=big.jpg", "of=dd.jpg", "bs=16k", "status=none"}, "dd.jpg");
}
void BM_jpegimport(benchmark::State &state) {
    run_timed(state, "import", "jpegimport", {"big.jpg", "out.nqx"}, "out.nqx");
}
void BM_jpegexport(benchmark::State &state) {
    run_timed(state, "export", "jpegexport", {"big.nqx", "out.#.jpg"}, "out.2.jpg");
}

BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_dd_16k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_jpegimport)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_jpegexport)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto &s = seconds();
    if (s.count("cp") && s["cp"] > 0) {
        for (const char *k : {"dd", "import", "export"})
            if (s.count(k))
                std::printf("%s / cp: %.3f (%.1f ms against %.1f ms; %s)\n", k, s[k] / s["cp"],
                            s[k] * 1e3, s["cp"] * 1e3,
                            std::string(k) == "dd" ? "the floor of a 16 KiB copy" : "goal: at most 1.2");
    }
    return 0;
}
