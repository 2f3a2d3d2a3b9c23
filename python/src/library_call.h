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

// Runs f (returning int32_t) under the lock with the GIL released; a result
// of -1 raises nqx.Error with the error stack of that call.
template <class F>
int32_t call(const char *what, F &&f) {
    int32_t result;
    Failure failure;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> hold(library_lock());
        result = f();
        if (result == -1) failure = capture_failure();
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
