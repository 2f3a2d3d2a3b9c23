// Dataset speed, each against its comparison in the same run:
//   - imgstack of 4 files × 256 images of 512 × 512 against cp of the inputs
//     (goal ≤ 1.5×; peak memory ≤ 1.1× the stack);
//   - imgstack of 20,000 images of 64 × 64 in one file against cp (≤ 2×);
//   - an SD write of a 512 MiB float32 dataset (a smooth field plus seeded
//     noise) in 4 MiB chunks, raw against dd bs=1M (≤ 1.2×) and deflate
//     level 1 against gzip -1 of the same bytes (≤ 1.1× on one thread,
//     ≤ 1.6 / min(4, cores) × with the chunks encoded in parallel, the file
//     the same as the one-thread run's);
//   - chunkprobe's list mode on 10,000 datasets against 1,000 (≤ 12×).
// The files live under /tmp and are removed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mfnqx.h"
#include "nqx.h"
#include "storage/special.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Made before the benchmarks run and removed after they end.
const nqxbench::WorkDir g_work("datasets");

std::string work(const std::string &name) { return g_work.file(name); }

using nqxbench::seconds_of;

using nqxbench::shell;

// Runs a program of the suite; its wall time and peak resident set (KiB).
struct Run {
    double seconds = 0;
    long peak_kib = 0;
};

Run run(const std::string &program, const std::vector<std::string> &args) {
    Run r;
    pid_t pid = 0;
    r.seconds = seconds_of([&] {
        pid = fork();
        if (pid == 0) {
            std::vector<std::string> argv{nqxtest::program_path(program)};
            argv.insert(argv.end(), args.begin(), args.end());
            if (!freopen("/dev/null", "w", stdout)) _exit(127);
            nqxbench::exec_child(argv[0], argv);
        }
        int status = 0;
        struct rusage ru{};
        if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s failed\n", program.c_str());
            std::abort();
        }
        r.peak_kib = ru.ru_maxrss;
    });
    return r;
}

void make_images(const std::string &path, int count, int32_t w, int32_t h) {
    if (fs::exists(path)) return;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    for (int i = 0; i < count; i++) {
        for (size_t k = 0; k < img.size(); k++) img[k] = static_cast<uint8_t>(k * 7 + i);
        int32_t rc = i == 0 ? DFR8putimage(path.c_str(), img.data(), w, h, NQX_RASTER_COMP_NONE)
                            : DFR8addimage(path.c_str(), img.data(), w, h, NQX_RASTER_COMP_NONE);
        if (rc != 0) std::abort();
    }
}

void BM_ImgstackLargeImagesAgainstCp(benchmark::State &state) {
    std::vector<std::string> inputs;
    for (int f = 0; f < 4; f++) {
        inputs.push_back(work("large" + std::to_string(f) + ".nqx"));
        make_images(inputs.back(), 256, 512, 512);
    }
    std::string out = work("large_out.nqx");
    double ratio = 0, memory = 0;
    for (auto _ : state) {
        fs::remove_all(work("cp"));
        fs::create_directories(work("cp"));
        shell("sync");
        double cp = seconds_of([&] {
            shell("cp " + inputs[0] + " " + inputs[1] + " " + inputs[2] + " " + inputs[3] + " " + work("cp"));
        });
        fs::remove(out);
        shell("sync");
        std::vector<std::string> args = inputs;
        args.push_back("-o");
        args.push_back(out);
        Run r = run("imgstack", args);
        ratio = r.seconds / cp;
        memory = double(r.peak_kib) * 1024 / (1024.0 * 512 * 512);
        state.counters["cp_s"] = cp;
        state.counters["imgstack_s"] = r.seconds;
    }
    state.counters["ratio_to_cp"] = ratio;
    state.counters["peak_over_stack"] = memory;
}
BENCHMARK(BM_ImgstackLargeImagesAgainstCp)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ImgstackManySmallImagesAgainstCp(benchmark::State &state) {
    std::string in = work("small.nqx");
    make_images(in, 20000, 64, 64);
    std::string out = work("small_out.nqx");
    for (auto _ : state) {
        fs::remove(work("small_cp.nqx"));
        shell("sync");
        double cp = seconds_of([&] { shell("cp " + in + " " + work("small_cp.nqx")); });
        fs::remove(out);
        shell("sync");
        Run r = run("imgstack", {in, "-o", out});
        state.counters["cp_s"] = cp;
        state.counters["imgstack_s"] = r.seconds;
        state.counters["ratio_to_cp"] = r.seconds / cp;
    }
}
BENCHMARK(BM_ImgstackManySmallImagesAgainstCp)->Iterations(1)->Unit(benchmark::kMillisecond);

// 512 MiB of float32: 8192 rows of 16384 values, a smooth field plus noise.
constexpr int32_t kRows = 8192, kCols = 16384, kChunkRows = 64;  // 4 MiB chunks

std::vector<float> field_rows(int32_t first, int32_t n, std::mt19937 &rng) {
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> v(static_cast<size_t>(n) * kCols);
    for (int32_t r = 0; r < n; r++)
        for (int32_t c = 0; c < kCols; c++)
            v[static_cast<size_t>(r) * kCols + c] =
                std::sin(0.001f * float(first + r)) * std::cos(0.0007f * float(c)) + noise(rng);
    return v;
}

// The raw bytes, for dd and gzip, written once.
std::string raw_field() {
    std::string path = work("field.raw");
    if (fs::exists(path)) return path;
    FILE *f = std::fopen(path.c_str(), "wb");
    std::mt19937 rng(42);
    for (int32_t r = 0; r < kRows; r += kChunkRows) {
        auto rows = field_rows(r, kChunkRows, rng);
        if (std::fwrite(rows.data(), sizeof(float), rows.size(), f) != rows.size()) std::abort();
    }
    std::fclose(f);
    return path;
}

// Writes the dataset from the raw file, 4 MiB (one chunk) at a time; the
// time of the SD calls alone.
double sd_write(const std::string &out, bool deflate) {
    std::string raw = raw_field();
    FILE *in = std::fopen(raw.c_str(), "rb");
    std::vector<float> rows(static_cast<size_t>(kChunkRows) * kCols);
    fs::remove(out);
    double t = 0;
    int32_t sd = -1, sds = -1;
    t += seconds_of([&] {
        sd = SDstart(out.c_str(), NQX_SD_CREATE);
        const int32_t dims[2] = {kRows, kCols};
        sds = SDcreate(sd, "field", NQX_NT_FLOAT32, 2, dims);
        nqx_chunk_def def{};
        def.comp.chunk_lengths[0] = kChunkRows;
        def.comp.chunk_lengths[1] = kCols;
        def.comp.comp_type = deflate ? NQX_COMP_DEFLATE : NQX_COMP_NONE;
        def.comp.params.deflate.level = 1;
        if (SDsetchunk(sds, &def, deflate ? NQX_CHUNK | NQX_COMP : NQX_CHUNK) != 0) std::abort();
    });
    for (int32_t r = 0; r < kRows; r += kChunkRows) {
        if (std::fread(rows.data(), sizeof(float), rows.size(), in) != rows.size()) std::abort();
        t += seconds_of([&] {
            const int32_t start[2] = {r, 0}, edge[2] = {kChunkRows, kCols};
            if (SDwritedata(sds, start, nullptr, edge, rows.data()) != 0) std::abort();
        });
    }
    t += seconds_of([&] {
        if (SDendaccess(sds) != 0 || SDend(sd) != 0) std::abort();
    });
    std::fclose(in);
    return t;
}

void BM_SdWrite512MiBRawAgainstDd(benchmark::State &state) {
    std::string raw = raw_field();
    for (auto _ : state) {
        // Each run starts with no dirty pages left by the one before, so that
        // neither waits for the other's writeback.
        fs::remove(work("dd.raw"));
        shell("sync");
        double dd = seconds_of([&] { shell("dd if=" + raw + " of=" + work("dd.raw") + " bs=1M status=none"); });
        shell("sync");
        double ours = sd_write(work("raw.nqx"), false);
        state.counters["dd_s"] = dd;
        state.counters["sd_s"] = ours;
        state.counters["ratio_to_dd"] = ours / dd;
    }
}
BENCHMARK(BM_SdWrite512MiBRawAgainstDd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SdWrite512MiBDeflate1AgainstGzip(benchmark::State &state) {
    std::string raw = raw_field();
    for (auto _ : state) {
        shell("sync");
        double gz = seconds_of([&] { shell("gzip -1 -c " + raw + " > " + work("field.gz")); });
        shell("sync");
        nqx::chunked::set_encode_threads(1);
        double one = sd_write(work("deflate1.nqx"), true);
        shell("sync");
        nqx::chunked::set_encode_threads(0);
        double ours = sd_write(work("deflate.nqx"), true);
        // The parallel run writes the bytes of the one-thread run.
        shell("cmp -s " + work("deflate1.nqx") + " " + work("deflate.nqx"));
        state.counters["gzip1_s"] = gz;
        state.counters["sd_1thread_s"] = one;
        state.counters["sd_parallel_s"] = ours;
        state.counters["ratio_1thread_to_gzip1"] = one / gz;
        state.counters["ratio_parallel_to_gzip1"] = ours / gz;
        state.counters["gzip_bytes"] = double(fs::file_size(work("field.gz")));
        state.counters["nqx_bytes"] = double(fs::file_size(work("deflate.nqx")));
    }
}
BENCHMARK(BM_SdWrite512MiBDeflate1AgainstGzip)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string many_datasets(int n) {
    std::string path = work("list" + std::to_string(n) + ".nqx");
    if (fs::exists(path)) return path;
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    const int32_t dims[1] = {4};
    const int32_t v[4] = {1, 2, 3, 4};
    const int32_t start[1] = {0};
    for (int i = 0; i < n; i++) {
        std::string name = "dataset" + std::to_string(i);
        int32_t sds = SDcreate(sd, name.c_str(), NQX_NT_INT32, 1, dims);
        if (sds == -1 || SDwritedata(sds, start, nullptr, dims, v) != 0 || SDendaccess(sds) != 0) std::abort();
    }
    if (SDend(sd) != 0) std::abort();
    return path;
}

void BM_ChunkprobeList10000Against1000(benchmark::State &state) {
    std::string small = many_datasets(1000), large = many_datasets(10000);
    for (auto _ : state) {
        double t1 = run("chunkprobe", {small}).seconds;
        double t10 = run("chunkprobe", {large}).seconds;
        state.counters["t1000_s"] = t1;
        state.counters["t10000_s"] = t10;
        state.counters["ratio"] = t10 / t1;
    }
}
BENCHMARK(BM_ChunkprobeList10000Against1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
