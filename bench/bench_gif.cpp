// GIF image-data encoding speed: WriteGIF against giflib's own encoder
// (EGifPutLine) on the same 4096 x 4096 pixels at b = 8, both writing to a
// sink that counts and discards the bytes; and the whole gifexport run on an
// NQX file holding the same pixels as one 8-bit image.  Reports MB/s of input
// pixels, then the ratios (goals: WriteGIF at least 1.3 times as fast as
// giflib, gifexport within 1.1 times the time of WriteGIF).
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "bench_support.h"
#include "gif_encoder.h"
#include "nqx.h"
#include "support.h"

namespace {

constexpr int kSide = 4096;
constexpr int kExponent = 8;

std::vector<std::uint8_t> varied_pixels() {
    // Noise of every value: LZW's hard case, short strings and frequent resets.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kSide) * kSide);
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (auto& p : px) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        p = static_cast<std::uint8_t>(s >> 24);
    }
    return px;
}

std::vector<std::uint8_t> ramp_pixels() {
    // A smooth diagonal ramp: long runs, long strings.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kSide) * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            px[static_cast<std::size_t>(y) * kSide + x] = static_cast<std::uint8_t>((x + y) / 32);
    return px;
}

const std::vector<std::uint8_t>& pixels(int which) {
    static const std::vector<std::uint8_t> varied = varied_pixels();
    static const std::vector<std::uint8_t> ramp = ramp_pixels();
    return which == 0 ? varied : ramp;
}

const char* kNames[] = {"varied", "ramp"};

using nqxbench::seconds;

void record(benchmark::State& state, const std::string& key, double total) {
    if (state.iterations() > 0) seconds()[key] = total / static_cast<double>(state.iterations());
}

// A stream that counts the bytes written to it and drops them.
ssize_t count_bytes(void* cookie, const char*, size_t n) {
    *static_cast<long*>(cookie) += static_cast<long>(n);
    return static_cast<ssize_t>(n);
}

void BM_WriteGIF(benchmark::State& state, int which) {
    const auto& px = pixels(which);
    std::uint8_t map[256];
    for (int p = 0; p < 256; ++p) map[p] = static_cast<std::uint8_t>(p);
    long written = 0;
    std::FILE* sink = fopencookie(&written, "wb", cookie_io_functions_t{nullptr, count_bytes, nullptr, nullptr});
    if (sink == nullptr) {
        state.SkipWithError("cannot open the counting stream");
        return;
    }
    long bytes_out = 0;
    double total = 0;
    for (auto _ : state) {
        written = 0;
        auto t0 = nqxbench::Clock::now();
        benchmark::DoNotOptimize(WriteGIF(sink, px.data(), kSide, kSide, map, kExponent));
        total += nqxbench::seconds_since(t0);
        bytes_out = written;
    }
    record(state, std::string("WriteGIF/") + kNames[which], total);
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(px.size()));
    state.counters["out_bytes"] = static_cast<double>(bytes_out);
}

int discard(GifFileType* gif, const GifByteType*, int n) {
    *static_cast<long*>(gif->UserData) += n;
    return n;
}

void BM_giflib(benchmark::State& state, int which) {
    const auto& src = pixels(which);
    // EGifPutLine masks the line in place, so it gets a copy.
    std::vector<GifPixelType> px(src.begin(), src.end());
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(i),
                                  static_cast<GifByteType>(i)};
    long bytes_out = 0;
    double total = 0;
    for (auto _ : state) {
        auto t0 = nqxbench::Clock::now();
        long written = 0;
        int err = 0;
        GifFileType* gif = EGifOpen(&written, discard, &err);
        ColorMapObject* map = GifMakeMapObject(256, colours);
        if (gif == nullptr || map == nullptr ||
            EGifPutScreenDesc(gif, kSide, kSide, kExponent, 0, map) != GIF_OK ||
            EGifPutImageDesc(gif, 0, 0, kSide, kSide, false, nullptr) != GIF_OK) {
            state.SkipWithError("giflib set-up failed");
            GifFreeMapObject(map);
            if (gif != nullptr) EGifCloseFile(gif, &err);
            return;
        }
        for (int y = 0; y < kSide; ++y)
            if (EGifPutLine(gif, px.data() + static_cast<std::size_t>(y) * kSide, kSide) != GIF_OK) {
                state.SkipWithError("EGifPutLine failed");
                break;
            }
        EGifCloseFile(gif, &err);
        GifFreeMapObject(map);
        total += nqxbench::seconds_since(t0);
        bytes_out = written;
    }
    record(state, std::string("giflib/") + kNames[which], total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(px.size()));
    state.counters["out_bytes"] = static_cast<double>(bytes_out);
}

// The NQX files gifexport reads: each image alone, without a palette (the
// identity map, b = 8, as above).
struct ExportFiles {
    nqxtest::TempDir dir;
    bool ok = true;
    ExportFiles() {
        for (int which = 0; which < 2; ++which) {
            std::string path = dir.file(std::string(kNames[which]) + ".nqx");
            if (DFR8addimage(path.c_str(), pixels(which).data(), kSide, kSide, NQX_RASTER_COMP_NONE) != 0) {
                std::fprintf(stderr, "setup: %s\n", HEstring(HEvalue(1)));
                ok = false;
            }
        }
    }
};

ExportFiles& export_files() {
    static ExportFiles f;
    return f;
}

// WriteGIF alone writing a real file, as gifexport must: the page cache's
// share of the time, which the counting sink above leaves out.
void BM_WriteGIF_file(benchmark::State& state, int which) {
    ExportFiles& f = export_files();
    const auto& px = pixels(which);
    std::uint8_t map[256];
    for (int p = 0; p < 256; ++p) map[p] = static_cast<std::uint8_t>(p);
    const std::string out = f.dir.file("alone.gif");
    double total = nqxbench::time_iterations(
        state, [&] { std::remove(out.c_str()); },
        [&] {
            std::FILE* file = std::fopen(out.c_str(), "wb");
            if (file == nullptr) return std::string("cannot create the output");
            static char buffer[1 << 16];
            std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
            benchmark::DoNotOptimize(WriteGIF(file, px.data(), kSide, kSide, map, kExponent));
            std::fclose(file);
            return std::string();
        });
    if (state.error_occurred()) return;  // no output, no time to compare
    record(state, std::string("WriteGIF_file/") + kNames[which], total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide);
}

void BM_gifexport(benchmark::State& state, int which) {
    ExportFiles& f = export_files();
    if (!f.ok) {
        state.SkipWithError("no NQX file");
        return;
    }
    const std::string in = f.dir.file(std::string(kNames[which]) + ".nqx");
    const std::string out = f.dir.file("out.gif");
    // Truncating the previous output is no part of the export.
    double total = nqxbench::time_iterations(
        state, [&] { std::remove(out.c_str()); },
        [&] {
            auto r = nqxtest::run_program("gifexport", {in, out});
            return r.status != 0 ? "gifexport failed: " + r.out : std::string();
        });
    record(state, std::string("gifexport/") + kNames[which], total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide);
}

}  // namespace

BENCHMARK_CAPTURE(BM_WriteGIF, varied, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_giflib, varied, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteGIF_file, varied, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_gifexport, varied, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteGIF, ramp, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_giflib, ramp, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteGIF_file, ramp, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_gifexport, ramp, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (int rc = nqxbench::run_benchmarks(argc, argv, [] {}); rc != 0) return rc;
    auto& s = seconds();
    for (const char* name : kNames) {
        std::string n = name;
        if (s.count("WriteGIF/" + n) && s.count("giflib/" + n))
            std::printf("%s: giflib / WriteGIF %.2f (goal: at least 1.3)\n", name,
                        s["giflib/" + n] / s["WriteGIF/" + n]);
        if (s.count("WriteGIF/" + n) && s.count("gifexport/" + n))
            std::printf("%s: gifexport / WriteGIF %.3f (%.1f ms against %.1f ms; goal: at most 1.1)\n", name,
                        s["gifexport/" + n] / s["WriteGIF/" + n], s["gifexport/" + n] * 1e3,
                        s["WriteGIF/" + n] * 1e3);
        if (s.count("WriteGIF_file/" + n) && s.count("gifexport/" + n))
            std::printf("%s: gifexport / WriteGIF writing a file %.3f (%.1f ms against %.1f ms)\n", name,
                        s["gifexport/" + n] / s["WriteGIF_file/" + n], s["gifexport/" + n] * 1e3,
                        s["WriteGIF_file/" + n] * 1e3);
    }
    return 0;
}
