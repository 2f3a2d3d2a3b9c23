// setforge ingest: X=f,Y=2s records as text on standard input, through the
// program itself.  Reports MB/s of text and the child's peak resident memory,
// for two input sizes (the memory should not grow with the input).  The
// baseline reads the same text with fscanf, one stdio call per value.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support.h"

namespace {

// Text of `values` values, three to a record: a float and two shorts.
std::string make_text(const std::string &path, long values) {
    FILE *f = std::fopen(path.c_str(), "w");
    unsigned x = 12345;
    for (long i = 0; i < values; i += 3) {
        x = x * 1103515245u + 12345u;
        std::fprintf(f, "%d.%03u %d %d\n", static_cast<int>(x >> 20) - 2048, x % 1000,
                     static_cast<int>((x >> 8) % 65536) - 32768, static_cast<int>(x % 30000));
    }
    std::fclose(f);
    return path;
}

struct Input {
    nqxtest::TempDir dir;
    std::string text;
    long bytes = 0;
    explicit Input(long values) {
        text = make_text(dir.file("in.txt"), values);
        bytes = static_cast<long>(std::filesystem::file_size(text));
    }
};

Input &input_of(long values) {
    static Input small(1000000);
    static Input large(10000000);
    return values == 1000000 ? small : large;
}

// Runs setforge with the text file as standard input; the child's peak RSS in KiB.
long run_setforge(const std::string &text, const std::string &out) {
    std::filesystem::remove(out);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(text.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string exe = nqxtest::program_path("setforge");
        execl(exe.c_str(), "setforge", out.c_str(), "bench", "X=f,Y=2s", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

void BM_SetforgeIngest(benchmark::State &state) {
    Input &in = input_of(state.range(0));
    std::string out = in.dir.file("out.nqx");
    long rss = 0;
    for (auto _ : state) {
        rss = run_setforge(in.text, out);
        if (rss < 0) {
            state.SkipWithError("setforge failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.bytes);
    state.counters["text_MB"] = static_cast<double>(in.bytes) / 1e6;
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(in.bytes) / 1e6 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
    state.counters["peak_RSS_KiB"] = static_cast<double>(rss);
}

// The per-value stdio reading that the program replaces, on the same text.
void BM_FscanfBaseline(benchmark::State &state) {
    Input &in = input_of(state.range(0));
    long records = 0;
    for (auto _ : state) {
        FILE *f = std::fopen(in.text.c_str(), "r");
        float x;
        int y1, y2;
        records = 0;
        while (std::fscanf(f, "%f ", &x) == 1 && std::fscanf(f, "%d ", &y1) == 1 && std::fscanf(f, "%d ", &y2) == 1)
            records++;
        std::fclose(f);
        benchmark::DoNotOptimize(records);
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(in.bytes) / 1e6 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_SetforgeIngest)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FscanfBaseline)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
