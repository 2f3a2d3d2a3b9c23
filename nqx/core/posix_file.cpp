#include "core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nqx {

PosixFile &PosixFile::operator=(PosixFile &&o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

int PosixFile::open(const std::string &path, int flags, int mode) {
    close();
    do {
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd_ < 0 && errno == EINTR);
    return fd_ < 0 ? errno : 0;
}

bool PosixFile::close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

namespace {
// Large reads go straight into the caller's buffer, in pieces: on a cold page
// cache the kernel's read-ahead then runs ahead of the copying (one read of
// several megabytes waits for all of it first), and on a warm one the pieces
// cost no more than a single call.  Measured faster in both cases than
// reading through a small intermediate buffer, which copied everything twice.
constexpr size_t kReadPiece = size_t{256} << 10;
}  // namespace

ssize_t PosixFile::read_at(int64_t offset, void *buf, size_t n) const {
    auto *p = static_cast<char *>(buf);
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
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

bool PosixFile::truncate(int64_t size) const {
    if (faulted(size, 0)) return false;
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool PosixFile::status(struct stat *st) const { return ::fstat(fd_, st) == 0; }

bool PosixFile::identity(dev_t *dev, ino_t *ino) const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

}  // namespace nqx
