#include "core/posix_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nqx {

PosixFile &PosixFile::operator=(PosixFile &&o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        memory_ = std::move(o.memory_);
        o.fd_ = -1;
    }
    return *this;
}

MemoryLookup memory_lookup = nullptr;

namespace {

// No real device has every bit set.
constexpr dev_t kMemoryDevice = ~dev_t{0};

void memory_status(const MemoryImage &m, struct stat *st) {
    *st = {};
    st->st_dev = kMemoryDevice;
    st->st_ino = m.inode;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(m.bytes->size());
    st->st_mtim.tv_sec = static_cast<time_t>(m.version);
}

}  // namespace

int stat_path(const char *path, struct stat *st) {
    if (memory_lookup != nullptr) {
        MemoryImage m;
        int r = memory_lookup(path, &m);
        if (r == 0) memory_status(m, st);
        if (r >= 0) return r;
    }
    return ::stat(path, st) == 0 ? 0 : errno;
}

bool is_memory_path(const char *path) {
    MemoryImage m;
    return memory_lookup != nullptr && memory_lookup(path, &m) != -1;
}

int PosixFile::open(const std::string &path, int flags, int mode) {
    close();
    if (memory_lookup != nullptr) {
        MemoryImage m;
        int r = memory_lookup(path, &m);
        if (r == 0 && ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0)) r = EROFS;
        if (r == 0) memory_ = std::move(m);
        if (r >= 0) return r;
    }
    do {
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd_ < 0 && errno == EINTR);
    return fd_ < 0 ? errno : 0;
}

bool PosixFile::close() {
    memory_ = {};
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

namespace {

// Large reads are made in pieces, so that on a cold page cache the kernel's
// read-ahead runs ahead of the copying (one read of several megabytes waits
// for all of it first).  Where the pieces go depends on the destination, as
// measured: the kernel's copy into a large buffer on small pages (most heap
// memory) runs at a third of the speed of a copy out of a small buffer that
// stays in the processor's cache, while into a buffer on huge pages (the
// programs' image buffers, 2 MiB aligned) it is faster straight, and leaves
// the pixels in the cache for what follows.
constexpr size_t kReadPiece = size_t{256} << 10;
constexpr size_t kBounceFrom = size_t{4} << 20;
constexpr size_t kBounceSize = kReadPiece;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

bool on_small_pages(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) & (kHugePage - 1)) != 0;
}

// Copies out of the bounce buffer; the destination is written past the
// cache where the processor allows it, since it is not read back soon.
void copy_out(char *dst, const char *src, size_t n) {
#if defined(__SSE2__)
    size_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
    if (head > n) head = n;
    std::memcpy(dst, src, head);
    size_t i = head;
    for (; i + 64 <= n; i += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 48), d);
    }
    _mm_sfence();
    std::memcpy(dst + i, src + i, n - i);
#else
    std::memcpy(dst, src, n);
#endif
}

ssize_t read_bounced(int fd, int64_t offset, char *p, size_t n) {
    // One per thread: reads on different threads must not share it.
    thread_local std::unique_ptr<char[]> bounce = std::make_unique<char[]>(kBounceSize);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, bounce.get(), std::min(kBounceSize, n - done),
                            static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        copy_out(p + done, bounce.get(), static_cast<size_t>(r));
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t PosixFile::read_at(int64_t offset, void *buf, size_t n) const {
    auto *p = static_cast<char *>(buf);
    if (memory_.bytes != nullptr) {
        const std::vector<uint8_t> &b = *memory_.bytes;
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        if (static_cast<uint64_t>(offset) >= b.size()) return 0;
        const size_t got = std::min(n, b.size() - static_cast<size_t>(offset));
        std::memcpy(p, b.data() + offset, got);
        return static_cast<ssize_t>(got);
    }
    if (n >= kBounceFrom && on_small_pages(p)) return read_bounced(fd_, offset, p, n);
    size_t done = 0;
    while (done < n) {
        const size_t want = n - done < kReadPiece ? n - done : kReadPiece;
        ssize_t r = ::pread(fd_, p + done, want, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

WriteFault write_fault = nullptr;

namespace {
bool faulted(int64_t offset, size_t n) {
    if (write_fault == nullptr) return false;
    int err = write_fault(offset, n);
    if (err == 0) return false;
    errno = err;
    return true;
}
}  // namespace

int64_t PosixFile::copy_from(const PosixFile &from, int64_t from_at, int64_t to_at, int64_t n) const {
    if (faulted(to_at, static_cast<size_t>(n))) return 0;
    // Out of memory the caller's reads and writes do it, into memory nothing may.
    if (from.memory_.bytes != nullptr || memory_.bytes != nullptr) return 0;
    int64_t done = 0;
    while (done < n) {
        loff_t in = from_at + done, out = to_at + done;
        ssize_t r = ::copy_file_range(from.fd_, &in, fd_, &out, static_cast<size_t>(n - done), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += r;
    }
    return done;
}


bool PosixFile::write_at(int64_t offset, const void *buf, size_t n) const {
    if (faulted(offset, n)) return false;
    if (memory_.bytes != nullptr) {
        errno = EBADF;  // as a write through a descriptor opened read only
        return false;
    }
    const auto *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

int64_t PosixFile::size() const {
    if (memory_.bytes != nullptr) return static_cast<int64_t>(memory_.bytes->size());
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

bool PosixFile::truncate(int64_t size) const {
    // A full disk refuses growth only: cutting a file back frees room.
    if (write_fault != nullptr && size >= this->size() && faulted(size, 0)) return false;
    if (memory_.bytes != nullptr) {
        errno = EBADF;
        return false;
    }
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool PosixFile::sync() const {
    if (memory_.bytes != nullptr) return true;  // read-only: nothing to make durable
    int rc;
    do {
        rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

int sync_directory(const std::string &dir) {
    PosixFile d;
    if (int err = d.open(dir, O_RDONLY | O_DIRECTORY); err != 0) return err;
    // Some file systems cannot sync a directory; their renames are as safe
    // as they get.
    if (!d.sync() && errno != EINVAL && errno != ENOTSUP) return errno;
    return 0;
}

int move_to_free_name(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without that rename: a hard link refuses a taken name too.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The file is in place; a second name left over would do no harm.
    (void)::unlink(from.c_str());
    return 0;
}

bool PosixFile::status(struct stat *st) const {
    if (memory_.bytes != nullptr) {
        memory_status(memory_, st);
        return true;
    }
    return ::fstat(fd_, st) == 0;
}

bool PosixFile::identity(dev_t *dev, ino_t *ino) const {
    struct stat st;
    if (!status(&st)) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

}  // namespace nqx
