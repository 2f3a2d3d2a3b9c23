#include "core/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/error_stack.h"
#include "core/open_close.h"

namespace nqx {
namespace {

// How many taken temporary names are passed over before the create gives up.
constexpr int kNameTries = 100;

// A name in `dir` unlikely to be taken: the process, a counter and the clock.
std::string temporary_name(const std::string &dir) {
    static unsigned long counter = 0;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[64];
    std::snprintf(name, sizeof name, ".nqx-%ld-%lu-%lx.new", static_cast<long>(::getpid()), ++counter,
                  static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec));
    return dir + "/" + name;
}

nqx_error_t fail(int err) {
    NQX_ERROR(errno_code(err));
    return errno_code(err);
}

// The temporaries that killed processes left in `dir` (a create by a process
// that no longer runs): removed, so that they do not pile up.  A name whose
// process cannot be told dead is left alone.
void remove_leftovers(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    const pid_t self = ::getpid();
    while (const struct dirent *e = ::readdir(d)) {
        long pid = 0;
        unsigned long counter = 0, stamp = 0;
        int end = 0;
        if (std::sscanf(e->d_name, ".nqx-%ld-%lu-%lx.new%n", &pid, &counter, &stamp, &end) != 3 ||
            e->d_name[end] != '\0' || pid <= 0 || pid == self)
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// The directory of an absolute path.
std::string directory_of(const std::string &path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(1, '/') : parent.string();
}

}  // namespace

std::string pending_key(const std::string &path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return path;
    std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
    return (ec ? p.lexically_normal() : c).string();
}

nqx_error_t create_file(FileRecord &r, const struct stat *old, int32_t ndds) {
    const std::string target = pending_key(r.path());
    // A file the process may not write is not replaced behind its back, even
    // where the directory would allow it.
    if (old != nullptr && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);
    const std::string dir = directory_of(target);
    remove_leftovers(dir);

    int err = EEXIST;
    std::string name;
    for (int i = 0; i < kNameTries && err == EEXIST; i++) {
        name = temporary_name(dir);
        err = r.open_as(name, O_RDWR | O_CREAT | O_EXCL, 0666);
    }
    if (err != 0) return fail(err);
    r.set_pending(name, target, old != nullptr);
    if (old != nullptr && ::chmod(name.c_str(), old->st_mode & 07777) != 0) {
        err = errno;
        r.abandon();
        return fail(err);
    }
    if (nqx_error_t e = r.init_new(ndds); e != NQX_E_NONE) {
        r.abandon();
        return e;
    }
    return NQX_E_NONE;
}

nqx_error_t commit_file(FileRecord &r) {
    if (!r.pending()) return NQX_E_NONE;
    nqx_error_t e = r.flush(true);
    // The data reaches the disk before the name does, so that after a power
    // loss the name shows the old file or the whole new one.
    if (e == NQX_E_NONE && !r.sync()) {
        NQX_ERROR(NQX_E_WRITE);
        e = NQX_E_WRITE;
    }
    if (e == NQX_E_NONE) {
        int err = r.replaces() ? (::rename(r.temporary().c_str(), r.target().c_str()) == 0 ? 0 : errno)
                               : move_to_free_name(r.temporary(), r.target());
        if (err != 0) e = fail(err);
    }
    if (e != NQX_E_NONE) {
        r.abandon();
        return e;
    }
    r.clear_pending();
    if (int err = sync_directory(directory_of(r.target())); err != 0) {
        // The file is in place; only its survival of a power loss is in doubt.
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }
    return NQX_E_NONE;
}

}  // namespace nqx
