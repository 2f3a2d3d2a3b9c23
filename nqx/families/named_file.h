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
#include <ctime>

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

// What the records read from a file are good for: while every part is
// unchanged, the file is as it was (as far as its size and modification time
// tell of other processes' writes).
struct Version {
    uint64_t serial = 0;   // the open file record
    uint64_t stamp = 0;    // its directory
    uint64_t writes = 0;   // this process's writes of its bytes
    off_t size = -1;
    struct timespec mtime = {};
    bool operator==(const Version &o) const {
        return serial == o.serial && stamp == o.stamp && writes == o.writes && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// One call's use of the file: opens (or reuses) it, and when the call ends
// notes its size and modification time.  A call that writes ends with
// finish(): a file the call created takes its name only there, when the call
// succeeded (whatever the cache keeps open), and is abandoned when it failed;
// a file the call appended to is cut back to its size before the call when
// the call failed.  A call that ends without finish() failed.
class Call {
public:
    Call(const char *filename, Mode mode);
    ~Call();
    // Ends the call: `ok` tells whether it succeeded.  True when it did and
    // the new file, if any, is at its name (else error pushed).
    bool finish(bool ok);
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    // The file identifier, or -1 (error pushed).
    int32_t id() const { return fid_; }
    bool ok() const { return fid_ != -1; }
    Identity identity() const;
    // The file as this call found it; serial 0 when that cannot be told.
    Version version() const;

private:
    int32_t fid_ = -1;
    bool reads_only_ = false;
    bool finished_ = false;
    bool created_ = false;  // a new file, pending until the call succeeds
    off_t size_before_ = -1;
};

// The identity of a file by name; false when it cannot be asked.
bool identity_of(const char *filename, Identity *out);

// Closes the kept file; false when that failed (error pushed).
bool drop();

// Registers a function called with the identity of every file the library
// creates or replaces, so that walks kept by identity start afresh.
void on_new_file(void (*listener)(const Identity &));

}  // namespace nqx::named
