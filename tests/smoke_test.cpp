/*
 * Runs nqxdemo on a file in a temporary directory, expecting status 0 and "linked-block" on its
 * output.
 */
#include <gtest/gtest.h>

#include "nqx.h"
#include "support.h"

TEST(Smoke, DemoProgramRuns) {
    nqxtest::TempDir dir;
    auto r = nqxtest::run_program("nqxdemo", {dir.file("a.nqx")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("linked-block"), std::string::npos) << r.out;
}
