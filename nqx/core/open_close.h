// Opening and closing files: the access modes of Hopen, the sharing of one
// record by every identifier on the same file, and the last close that
// writes what is pending.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "core/element_storage.h"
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
// Runs f at exit, before the library's own tables are torn down.
void call_at_exit(void (*f)());
// Called before a file is created or replaced, so that a layer above that
// keeps a file open of its own accord lets go of it first; and after a file
// was made (new or replaced), with its identity, so that state kept by
// identity forgets the file that had it before.
void set_create_hooks(void (*before)(), void (*after)(dev_t dev, ino_t ino));
// Called before an existing file is opened, with its status, so that a file
// kept open by a layer above, and changed by someone else since, is let go
// of and read afresh.
void set_open_hook(void (*hook)(const struct stat &st));

// Hclose: ends the accesses opened through the identifier (all of them at the
// last close of the record, which also writes what is pending).
nqx_error_t close_file(int32_t file_id);

}  // namespace nqx
