// GIF image-data encoding speed: WriteGIF against giflib's own encoder
// (EGifPutLine) on the same 4096 x 4096 pixels at b = 8, both writing to a
// sink that counts and discards the bytes.  Reports MB/s of input pixels.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include <sys/types.h>

#include "gif_encoder.h"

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
    for (auto _ : state) {
        written = 0;
        benchmark::DoNotOptimize(WriteGIF(sink, px.data(), kSide, kSide, map, kExponent));
        bytes_out = written;
    }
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
    for (auto _ : state) {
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
        bytes_out = written;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(px.size()));
    state.counters["out_bytes"] = static_cast<double>(bytes_out);
}

}  // namespace

BENCHMARK_CAPTURE(BM_WriteGIF, varied, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_giflib, varied, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteGIF, ramp, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_giflib, ramp, 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
