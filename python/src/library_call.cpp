/*
 * Holds the process-wide lock and the per-thread pending failure, and turns the library's error
 * stack into a Python exception. capture_failure must run under the lock, before another library
 * call clears the stack; raise_failure creates Python objects and so needs the GIL back.
 */
#include "library_call.h"

#include <cstdio>
#include <cstdlib>

#include "nqx.h"

namespace nqxpy {

std::mutex &library_lock() {
    static std::mutex lock;
    return lock;
}

PendingFailure &pending_failure() {
    thread_local PendingFailure pending;
    return pending;
}

Failure capture_failure() {
    Failure failure;
    failure.code = HEvalue(1);
    char *text = nullptr;
    size_t size = 0;
    if (FILE *stream = open_memstream(&text, &size)) {
        // text and size are only final once fclose has run.
        HEprint(stream, 0);
        std::fclose(stream);
    }
    if (text != nullptr) {
        failure.stack.assign(text, size);
        std::free(text);
    }
    return failure;
}

void raise_failure(const char *what, const Failure &failure) {
    py::object error = py::module_::import("nqx._errors").attr("Error");
    // HEstring gives a text for every code, 0 included.
    std::string message = std::string(what) + ": " + HEstring(failure.code);
    py::object value = error(failure.code, message, failure.stack);
    PyErr_SetObject(error.ptr(), value.ptr());
    throw py::error_already_set();
}

}  // namespace nqxpy
