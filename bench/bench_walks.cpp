// The walks of the by-name raster and palette calls over files of many
// images: DFR8getdims to the end, DFPgetpal to the end, DFR8nimages, and
// GRfileinfo.  Each runs over 5,000 and 20,000 one-pixel images; the time per
// image printed for each size should stay the same (a walk continues from
// where it stands, so a walk over n images costs n steps).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "families/named_file.h"
#include "nqx.h"
#include "support.h"

namespace {

struct Fixture {
    nqxtest::TempDir dir;
    std::string small = dir.file("5k.nqx");
    std::string large = dir.file("20k.nqx");
    Fixture() {
        make(small, 5000);
        make(large, 20000);
    }
    static void make(const std::string &path, int n) {
        uint8_t pixel = 7;
        uint8_t palette[768] = {};
        DFR8setpalette(nullptr);
        for (int i = 0; i < n; i++) {
            if (DFR8addimage(path.c_str(), &pixel, 1, 1, 0) != 0 || DFPaddpal(path.c_str(), palette) != 0) {
                std::fprintf(stderr, "setup: image %d of %s failed\n", i, path.c_str());
                return;
            }
        }
        nqx::named::drop();
    }
    const std::string &file(int64_t n) const { return n == 5000 ? small : large; }
};

Fixture &fixture() {
    static Fixture fx;
    return fx;
}

template <typename F>
void per_image(benchmark::State &state, F &&walk) {
    const std::string &path = fixture().file(state.range(0));
    for (auto _ : state) {
        int64_t n = walk(path.c_str());
        if (n != state.range(0)) state.SkipWithError("the walk did not visit every image");
    }
    state.counters["per_image"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_dfr8_walk(benchmark::State &state) {
    per_image(state, [](const char *path) {
        DFR8restart();
        int64_t n = 0;
        int32_t w, h, p;
        while (DFR8getdims(path, &w, &h, &p) == 0) n++;
        return n;
    });
}
void BM_dfp_walk(benchmark::State &state) {
    per_image(state, [](const char *path) {
        DFPrestart();
        int64_t n = 0;
        uint8_t palette[768];
        while (DFPgetpal(path, palette) == 0) n++;
        return n;
    });
}
void BM_dfr8_nimages(benchmark::State &state) {
    per_image(state, [](const char *path) { return int64_t{DFR8nimages(path)}; });
}
void BM_gr_fileinfo(benchmark::State &state) {
    per_image(state, [](const char *path) {
        int32_t fid = Hopen(path, NQX_ACC_READ, 0);
        int32_t gr = GRstart(fid);
        int32_t images = -1, attrs = -1;
        GRfileinfo(gr, &images, &attrs);
        GRend(gr);
        Hclose(fid);
        return int64_t{images};
    });
}

BENCHMARK(BM_dfr8_walk)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dfp_walk)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dfr8_nimages)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gr_fileinfo)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
