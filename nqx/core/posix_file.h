// An owned file descriptor with whole-range reads and writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nqx {

// Bytes that stand in for a file's contents, read only (see memory_lookup).
struct MemoryImage {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    ino_t inode = 0;      // distinct per name, so that open records tell them apart
    int64_t version = 0;  // its modification time: new at every registration
};

class PosixFile {
public:
    PosixFile() = default;
    ~PosixFile() { close(); }
    PosixFile(PosixFile &&o) noexcept : fd_(o.fd_), memory_(std::move(o.memory_)) { o.fd_ = -1; }
    PosixFile &operator=(PosixFile &&o) noexcept;
    PosixFile(const PosixFile &) = delete;
    PosixFile &operator=(const PosixFile &) = delete;

    // open(2) flags; returns errno on failure, 0 on success.  A memory file
    // opens only for reading (EROFS otherwise).
    int open(const std::string &path, int flags, int mode = 0666);
    bool is_open() const { return fd_ >= 0 || memory_.bytes != nullptr; }
    // Returns false (errno kept) on failure.
    bool close();

    // Reads up to n bytes at offset; the count read (short only at end of file), or -1.
    ssize_t read_at(int64_t offset, void *buf, size_t n) const;
    // Writes all n bytes at offset; false on failure.
    bool write_at(int64_t offset, const void *buf, size_t n) const;
    // The file's size, or -1.
    int64_t size() const;
    bool truncate(int64_t size) const;
    // Makes the file's data and size reach the disk (fsync); false on failure.
    bool sync() const;
    // Copies up to n bytes from `from` at from_at to this file at to_at inside
    // the kernel, without passing them through this process's memory; the
    // count copied before it stopped (0 when the kernel or file system has no
    // such call, or a write fault is injected).  The caller copies the rest
    // with ordinary reads and writes, which report any real fault.
    int64_t copy_from(const PosixFile &from, int64_t from_at, int64_t to_at, int64_t n) const;
    // Identity of the open file.
    bool identity(dev_t *dev, ino_t *ino) const;
    // The open file's status (fstat); false on failure.
    bool status(struct stat *st) const;

private:
    int fd_ = -1;
    MemoryImage memory_;  // in place of fd_ for a memory file
};

// stat(2) of a path, memory files included; 0 or the errno.
int stat_path(const char *path, struct stat *st);
// Whether the path is of the reserved form that names memory files, whether
// or not one is registered under it: such a path is never created or written.
bool is_memory_path(const char *path);

// Test hook, reachable only through the internal static library: when set,
// it is asked before every write and every growth of a file; a non-zero
// answer is the errno with which that call then fails, nothing written.
using WriteFault = int (*)(int64_t offset, size_t n);
extern WriteFault write_fault;

// Makes a directory's entries reach the disk (a rename or create in it
// survives a power loss); errno, or 0.
int sync_directory(const std::string &dir);

// Moves `from` to the free name `to` in one step; never replaces a file at
// `to`.  errno, or 0.
int move_to_free_name(const std::string &from, const std::string &to);

// Test hook, set only by the memory-file registry of the test and fuzz builds
// (memory_file.h), never by the shipped library: asked at every open and stat
// by path.  It answers -1 when the path is an ordinary one, the open's errno
// when it is refused (a reserved path with nothing registered, or any other
// path while the registry confines opens to memory), or 0 with the image.
using MemoryLookup = int (*)(std::string_view path, MemoryImage *image);
extern MemoryLookup memory_lookup;

}  // namespace nqx
