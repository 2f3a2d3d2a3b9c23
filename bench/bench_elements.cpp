// Element layer speed.
//
// BM_SmallElements/n: create a file of n small elements, close it, reopen it,
// walk the directory and read every element.  Reported per element; the cost
// at 60,000 should stay within 2x of the cost at 1,000.
//
// BM_BigElement{Library,Raw}: write and read one 512 MiB element through
// Hwrite/Hread, and the same bytes with plain write/read on a file descriptor.
// The library should reach at least 0.8 of the raw throughput.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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

void BM_BigElementLibrary(benchmark::State &state) {
    nqxtest::TempDir dir;
    const std::string path = dir.file("big.nqx");
    auto &buf = chunk();
    std::vector<uint8_t> in(kChunk);
    for (auto _ : state) {
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = Hstartaccess(fid, 702, 2, NQX_ACCESS_WRITE);
        for (int64_t done = 0; done < kBigSize; done += kChunk)
            if (Hwrite(aid, kChunk, buf.data()) != kChunk) state.SkipWithError("Hwrite failed");
        Hendaccess(aid);
        Hclose(fid);
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        aid = Hstartread(fid, 702, 2);
        int64_t got = 0;
        for (int32_t n; (n = Hread(aid, kChunk, in.data())) > 0;) got += n;
        Hendaccess(aid);
        Hclose(fid);
        if (got != kBigSize) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * kBigSize * 2);
}
BENCHMARK(BM_BigElementLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BigElementRaw(benchmark::State &state) {
    nqxtest::TempDir dir;
    const std::string path = dir.file("big.raw");
    auto &buf = chunk();
    std::vector<uint8_t> in(kChunk);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        for (int64_t done = 0; done < kBigSize; done += kChunk)
            if (::write(fd, buf.data(), kChunk) != kChunk) state.SkipWithError("write failed");
        ::close(fd);
        fd = ::open(path.c_str(), O_RDONLY);
        int64_t got = 0;
        for (ssize_t n; (n = ::read(fd, in.data(), kChunk)) > 0;) got += n;
        ::close(fd);
        if (got != kBigSize) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * kBigSize * 2);
}
BENCHMARK(BM_BigElementRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
