// The library's error stack, one per thread (a thread sees only the errors of
// its own calls), and the guard that clears it when a public call is entered
// from the caller (never on nested calls, which must keep the code of the
// failure being reported).
#pragma once

#include <string>
#include <vector>

#include "nqx.h"

namespace nqx {

void push_error(nqx_error_t code, const char *function, const char *file, int line);

// Pushes an entry naming the detecting function and source position.
#define NQX_ERROR(code) ::nqx::push_error((code), __func__, __FILE_NAME__, __LINE__)

// Errors of work done on a worker thread for a call, which belong on the
// calling thread's stack (the worker's own is read by no one): while a
// CaptureScope lives on a thread, what that thread pushes goes into its
// CapturedErrors, a plain value that the calling thread pushes later, in
// order, with replay().
struct CapturedErrors {
    struct Entry {
        nqx_error_t code;
        std::string function;
        std::string file;
        int line;
    };
    std::vector<Entry> entries;
    void replay() const;
};

class CaptureScope {
public:
    explicit CaptureScope(CapturedErrors *into);
    ~CaptureScope();
    CaptureScope(const CaptureScope &) = delete;
    CaptureScope &operator=(const CaptureScope &) = delete;

private:
    CapturedErrors *outer_;
};

// While one lives, errors detected on this thread are dropped: for a call
// whose failure is an expected answer, as a walk's step past its last match.
class QuietErrors {
public:
    QuietErrors() : scope_(&dropped_) {}

private:
    CapturedErrors dropped_;
    CaptureScope scope_;
};

// True when memory ran out in the current call (an entry of the stack, which
// the call cleared, says so): a look-up or walk that failed then learnt
// nothing about the file, and what it found must not be kept.
bool memory_ran_out() noexcept;

class ApiScope {
public:
    ApiScope();
    ~ApiScope();
    ApiScope(const ApiScope &) = delete;
    ApiScope &operator=(const ApiScope &) = delete;
};

}  // namespace nqx
