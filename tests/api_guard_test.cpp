// The handler that closes every C entry point: what each kind of exception
// becomes on the error stack, and the failure result given back.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "api_guard.h"
#include "nqx.h"

namespace {

// Entry points as the libraries write them, each throwing what it is given.
template <typename E>
int32_t status_call(E e) try {
    HEclear();
    throw e;
} NQX_API_CATCH(-1)

template <typename E>
char *pointer_call(E e) try {
    HEclear();
    throw e;
} NQX_API_CATCH(nullptr)

struct Unrelated {};

// Destroyed as the exception passes.
struct Holder {
    bool *released;
    ~Holder() { *released = true; }
};

TEST(ApiGuard, EachExceptionBecomesItsCodeAndTheFailureResult) {
    struct Case {
        const char *what;
        int32_t (*status)();
        char *(*pointer)();
        nqx_error_t code;
    };
    const Case cases[] = {
        {"bad_alloc", [] { return status_call(std::bad_alloc()); }, [] { return pointer_call(std::bad_alloc()); },
         NQX_E_NO_MEMORY},
        {"bad_array_new_length", [] { return status_call(std::bad_array_new_length()); },
         [] { return pointer_call(std::bad_array_new_length()); }, NQX_E_NO_MEMORY},
        {"length_error", [] { return status_call(std::length_error("vector")); },
         [] { return pointer_call(std::length_error("vector")); }, NQX_E_INTERNAL},
        {"out_of_range", [] { return status_call(std::out_of_range("at")); },
         [] { return pointer_call(std::out_of_range("at")); }, NQX_E_INTERNAL},
        {"not a std::exception", [] { return status_call(Unrelated{}); }, [] { return pointer_call(Unrelated{}); },
         NQX_E_INTERNAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status(), -1);
        EXPECT_EQ(HEvalue(1), c.code);
        EXPECT_EQ(HEvalue(2), NQX_E_NONE);  // one entry, for the entry point
        EXPECT_EQ(c.pointer(), nullptr);
        EXPECT_EQ(HEvalue(1), c.code);
    }
}

int32_t holding_call(bool *released) try {
    HEclear();
    Holder h{released};
    throw std::bad_alloc();
} NQX_API_CATCH(-1)

TEST(ApiGuard, ObjectsOfTheBodyAreReleasedAsTheExceptionPasses) {
    bool released = false;
    EXPECT_EQ(holding_call(&released), -1);
    EXPECT_TRUE(released);
    EXPECT_EQ(HEvalue(1), NQX_E_NO_MEMORY);
}

}  // namespace
