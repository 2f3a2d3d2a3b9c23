// Opening and closing files: the access modes of Hopen, the sharing of one
// record by every identifier on the same file, and the last close that
// writes what is pending.
#pragma once

#include <cstdint>

#include "core/element_storage.h"
#include "core/file_query.h"  // the hooks of the layer above
#include "nqx.h"

namespace nqx {

// The library's code for an errno of open(2).
nqx_error_t errno_code(int err);
// Opens the file read-only and checks its magic number: 0, the missing-file or
// permission code, or a code of check_magic (pushed).
nqx_error_t probe_file(const char *path);

// Hopen: a file identifier, or -1 (error pushed).  The file's storage kinds
// are opened through `opener`.
int32_t open_file(const char *path, int32_t access, int32_t ndds, StorageOpener opener);

// Hclose: ends the accesses opened through the identifier (all of them at the
// last close of the record, which also writes what is pending).
nqx_error_t close_file(int32_t file_id);

}  // namespace nqx
