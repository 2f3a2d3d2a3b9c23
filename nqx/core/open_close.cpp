#include "core/open_close.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/error_stack.h"
#include "core/id_tables.h"
#include "core/new_file.h"

namespace nqx {
namespace {

void (*before_create_hook)() = nullptr;
void (*after_create_hook)(dev_t, ino_t) = nullptr;
void (*open_hook)(const struct stat &) = nullptr;
void (*pending_close_hook)(uint64_t) = nullptr;

// A step of a close: memory that runs out in one is its failure, and the
// steps after it still run, so that the identifier and the record go.
template <typename F>
nqx_error_t close_step(F &&step) noexcept {
    try {
        return step();
    } catch (const std::bad_alloc &) {
        NQX_ERROR(NQX_E_NO_MEMORY);
        return NQX_E_NO_MEMORY;
    }
}

}  // namespace

void call_at_exit(void (*f)()) {
    // Statics are destroyed in the reverse order of their construction, and
    // exit handlers run among them: construct the tables first.
    ensure_tables();
    HEvalue(1);
    std::atexit(f);
}

void set_create_hooks(void (*before)(), void (*after)(dev_t, ino_t)) {
    before_create_hook = before;
    after_create_hook = after;
}

void set_open_hook(void (*hook)(const struct stat &)) { open_hook = hook; }

void set_pending_close_hook(void (*hook)(uint64_t)) { pending_close_hook = hook; }

nqx_error_t errno_code(int err) {
    switch (err) {
    case ENOENT: return NQX_E_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return NQX_E_ACCESS;
    case EMFILE:
    case ENFILE: return NQX_E_TOO_MANY_FILES;
    default: return NQX_E_OPEN;
    }
}

nqx_error_t probe_file(const char *path) {
    // The new file this process writes for the name is an NQX file.
    if (has_pending() && find_pending(pending_key(path)) != nullptr) return NQX_E_NONE;
    PosixFile f;
    if (int err = f.open(path, O_RDONLY); err != 0) {
        NQX_ERROR(errno_code(err));
        return errno_code(err);
    }
    return check_magic(f);
}

int32_t open_file(const char *path, int32_t access, int32_t ndds, StorageOpener opener) {
    if (path == nullptr || *path == '\0' || (access & ~7) != 0 || access == 0) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    if (ndds == 0 || ndds == -1) ndds = NQX_DEFAULT_NDDS;
    if (ndds < 1 || ndds > NQX_MAX_NDDS) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    // 4 (and 6) replace the file; 7 (and 5) create it only when it is absent.
    const bool create = (access & NQX_ACC_CREATE) != 0 && (access & NQX_ACC_READ) == 0;
    const bool write = (access & (NQX_ACC_CREATE | NQX_ACC_WRITE)) != 0;
    // A name whose new file this process is still writing stands, in this
    // process, for that file: another open shares it, another create of it
    // is refused.  Other processes see the old file, or none, until it is
    // committed.
    if (has_pending()) {
        if (FileRecord *p = find_pending(pending_key(path))) {
            if (create) {
                NQX_ERROR(NQX_E_IN_USE);
                return -1;
            }
            return new_file_id(p);
        }
    }
    if (create && before_create_hook != nullptr) before_create_hook();

    if (write && is_memory_path(path)) {
        NQX_ERROR(NQX_E_ACCESS);  // a memory file is read only, and never made
        return -1;
    }
    struct stat st;
    const int stat_err = stat_path(path, &st);
    bool exists = stat_err == 0;
    if (!exists && stat_err != ENOENT) {
        NQX_ERROR(errno_code(stat_err));  // e.g. a directory on the way we may not search
        return -1;
    }
    if (exists && open_hook != nullptr) open_hook(st);
    if (exists) {
        if (FileRecord *held = find_record(st.st_dev, st.st_ino)) {
            if (create) {
                NQX_ERROR(NQX_E_IN_USE);  // replacing it would pull it from under the holder
                return -1;
            }
            if (write && !held->writable()) {
                if (int err = held->reopen_writable(); err != 0) {
                    NQX_ERROR(errno_code(err));
                    return -1;
                }
            }
            return new_file_id(held);
        }
    }

    auto r = std::make_unique<FileRecord>(path, opener);
    nqx_error_t e;
    if (create || !exists) {
        if (!write) {
            NQX_ERROR(NQX_E_FILE_NOT_FOUND);
            return -1;
        }
        if (!exists || S_ISREG(st.st_mode)) {
            e = create_file(*r, exists ? &st : nullptr, ndds);
        } else {
            // Not a plain file (a device, a directory): written where it is,
            // or refused by the open.
            if (int err = r->open(O_RDWR | O_CREAT); err != 0) {
                NQX_ERROR(errno_code(err));
                return -1;
            }
            e = r->init_new(ndds);
        }
    } else {
        if (int err = r->open(write ? O_RDWR : O_RDONLY); err != 0) {
            NQX_ERROR(errno_code(err));
            return -1;
        }
        e = r->load();
    }
    if (e != NQX_E_NONE) return -1;
    if ((create || !exists) && after_create_hook != nullptr) after_create_hook(r->device(), r->inode());
    FileRecord *record = add_record(std::move(r));
    int32_t id = new_file_id(record);
    if (id == -1) drop_record(record);
    return id;
}

nqx_error_t close_file(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return NQX_E_BAD_FILE_ID;
    // Identifiers that a layer above keeps of its own accord do not hold back
    // the commit of a new file: they are let go of first.
    if (r->pending() && r->open_count() > 1 && pending_close_hook != nullptr) {
        pending_close_hook(r->serial());
        r = file_from_id(file_id);
        if (r == nullptr) return NQX_E_BAD_FILE_ID;
    }
    nqx_error_t first = NQX_E_NONE;
    bool last = r->open_count() == 1;
    // End the accesses opened through this identifier (all of them at the last close).
    for_each_access([&](int32_t id, const Access &a) {
        if (a.record == r && (last || a.file_id == file_id)) {
            nqx_error_t e = close_step([&] { return end_access(id); });
            if (first == NQX_E_NONE) first = e;
        }
    });
    remove_file_id(file_id);
    if (!last) return first;
    // A new file takes its name only when all of it is written.
    nqx_error_t e = NQX_E_NONE;
    if (!r->pending()) {
        e = close_step([&] { return r->flush(true); });
        if (e != NQX_E_NONE) r->give_back(r->opened_size(), true);
    } else if (first == NQX_E_NONE) {
        e = close_step([&] { return commit_file(*r); });
        if (e != NQX_E_NONE) r->abandon();  // a commit cut short leaves the name as it was
    } else
        r->abandon();
    if (first == NQX_E_NONE) first = e;
    if (!r->close()) {
        NQX_ERROR(NQX_E_CLOSE);
        if (first == NQX_E_NONE) first = NQX_E_CLOSE;
    }
    drop_record(r);
    return first;
}

}  // namespace nqx
