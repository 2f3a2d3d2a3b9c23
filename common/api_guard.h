// No C++ exception may leave a C entry point: for a C caller it is undefined
// behaviour, and in practice the end of the program.  Each entry point's body
// is a function-try-block closed by NQX_API_CATCH(failure result), so the
// body keeps its shape and RAII objects in it clean up as the exception
// passes through them before the handler reports it.  On nqx.h alone, so
// that every library with C entry points can use it.
#pragma once

#include <new>

#include "nqx.h"

namespace nqx_guard {

// The code of the exception being handled: memory that ran out is an answer
// the caller can act on; anything else is an inconsistency of the library.
inline nqx_error_t caught_code() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return NQX_E_NO_MEMORY;
    } catch (...) {
        return NQX_E_INTERNAL;
    }
}

inline void push_caught(const char *function, const char *file, int line) noexcept {
    HEpush(caught_code(), function, file, line);
}

}  // namespace nqx_guard

// The handler of an entry point's function-try-block: pushes the code of the
// exception under the entry point's name and gives its failure result.
#define NQX_API_CATCH(failure)                                            \
    catch (...) {                                                         \
        ::nqx_guard::push_caught(__func__, __FILE_NAME__, __LINE__);      \
        return failure;                                                   \
    }
