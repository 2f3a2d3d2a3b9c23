// The file that the raster and palette calls by file name work on.  The last
// file they opened stays open, so that a walk over thousands of images does
// not reopen the file on every call; before it is used again it is
// revalidated by device, inode, size and modification time (the process's own
// writes, noted after every call, do not invalidate it).  It is dropped before
// any file is created and at exit.  A file the caller holds open through
// Hopen shares its record with it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace nqx::named {

enum class Mode {
    kRead,    // an existing file, read only
    kWrite,   // an existing file, read and write
    kAppend,  // read and write, created when missing
    kCreate,  // created anew, replacing the file
};

// Identity of a file: what walks are keyed by, so that they outlive the
// file's record and two names of one file share one walk.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity &) const = default;
};

// One call's use of the file: opens (or reuses) it, and when the call ends
// notes its size and modification time.
class Call {
public:
    Call(const char *filename, Mode mode);
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    // The file identifier, or -1 (error pushed).
    int32_t id() const { return fid_; }
    bool ok() const { return fid_ != -1; }
    Identity identity() const;

private:
    int32_t fid_ = -1;
};

// The identity of a file by name; false when it cannot be asked.
bool identity_of(const char *filename, Identity *out);

// Closes the kept file; false when that failed (error pushed).
bool drop();

// Registers a function called with the identity of every file the library
// creates or replaces, so that walks kept by identity start afresh.
void on_new_file(void (*listener)(const Identity &));

}  // namespace nqx::named
