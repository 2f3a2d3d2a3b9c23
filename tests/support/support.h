// Helpers shared by the tests: temporary directories, running the suite's
// programs with captured output, and small file utilities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// As run_program, with every file the program writes limited to
// max_file_bytes (RLIMIT_FSIZE, SIGXFSZ ignored): a write beyond the limit
// fails with EFBIG, as on a full disk.
RunResult run_program_with_file_limit(uint64_t max_file_bytes, const std::string &program,
                                      const std::vector<std::string> &args,
                                      const std::string &stdin_text = "", const std::string &cwd = "");

// Path of a program of the suite in the build's bin directory.
std::string program_path(const std::string &program);

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
void write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);

}  // namespace nqxtest
