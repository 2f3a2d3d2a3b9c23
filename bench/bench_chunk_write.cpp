// Writes of a chunked element through HMCcreate, each against its comparison
// in the same run: a 512 MiB float32 field (a smooth field plus seeded noise,
// big-endian as files keep it) in 4 MiB chunks of 64 whole rows,
//   - raw, against dd bs=1M of the same 512 MiB (goal ≤ 1.2×);
//   - deflate level 1 on one encoding thread, against gzip -1 of the same
//     bytes (goal ≤ 1.1×);
//   - deflate level 1 on min(4, cores) threads (goal ≤ 1.6 / min(4, cores) ×
//     gzip -1), the file checked to be the one-thread run's byte for byte.
// The field is made once and kept in memory; the files live under /tmp and
// are removed at the end.  Each timed run starts after a sync, so that none
// waits for the writeback of the one before.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "nqx.h"
#include "storage/special.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kRows = 8192;
constexpr int32_t kCols = 16384;
constexpr int32_t kChunkRows = 64;  // 64 × 16384 × 4 bytes: 4 MiB
constexpr size_t kBytes = size_t{kRows} * kCols * sizeof(float);
constexpr int32_t kPiece = 1 << 20;  // bytes per Hwrite, as dd's blocks

// Made before the benchmarks run and removed after they end.
const nqxbench::WorkDir g_work("chunk_write");

std::string work(const std::string &name) { return g_work.file(name); }

using nqxbench::seconds_of;

using nqxbench::shell;

// The field's bytes, big-endian, made once; also written to a raw file for
// dd and gzip.
const std::vector<uint8_t> &field() {
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(kBytes);
        std::mt19937 rng(42);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        size_t at = 0;
        for (int32_t r = 0; r < kRows; r++)
            for (int32_t c = 0; c < kCols; c++) {
                float x = std::sin(0.001f * float(r)) * std::cos(0.0007f * float(c)) + noise(rng);
                uint32_t u;
                std::memcpy(&u, &x, sizeof u);
                v[at++] = static_cast<uint8_t>(u >> 24);
                v[at++] = static_cast<uint8_t>(u >> 16);
                v[at++] = static_cast<uint8_t>(u >> 8);
                v[at++] = static_cast<uint8_t>(u);
            }
        return v;
    }();
    return bytes;
}

std::string raw_file() {
    std::string path = work("field.raw");
    if (fs::exists(path)) return path;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(field().data(), 1, kBytes, f) != kBytes || std::fclose(f) != 0) std::abort();
    return path;
}

// Creates the file and writes the whole field through one chunked element:
// the time from Hopen to the end of Hclose.
double chunked_write(const std::string &out, int32_t comp_type) {
    const auto &data = field();
    fs::remove(out);
    shell("sync");
    return seconds_of([&] {
        int32_t fid = Hopen(out.c_str(), NQX_ACC_CREATE, 0);
        nqx_chunk_layout l{};
        l.value_size = 4;
        l.rank = 2;
        l.dims[0] = kRows;
        l.dims[1] = kCols;
        l.chunk_dims[0] = kChunkRows;
        l.chunk_dims[1] = kCols;
        l.comp_type = comp_type;
        l.comp_params.deflate.level = 1;
        int32_t aid = HMCcreate(fid, 2000, 1, &l);
        if (aid == -1) std::abort();
        for (size_t at = 0; at < kBytes; at += kPiece)
            if (Hwrite(aid, kPiece, data.data() + at) != kPiece) std::abort();
        if (Hendaccess(aid) != 0 || Hclose(fid) != 0) std::abort();
    });
}

size_t cores() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4); }

void BM_ChunkWrite512MiBRawAgainstDd(benchmark::State &state) {
    std::string raw = raw_file();
    for (auto _ : state) {
        fs::remove(work("dd.raw"));
        shell("sync");
        double dd = seconds_of([&] { shell("dd if=" + raw + " of=" + work("dd.raw") + " bs=1M status=none"); });
        double ours = chunked_write(work("raw.nqx"), NQX_COMP_NONE);
        state.counters["dd_s"] = dd;
        state.counters["nqx_s"] = ours;
        state.counters["ratio_to_dd"] = ours / dd;
        state.counters["goal_ratio"] = 1.2;
    }
}
BENCHMARK(BM_ChunkWrite512MiBRawAgainstDd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChunkWrite512MiBDeflate1AgainstGzip(benchmark::State &state) {
    std::string raw = raw_file();
    for (auto _ : state) {
        fs::remove(work("field.gz"));
        shell("sync");
        double gz = seconds_of([&] { shell("gzip -1 -c " + raw + " > " + work("field.gz")); });
        nqx::chunked::set_encode_threads(1);
        double one = chunked_write(work("deflate1.nqx"), NQX_COMP_DEFLATE);
        nqx::chunked::set_encode_threads(0);
        double many = chunked_write(work("deflate4.nqx"), NQX_COMP_DEFLATE);
        // The parallel run writes the bytes of the one-thread run.
        shell("cmp -s " + work("deflate1.nqx") + " " + work("deflate4.nqx"));
        state.counters["gzip1_s"] = gz;
        state.counters["nqx_1thread_s"] = one;
        state.counters["nqx_threads"] = double(cores());
        state.counters["nqx_parallel_s"] = many;
        state.counters["ratio_1thread_to_gzip1"] = one / gz;
        state.counters["goal_1thread"] = 1.1;
        state.counters["ratio_parallel_to_gzip1"] = many / gz;
        state.counters["goal_parallel"] = 1.6 / double(cores());
        state.counters["gzip_bytes"] = double(fs::file_size(work("field.gz")));
        state.counters["nqx_bytes"] = double(fs::file_size(work("deflate4.nqx")));
    }
}
BENCHMARK(BM_ChunkWrite512MiBDeflate1AgainstGzip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
