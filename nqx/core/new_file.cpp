#include "core/new_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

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

// Removes the temporary on every way out but the one that moved it.
class Temporary {
public:
    explicit Temporary(std::string name) : name_(std::move(name)) {}
    ~Temporary() {
        // Nothing more can be done about a temporary that will not go.
        if (!name_.empty()) (void)::unlink(name_.c_str());
    }
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;
    const std::string &name() const { return name_; }
    void release() { name_.clear(); }

private:
    std::string name_;
};

// The name the new file finally takes: a symbolic link being replaced keeps
// pointing at the file, which is replaced where it lies.  errno, or 0.
int final_name(const std::string &path, const struct stat *old, std::string *out) {
    *out = path;
    if (old == nullptr) return 0;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    char *real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return errno;
    *out = real;
    std::free(real);
    return 0;
}

nqx_error_t fail(int err) {
    NQX_ERROR(errno_code(err));
    return errno_code(err);
}

}  // namespace

int move_to_free_name(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without that rename: a hard link refuses a taken name too.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The file is in place; a second name left over would do no harm.
    (void)::unlink(from.c_str());
    return 0;
}

nqx_error_t create_file(FileRecord &r, const struct stat *old, int32_t ndds) {
    std::string target;
    if (int err = final_name(r.path(), old, &target); err != 0) return fail(err);
    // A file the process may not write is not replaced behind its back, even
    // where the directory would allow it.
    if (old != nullptr && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);
    std::string dir = std::filesystem::path(target).parent_path().string();
    if (dir.empty()) dir = ".";

    int err = EEXIST;
    std::string name;
    for (int i = 0; i < kNameTries && err == EEXIST; i++) {
        name = temporary_name(dir);
        err = r.open_as(name, O_RDWR | O_CREAT | O_EXCL, 0666);
    }
    if (err != 0) return fail(err);
    Temporary temporary(name);
    if (old != nullptr && ::chmod(name.c_str(), old->st_mode & 07777) != 0) {
        err = errno;
        (void)r.close();
        return fail(err);
    }
    if (nqx_error_t e = r.init_new(ndds); e != NQX_E_NONE) {
        (void)r.close();
        return e;
    }
    err = old != nullptr ? (::rename(name.c_str(), target.c_str()) == 0 ? 0 : errno)
                         : move_to_free_name(name, target);
    if (err != 0) {
        (void)r.close();
        return fail(err);
    }
    temporary.release();
    return NQX_E_NONE;
}

}  // namespace nqx
