// Read-only files held in memory, for the test and fuzz builds only (the
// internal static library; never the shipped one): a path of the reserved
// form below names a registered buffer, and every read of it goes there, so
// that a fuzz target opens each input without touching the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nqx {

// Every path that begins so is a memory file's, registered or not; a relative
// external element of a memory file therefore resolves to one too.
inline constexpr std::string_view kMemoryPathPrefix = "/nqx-memory:/";

// Registers a copy of the bytes under the name; the path that opens it.  A
// name registered again is the same file rewritten (same identity, a new
// modification time), so that state a process keeps per file does not pile
// up.  A record still open on it keeps the old bytes, and shares them with
// the opens made while it stays open, as a file rewritten in place would.
std::string add_memory_file(std::string_view name, const void *data, size_t size);
// Forgets the path; files open on it keep their bytes until closed.
void remove_memory_file(const std::string &path);
// While on, an open or stat of any path that is not a memory file's fails
// with EACCES: nothing a fuzzed file names can reach the real file system.
void confine_to_memory(bool on);

}  // namespace nqx
