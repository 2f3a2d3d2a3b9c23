// The error stack is per thread: two threads, each on a file of its own and
// each failing in its own way, read back only their own errors, although
// the other thread's calls (which clear the stack on entry) ran between the
// failure and the reading.  The calls are made one at a time, as the library
// requires; barriers fix the interleaving, so every run checks the same one.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nqx.h"
#include "shared_lib_support.h"

namespace {

// The codes of the calling thread's entries, oldest first.
std::vector<int> printed_codes() {
    std::vector<int> codes;
    for (const auto &e : nqxshared::printed_errors()) codes.push_back(e.code);
    return codes;
}

// What one thread saw after the other's calls.
struct Seen {
    nqx_error_t latest = -1;
    std::vector<int> printed;
};

// A thread's part: a call that fails in its own way and then, after the
// other thread's turn, what it reads back.
struct Part {
    std::function<int32_t()> fail;
    nqx_error_t code;
};

TEST(ErrorStackThreads, EachThreadReadsBackOnlyItsOwnErrors) {
    nqxshared::ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string good = dir.path + "/good.nqx", junk = dir.path + "/junk.nqx",
                      absent = dir.path + "/absent.nqx";
    int32_t fid = Hopen(good.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hclose(fid), 0);
    std::ofstream(junk) << "plain text, not a container";

    std::mutex library;  // one call at a time
    auto locked = [&](auto call) {
        std::lock_guard<std::mutex> hold(library);
        return call();
    };
    const Part parts[][2] = {
        {{[&] { return Hopen(absent.c_str(), NQX_ACC_READ, 0); }, NQX_E_FILE_NOT_FOUND},
         {[&] { return Hopen(junk.c_str(), NQX_ACC_READ, 0); }, NQX_E_NOT_NQX}},
        {{[&] { return Hopen(junk.c_str(), NQX_ACC_RDWR, 0); }, NQX_E_NOT_NQX},
         {[&] { return Hclose(123456); }, NQX_E_BAD_FILE_ID}},
    };
    for (const auto &round : parts) {
        for (int first = 0; first < 2; first++) {
            SCOPED_TRACE(testing::Message() << "codes " << round[0].code << " and " << round[1].code << ", thread "
                                            << first << " first");
            std::barrier turn(2);
            Seen seen[2];
            auto run = [&](int me) {
                // The first fails, then the second succeeds once (clearing
                // its stack on entry) and fails; then both read back.
                if (me == first) {
                    EXPECT_EQ(locked(round[me].fail), -1);
                }
                turn.arrive_and_wait();
                if (me != first) {
                    locked([&] {
                        int32_t f = Hopen(good.c_str(), NQX_ACC_READ, 0);
                        return f == -1 ? -1 : Hclose(f);
                    });
                    EXPECT_EQ(locked(round[me].fail), -1);
                }
                turn.arrive_and_wait();
                seen[me].latest = HEvalue(1);
                seen[me].printed = printed_codes();
            };
            std::thread a(run, 0), b(run, 1);
            a.join();
            b.join();
            for (int me = 0; me < 2; me++) {
                SCOPED_TRACE(me);
                const int other = 1 - me;
                EXPECT_EQ(seen[me].latest, round[me].code);
                ASSERT_FALSE(seen[me].printed.empty());
                EXPECT_EQ(seen[me].printed.back(), round[me].code);
                for (int code : seen[me].printed) EXPECT_NE(code, round[other].code);
            }
        }
    }
}

// A thread of its own starts with an empty stack, and a failure on it leaves
// the stack of the thread that started it as it was.
TEST(ErrorStackThreads, ANewThreadStartsEmptyAndLeavesOthersAlone) {
    EXPECT_EQ(Hclose(654321), -1);
    ASSERT_EQ(HEvalue(1), NQX_E_BAD_FILE_ID);
    nqx_error_t at_start = -1, after = -1;
    std::thread t([&] {
        at_start = HEvalue(1);
        Hclose(654321);
        HEpush(NQX_E_APPLICATION, "worker", "error_stack_threads_test.cpp", 1);
        after = HEvalue(1);
    });
    t.join();
    EXPECT_EQ(at_start, NQX_E_NONE);
    EXPECT_EQ(after, NQX_E_APPLICATION);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_FILE_ID);
    EXPECT_EQ(printed_codes(), std::vector<int>{NQX_E_BAD_FILE_ID});
}

}  // namespace
