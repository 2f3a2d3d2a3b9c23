/*
 * Makes file writes fail, either through a hook in the library's file layer or in a child process
 * under a file-size limit. The constructor resets the shared state and installs fault, which then
 * decides call by call whether to refuse. As the state and the hook are global, one WriteFaults
 * object can be in force at a time.
 */
#include "write_faults.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/posix_file.h"

namespace nqxtest {
namespace {

struct State {
    int skip = 0;
    bool once = false;
    int err = EIO;
    int64_t from = 0;
    int64_t to = INT64_MAX;
    int seen = 0;
    int refused = 0;
    bool active = false;
};
State state;

// Returns the error to fail with, or 0 to let the call through. With skip 1 and once set, the
// first call in range passes, the second is refused and later ones pass. Length 0 counts as one
// byte, so it can still meet the range.
int fault(int64_t offset, size_t n) {
    if (!state.active) return 0;
    const int64_t end = offset + static_cast<int64_t>(n == 0 ? 1 : n);
    if (end <= state.from || offset >= state.to) return 0;
    if (state.seen++ < state.skip) return 0;
    if (state.once && state.refused > 0) return 0;
    state.refused++;
    return state.err;
}

}  // namespace

WriteFaults::WriteFaults(int skip, bool once, int err) {
    state = State{};
    state.skip = skip;
    state.once = once;
    state.err = err;
    state.active = true;
    nqx::write_fault = fault;
}

WriteFaults::~WriteFaults() {
    state.active = false;
    nqx::write_fault = nullptr;
}

WriteFaults &WriteFaults::range(int64_t from, int64_t to) {
    state.from = from;
    state.to = to;
    return *this;
}

int WriteFaults::refused() const { return state.refused; }

void WriteFaults::stop() { state.active = false; }

int with_file_size_limit(int64_t limit, const std::function<int()> &fn) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(255);
        ::_exit(fn() & 0xff);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nqxtest
