// The create of Hopen: a new file is written under a temporary name beside
// its own and takes its name only when it is complete (at the last Hclose, or
// at the end of a successful call by file name), so that the name shows the
// old file, or none, until then, whenever the process fails or stops.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/file_record.h"
#include "nqx.h"

namespace nqx {

// Lays out a new file for `r` under a temporary name beside r's path and
// marks the record pending (FileRecord::set_pending).  `old` is the status of
// the file it replaces, or nullptr when the name was free: then a file that
// someone else creates there meanwhile is never replaced (the commit fails).
// A replaced file keeps its permission bits.  On failure (error pushed) no
// temporary is left.
nqx_error_t create_file(FileRecord &r, const struct stat *old, int32_t ndds);

// Puts a pending file at its name: directory and version written, the file
// synced, renamed in, its directory synced.  0 (also for a record not
// pending), or an error (pushed) after which the file is abandoned and the
// name is as it was.
nqx_error_t commit_file(FileRecord &r);

// The name under which a pending file for `path` is known: absolute, with
// the symbolic links on the way (and a link at the end) resolved.
std::string pending_key(const std::string &path);

}  // namespace nqx
