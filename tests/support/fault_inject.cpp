// Fault injection for the tests: loaded with LD_PRELOAD into a program under
// test, it makes one chosen system call fail (or kills the process there), so
// that a test can see what the program and the library leave behind.  It is
// driven by the environment (faults.h sets it; see there for the meaning):
//
//   NQX_FAULT_CALLS  comma-separated: write, pwrite, ftruncate, fsync, open,
//                    read, pread, rename (a file taking another's name,
//                    link included);
//                    the calls named share one counter, from process start
//   NQX_FAULT_AT     the counted call that fails first (1 is the first)
//   NQX_FAULT_COUNT  how many counted calls fail from there (0: all; default 1)
//   NQX_FAULT_ERROR  EIO, ENOSPC, or SIGKILL (the process is killed instead)
//   NQX_FAULT_LOG    file that receives the number of counted calls at exit
//
// The fd calls are counted on regular files only, so that messages written to
// pipes and terminals do not move the count.  Calls that the C library makes
// internally (stdio's own writes) never pass through here.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Call : unsigned {
    kWrite = 1, kPwrite = 2, kFtruncate = 4, kFsync = 8, kOpen = 16, kRead = 32, kPread = 64, kRename = 128
};

struct Plan {
    unsigned calls = 0;
    int64_t at = 0;  // 0: nothing fails, only counted
    int64_t count = 1;
    int error = EIO;
    bool kill = false;
    const char *log = nullptr;
};

int64_t g_counted = 0;

int64_t number(const char *text, int64_t fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    return *end == '\0' && v >= 0 ? v : fallback;
}

const Plan &plan() {
    static const Plan p = [] {
        Plan q;
        if (const char *calls = std::getenv("NQX_FAULT_CALLS")) {
            const struct {
                const char *name;
                Call call;
            } names[] = {{"write", kWrite}, {"pwrite", kPwrite}, {"ftruncate", kFtruncate},
                         {"fsync", kFsync}, {"open", kOpen}, {"read", kRead}, {"pread", kPread},
                         {"rename", kRename}};
            for (const char *p = calls; *p != '\0';) {
                size_t n = std::strcspn(p, ",");
                for (const auto &c : names)
                    if (std::strlen(c.name) == n && std::strncmp(p, c.name, n) == 0) q.calls |= c.call;
                p += n;
                if (*p == ',') p++;
            }
        }
        q.at = number(std::getenv("NQX_FAULT_AT"), 0);
        q.count = number(std::getenv("NQX_FAULT_COUNT"), 1);
        const char *e = std::getenv("NQX_FAULT_ERROR");
        if (e != nullptr && std::strcmp(e, "ENOSPC") == 0) q.error = ENOSPC;
        if (e != nullptr && std::strcmp(e, "SIGKILL") == 0) q.kill = true;
        q.log = std::getenv("NQX_FAULT_LOG");
        return q;
    }();
    return p;
}

template <typename F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool regular_file(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Counts a call of `kind` and tells whether it must fail (errno set).
bool fails(Call kind, int fd) {
    const Plan &p = plan();
    if ((p.calls & kind) == 0) return false;
    if (fd >= 0 && !regular_file(fd)) return false;
    int64_t n = ++g_counted;
    if (p.at == 0 || n < p.at || (p.count > 0 && n >= p.at + p.count)) return false;
    if (p.kill) kill(getpid(), SIGKILL);
    errno = p.error;
    return true;
}

// The count reaches the test even though the program's own output is elsewhere.
__attribute__((destructor)) void write_log() {
    const Plan &p = plan();
    if (p.log == nullptr) return;
    auto real_open = next<int (*)(const char *, int, ...)>("open");
    auto real_write = next<ssize_t (*)(int, const void *, size_t)>("write");
    int fd = real_open(p.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(g_counted));
    if (n > 0) (void)real_write(fd, text, static_cast<size_t>(n));
    close(fd);
}

mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t n) {
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (fails(kWrite, fd)) return -1;
    return real(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
    static auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
    if (fails(kWrite, fd)) return -1;
    return real(fd, iov, count);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    if (fails(kPwrite, fd)) return -1;
    return real(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t offset) {
    static auto real = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    if (fails(kPwrite, fd)) return -1;
    return real(fd, buf, n, offset);
}

ssize_t read(int fd, void *buf, size_t n) {
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    if (fails(kRead, fd)) return -1;
    return real(fd, buf, n);
}

ssize_t readv(int fd, const struct iovec *iov, int count) {
    static auto real = next<ssize_t (*)(int, const struct iovec *, int)>("readv");
    if (fails(kRead, fd)) return -1;
    return real(fd, iov, count);
}

ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
    static auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    if (fails(kPread, fd)) return -1;
    return real(fd, buf, n, offset);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t offset) {
    static auto real = next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
    if (fails(kPread, fd)) return -1;
    return real(fd, buf, n, offset);
}

int ftruncate(int fd, off_t size) {
    static auto real = next<int (*)(int, off_t)>("ftruncate");
    if (fails(kFtruncate, fd)) return -1;
    return real(fd, size);
}

int ftruncate64(int fd, off64_t size) {
    static auto real = next<int (*)(int, off64_t)>("ftruncate64");
    if (fails(kFtruncate, fd)) return -1;
    return real(fd, size);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    if (fails(kFsync, fd)) return -1;
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    if (fails(kFsync, fd)) return -1;
    return real(fd);
}

int open(const char *path, int flags, ...) {
    static auto real = next<int (*)(const char *, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (fails(kOpen, -1)) return -1;
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    static auto real = next<int (*)(const char *, int, ...)>("open64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (fails(kOpen, -1)) return -1;
    return real(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    static auto real = next<int (*)(int, const char *, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (fails(kOpen, -1)) return -1;
    return real(dirfd, path, flags, mode);
}

int rename(const char *from, const char *to) {
    static auto real = next<int (*)(const char *, const char *)>("rename");
    if (fails(kRename, -1)) return -1;
    return real(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    static auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    if (fails(kRename, -1)) return -1;
    return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    static auto real = next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    if (fails(kRename, -1)) return -1;
    return real(from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to) {
    static auto real = next<int (*)(const char *, const char *)>("link");
    if (fails(kRename, -1)) return -1;
    return real(from, to);
}

}  // extern "C"
