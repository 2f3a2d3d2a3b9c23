// Failures of the library's writes on demand, for the tests of what a failed
// write leaves behind: injected errors of the file layer (in this process)
// and a full disk (a child process under a file-size limit).
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>

namespace nqxtest {

// While it lives, the library's writes and size changes of files fail with
// `err`: from the (skip + 1)-th one on, every one (a full disk) or just that
// one (a passing fault); only those that touch [from, to) when a range is set.
class WriteFaults {
public:
    explicit WriteFaults(int skip, bool once = false, int err = EIO);
    ~WriteFaults();
    WriteFaults(const WriteFaults &) = delete;
    WriteFaults &operator=(const WriteFaults &) = delete;
    // Only writes that touch [from, to) count and fail.
    WriteFaults &range(int64_t from, int64_t to);
    // Writes refused so far.
    int refused() const;
    // Stops failing (the object still counts nothing more).
    void stop();
};

// Runs fn in a child process whose files may not grow past `limit` bytes
// (SIGXFSZ ignored, so a write past it fails with EFBIG); fn's result is the
// child's exit status (0 to 255), returned here, or -1 when the child did
// not exit normally.
int with_file_size_limit(int64_t limit, const std::function<int()> &fn);

}  // namespace nqxtest
