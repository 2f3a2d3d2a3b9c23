// One process-wide lock around every call into the C libraries, which are
// not thread-safe yet; the GIL is released while waiting for it and while
// the library works, so other Python threads keep running.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace nqxpy {

namespace py = pybind11;

// What the error stack held when a call failed, taken under the lock.
struct Failure {
    int32_t code = 0;
    std::string stack;
};

std::mutex &library_lock();
Failure capture_failure();
[[noreturn]] void raise_failure(const char *what, const Failure &failure);

// A failure taken before the clean-up that follows it: every library call
// but the HE family clears the error stack when it is entered, so the
// clean-up would lose the reason.
struct PendingFailure {
    bool set = false;
    Failure failure;
};
PendingFailure &pending_failure();

// Inside a call's function: takes the failure, runs the clean-up, and
// returns -1 so that call() reports the failure taken.
template <class C>
int32_t fail_after(C &&cleanup) {
    pending_failure() = {true, capture_failure()};
    cleanup();
    return -1;
}

// Runs f (returning int32_t) under the lock with the GIL released; a result
// of -1 raises nqx.Error with the error stack of that call.
template <class F>
int32_t call(const char *what, F &&f) {
    int32_t result;
    Failure failure;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> hold(library_lock());
        pending_failure().set = false;
        result = f();
        if (result == -1) failure = pending_failure().set ? pending_failure().failure : capture_failure();
        pending_failure().set = false;
    }
    if (result == -1) raise_failure(what, failure);
    return result;
}

// Runs f under the lock with the GIL released, for calls whose failures are
// judged by the caller (end-of-walk results, for instance).
template <class F>
auto locked(F &&f) {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(library_lock());
    return f();
}

}  // namespace nqxpy
