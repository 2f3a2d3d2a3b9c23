// A compressed (not chunked) dataset of 400 rows of 4 KiB (1.6 MB, deflate
// level 6) written row by row from the last row to the first, against one
// write of the whole dataset: the time (goal: within a small factor of the
// whole write, and linear in the rows) and the file size (goal: that of the
// whole write) are printed after the runs.  The files live under /tmp and
// are removed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mfnqx.h"
#include "nqx.h"

namespace {

constexpr int32_t kRows = 400, kCols = 4096;

const nqxbench::WorkDir g_work("compressed_pieces");
std::vector<uint8_t> g_values;

void make_values() {
    g_values.resize(static_cast<size_t>(kRows) * kCols);
    uint32_t x = 12345;
    for (size_t i = 0; i < g_values.size(); i++) {
        x = x * 1103515245u + 12345u;
        g_values[i] = static_cast<uint8_t>((i / 64) + ((x >> 28) & 3));  // compressible, not trivial
    }
}

// Writes the dataset into a new file, whole or row by row from the last;
// "" or what failed.
std::string write_file(const std::string &path, bool reverse_rows) {
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    if (sd == -1) return "SDstart";
    const int32_t dims[2] = {kRows, kCols};
    int32_t sds = SDcreate(sd, "d", NQX_NT_UINT8, 2, dims);
    nqx_comp_params p{};
    p.words[0] = 6;
    if (sds == -1 || SDsetcompress(sds, NQX_COMP_DEFLATE, &p) != 0) return "SDsetcompress";
    if (reverse_rows) {
        for (int32_t r = kRows - 1; r >= 0; r--) {
            const int32_t start[2] = {r, 0}, edge[2] = {1, kCols};
            if (SDwritedata(sds, start, nullptr, edge, g_values.data() + static_cast<size_t>(r) * kCols) != 0)
                return "SDwritedata";
        }
    } else {
        const int32_t start[2] = {0, 0};
        if (SDwritedata(sds, start, nullptr, dims, g_values.data()) != 0) return "SDwritedata";
    }
    if (SDendaccess(sds) != 0 || SDend(sd) != 0) return "SDend";
    return "";
}

void run(benchmark::State &state, const std::string &key, bool reverse_rows) {
    const std::string path = g_work.file(key + ".nqx");
    double total = nqxbench::time_iterations(
        state, [&] { std::filesystem::remove(path); }, [&] { return write_file(path, reverse_rows); });
    nqxbench::keep_mean(state, key, total);
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}

void BM_CompressedWholeWrite(benchmark::State &state) { run(state, "whole", false); }
void BM_CompressedRowsLastToFirst(benchmark::State &state) { run(state, "reverse", true); }

BENCHMARK(BM_CompressedWholeWrite)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressedRowsLastToFirst)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    int rc = nqxbench::run_benchmarks(argc, argv, make_values);
    auto &s = nqxbench::seconds();
    if (rc == 0 && s.count("whole") && s.count("reverse")) {
        std::printf("rows last to first / whole write: %.2fx (%.1f ms against %.1f ms)\n",
                    s["reverse"] / s["whole"], s["reverse"] * 1e3, s["whole"] * 1e3);
        std::printf("file bytes: reverse %ju, whole %ju\n",
                    static_cast<uintmax_t>(std::filesystem::file_size(g_work.file("reverse.nqx"))),
                    static_cast<uintmax_t>(std::filesystem::file_size(g_work.file("whole.nqx"))));
    }
    return rc;
}
