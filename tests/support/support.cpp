/*
 * Runs programs as child processes with their input, output, environment and resource limits under
 * the tests' control, and creates, reads and restores the files those programs work on. The
 * run_program variants fill in a RunOptions and hand it to run_program_with, which does the
 * forking, piping and waiting. What the child did comes back in a RunResult, while a failure to
 * create the pipes or the process throws. files_in and restore_files work as a pair: the map taken
 * by the first is what the second puts back.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifndef NQX_BIN_DIR
#error "NQX_BIN_DIR must name the directory of the built programs"
#endif

namespace nqxtest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nqxtest-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp writes the generated name over the X's, so it needs a writable, null-terminated
    // buffer.
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error_code a failed removal is reported there instead of thrown, since an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string program_path(const std::string &program) {
    return std::string(NQX_BIN_DIR) + "/" + program;
}

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &stdin_text, const std::string &cwd,
                      const std::string &argv0) {
    RunOptions options;
    options.stdin_text = stdin_text;
    options.cwd = cwd;
    options.argv0 = argv0;
    return run_program_with(program, args, options);
}

RunResult run_program_with(const std::string &program, const std::vector<std::string> &args,
                           const RunOptions &options) {
    const std::string &stdin_text = options.stdin_text;
    const std::string &cwd = options.cwd;
    const std::string &argv0 = options.argv0;
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    // A bare name such as "compactor" is taken from the build directory. A relative path with a
    // slash is resolved against cwd, because the exec comes after the chdir.
    std::string exe = program.find('/') == std::string::npos ? program_path(program) : program;
    std::vector<std::string> argv_s;
    if (options.exact_argv) {
        argv_s = options.argv;
    } else {
        argv_s.push_back(argv0.empty() ? program : argv0);
        argv_s.insert(argv_s.end(), args.begin(), args.end());
    }
    std::vector<char *> argv;
    // These pointers lead into argv_s, which must stay unchanged until the exec; execve needs the
    // closing null pointer.
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child's environment: ours, with the options' variables replaced or added.
    std::vector<std::string> env_s;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &kv : options.env) replaced = replaced || kv.first == name;
        if (!replaced) env_s.push_back(entry);
    }
    for (const auto &[name, value] : options.env) env_s.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // If the child kept in[1], it would hold its own standard input open and never see its
        // end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // Failed preparations exit with 126 and a failed exec with 127, so the caller sees them as
        // exit statuses. _exit skips the exit handlers and stdio flushing inherited from the
        // parent.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (options.file_limit >= 0) {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(options.file_limit);
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
            signal(SIGXFSZ, SIG_IGN);  // kept across exec: writes fail with EFBIG instead
        }
        if (options.memory_limit >= 0) {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(options.memory_limit);
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
        }
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // With a write end still open in the parent, the reads below would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child may exit without reading its input; the write then returns -1 instead of a signal
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);

    size_t written = 0;
    int in_fd = in[1];
    if (stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    // Both outputs are watched together, because a child blocked on a full standard error pipe
    // would never finish its standard output.
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int iout = -1, ierr = -1, iin = -1;
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; iout = n++; }
        if (err_open) { fds[n] = {err[0], POLLIN, 0}; ierr = n++; }
        if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; iin = n++; }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int fd, std::string &dst, bool &open) {
            // An index of -1 means that the stream was not polled this round. POLLHUP also leads
            // to a read, as bytes may still wait in the pipe after the writer is gone.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) dst.append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR) open = false;
        };
        drain(iout, out[0], result.out, out_open);
        drain(ierr, err[0], result.err, err_open);
        if (iin >= 0 && (fds[iin].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // An error or hang-up without POLLOUT means that the reader is gone: w becomes -1 and
            // the rest of the input is dropped.
            ssize_t w = (fds[iin].revents & POLLOUT)
                            ? write(in_fd, stdin_text.data() + written, stdin_text.size() - written)
                            : -1;
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 || written == stdin_text.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Only one field is set and the other keeps its default: a child killed by signal 9 gives
    // status -1 and signal 9.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

RunResult run_program_argv(const std::string &program, const std::vector<std::string> &argv,
                           const std::string &stdin_text, const std::string &cwd) {
    RunOptions options;
    options.stdin_text = stdin_text;
    options.cwd = cwd;
    options.exact_argv = true;
    options.argv = argv;
    return run_program_with(program, {}, options);
}

RunResult run_program_with_file_limit(uint64_t max_file_bytes, const std::string &program,
                                      const std::vector<std::string> &args,
                                      const std::string &stdin_text, const std::string &cwd) {
    RunOptions options;
    options.stdin_text = stdin_text;
    options.cwd = cwd;
    options.file_limit = static_cast<int64_t>(max_file_bytes);
    return run_program_with(program, args, options);
}

std::vector<uint8_t> read_file(const std::string &path) {
    // A file that cannot be opened yields an empty vector, just as an empty file does.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

DirFiles files_in(const std::filesystem::path &dir) {
    DirFiles files;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        files[e.path().filename().string()] = read_file(e.path().string());
    return files;
}

void restore_files(const std::filesystem::path &dir, const DirFiles &files) {
    // Additions go first, then each saved file is written again, changed or not. With a and b
    // saved and a and c present, c is removed and a and b are written.
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (files.count(e.path().filename().string()) == 0) std::filesystem::remove_all(e.path());
    for (const auto &[name, bytes] : files) write_file((dir / name).string(), bytes);
}

std::string case_name(const char *name) {
    std::string n;
    // The cast is needed because isalnum is undefined for negative char values. "level -2" becomes
    // "level__2", so names that differ only in punctuation come out equal.
    for (const char *p = name; *p != '\0'; p++) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

}  // namespace nqxtest
