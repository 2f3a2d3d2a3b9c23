// The library's error stack, and the guard that clears it when a public call is
// entered from the caller (never on nested calls, which must keep the code of the
// failure being reported).
#pragma once

#include "nqx.h"

namespace nqx {

void push_error(nqx_error_t code, const char *function, const char *file, int line);

// Pushes an entry naming the detecting function and source position.
#define NQX_ERROR(code) ::nqx::push_error((code), __func__, __FILE_NAME__, __LINE__)

// While one lives, errors detected on this thread are not pushed: worker
// threads of the library run under it, and the calling thread reports their
// failures itself (the stack belongs to the caller's thread); so does a call
// whose failure is an expected answer, as a walk's step past its last match.
class QuietErrors {
public:
    QuietErrors();
    ~QuietErrors();
    QuietErrors(const QuietErrors &) = delete;
    QuietErrors &operator=(const QuietErrors &) = delete;
};

class ApiScope {
public:
    ApiScope();
    ~ApiScope();
    ApiScope(const ApiScope &) = delete;
    ApiScope &operator=(const ApiScope &) = delete;
};

}  // namespace nqx
