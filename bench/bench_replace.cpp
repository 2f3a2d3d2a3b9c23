// What making a replaced file survive a power loss costs: a replace of an
// existing NQX file through Hopen(4) + Hputelement + Hclose (which syncs the
// new file before it takes the name, and the directory after), against the
// same bytes written to a temporary and renamed over the file by hand, once
// with the same two syncs and once without.  The difference between the last
// two is what the syncs cost; the library's figure should sit near the synced
// one.
//
// Runs in the current directory, so that it measures the disk it is started
// on (start it from a folder on the disk under test, not a tmpfs).
//
// BM_LibraryReplace/bytes, BM_RenameReplace/bytes/synced: seconds per replace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nqx.h"

namespace {

// A scratch folder in the current directory (the disk being measured).
nqxbench::WorkDir &scratch() {
    static nqxbench::WorkDir d("replace", std::filesystem::current_path());
    return d;
}

std::vector<uint8_t> bytes_of(int64_t n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    return v;
}

std::string library_replace(const std::string &path, const std::vector<uint8_t> &data) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    if (fid == -1) return "Hopen failed";
    if (Hputelement(fid, 700, 1, data.data(), static_cast<int32_t>(data.size())) !=
        static_cast<int32_t>(data.size())) {
        Hclose(fid);
        return "Hputelement failed";
    }
    return Hclose(fid) == 0 ? "" : "Hclose failed";
}

std::string rename_replace(const std::string &dir, const std::string &path, const std::vector<uint8_t> &data,
                           bool synced) {
    const std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "open failed";
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    if (ok && synced) ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) return "write or rename failed";
    if (synced) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || ::fsync(dfd) != 0) return "directory sync failed";
        ::close(dfd);
    }
    return "";
}

void BM_LibraryReplace(benchmark::State &state) {
    const auto data = bytes_of(state.range(0));
    const std::string path = scratch().file("lib.nqx");
    if (!library_replace(path, data).empty()) {
        state.SkipWithError("setup failed");
        return;
    }
    double total = nqxbench::time_iterations(state, [] {}, [&] { return library_replace(path, data); });
    nqxbench::keep_mean(state, "library/" + std::to_string(state.range(0)), total);
}

void BM_RenameReplace(benchmark::State &state) {
    const auto data = bytes_of(state.range(0));
    const bool synced = state.range(1) != 0;
    const std::string path = scratch().file(synced ? "synced.bin" : "plain.bin");
    double total = nqxbench::time_iterations(state, [] {},
                                             [&] { return rename_replace(scratch().path().string(), path, data, synced); });
    nqxbench::keep_mean(state, std::string(synced ? "synced/" : "unsynced/") + std::to_string(state.range(0)),
                        total);
}

constexpr int64_t kSmall = 4096;
constexpr int64_t kLarge = int64_t{64} << 20;

BENCHMARK(BM_LibraryReplace)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameReplace)
    ->Args({kSmall, 0})
    ->Args({kSmall, 1})
    ->Args({kLarge, 0})
    ->Args({kLarge, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    int status = nqxbench::run_benchmarks(argc, argv, [] { scratch(); });
    auto &s = nqxbench::seconds();
    for (int64_t n : {kSmall, kLarge}) {
        const std::string k = std::to_string(n);
        if (s.count("synced/" + k) == 0 || s.count("unsynced/" + k) == 0 || s.count("library/" + k) == 0) continue;
        std::printf("%lld bytes: library replace %.3f ms; by hand %.3f ms synced, %.3f ms unsynced; "
                    "the syncs cost %.3f ms\n",
                    static_cast<long long>(n), s["library/" + k] * 1e3, s["synced/" + k] * 1e3,
                    s["unsynced/" + k] * 1e3, (s["synced/" + k] - s["unsynced/" + k]) * 1e3);
    }
    return status;
}
