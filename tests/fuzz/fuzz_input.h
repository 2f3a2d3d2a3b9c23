// Shared by the fuzz targets: each input is written to one temporary file per
// process (removed at exit), since the library reads files by path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline const std::string &temp_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/nqx_fuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        std::string p(tmpl);
        std::atexit([] { unlink(temp_path().c_str()); });
        return p;
    }();
    return path;
}

// Writes the input to the temporary file; its path, or null when that failed.
inline const char *write_input(const uint8_t *data, size_t size) {
    const std::string &path = temp_path();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return nullptr;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    ok = std::fclose(f) == 0 && ok;
    return ok ? path.c_str() : nullptr;
}

}  // namespace fuzz
