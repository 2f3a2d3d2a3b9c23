// Helpers shared by the tests: temporary directories, running the suite's
// programs with captured output, and small file utilities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nqxtest {

// A fresh directory that is removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    // The path of a file inside the directory.
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;       // exit status as the shell sees it (0..255), -1 if not exited
    int signal = 0;        // terminating signal, 0 if exited
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs a program of the suite (by name, from the build's bin directory) with
// arguments, feeding stdin_text on standard input, in working directory cwd
// (empty: the current one).  argv[0] is the program's name unless argv0 is set.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &stdin_text = "", const std::string &cwd = "",
                      const std::string &argv0 = "");

// Everything run_program can set up for the child, for the helpers that put
// a program into a hostile environment (faults.h).
struct RunOptions {
    std::string stdin_text;
    std::string cwd;    // empty: the current directory
    std::string argv0;  // empty: the program's name
    // Set in the child's environment only (an empty value is still set).
    std::vector<std::pair<std::string, std::string>> env;
    // Largest file the child may write, in bytes (RLIMIT_FSIZE, with SIGXFSZ
    // ignored so that a write past it fails with EFBIG); -1 for no limit.
    int64_t file_limit = -1;
    // Largest address space of the child, in bytes (RLIMIT_AS), so that a
    // large allocation fails as on a machine short of memory; -1 for no
    // limit.  Not usable under AddressSanitizer, whose shadow needs more.
    int64_t memory_limit = -1;
    // With exact_argv, argv is the whole argument vector, argv[0] included
    // (empty: a command line without argv[0]); args and argv0 are not used.
    bool exact_argv = false;
    std::vector<std::string> argv;
};

RunResult run_program_with(const std::string &program, const std::vector<std::string> &args,
                           const RunOptions &options);

// As run_program, with every file the program writes limited to
// max_file_bytes (RLIMIT_FSIZE, SIGXFSZ ignored): a write beyond the limit
// fails with EFBIG, as on a full disk.
RunResult run_program_with_file_limit(uint64_t max_file_bytes, const std::string &program,
                                      const std::vector<std::string> &args,
                                      const std::string &stdin_text = "", const std::string &cwd = "");

// Runs a program with exactly this argument vector, argv[0] included (so an
// empty vector gives a command line without argv[0]).
RunResult run_program_argv(const std::string &program, const std::vector<std::string> &argv,
                           const std::string &stdin_text = "", const std::string &cwd = "");

// Path of a program of the suite in the build's bin directory.
std::string program_path(const std::string &program);

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
void write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);
// A case's name as a test name: letters and digits kept, the rest '_'.
std::string case_name(const char *name);

// Every file of a directory (not its subdirectories' contents) by name.
using DirFiles = std::map<std::string, std::vector<uint8_t>>;
DirFiles files_in(const std::filesystem::path &dir);
// Puts a directory back as files_in saw it: what was added goes, every file
// gets its bytes again.
void restore_files(const std::filesystem::path &dir, const DirFiles &files);

}  // namespace nqxtest
