// setforge ingest: records as text on standard input, through the program
// itself.  Reports MB/s of text and the child's peak resident memory, for two
// input sizes (the memory should not grow with the input).  Baselines on the
// same text: fscanf, one stdio call per value, and cat to /dev/null (the cost
// of only moving the text).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support.h"

namespace {

enum Shape { kFloatShorts, kDoubles };  // X=f,Y=2s and X=D

const char *format_of(Shape shape) { return shape == kFloatShorts ? "X=f,Y=2s" : "X=D"; }

// Text of `values` values: for X=f,Y=2s three to a record (a float and two
// shorts), for X=D one 64-bit float of 6 to 17 significant digits a line.
void make_text(const std::string &path, Shape shape, long values) {
    FILE *f = std::fopen(path.c_str(), "w");
    unsigned x = 12345;
    if (shape == kFloatShorts) {
        for (long i = 0; i < values; i += 3) {
            x = x * 1103515245u + 12345u;
            std::fprintf(f, "%d.%03u %d %d\n", static_cast<int>(x >> 20) - 2048, x % 1000,
                         static_cast<int>((x >> 8) % 65536) - 32768, static_cast<int>(x % 30000));
        }
    } else {
        for (long i = 0; i < values; i++) {
            x = x * 1103515245u + 12345u;
            unsigned y = x * 1103515245u + 12345u;
            double v = (static_cast<double>(x) / 4294967296.0 - 0.5) * 1000.0;
            std::fprintf(f, "%.*g\n", 6 + static_cast<int>(y >> 28) % 12, v);
        }
    }
    std::fclose(f);
}

struct Input {
    nqxtest::TempDir dir;
    std::string text;
    long bytes = 0;
    Input(Shape shape, long values) {
        text = dir.file("in.txt");
        make_text(text, shape, values);
        bytes = static_cast<long>(std::filesystem::file_size(text));
    }
};

Input &input_of(Shape shape, long values) {
    static std::map<std::pair<int, long>, std::unique_ptr<Input>> inputs;
    auto &slot = inputs[{shape, values}];
    if (!slot) slot = std::make_unique<Input>(shape, values);
    return *slot;
}

// Runs the program with the text file as standard input and its output to
// /dev/null; the child's peak RSS in KiB, -1 when it failed.
long run_with_input(const std::string &text, const std::string &exe, const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(text.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        nqxbench::exec_child(exe, args);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

void rate(benchmark::State &state, const Input &in) {
    state.counters["text_MB"] = static_cast<double>(in.bytes) / 1e6;
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(in.bytes) / 1e6 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_SetforgeIngest(benchmark::State &state, Shape shape) {
    Input &in = input_of(shape, state.range(0));
    std::string out = in.dir.file("out.nqx");
    long rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(out);
        state.ResumeTiming();
        rss = run_with_input(in.text, nqxtest::program_path("setforge"), {"setforge", out, "bench", format_of(shape)});
        if (rss < 0) {
            state.SkipWithError("setforge failed");
            return;
        }
    }
    rate(state, in);
    state.counters["peak_RSS_KiB"] = static_cast<double>(rss);
}

// The per-value stdio reading that the program replaces, on the same text.
void BM_FscanfBaseline(benchmark::State &state, Shape shape) {
    Input &in = input_of(shape, state.range(0));
    long values = 0;
    for (auto _ : state) {
        FILE *f = std::fopen(in.text.c_str(), "r");
        float x;
        double d;
        int y1, y2;
        values = 0;
        if (shape == kFloatShorts) {
            while (std::fscanf(f, "%f ", &x) == 1 && std::fscanf(f, "%d ", &y1) == 1 && std::fscanf(f, "%d ", &y2) == 1)
                values += 3;
        } else {
            while (std::fscanf(f, "%lf ", &d) == 1) values++;
        }
        std::fclose(f);
        benchmark::DoNotOptimize(values);
    }
    rate(state, in);
}

// Only moving the text: cat of the same file to /dev/null.
void BM_CatBaseline(benchmark::State &state, Shape shape) {
    Input &in = input_of(shape, state.range(0));
    for (auto _ : state) {
        if (run_with_input(in.text, "/bin/cat", {"cat"}) < 0) {
            state.SkipWithError("cat failed");
            return;
        }
    }
    rate(state, in);
}

}  // namespace

BENCHMARK_CAPTURE(BM_SetforgeIngest, float_shorts, kFloatShorts)
    ->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_FscanfBaseline, float_shorts, kFloatShorts)
    ->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_CatBaseline, float_shorts, kFloatShorts)
    ->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_SetforgeIngest, doubles, kDoubles)
    ->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_FscanfBaseline, doubles, kDoubles)
    ->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
