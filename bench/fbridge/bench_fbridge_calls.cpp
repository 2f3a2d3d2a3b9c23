// The cost of a call through fbridge against an empty stub: an SC entry (a
// single jump), a pass-through SF entry (an alias of it) and a bridging SF
// entry with four lengths, each against the stub called directly.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
int32_t SCIDTYPE(const int32_t *id, int32_t *type);
int32_t SFIDTYPE(const int32_t *id, int32_t *type);
int32_t SFSDTSTR(const int32_t *id, const char *l, const char *u, const char *f, const char *c, size_t h1,
                 size_t h2, size_t h3, size_t h4);
}

namespace {

using Two = int32_t (*)(const int32_t *, int32_t *);
using Thirteen = int32_t (*)(const int32_t *, const char *, const char *, const char *, const char *, int32_t *,
                             int32_t *, int32_t *, int32_t *, size_t, size_t, size_t, size_t);

// The stub's own symbol, not fbridge's entry of the same name.
void *stub(const char *name) {
    void *lib = dlopen("libmfnqx_fcstub.so.1", RTLD_NOW | RTLD_NOLOAD);
    void *f = lib ? dlvsym(lib, name, "MFNQX_FCSTUB_1") : nullptr;
    if (!f) {
        std::fprintf(stderr, "no stub %s\n", name);
        std::exit(1);
    }
    return f;
}

// Calls through a pointer the compiler cannot see through.
template <typename F>
F opaque(F f) {
    benchmark::DoNotOptimize(f);
    return f;
}

void BM_StubDirect(benchmark::State &state) {
    auto f = opaque(reinterpret_cast<Two>(stub("SCIDTYPE")));
    int32_t id = 1, type = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f(&id, &type));
}
void BM_ThroughScEntry(benchmark::State &state) {
    auto f = opaque(&SCIDTYPE);
    int32_t id = 1, type = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f(&id, &type));
}
void BM_ThroughPassThroughSf(benchmark::State &state) {
    auto f = opaque(&SFIDTYPE);
    int32_t id = 1, type = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f(&id, &type));
}
void BM_StubDirectFourLengths(benchmark::State &state) {
    auto f = opaque(reinterpret_cast<Thirteen>(stub("SCSDATSTR")));
    int32_t id = 1, l1 = 5, l2 = 5, l3 = 5, l4 = 5;
    for (auto _ : state)
        benchmark::DoNotOptimize(f(&id, "label", "units", "fmt  ", "coord", &l1, &l2, &l3, &l4, 5, 5, 5, 5));
}
void BM_ThroughBridgingSfFourLengths(benchmark::State &state) {
    auto f = opaque(&SFSDTSTR);
    int32_t id = 1;
    for (auto _ : state) benchmark::DoNotOptimize(f(&id, "label", "units", "fmt  ", "coord", 5, 5, 5, 5));
}

BENCHMARK(BM_StubDirect);
BENCHMARK(BM_ThroughScEntry);
BENCHMARK(BM_ThroughPassThroughSf);
BENCHMARK(BM_StubDirectFourLengths);
BENCHMARK(BM_ThroughBridgingSfFourLengths);

}  // namespace

BENCHMARK_MAIN();
