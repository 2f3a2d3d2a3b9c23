// rasterdump of a file of 10,000 images of 64 x 64 without palettes against
// split -b 4096 of the same pixel bytes into 10,000 files, in the same run.
// Goal: rasterdump within 2 times the time of split.  The ratio is printed
// after the runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nqx.h"
#include "support.h"

namespace {

// The count is used three times: to size the pixel buffer, to bound the loop that adds the images,
// and as the items of one iteration. The three must stay equal for the item rate to be right.
constexpr int kImages = 10000;
constexpr int kSide = 64;
// 64 * 64 gives 4096 bytes, the piece size passed to split -b, so each piece holds exactly one
// image. If kSide changes, that argument must change with it.
constexpr std::size_t kImageBytes = std::size_t{kSide} * kSide;

struct Fixture {
    nqxtest::TempDir dir;
    Fixture() {
        std::vector<std::uint8_t> all(kImageBytes * kImages);
        // A fixed seed gives the same pixels on every run. The unsigned product wraps modulo 2^32,
        // and bits 16 to 23 are taken because the low bits of such a generator repeat quickly.
        std::uint32_t s = 12345;
        for (auto &v : all) {
            s = s * 1103515245u + 12345u;
            v = static_cast<std::uint8_t>(s >> 16);
        }
        nqxtest::write_file(dir.file("pixels.raw"), all);
        const std::string nqx = dir.file("many.nqx");
        for (int i = 0; i < kImages; i++) {
            // Image i starts at byte 4096 * i of the buffer that was also written to pixels.raw,
            // so both programs handle the same bytes in the same order.
            if (DFR8addimage(nqx.c_str(), all.data() + kImageBytes * i, kSide, kSide, NQX_RASTER_COMP_NONE) != 0) {
                std::fprintf(stderr, "setup: image %d not written: %s\n", i, HEstring(HEvalue(1)));
                break;
            }
        }
        std::filesystem::create_directory(dir.file("out"));
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

using nqxbench::seconds;

// Times one run of a program per iteration in an emptied output directory.
void run_timed(benchmark::State &state, const std::string &key, const std::string &program,
               const std::vector<std::string> &args) {
    Fixture &f = fixture();
    const std::string out = f.dir.file("out");
    double total = nqxbench::time_iterations(
        state,
        [&] {
            // Both programs would otherwise find their files of the iteration before. Recreating
            // the directory also gives the child its working directory, from which ../ reaches the
            // inputs.
            std::filesystem::remove_all(out);
            std::filesystem::create_directory(out);
            ::sync();
        },
        [&] {
            auto r = nqxtest::run_program(program, args, "", out);
            // An empty string stands for success; anything else is the text of the failure.
            return r.status != 0 ? program + " failed: " + r.out + r.err : std::string();
        });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kImages);
    nqxbench::keep_mean(state, key, total);
}

void BM_split(benchmark::State &state) {
    // Five suffix letters give 26^5 = 11,881,376 names, more than the 10,000 pieces need.
    run_timed(state, "split", "/usr/bin/split", {"-b", "4096", "-a", "5", "../pixels.raw", "img"});
}
void BM_rasterdump(benchmark::State &state) {
    run_timed(state, "rasterdump", "rasterdump", {"../many.nqx"});
}

BENCHMARK(BM_split)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_rasterdump)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (int rc = nqxbench::run_benchmarks(argc, argv, [] { fixture(); }); rc != 0) return rc;
    auto &s = seconds();
    // Both keys are looked up before they are read, so a benchmark that did not run gives no ratio
    // line instead of a false one.
    if (s.count("split") && s.count("rasterdump") && s["split"] > 0)
        std::printf("rasterdump / split: %.3f (%.1f ms against %.1f ms; goal: at most 2)\n",
                    s["rasterdump"] / s["split"], s["rasterdump"] * 1e3, s["split"] * 1e3);
    return 0;
}
