// Test support for programs linked against the shared libraries, which
// cannot use support.h (the suite's support comes with its own copy of the
// storage library, whose error stack would not be theirs).  Header only.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "nqx.h"

namespace nqxshared {

// A scratch directory, removed with everything in it.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nqx-shared-XXXXXX").string();
        path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~ScratchDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
};

// The calling thread's error stack as HEprint writes it, oldest first; a
// line of another form gives code -1.
struct PrintedError {
    int code = -1;
    std::string function, file;
    int line = 0;
};

inline std::vector<PrintedError> printed_errors() {
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    HEprint(f, 0);
    std::fclose(f);
    std::vector<PrintedError> out;
    std::istringstream lines(std::string(text, size));
    std::free(text);
    for (std::string l; std::getline(lines, l);) {
        PrintedError p;
        char function[64] = {}, file[512] = {};
        if (std::sscanf(l.c_str(), "NQX error %d: %*[^,], in %63[^(]() [%511s line %d]", &p.code, function, file,
                        &p.line) == 4) {
            p.function = function;
            p.file = file;
        } else {
            p.code = -1;
        }
        out.push_back(p);
    }
    return out;
}

// n bytes that end where an unreadable page begins, so that a read or write
// past them faults even without a sanitizer; optionally read-only.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t n, const std::string &contents = "", bool read_only = false) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = static_cast<char *>(base_) + page_ - n;
        std::memcpy(data_, contents.data(), std::min(n, contents.size()));
        if (read_only) mprotect(base_, page_, PROT_READ);
        mprotect(static_cast<char *>(base_) + page_, page_, PROT_NONE);
    }
    ~GuardedBytes() { munmap(base_, 2 * page_); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    char *bytes() { return data_; }
    const char *data() const { return data_; }
    int32_t *words() { return reinterpret_cast<int32_t *>(data_); }

private:
    void *base_;
    char *data_;
    size_t page_;
};

}  // namespace nqxshared
