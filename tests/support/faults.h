// Hostile environments for running a program of the suite: one failing (or
// killing) system call, or a disk that is full past a given size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace nqxtest {

// The system calls the fault wrapper can count.  The calls named in one
// Fault share a single counter from the program's start; write, pwrite,
// ftruncate, fsync, read and pread are counted on regular files only (not on
// the pipes of standard input, output and error).  Writes that the C library's
// stdio makes internally are not seen: use a file limit for those.  rename
// counts every call that gives a file a name of another (rename, renameat,
// renameat2, link).
enum class FaultCall { write, pwrite, ftruncate, fsync, open, read, pread, rename };

enum class FaultKind {
    eio,      // the call fails with EIO
    enospc,   // the call fails with ENOSPC
    sigkill,  // the process is killed with SIGKILL just before the call
};

struct Fault {
    std::vector<FaultCall> calls;
    int64_t at = 1;     // the first counted call that fails (1-based)
    int64_t count = 1;  // how many counted calls fail from there; 0: all that follow
    FaultKind kind = FaultKind::eio;
};

// The calls that put data into files: write and pwrite together.
std::vector<FaultCall> writes();
// The calls that take data from files: read and pread together.
std::vector<FaultCall> reads();

// Runs a program with one fault injected (see Fault).  Other options (stdin,
// cwd, environment, file limit) are taken from `options`.
RunResult run_program_with_fault(const std::string &program, const std::vector<std::string> &args,
                                 const Fault &fault, const RunOptions &options = {});

// How many of `calls` a run of the program makes when nothing fails (the
// range over which a test moves a fault).  -1 when the count could not be
// taken.  The run's own result goes to *result when given.
int64_t count_calls(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<FaultCall> &calls, const RunOptions &options = {},
                    RunResult *result = nullptr);

// Runs a program as on a full disk: no file it writes may grow past `bytes`
// (writes beyond fail with EFBIG).
RunResult run_program_with_file_limit(const std::string &program, const std::vector<std::string> &args,
                                      int64_t bytes, const RunOptions &options = {});

}  // namespace nqxtest

#include <map>
#include <optional>
#include <utility>

namespace nqxtest {

// What a file holds, element by element, read through the library: the
// logical bytes of every element (by tag as stored and ref) but the empty
// slots and the library's internal storage (tag 20).  An element that cannot
// be read is there without bytes.
struct ElementSnapshot {
    bool exists = false;  // the file exists at all
    bool opens = false;   // Hopen accepts it and its directory can be walked whole
    std::map<std::pair<uint16_t, uint16_t>, std::optional<std::vector<uint8_t>>> elements;
};

ElementSnapshot snapshot_elements(const std::string &path);

// After an interrupted run: the file must open, and every element must read
// either as before the run or as after a complete one; nothing that was there
// before may be lost.  A file that did not exist before may also be absent.
// Empty when that holds, else what broke it.
std::string old_or_new_contents(const ElementSnapshot &before, const ElementSnapshot &complete,
                                const ElementSnapshot &now);

}  // namespace nqxtest
