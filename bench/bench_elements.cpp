// Element layer speed.
//
// BM_SmallElements/n: create a file of n small elements, close it, reopen it,
// walk the directory and read every element.  Reported per element; the cost
// at 60,000 should stay within 2x of the cost at 1,000.
//
// BM_BigElement: write and read one 512 MiB element through Hwrite/Hread, and
// the same bytes with plain write/read on a file descriptor, in alternation.
// The library should reach at least 0.8 of the raw throughput ("ratio").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nqx.h"
#include "support.h"

namespace {

constexpr int32_t kElementSize = 16;
constexpr int64_t kBigSize = int64_t{512} << 20;
constexpr int32_t kChunk = 1 << 20;  // bytes per Hwrite/Hread and per write/read

void BM_SmallElements(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    nqxtest::TempDir dir;
    const std::string path = dir.file("small.nqx");
    uint8_t data[kElementSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t back[kElementSize];
    for (auto _ : state) {
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        for (int i = 0; i < n; i++) {
            uint16_t ref = Hnewref(fid);
            if (Hputelement(fid, 702, ref, data, kElementSize) != kElementSize) {
                state.SkipWithError("Hputelement failed");
                return;
            }
        }
        Hclose(fid);
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        int32_t walk = Hstartread(fid, 0, 0);
        int read = 0;
        do {
            uint16_t tag, ref;
            Hinquire(walk, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (tag != 702) continue;
            int32_t aid = Hstartread(fid, tag, ref);
            if (Hread(aid, kElementSize, back) == kElementSize) read++;
            Hendaccess(aid);
        } while (Hnextread(walk, 0, 0, NQX_SEEK_CUR) == 0);
        Hendaccess(walk);
        Hclose(fid);
        if (read != n) {
            state.SkipWithError("walk did not read every element");
            return;
        }
    }
    state.counters["per_element"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_SmallElements)->Arg(1000)->Arg(60000)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> &chunk() {
    static std::vector<uint8_t> c = [] {
        std::vector<uint8_t> v(kChunk);
        for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 131 + 7);
        return v;
    }();
    return c;
}

using Clock = std::chrono::steady_clock;

// One pass through the library: write the element, close, reopen, read it.
double library_pass(const std::string &path, std::vector<uint8_t> &in, bool *ok) {
    auto &buf = chunk();
    ::unlink(path.c_str());
    auto t0 = Clock::now();
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = Hstartaccess(fid, 702, 2, NQX_ACCESS_WRITE);
    for (int64_t done = 0; done < kBigSize; done += kChunk)
        if (Hwrite(aid, kChunk, buf.data()) != kChunk) *ok = false;
    Hendaccess(aid);
    Hclose(fid);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    aid = Hstartread(fid, 702, 2);
    int64_t got = 0;
    for (int32_t n; (n = Hread(aid, kChunk, in.data())) > 0;) got += n;
    Hendaccess(aid);
    Hclose(fid);
    if (got != kBigSize) *ok = false;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same bytes with write/read on a plain file.
double raw_pass(const std::string &path, std::vector<uint8_t> &in, bool *ok) {
    auto &buf = chunk();
    ::unlink(path.c_str());
    auto t0 = Clock::now();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (int64_t done = 0; done < kBigSize; done += kChunk)
        if (::write(fd, buf.data(), kChunk) != kChunk) *ok = false;
    ::close(fd);
    fd = ::open(path.c_str(), O_RDONLY);
    int64_t got = 0;
    for (ssize_t n; (n = ::read(fd, in.data(), kChunk)) > 0;) got += n;
    ::close(fd);
    if (got != kBigSize) *ok = false;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Library and raw passes alternate, so both see the same state of the machine;
// the iteration time is the library's, and the counters give both throughputs
// and their ratio.
void BM_BigElement(benchmark::State &state) {
    nqxtest::TempDir dir;
    std::vector<uint8_t> in(kChunk);
    double lib = 0, raw = 0;
    bool ok = true;
    // Each pass starts from the same clean state: no file left over, nothing dirty
    // in the page cache that the kernel would be writing back meanwhile.
    auto settle = [&dir] {
        ::unlink(dir.file("big.raw").c_str());
        ::unlink(dir.file("big.nqx").c_str());
        ::sync();
    };
    for (auto _ : state) {
        settle();
        double r = raw_pass(dir.file("big.raw"), in, &ok);
        settle();
        double l = library_pass(dir.file("big.nqx"), in, &ok);
        raw += r;
        lib += l;
        state.SetIterationTime(l);
    }
    ::unlink(dir.file("big.raw").c_str());
    ::unlink(dir.file("big.nqx").c_str());
    if (!ok) state.SkipWithError("a pass failed");
    double bytes = 2.0 * static_cast<double>(kBigSize) * static_cast<double>(state.iterations());
    state.counters["library_GiBps"] = bytes / lib / (1 << 30);
    state.counters["raw_GiBps"] = bytes / raw / (1 << 30);
    state.counters["ratio"] = raw / lib;
}
BENCHMARK(BM_BigElement)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
