// Shared by the fuzz targets: each input is opened from memory (the internal
// library's memory files), so a run writes no file and leaves none behind,
// even when a fork-mode job is killed.  Opens are confined to memory, so
// nothing a fuzzed file names (an external element) reaches the file system,
// and any write the library attempts stops the run: the targets only read.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "core/memory_file.h"
#include "core/posix_file.h"
#include "families/named_file.h"
#include "nqx.h"

namespace fuzz {

// The path that opens the input (the same file, rewritten for each input).
inline const char *input_path(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        nqx::confine_to_memory(true);
        nqx::write_fault = [](int64_t, size_t) -> int { std::abort(); };
        return true;
    }();
    (void)ready;
    static std::string path;
    path = nqx::add_memory_file("input", data, size);
    return path.c_str();
}

// A buffer of n bytes for what a call reads, grown and never cleared:
// zero-filling a fresh buffer of up to megabytes for every read cost more
// than the reads.  What lies past the n bytes is poisoned, so that the
// address sanitizer still catches a write beyond them.
inline uint8_t *scratch(size_t n) {
    static std::vector<uint8_t> b;
    ASAN_UNPOISON_MEMORY_REGION(b.data(), b.size());
    if (b.size() < n) b.resize(n);
    ASAN_POISON_MEMORY_REGION(b.data() + n, b.size() - n);
    return b.data();
}

// After a failed call of a walk by name: true when the walk has nothing more
// to give, either no further object or a file that cannot be opened at all
// (each later call would open the same bytes and fail the same way, at the
// cost of a whole open).
inline bool walk_over() {
    const int32_t e = HEvalue(1);
    return e == NQX_E_NO_MORE || e == NQX_E_DAMAGED_DIR || e == NQX_E_NOT_NQX;
}

// Ends the input: closes the file the calls by name keep open and ends their
// walks, so that what one input allocated is freed with it (libFuzzer runs a
// costly leak check after every input that frees less than it allocates) and
// the next input starts as if it were the first.
inline void end_input() {
    nqx::named::drop();
    DFR8restart();
    DF24restart();
    DFPrestart();
    DFSDrestart();
}

}  // namespace fuzz
