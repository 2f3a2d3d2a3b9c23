// The raster programs against their yardsticks, in the same run:
//   quantize8 of a 4096 x 4096 noise image (whole run) against Pillow's
//     quantize call alone (same cube as a palette image, Floyd-Steinberg, the
//     image already in memory), goal at most 0.6;
//   truecolor -s2 of a 4096 x 4096 image against cp of a file of the output's
//     size, goal at most 2;
//   imgsqueeze -r of 16 labelled 2048 x 2048 uncompressed images against cp
//     of the input, goal at most 2;
//   imgsqueeze -j75 of the same against cjpeg -grayscale -quality 75 of the
//     same images as PGM files, goal at most 1.3.
// The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nqx.h"
#include "raster_fixtures.h"
#include "support.h"

namespace {

constexpr int32_t kQuantSide = 4096;
constexpr int32_t kExpandSide = 4096;
constexpr int32_t kSqueezeSide = 2048;
// 16 images of 2048 x 2048 one-byte pixels make 16 * 4,194,304 = 67,108,864 bytes, or 64 MiB of
// pixels for each pass of imgsqueeze.
constexpr int kSqueezeImages = 16;
// This is both the iteration count of the benchmarks and the number of timings the Pillow script
// is asked to print, so each iteration has a timing of its own.
constexpr int kRuns = 5;

// Pillow times its quantize call alone, kRuns times, on the raw noise.
const char *kPillowScript = R"(
import sys, time
from PIL import Image
w = h = int(sys.argv[2])
im = Image.frombytes('RGB', (w, h), open(sys.argv[1], 'rb').read())
cube = []
for ri in range(6):
    for gi in range(7):
        for bi in range(6):
            cube += [255 * ri // 5, 255 * gi // 6, 255 * bi // 5]
pal = Image.new('P', (1, 1))
pal.putpalette([0] * 6 + cube + [0] * 6)
for _ in range(int(sys.argv[3])):
    t = time.perf_counter()
    im.quantize(palette=pal, dither=Image.Dither.FLOYDSTEINBERG)
    print(time.perf_counter() - t)
)";

// One instance serves all the benchmarks. A step that fails only prints a line to stderr and the
// constructor goes on, so a fault here shows up later as a failing program.
struct Fixture {
    nqxtest::TempDir dir;
    Fixture() {
        // quantize8: a noise image, and the same bytes raw for Pillow.
        nqxtest::RgbImage rgb{kQuantSide, kQuantSide,
                              nqxtest::noise(size_t{kQuantSide} * kQuantSide * 3, 1)};
        // The raw file has no header: it is 4096 * 4096 * 3 = 50,331,648 bytes, just what the
        // script's frombytes needs for an RGB image of that side.
        nqxtest::write_file(dir.file("noise.rgb"), rgb.pixels);
        if (!nqxtest::add_rgb(dir.file("noise24.nqx"), rgb)) std::fprintf(stderr, "setup: rgb\n");
        // The script goes into the temporary directory because python3 is started there and is
        // given the bare name pillow.py.
        nqxtest::write_file(dir.file("pillow.py"), std::string(kPillowScript));

        // truecolor: an 8-bit image with a palette.
        nqxtest::IndexedImage r8{kExpandSide, kExpandSide,
                                 nqxtest::noise(size_t{kExpandSide} * kExpandSide, 2),
                                 nqxtest::rainbow_palette()};
        if (!nqxtest::add_indexed(dir.file("r8.nqx"), r8)) std::fprintf(stderr, "setup: r8\n");

        // imgsqueeze: 16 labelled smooth images, and each one as a PGM file.
        const std::string many = dir.file("many.nqx");
        // Each pass adds one image to the same many.nqx and writes the same pixels as a PGM file.
        // The term k * 16 shifts the grey levels, so the 16 images differ.
        for (int k = 0; k < kSqueezeImages; k++) {
            nqxtest::IndexedImage im;
            im.width = im.height = kSqueezeSide;
            im.pixels.resize(size_t{kSqueezeSide} * kSqueezeSide);
            // The sum is cut to one byte. At k = 1, x = 8, y = 9 it is 2 + 3 + 16 + 0 = 21; at k =
            // 15 and x = y = 2047 it is 511 + 682 + 240 + 4092 = 5525, which leaves 149. The
            // product x * y stays below 2^22, so int32_t holds it.
            for (int32_t y = 0; y < kSqueezeSide; y++)
                for (int32_t x = 0; x < kSqueezeSide; x++)
                    im.pixels[size_t(y) * kSqueezeSide + x] =
                        static_cast<uint8_t>((x / 4 + y / 3 + k * 16 + ((x * y) >> 10)) & 255);
            if (!nqxtest::add_indexed(many, im)) std::fprintf(stderr, "setup: many\n");
            // The binary PGM header gives the width, the height and a largest value of 255, which
            // means one byte per pixel. The pixels must follow its last newline directly.
            std::string pgm = "P5\n" + std::to_string(kSqueezeSide) + " " +
                              std::to_string(kSqueezeSide) + "\n255\n";
            std::vector<uint8_t> bytes(pgm.begin(), pgm.end());
            bytes.insert(bytes.end(), im.pixels.begin(), im.pixels.end());
            nqxtest::write_file(dir.file("img" + std::to_string(k) + ".pgm"), bytes);
        }
        // The scan has to begin at the first image. Each DFR8getdims that returns 0 describes the
        // next one, and DFR8lastref must be asked before the following call, while it still names
        // that image.
        DFR8restart();
        int32_t w, h, p;
        std::vector<uint16_t> refs;
        while (DFR8getdims(many.c_str(), &w, &h, &p) == 0) refs.push_back(DFR8lastref());
        // The labels are written only after all refs are collected, so the scan does not run while
        // the file is being changed.
        for (size_t k = 0; k < refs.size(); k++) {
            std::string label = "image " + std::to_string(k);
            if (DFANputlabel(many.c_str(), NQX_TAG_RASTER_GROUP, refs[k], label.c_str()) != 0)
                std::fprintf(stderr, "setup: label\n");
        }
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

using nqxbench::seconds;

using Command = std::pair<std::string, std::vector<std::string>>;

// Times the commands of one iteration together; the outputs are removed
// before each iteration.
void run_timed(benchmark::State &state, const std::string &key,
               const std::vector<Command> &commands, const std::vector<std::string> &outputs) {
    Fixture &f = fixture();
    double total = nqxbench::time_iterations(
        state,
        [&] {
            // Removing a file that does not exist is no error, so the first iteration needs no
            // special case.
            for (auto &o : outputs) std::filesystem::remove(f.dir.file(o));
            ::sync();
        },
        [&] {
            std::string error;  // the first failure's; every command still runs
            // The commands run one after another, each in the temporary directory, which is why
            // their arguments are bare file names.
            for (auto &[program, args] : commands) {
                auto r = nqxtest::run_program(program, args, "", f.dir.path().string());
                if (r.status != 0 && error.empty()) error = program + " failed: " + r.out + r.err;
            }
            return error;
        });
    nqxbench::keep_mean(state, key, total);
}

void BM_quantize8(benchmark::State &state) {
    run_timed(state, "quantize8", {{"quantize8", {"noise24.nqx", "q8.nqx"}}}, {"q8.nqx"});
}

void BM_pillow_quantize(benchmark::State &state) {
    Fixture &f = fixture();
    // Python runs once, before the loop, for all the iterations. Its start-up, the loading of the
    // image and the building of the palette are not in the times it prints.
    auto r = nqxtest::run_program("/usr/bin/python3",
                                  {"pillow.py", "noise.rgb", std::to_string(kQuantSide),
                                   std::to_string(kRuns)},
                                  "", f.dir.path().string());
    std::vector<double> times;
    std::istringstream in(r.out);
    // The script prints one number per line; reading stops at the end of the output or at the
    // first word that is not a number.
    for (double t; in >> t;) times.push_back(t);
    if (r.status != 0 || times.empty()) {
        state.SkipWithError(("python3 with PIL failed: " + r.err).c_str());
        // After SkipWithError the loop ends without running its body. The return then leaves
        // "pillow" unset, and ratio() prints nothing for it.
        for (auto _ : state) {
        }
        return;
    }
    double total = 0;
    size_t k = 0;
    for (auto _ : state) {
        // The modulo keeps the index in range if there are more iterations than timings: with five
        // timings, the sixth iteration takes times[0] again.
        double t = times[k++ % times.size()];
        state.SetIterationTime(t);
        total += t;
    }
    // This is a mean in seconds. It is stored here directly because nothing is timed in this
    // function, so run_timed has no part in it.
    seconds()["pillow"] = total / static_cast<double>(state.iterations());
}

void BM_truecolor_s2(benchmark::State &state) {
    run_timed(state, "truecolor", {{"truecolor", {"-s2", "r8.nqx", "r24.nqx"}}}, {"r24.nqx"});
}

// The yardstick copies a file of the output's size.
void BM_cp_truecolor_output(benchmark::State &state) {
    Fixture &f = fixture();
    // BM_truecolor_s2 leaves its last output behind, and that is used when present. When it did
    // not run, truecolor is run here, outside the timed commands.
    if (!std::filesystem::exists(f.dir.file("r24.nqx")))
        nqxtest::run_program("truecolor", {"-s2", "r8.nqx", "r24.nqx"}, "", f.dir.path().string());
    // With the error code, a missing file is reported through ec and does not throw.
    std::error_code ec;
    auto size = std::filesystem::file_size(f.dir.file("r24.nqx"), ec);
    if (ec) {
        state.SkipWithError("no truecolor output to size the copy by");
        for (auto _ : state) {
        }
        return;
    }
    std::vector<uint8_t> bytes(size);
    // 131 is odd, so the low byte passes through all 256 values before it repeats.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 131);
    nqxtest::write_file(f.dir.file("r24size.bin"), bytes);
    run_timed(state, "cp_truecolor", {{"/bin/cp", {"r24size.bin", "copy.bin"}}}, {"copy.bin"});
}

void BM_imgsqueeze_r(benchmark::State &state) {
    // The output file is the first argument here, ahead of the option and the input.
    run_timed(state, "squeeze_r", {{"imgsqueeze", {"sq.nqx", "-r", "many.nqx"}}}, {"sq.nqx"});
}

void BM_cp_imgsqueeze_input(benchmark::State &state) {
    run_timed(state, "cp_many", {{"/bin/cp", {"many.nqx", "copy.nqx"}}}, {"copy.nqx"});
}

void BM_imgsqueeze_j75(benchmark::State &state) {
    run_timed(state, "squeeze_j", {{"imgsqueeze", {"sqj.nqx", "-j75", "many.nqx"}}}, {"sqj.nqx"});
}

void BM_cjpeg_16_pgm(benchmark::State &state) {
    std::vector<Command> commands;
    std::vector<std::string> outputs;
    // All 16 cjpeg runs form one iteration, to stand against one imgsqueeze run over 16 images.
    // The time therefore includes 16 process starts against one.
    for (int k = 0; k < kSqueezeImages; k++) {
        std::string out = "img" + std::to_string(k) + ".jpg";
        commands.push_back({"/usr/bin/cjpeg",
                            {"-grayscale", "-quality", "75", "-outfile", out,
                             "img" + std::to_string(k) + ".pgm"}});
        outputs.push_back(out);
    }
    run_timed(state, "cjpeg", commands, outputs);
}

// The work is done in child processes, whose CPU time is not the benchmark's own, so wall-clock
// time is used.
BENCHMARK(BM_quantize8)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
// Manual time makes the figures given to SetIterationTime the reported ones; the loop itself does
// no work.
BENCHMARK(BM_pillow_quantize)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseManualTime();
BENCHMARK(BM_truecolor_s2)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
// Benchmarks run in the order of registration, so this one stands after BM_truecolor_s2, whose
// output gives it the size.
BENCHMARK(BM_cp_truecolor_output)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_imgsqueeze_r)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_cp_imgsqueeze_input)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_imgsqueeze_j75)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_cjpeg_16_pgm)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();

// Prints one quotient of mean times, for example 0.3 s against 0.6 s as 0.500. A missing key or a
// zero yardstick prints nothing, and a missed goal does not change the exit status.
void ratio(const char *what, const char *ours, const char *theirs, double goal) {
    auto &s = seconds();
    if (!s.count(ours) || !s.count(theirs) || s[theirs] <= 0) return;
    std::printf("%s: %.3f (%.1f ms against %.1f ms; goal: at most %.1f)\n", what,
                s[ours] / s[theirs], s[ours] * 1e3, s[theirs] * 1e3, goal);
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = nqxbench::run_benchmarks(argc, argv, [] { fixture(); }); rc != 0) return rc;
    // The second and third arguments must be spelt exactly like the keys stored by the benchmarks;
    // a wrong one drops its line without a message.
    ratio("quantize8 / Pillow quantize", "quantize8", "pillow", 0.6);
    ratio("truecolor -s2 / cp of its output", "truecolor", "cp_truecolor", 2.0);
    ratio("imgsqueeze -r / cp of its input", "squeeze_r", "cp_many", 2.0);
    ratio("imgsqueeze -j75 / cjpeg of 16 PGM files", "squeeze_j", "cjpeg", 1.3);
    return 0;
}
