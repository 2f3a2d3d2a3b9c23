// Interfaces on files: start, end, file information, the file's name and the
// limit of interfaces open at once.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "sd_internal.h"
#include "api_guard.h"

namespace mfnqx {
namespace {

// The storage library holds at most this many files open.
constexpr int32_t kLibraryFileLimit = 4096;
// Starting limit for open interfaces, lowered when the system allows fewer. SDreset_maxopenfiles
// can change it while the program runs.
constexpr int32_t kDefaultMaxOpen = 32;

// Works the limit out anew on each call, so a changed descriptor limit is seen. A soft limit of
// 1024 gives 1016, an unlimited one gives 4088, and a very small one still gives 1.
int32_t system_max_open() {
    struct rlimit rl{};
    int64_t n = kLibraryFileLimit;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        n = std::min<int64_t>(n, static_cast<int64_t>(rl.rlim_cur));
    // A few descriptors are left to the program itself.
    return static_cast<int32_t>(std::max<int64_t>(1, n - 8));
}

// Returns a reference so that SDreset_maxopenfiles can assign through it. The default is worked
// out once, on first use.
int32_t &current_max_open() {
    static int32_t n = std::min(kDefaultMaxOpen, system_max_open());
    return n;
}

// The refs of every dataset group, in directory order.
// A walk cut short by memory that ran out fails rather than miss datasets.
Result<std::vector<uint16_t>> dataset_refs(int32_t hfile) {
    using R = Result<std::vector<uint16_t>>;
    std::vector<uint16_t> refs;
    int32_t aid = Hstartread(hfile, NQX_TAG_SD_GROUP, NQX_WILDCARD);
    if (aid == -1) return HEvalue(1) == NQX_E_NO_MEMORY ? R::fail(NQX_E_NO_MEMORY) : R(refs);
    do {
        uint16_t ref = 0;
        if (Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr) == 0)
            refs.push_back(ref);
        else if (HEvalue(1) == NQX_E_NO_MEMORY)
            break;
    } while (Hnextread(aid, NQX_TAG_SD_GROUP, NQX_WILDCARD, NQX_SEEK_CUR) == 0);
    const bool cut = HEvalue(1) == NQX_E_NO_MEMORY;
    Hendaccess(aid);
    return cut ? R::fail(NQX_E_NO_MEMORY) : R(std::move(refs));
}

// The file of an interface being started: closed again unless it was handed
// to the interface, whatever ends the start.
struct StartingFile {
    int32_t hfile;
    ~StartingFile() {
        if (hfile != -1) Hclose(hfile);
    }
};

// Any failure of stat counts as not existing, not only a missing file.
bool exists(const char *path) {
    struct stat st{};
    return stat(path, &st) == 0;
}

Result<int32_t> start(const char *path, int32_t access) {
    using R = Result<int32_t>;
    if (path == nullptr || *path == '\0') return R::fail(NQX_E_BAD_ARGS);
    int32_t hmode = access == NQX_SD_READ    ? NQX_ACC_READ
                    : access == NQX_SD_WRITE  ? NQX_ACC_RDWR
                    : access == NQX_SD_CREATE ? NQX_ACC_CREATE
                                              : -1;
    if (hmode == -1) return R::fail(NQX_E_BAD_ARGS);
    if (count_files() >= current_max_open()) return R::fail(NQX_E_TOO_MANY_FILES);
    // An existing file that is not ours is never opened for writing, let alone
    // replaced.
    if (access != NQX_SD_READ && exists(path) && !Hisnqx(path)) return R::fail(last_error(NQX_E_NOT_NQX));
    int32_t hfile = Hopen(path, hmode, 0);
    if (hfile == -1) return R::fail(last_error(NQX_E_OPEN));
    StartingFile starting{hfile};
    SdFile f;
    f.hfile = hfile;
    f.path = path;
    f.writable = access != NQX_SD_READ;
    auto refs = dataset_refs(hfile);
    if (!refs.ok()) return R::fail(refs.error);
    f.refs = std::move(refs.value);
    int32_t id = add_file(std::move(f));
    if (id == -1) return R::fail(NQX_E_TOO_MANY_FILES);
    starting.hfile = -1;
    return id;
}

}  // namespace
}  // namespace mfnqx

using namespace mfnqx;

extern "C" {

int32_t SDstart(const char *path, int32_t access) try {
    HEclear();
    auto r = start(path, access);
    if (!r.ok()) {
        report(r.error, __func__);
        return -1;
    }
    return r.value;
} NQX_API_CATCH(-1)

int32_t SDend(int32_t sd_id) try {
    HEclear();
    nqx_error_t e = NQX_E_NONE;
    if (file_of(sd_id, &e) == nullptr || (e = close_file(sd_id)) != NQX_E_NONE) {
        report(e, __func__);
        return -1;
    }
    return 0;
} NQX_API_CATCH(-1)

int32_t SDfileinfo(int32_t sd_id, int32_t *n_datasets, int32_t *n_file_attrs) try {
    HEclear();
    SdFile *f = file_for(sd_id, false, __func__);
    if (f == nullptr) return -1;
    // A damaged attribute record costs the attributes, not the datasets.
    const nqx_error_t loaded = load_file_attrs(*f);
    if (loaded == NQX_E_NO_MEMORY) {  // not damage: the attributes are there
        report(loaded, __func__);
        return -1;
    }
    int32_t nattrs = loaded == NQX_E_NONE ? static_cast<int32_t>(f->attrs.size()) : 0;
    if (n_datasets) *n_datasets = static_cast<int32_t>(f->refs.size());
    if (n_file_attrs) *n_file_attrs = nattrs;
    HEclear();
    return 0;
} NQX_API_CATCH(-1)

int32_t SDgetfilename(int32_t sd_id, char *filename, int32_t size) try {
    HEclear();
    SdFile *f = file_for(sd_id, size < 0 || (size > 0 && filename == nullptr), __func__);
    if (f == nullptr) return -1;
    if (size > 0) {
        size_t n = std::min(f->path.size(), static_cast<size_t>(size) - 1);
        std::memcpy(filename, f->path.data(), n);
        filename[n] = '\0';
    }
    return static_cast<int32_t>(std::min<size_t>(f->path.size(), INT32_MAX));
} NQX_API_CATCH(-1)

int32_t SDget_maxopenfiles(int32_t *current_max, int32_t *system_max) try {
    HEclear();
    if (current_max) *current_max = current_max_open();
    if (system_max) *system_max = system_max_open();
    return 0;
} NQX_API_CATCH(-1)

int32_t SDget_numopenfiles(void) try {
    HEclear();
    return count_files();
} NQX_API_CATCH(-1)

int32_t SDreset_maxopenfiles(int32_t requested) try {
    HEclear();
    int32_t sys = system_max_open();
    if (requested < 0 || (requested > 0 && requested < count_files())) {
        report(NQX_E_BAD_ARGS, __func__);
        return -1;
    }
    current_max_open() = requested == 0 ? sys : std::min(requested, sys);
    return current_max_open();
} NQX_API_CATCH(-1)

}  // extern "C"
