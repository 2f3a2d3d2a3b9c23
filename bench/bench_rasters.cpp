// The raster calls against the system's own tools, in the same run:
//   reading one 8192 x 8192 plain image into memory    vs cat to /dev/null  goal <= 1.5
//   reading one 4096 x 4096 grey JPEG image             vs djpeg             goal <= 1.2
//   writing a 4096 x 4096 grey JPEG image (quality 75)  vs cjpeg -quality 75 goal <= 1.2
//   writing a run-length image of 64 MiB (runs 1-64)    vs cp of 64 MiB      goal <= 2.5
// Each library run starts without the file kept open by an earlier call, as a
// program's first call would.  The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "families/named_file.h"
#include "nqx.h"
#include "support.h"

// POSIX leaves it to the program to declare environ. It is handed to posix_spawnp so that the
// children get this process's environment.
extern char **environ;

namespace {

// 8192 * 8192 is 67,108,864, the same as the 64 MiB of run data, which lets BM_write_rle pass that
// data as an image of this side.
constexpr int kPlainSide = 8192;
constexpr int kJpegSide = 4096;
constexpr int kQuality = 75;

using Bytes = std::vector<uint8_t>;

// Runs a program with its standard output going to out_path; its exit status.
int spawn(const std::vector<std::string> &args, const std::string &out_path) {
    // The file action opens out_path as descriptor 1 in the child only; this process keeps its own
    // standard output.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    // posix_spawnp wants pointers to non-const char but does not write through them. They point
    // into args, which outlives the call.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // The p variant searches PATH, so bare names such as cat work. It returns the error number
    // itself, and pid is set only when that is 0.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, so callers need only compare with
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes grey_pattern(int side) {
    // The cast comes before the multiplication so that the size is computed as size_t and not as
    // int.
    Bytes b(static_cast<size_t>(side) * side);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++)
            b[static_cast<size_t>(y) * side + x] = static_cast<uint8_t>((x / 3 + y / 5 + ((x * y) >> 9)) & 0xFF);
    return b;
}

// Runs of 1 to 64 equal pixels, from a fixed seed.
Bytes runs(size_t n) {
    Bytes b(n);
    // The fixed seed gives the same runs each time, so results of different runs of the program
    // can be compared.
    std::mt19937 gen(20261220);
    std::uniform_int_distribution<int> len(1, 64), val(0, 255);
    for (size_t i = 0; i < n;) {
        // The last run is cut to what is left: with 10 bytes to go and a drawn length of 40, k is
        // 10, and the loop ends exactly at n.
        size_t k = std::min(n - i, static_cast<size_t>(len(gen)));
        // Two neighbouring runs can draw the same value and then join, so a stretch of equal
        // pixels may be longer than 64.
        std::fill_n(b.begin() + static_cast<long>(i), k, static_cast<uint8_t>(val(gen)));
        i += k;
    }
    return b;
}

// The pixel data stays in memory for the whole program, so the write benchmarks do not read or
// build their input while they are timed.
struct Fixture {
    nqxtest::TempDir dir;
    Bytes plain = grey_pattern(kPlainSide);
    Bytes grey = grey_pattern(kJpegSide);
    Bytes rle = runs(size_t{64} << 20);
    // Holds the larger of the two images read, so the JPEG one fits too. Filling it here touches
    // its memory before the first timed read.
    Bytes buffer = Bytes(static_cast<size_t>(kPlainSide) * kPlainSide, 1);
    std::string f(const char *name) const { return dir.file(name); }
    Fixture() {
        DFR8setpalette(nullptr);
        if (DFR8putimage(f("plain.nqx").c_str(), plain.data(), kPlainSide, kPlainSide, 0) != 0)
            std::fprintf(stderr, "setup: plain image failed\n");
        nqx_comp_params q{};
        // BM_write_jpeg sets no parameters of its own; this call is the one place where the
        // library is given kQuality, the value cjpeg gets on its command line.
        q.jpeg.quality = kQuality;
        q.jpeg.force_baseline = 1;
        DFR8setcompress(NQX_RASTER_COMP_JPEG, &q);
        if (DFR8putimage(f("jpeg.nqx").c_str(), grey.data(), kJpegSide, kJpegSide, NQX_RASTER_COMP_JPEG) != 0)
            std::fprintf(stderr, "setup: JPEG image failed\n");
        // The same stream as a file for djpeg, and the pixels as a PGM for cjpeg.
        int32_t fid = Hopen(f("jpeg.nqx").c_str(), NQX_ACC_READ, 0);
        // DFR8lastref must still name the JPEG image, so no other image may be written in between.
        // Hgetelement is given no buffer size, so the buffer is made as long as the element first.
        Bytes stream(static_cast<size_t>(Hlength(fid, NQX_TAG_RASTER_IMAGE, DFR8lastref())));
        Hgetelement(fid, NQX_TAG_RASTER_IMAGE, DFR8lastref(), stream.data());
        Hclose(fid);
        nqxtest::write_file(f("grey.jpg"), stream);
        std::string head = "P5\n" + std::to_string(kJpegSide) + " " + std::to_string(kJpegSide) + "\n255\n";
        Bytes pgm(head.begin(), head.end());
        // The grey levels are the very array that was given to DFR8putimage, so cjpeg and the
        // library compress the same pixels.
        pgm.insert(pgm.end(), grey.begin(), grey.end());
        nqxtest::write_file(f("grey.pgm"), pgm);
        nqxtest::write_file(f("runs.raw"), rle);
        // Setup leaves the library with a file open; dropping it here keeps that from carrying
        // over into the first benchmark.
        nqx::named::drop();
    }
};

Fixture &fixture() {
    static Fixture fx;
    return fx;
}

using nqxbench::seconds;

template <typename F>
void timed(benchmark::State &state, const std::string &key, const std::string &output, F &&work) {
    Fixture &fx = fixture();
    // The first lambda prepares an iteration and the second does the work. The work returns a
    // bool, which becomes an empty string for success or a text that names the key.
    double total = nqxbench::time_iterations(
        state,
        [&] {
            // An empty output name marks a benchmark that writes no file of its own.
            if (!output.empty()) std::filesystem::remove(fx.f(output.c_str()));
            nqx::named::drop();
            ::sync();
        },
        [&] {
            bool ok = work(fx);
            nqx::named::drop();  // a program's exit closes the file
            return ok ? std::string() : key + " failed";
        });
    nqxbench::keep_mean(state, key, total);
}

void BM_cat_plain(benchmark::State &state) {
    timed(state, "cat", "", [](Fixture &fx) { return spawn({"cat", fx.f("plain.nqx")}, "/dev/null") == 0; });
}
void BM_read_plain(benchmark::State &state) {
    timed(state, "read_plain", "", [](Fixture &fx) {
        int32_t w, h, p;
        // Without the restart, the scan would go on from the iteration before, past the only image
        // in the file.
        DFR8restart();
        // The && fixes the order: DFR8getdims fills w and h, and DFR8getimage is called with them
        // only if that succeeded.
        return DFR8getdims(fx.f("plain.nqx").c_str(), &w, &h, &p) == 0 &&
               DFR8getimage(fx.f("plain.nqx").c_str(), fx.buffer.data(), w, h, nullptr) == 0;
    });
}
void BM_djpeg(benchmark::State &state) {
    // djpeg sends its decoded image to standard output, which is /dev/null here, so no disk write
    // is counted against it.
    timed(state, "djpeg", "", [](Fixture &fx) { return spawn({"djpeg", fx.f("grey.jpg")}, "/dev/null") == 0; });
}
void BM_read_jpeg(benchmark::State &state) {
    timed(state, "read_jpeg", "", [](Fixture &fx) {
        int32_t w, h, p;
        DFR8restart();
        return DFR8getdims(fx.f("jpeg.nqx").c_str(), &w, &h, &p) == 0 &&
               DFR8getimage(fx.f("jpeg.nqx").c_str(), fx.buffer.data(), w, h, nullptr) == 0;
    });
}
void BM_cjpeg(benchmark::State &state) {
    timed(state, "cjpeg", "out.jpg", [](Fixture &fx) {
        // The JPEG goes to the file named by -outfile; /dev/null only takes what might come on
        // standard output.
        return spawn({"cjpeg", "-quality", std::to_string(kQuality), "-grayscale", "-outfile", fx.f("out.jpg"),
                      fx.f("grey.pgm")},
                     "/dev/null") == 0;
    });
}
void BM_write_jpeg(benchmark::State &state) {
    timed(state, "write_jpeg", "wj.nqx", [](Fixture &fx) {
        return DFR8putimage(fx.f("wj.nqx").c_str(), fx.grey.data(), kJpegSide, kJpegSide,
                            NQX_RASTER_COMP_JPEG) == 0;
    });
}
void BM_cp_64m(benchmark::State &state) {
    timed(state, "cp", "copy.raw",
          [](Fixture &fx) { return spawn({"cp", fx.f("runs.raw"), fx.f("copy.raw")}, "/dev/null") == 0; });
}
void BM_write_rle(benchmark::State &state) {
    timed(state, "write_rle", "rle.nqx", [](Fixture &fx) {
        // The side is that of the plain image, since 8192 * 8192 uses up the 64 MiB of run data
        // exactly.
        return DFR8putimage(fx.f("rle.nqx").c_str(), fx.rle.data(), kPlainSide, kPlainSide,
                            NQX_RASTER_COMP_RLE) == 0;
    });
}

// Wall-clock time is needed for a fair ratio: the tools work in child processes, the library calls
// in this one.
BENCHMARK(BM_cat_plain)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_read_plain)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_djpeg)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_read_jpeg)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_cjpeg)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_write_jpeg)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_cp_64m)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_write_rle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (int rc = nqxbench::run_benchmarks(argc, argv, [] { fixture(); }); rc != 0) return rc;
    auto &s = seconds();
    struct Pair {
        const char *ours, *theirs;
        double goal;
    };
    // Each pair names the library's key first and its yardstick second, spelt as in the calls of
    // timed(). A new benchmark appears in the summary only when its pair is added here.
    for (Pair p : {Pair{"read_plain", "cat", 1.5}, Pair{"read_jpeg", "djpeg", 1.2},
                   Pair{"write_jpeg", "cjpeg", 1.2}, Pair{"write_rle", "cp", 2.5}}) {
        // When only some of the benchmarks ran, a pair with a missing half is passed over.
        if (s.count(p.ours) && s.count(p.theirs) && s[p.theirs] > 0)
            std::printf("%s / %s: %.3f (%.1f ms against %.1f ms; goal: at most %.1f)\n", p.ours, p.theirs,
                        s[p.ours] / s[p.theirs], s[p.ours] * 1e3, s[p.theirs] * 1e3, p.goal);
    }
    return 0;
}
