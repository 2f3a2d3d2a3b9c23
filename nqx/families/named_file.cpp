#include "families/named_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error_stack.h"
#include "core/file_query.h"
#include "core/posix_file.h"
#include "nqx.h"

namespace nqx::named {
namespace {

// A fid of -1 means nothing is kept, and the other fields then say nothing.
struct Kept {
    int32_t fid = -1;
    bool writable = false;
    std::string path;
    Identity identity;
    off_t size = 0;
    struct timespec mtime = {};
};

Kept &kept() {
    static Kept k;
    return k;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Notes what the file looks like now, after the process's own work on it.
void note() {
    Kept &k = kept();
    if (k.fid == -1) return;
    struct stat st;
    if (!file_status(k.fid, &st)) {
        drop();
        return;
    }
    k.size = st.st_size;
    k.mtime = st.st_mtim;
}

void drop_at_exit() { drop(); }

void before_create() { drop(); }

std::vector<void (*)(const Identity &)> &listeners() {
    static std::vector<void (*)(const Identity &)> l;
    return l;
}

void after_create(dev_t dev, ino_t ino) {
    for (auto *f : listeners()) f(Identity{dev, ino});
}

bool current(const Kept &k, const struct stat &st) {
    return k.identity == Identity{st.st_dev, st.st_ino} && k.size == st.st_size &&
           same_time(k.mtime, st.st_mtim);
}

// Another's open of the kept file: if the file changed behind the kept
// record, the record goes, so that the open reads the file as it is now.
void before_open(const struct stat &st) {
    const Kept &k = kept();
    // Opening some other file, or the kept one unchanged, leaves the record alone.
    if (k.fid != -1 && k.identity == Identity{st.st_dev, st.st_ino} && !current(k, st)) drop();
}

// The caller closes a new file that the kept identifier shares.
void before_pending_close(uint64_t serial) {
    const Kept &k = kept();
    if (k.fid != -1 && file_serial(k.fid) == serial) {
        QuietErrors quiet;
        drop();
    }
}

void hook() {
    static bool hooked = false;
    if (!hooked) {
        set_open_hook(before_open);
        set_pending_close_hook(before_pending_close);
        set_create_hooks(before_create, after_create);
        hooked = true;
    }
}

// Takes ownership of fid: it becomes the kept file, or is closed when its status cannot be read.
// The record must be empty before the call, since an older fid would be overwritten without being
// closed.
int32_t keep(int32_t fid, const char *filename, bool writable) {
    static bool at_exit = false;
    if (!at_exit) {
        call_at_exit(drop_at_exit);
        at_exit = true;
    }
    struct stat st;
    if (!file_status(fid, &st)) {
        Hclose(fid);
        NQX_ERROR(NQX_E_OPEN);
        return -1;
    }
    Kept &k = kept();
    k.fid = fid;
    k.writable = writable;
    k.path = filename;
    k.identity = Identity{st.st_dev, st.st_ino};
    k.size = st.st_size;
    k.mtime = st.st_mtim;
    return k.fid;
}

// Opens the file for a call; *created tells whether the call made it anew.
int32_t open_kept(const char *filename, Mode mode, bool *created) {
    hook();
    Kept &k = kept();
    if (filename == nullptr || *filename == '\0') {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    if (mode == Mode::kCreate) {
        if (!drop()) return -1;
        int32_t fid = Hopen(filename, NQX_ACC_CREATE, 0);
        *created = fid != -1;
        return fid == -1 ? -1 : keep(fid, filename, true);
    }
    const bool write = mode != Mode::kRead;
    struct stat st;
    if (name_status(filename, &st) != 0) {
        if (!drop()) return -1;
        if (errno == ENOENT && mode == Mode::kAppend) {
            // A new file that the caller is writing through Hopen, not yet
            // at its name, is shared and left to the caller's Hclose.
            const bool theirs = name_pending(filename);
            int32_t fid = Hopen(filename, NQX_ACC_ALL, 0);
            *created = fid != -1 && !theirs;
            return fid == -1 ? -1 : keep(fid, filename, true);
        }
        return Hopen(filename, NQX_ACC_READ, 0);  // fails with the reason
    }
    if (k.fid != -1 && current(k, st)) {
        if (!write || k.writable) return k.fid;
        // The same record, now for writing too.
        int32_t fid = Hopen(filename, NQX_ACC_RDWR, 0);
        if (fid == -1) return -1;
        Hclose(k.fid);
        k.fid = fid;
        k.writable = true;
        return fid;
    }
    if (!drop()) return -1;
    int32_t fid = Hopen(filename, write ? NQX_ACC_RDWR : NQX_ACC_READ, 0);
    return fid == -1 ? -1 : keep(fid, filename, write);
}

}  // namespace

Call::Call(const char *filename, Mode mode)
    : reads_only_(mode == Mode::kRead) {
    bool created = false;
    fid_ = open_kept(filename, mode, &created);
    if (fid_ == -1 || reads_only_) return;
    created_ = created && file_pending(fid_);
    // The kept file's size is as the open just checked it.
    if (!created_ && fid_ == kept().fid) size_before_ = kept().size;
}

Call::~Call() {
    if (!finished_) finish(false);
}

bool Call::finish(bool ok) {
    if (finished_) return ok;
    finished_ = true;
    // A call that only read left the file as its check found it; noting it
    // again would only cost a status call (and could hide another's write).
    if (fid_ == -1 || reads_only_) return ok;
    if (created_) {
        if (ok && commit_new_file(fid_) != NQX_E_NONE) ok = false;
        if (!ok) {
            // The name keeps what it had: the old file, or none.
            abandon_new_file(fid_);
            if (fid_ == kept().fid) {
                QuietErrors quiet;
                drop();
            }
            return false;
        }
    } else if (!ok && size_before_ >= 0) {
        give_back_room(fid_, size_before_);
    }
    note();
    return ok;
}

Identity Call::identity() const {
    const Kept &k = kept();
    if (fid_ != -1 && fid_ == k.fid) return k.identity;
    struct stat st;
    return file_status(fid_, &st) ? Identity{st.st_dev, st.st_ino} : Identity{};
}

Version Call::version() const {
    Version v;
    const Kept &k = kept();
    // Only the kept file has a size and time on record, so anything else gets the default version,
    // whose serial is 0.
    if (fid_ == -1 || fid_ != k.fid) return v;
    v.serial = file_serial(fid_);
    v.stamp = file_change_stamp(fid_);
    v.writes = file_write_stamp(fid_);
    v.size = k.size;
    v.mtime = k.mtime;
    return v;
}

bool identity_of(const char *filename, Identity *out) {
    struct stat st;
    // In this process a name stands for the new file it is writing for it.
    if (filename == nullptr || name_status(filename, &st) != 0) return false;
    *out = Identity{st.st_dev, st.st_ino};
    return true;
}

void on_new_file(void (*listener)(const Identity &)) {
    hook();
    listeners().push_back(listener);
}

bool drop() {
    Kept &k = kept();
    if (k.fid == -1) return true;
    int32_t fid = k.fid;
    // Cleared before the close, so a close that fails does not leave a dead id in the record.
    k.fid = -1;
    return Hclose(fid) == NQX_SUCCEED;
}

}  // namespace nqx::named
