// jpegimport and jpegexport on a 200 MB file (a small JPEG followed by a long
// trailer) against dd through a 16 KiB buffer of the same bytes, in the same
// run: the same 16 KiB transfers and the same system calls.  Goal: each
// program within 1.15 times dd.
//
// Import and export are timed in pairs with their dd: each iteration runs
// the program and its dd back to back (in alternating order), both with the
// same input in the page cache and no write-back pending, so that a load on
// the machine falls on both alike.  The dd of export reads the image's bytes
// from the NQX file itself (the element's offset and length).  The ratios of
// the pairs' totals are printed after the runs; cp is there for reference.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "jpeg_fixtures.h"
#include "nqx.h"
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
        // Where the image's bytes lie in it, for the dd that reads them.
        int32_t fid = Hopen(dir.file("big.nqx").c_str(), NQX_ACC_READ, 0);
        int32_t aid = fid == -1 ? -1 : Hstartread(fid, NQX_TAG_RASTER_IMAGE, NQX_WILDCARD);
        if (aid == -1 || Hinquire(aid, nullptr, nullptr, nullptr, &data_length, &data_offset, nullptr,
                                  nullptr, nullptr) != 0)
            std::fprintf(stderr, "setup: no image data in big.nqx\n");
        Hendaccess(aid);
        Hclose(fid);
    }
    int32_t data_offset = 0;
    int32_t data_length = 0;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

using nqxbench::seconds;

double run_once(Fixture &f, const std::string &program, const std::vector<std::string> &args,
                const std::string &output, std::string *error) {
    std::filesystem::remove(f.dir.file(output));
    ::sync();  // no write-back of the run before pending
    auto t0 = std::chrono::steady_clock::now();
    auto r = nqxtest::run_program(program, args, "", f.dir.path().string());
    auto t1 = std::chrono::steady_clock::now();
    if (r.status != 0) *error = program + " failed: " + r.out + r.err;
    return std::chrono::duration<double>(t1 - t0).count();
}

// The program and its dd, back to back, order alternating; the time of the
// program is the benchmark's, both totals are kept for the ratio.
void run_paired(benchmark::State &state, const std::string &key, const std::string &program,
                const std::vector<std::string> &args, const std::string &output,
                const std::vector<std::string> &dd_args) {
    Fixture &f = fixture();
    double ours = 0, dd = 0;
    bool dd_first = false;
    for (auto _ : state) {
        state.PauseTiming();
        std::string error;
        double t_dd = 0;
        if (dd_first) t_dd = run_once(f, "/bin/dd", dd_args, "dd.out", &error);
        double t = run_once(f, program, args, output, &error);
        if (!dd_first) t_dd = run_once(f, "/bin/dd", dd_args, "dd.out", &error);
        dd_first = !dd_first;
        if (!error.empty()) state.SkipWithError(error.c_str());
        state.SetIterationTime(t);
        ours += t;
        dd += t_dd;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
    state.counters["dd_ms"] = dd * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = dd > 0 ? ours / dd : 0;
    seconds()[key] = ours;
    seconds()[key + " dd"] = dd;
}

void BM_cp(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        std::string error;
        double t = run_once(f, "/bin/cp", {"big.jpg", "copy.jpg"}, "copy.jpg", &error);
        if (!error.empty()) state.SkipWithError(error.c_str());
        state.SetIterationTime(t);
        state.ResumeTiming();
    }
}
void BM_jpegimport_vs_dd(benchmark::State &state) {
    run_paired(state, "import", "jpegimport", {"big.jpg", "out.nqx"}, "out.nqx",
               {"if=big.jpg", "of=dd.out", "bs=16k", "status=none"});
}
void BM_jpegexport_vs_dd(benchmark::State &state) {
    const Fixture &f = fixture();
    run_paired(state, "export", "jpegexport", {"big.nqx", "out.#.jpg"}, "out.2.jpg",
               {"if=big.nqx", "of=dd.out", "bs=16k", "status=none", "iflag=skip_bytes,count_bytes",
                "skip=" + std::to_string(f.data_offset), "count=" + std::to_string(f.data_length)});
}

BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_jpegimport_vs_dd)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();
BENCHMARK(BM_jpegexport_vs_dd)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();

}  // namespace

int main(int argc, char **argv) {
    if (int rc = nqxbench::run_benchmarks(argc, argv, [] { fixture(); }); rc != 0) return rc;
    auto &s = seconds();
    for (const char *k : {"import", "export"}) {
        std::string key = k;
        if (s.count(key) && s[key + " dd"] > 0)
            std::printf("%s / dd: %.3f (%.1f ms against %.1f ms in all; goal: at most 1.15)\n", k,
                        s[key] / s[key + " dd"], s[key] * 1e3, s[key + " dd"] * 1e3);
    }
    return 0;
}
