// The create of Hopen: a new file is laid out whole under a temporary name
// beside it and only then takes its name, so that the name never shows a file
// without its magic number, first DD block and version element, whenever the
// process stops.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/file_record.h"
#include "nqx.h"

namespace nqx {

// Lays out a new file for `r` and puts it at r's path.  `old` is the status
// of the file it replaces, or nullptr when the name was free: then a file that
// someone else created there meanwhile is never replaced (the create fails).
// A replaced file keeps its permission bits.  On failure (error pushed) the
// name is as it was and no temporary is left.
nqx_error_t create_file(FileRecord &r, const struct stat *old, int32_t ndds);

// Moves `from` to the free name `to` in one step; never replaces a file at
// `to`.  errno, or 0.
int move_to_free_name(const std::string &from, const std::string &to);

}  // namespace nqx
