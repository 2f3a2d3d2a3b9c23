// Shared by the fuzz targets: each input is opened from memory (the internal
// library's memory files), so a run writes no file and leaves none behind,
// even when a fork-mode job is killed.  Opens are confined to memory, so
// nothing a fuzzed file names (an external element) reaches the file system,
// and any write the library attempts stops the run: the targets only read.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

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
