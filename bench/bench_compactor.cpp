// compactor speed: a 1 GiB file of 1 MiB plain elements against cp of the
// same file in the same run (goal: within 1.2x of cp; dd with a 1 MiB buffer
// is shown too), and files of many
// small elements (goal: time linear in the count; compare 6,000 and 60,000).
// The files live under /tmp and are removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nqx.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kMiB = 1 << 20;
constexpr int kBigElements = 1024;

// Made before the benchmarks run and removed after they end.
const nqxbench::WorkDir g_work("compactor");

const fs::path &work_dir() { return g_work.path(); }

std::string make_file(const std::string &name, int count, int32_t size) {
    std::string path = (work_dir() / name).string();
    if (fs::exists(path)) return path;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    for (int i = 0; i < count; i++) {
        for (size_t k = 0; k < data.size(); k += 4096) data[k] = static_cast<uint8_t>(i + k);
        if (Hputelement(fid, 500, static_cast<uint16_t>(i + 2), data.data(), size) != size) std::abort();
    }
    if (Hclose(fid) != 0) std::abort();
    return path;
}

using nqxbench::seconds_of;

void run_compactor(const std::string &in, const std::string &out) {
    fs::remove(out);
    auto r = nqxtest::run_program("compactor", {in, out});
    if (r.status != 0) {
        std::fprintf(stderr, "compactor failed: %s\n", r.err.c_str());
        std::abort();
    }
}

void BM_Compact1GiBAgainstCp(benchmark::State &state) {
    std::string in = make_file("big.nqx", kBigElements, kMiB);
    std::string out = (work_dir() / "big_out.nqx").string();
    std::string copy = (work_dir() / "big_cp.nqx").string();
    double cp_total = 0, dd_total = 0, ours_total = 0;
    for (auto _ : state) {
        fs::remove(copy);
        double cp = seconds_of([&] {
            if (std::system(("cp " + in + " " + copy).c_str()) != 0) std::abort();
        });
        fs::remove(copy);
        // dd copies through a user-space buffer of the same size, as compactor
        // must (cp copies inside the kernel where it can).
        dd_total += seconds_of([&] {
            if (std::system(("dd if=" + in + " of=" + copy + " bs=1M status=none").c_str()) != 0) std::abort();
        });
        double ours = seconds_of([&] { run_compactor(in, out); });
        state.SetIterationTime(ours);
        cp_total += cp;
        ours_total += ours;
    }
    state.counters["cp_s"] = cp_total / static_cast<double>(state.iterations());
    state.counters["compactor_s"] = ours_total / static_cast<double>(state.iterations());
    state.counters["dd_s"] = dd_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_total / cp_total;
    state.counters["ratio_dd"] = ours_total / dd_total;
    fs::remove(out);
    fs::remove(copy);
    fs::remove(in);
}
BENCHMARK(BM_Compact1GiBAgainstCp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CompactSmallElements(benchmark::State &state) {
    int count = static_cast<int>(state.range(0));
    std::string in = make_file("small_" + std::to_string(count) + ".nqx", count, 100);
    std::string out = (work_dir() / "small_out.nqx").string();
    double total = 0;
    for (auto _ : state) {
        double t = seconds_of([&] { run_compactor(in, out); });
        state.SetIterationTime(t);
        total += t;
    }
    state.counters["us_per_element"] = total * 1e6 / (static_cast<double>(count) * static_cast<double>(state.iterations()));
    fs::remove(out);
}
BENCHMARK(BM_CompactSmallElements)->Arg(6000)->Arg(60000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
