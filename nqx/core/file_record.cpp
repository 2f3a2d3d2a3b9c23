#include "core/file_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/byte_order.h"
#include "core/error_stack.h"
#include "core/handle_table.h"
#include "core/object_ids.h"
#include "storage/special.h"

namespace nqx {
namespace {

constexpr size_t kMaxOpenFiles = 4096;
constexpr size_t kMaxAccesses = 1 << 18;

std::vector<std::unique_ptr<FileRecord>> &records() {
    static std::vector<std::unique_ptr<FileRecord>> r;
    return r;
}
// File identifiers name a shared record; several may name the same one.
HandleTable<FileRecord *> &file_ids() {
    static HandleTable<FileRecord *> ids(kFileIdBase, kMaxOpenFiles, NQX_E_BAD_FILE_ID);
    return ids;
}
HandleTable<Access> &accesses() {
    static HandleTable<Access> a(kAccessIdBase, kMaxAccesses, NQX_E_BAD_ACCESS_ID);
    return a;
}

FileRecord *find_record(dev_t dev, ino_t ino) {
    for (auto &r : records())
        if (r->dev == dev && r->ino == ino) return r.get();
    return nullptr;
}

int32_t new_file_id(FileRecord *record) {
    int32_t id = file_ids().add(record);
    if (id != -1) record->open_count++;
    return id;
}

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

// The version element's bytes for this library.
std::vector<uint8_t> version_bytes() {
    std::vector<uint8_t> v;
    ByteWriter w(v);
    w.u32(kLibMajor);
    w.u32(kLibMinor);
    w.u32(kLibRelease);
    char text[kVersionTextSize] = {};
    std::strncpy(text, kLibVersionText, sizeof text - 1);
    w.bytes(text, sizeof text);
    return v;
}

// Checks the magic number and reads the directory.
nqx_error_t load_existing(FileRecord &r) {
    r.file_size = r.file.size();
    if (r.file_size < 0) {
        NQX_ERROR(NQX_E_READ);
        return NQX_E_READ;
    }
    uint8_t magic[kMagicSize];
    ssize_t got = r.file_size < kMagicSize ? 0 : r.file.read_at(0, magic, sizeof magic);
    if (got < 0) {
        NQX_ERROR(NQX_E_READ);  // a directory, or an unreadable device
        return NQX_E_READ;
    }
    if (got != kMagicSize || std::memcmp(magic, kMagic, sizeof magic) != 0) {
        NQX_ERROR(NQX_E_NOT_NQX);
        return NQX_E_NOT_NQX;
    }
    nqx_error_t e = r.dir.load(r.file, r.file_size);
    if (e != NQX_E_NONE) return e;
    r.disk_size = r.file_size;
    r.eof = std::max(r.file_size, r.dir.end_of_blocks());
    return NQX_E_NONE;
}

// Lays out a new file: magic, the first DD block, the version element.
nqx_error_t init_new(FileRecord &r, int32_t ndds) {
    // Truncate only a file being replaced: on some file systems truncating a
    // file to 0 makes its close wait for the data to reach the disk.
    int64_t old_size = r.file.size();
    if (old_size < 0 || (old_size > 0 && !r.file.truncate(0)) ||
        !r.file.write_at(0, kMagic, sizeof kMagic)) {
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }
    r.modified = true;
    r.disk_size = kMagicSize;
    r.dir.init_new(ndds);
    r.eof = r.dir.end_of_blocks();
    auto v = version_bytes();
    int32_t at = r.allocate(static_cast<int64_t>(v.size()));
    size_t slot = at < 0 ? kNoSlot : r.create_element(NQX_TAG_VERSION, r.new_ref(), at,
                                                      static_cast<int32_t>(v.size()));
    if (slot == kNoSlot || !r.write_at(at, v.data(), v.size())) {
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }
    r.dir.commit(slot);
    return r.dir.flush(r.file);
}

void (*before_create_hook)() = nullptr;
void (*after_create_hook)(dev_t, ino_t) = nullptr;
void (*open_hook)(const struct stat &) = nullptr;

}  // namespace

void call_at_exit(void (*f)()) {
    // Statics are destroyed in the reverse order of their construction, and
    // exit handlers run among them: construct the tables first.
    records();
    file_ids();
    accesses();
    HEvalue(1);
    std::atexit(f);
}

void set_open_hook(void (*hook)(const struct stat &)) { open_hook = hook; }

void set_create_hooks(void (*before)(), void (*after)(dev_t, ino_t)) {
    before_create_hook = before;
    after_create_hook = after;
}

FileRecord::FileRecord() {
    static uint64_t next_serial = 0;
    serial = ++next_serial;
}

int32_t FileRecord::allocate(int64_t n) {
    if (n < 0 || eof + n > kMaxOffset) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    int32_t at = static_cast<int32_t>(eof);
    eof += n;
    return at;
}

int32_t FileRecord::allocate_aligned(int64_t n) {
    int64_t at = (eof + kAlignment - 1) / kAlignment * kAlignment;
    if (n < 0 || at + n > kMaxOffset) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    eof = at;
    return allocate(n);
}

size_t FileRecord::take_slot() {
    size_t slot = dir.free_slot();
    if (slot != kNoSlot) return slot;
    int32_t ndds = dir.block_size();
    int32_t at = allocate(Directory::block_bytes(ndds));
    if (at < 0) return kNoSlot;
    dir.add_block(at, ndds);
    modified = true;
    return dir.free_slot();
}

uint16_t FileRecord::new_ref() const { return dir.new_ref(); }

uint16_t FileRecord::new_special_ref() const { return dir.new_special_ref(); }

size_t FileRecord::create_element(uint16_t tag, uint16_t ref, int32_t offset, int32_t length) {
    size_t slot = take_slot();
    if (slot == kNoSlot) return kNoSlot;
    dir.set_live(slot, DD{tag, ref, offset, length});
    modified = true;
    return slot;
}

uint16_t FileRecord::put_special_data(const std::vector<uint8_t> &bytes) {
    uint16_t ref = new_special_ref();
    if (ref == 0) {
        NQX_ERROR(NQX_E_NO_REF);
        return 0;
    }
    int32_t at = allocate(static_cast<int64_t>(bytes.size()));
    if (at < 0) return 0;
    if (!write_at(at, bytes.data(), bytes.size())) {
        NQX_ERROR(NQX_E_WRITE);
        return 0;
    }
    size_t slot = create_element(NQX_TAG_SPECIAL_DATA, ref, at, static_cast<int32_t>(bytes.size()));
    if (slot == kNoSlot) return 0;
    dir.commit(slot);
    return ref;
}

bool FileRecord::write_at(int64_t offset, const void *data, size_t n) {
    modified = true;
    if (!file.write_at(offset, data, n)) return false;
    disk_size = std::max<int64_t>(disk_size, offset + static_cast<int64_t>(n));
    return true;
}

bool FileRecord::ensure_size(int64_t end) {
    if (end <= disk_size) return true;
    // DD blocks reach the file without passing through write_at: ask the file
    // itself before extending it, so that nothing is ever cut off.
    int64_t real = file.size();
    if (real >= end) {
        disk_size = real;
        return true;
    }
    modified = true;
    if (!file.truncate(end)) return false;
    disk_size = end;
    return true;
}

bool FileRecord::range_ok(int32_t offset, int32_t length) const {
    // An empty element holds no bytes: where it points does not matter (it may
    // point past the end when the space reserved after it was never written).
    if (length == 0) return offset >= 0;
    return offset >= 0 && length >= 0 &&
           int64_t{offset} + length <= std::max(disk_size, eof);
}

nqx_error_t FileRecord::flush(bool final_close) {
    if (!writable || !modified) return NQX_E_NONE;
    if (final_close) {
        auto v = version_bytes();
        size_t slot = dir.find(NQX_TAG_VERSION, NQX_WILDCARD);
        if (slot == kNoSlot) slot = dir.find_from(0, NQX_TAG_VERSION, NQX_WILDCARD);
        if (slot != kNoSlot && NQX_IS_SPECIAL_TAG(dir.dd(slot).tag)) slot = kNoSlot;
        if (slot != kNoSlot && dir.dd(slot).length == static_cast<int32_t>(v.size()) &&
            range_ok(dir.dd(slot).offset, dir.dd(slot).length)) {
            if (!write_at(dir.dd(slot).offset, v.data(), v.size())) {
                NQX_ERROR(NQX_E_WRITE);
                return NQX_E_WRITE;
            }
        } else if (slot == kNoSlot) {
            int32_t at = allocate(static_cast<int64_t>(v.size()));
            if (at < 0) return NQX_E_TOO_LARGE;
            size_t s = create_element(NQX_TAG_VERSION, new_ref(), at, static_cast<int32_t>(v.size()));
            if (s == kNoSlot || !write_at(at, v.data(), v.size())) {
                NQX_ERROR(NQX_E_WRITE);
                return NQX_E_WRITE;
            }
            dir.commit(s);
        }
    }
    return dir.flush(file);
}

FileRecord *file_from_id(int32_t file_id) {
    FileRecord **r = file_ids().find(file_id);
    return r == nullptr ? nullptr : *r;
}

Access *access_from_id(int32_t access_id) { return accesses().find(access_id); }

int32_t new_access(FileRecord *record, int32_t file_id, size_t slot, bool write) {
    Access a;
    a.record = record;
    a.file_id = file_id;
    a.slot = slot;
    a.write = write;
    a.generation = record->dir.generation(slot);
    return accesses().add(std::move(a));
}

nqx_error_t end_access(int32_t access_id) {
    Access *a = access_from_id(access_id);
    if (a == nullptr) return NQX_E_BAD_ACCESS_ID;
    nqx_error_t e = NQX_E_NONE;
    FileRecord *record = a->record;
    // A new element that was never written still exists, with the length its
    // Hstartwrite declared (0 for an empty element).
    const bool new_element = a->write && a->created && a->generation == record->dir.generation(a->slot);
    if (new_element && !a->storage && access_storage(*a) == nullptr) e = NQX_E_WRITE;
    if (a->storage) e = a->storage->finish();
    if (e == NQX_E_NONE) e = a->deferred_error;
    bool write = a->write;
    size_t slot = a->slot;
    accesses().remove(access_id);
    if (e == NQX_E_NONE && new_element) record->dir.commit(slot);
    if (e == NQX_E_NONE && write) e = record->dir.flush(record->file);
    return e;
}

void Access::retire_storage() {
    if (!storage) return;
    nqx_error_t e = storage->finish();
    if (deferred_error == NQX_E_NONE) deferred_error = e;
    storage.reset();
}

Storage *access_storage(Access &a) {
    FileRecord &r = *a.record;
    if (a.storage && a.generation == r.dir.generation(a.slot)) return a.storage.get();
    a.retire_storage();
    a.generation = r.dir.generation(a.slot);
    nqx_error_t e = NQX_E_NONE;
    const DD &dd = r.dir.dd(a.slot);
    if (dd.tag == NQX_TAG_NULL) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return nullptr;
    }
    if (NQX_IS_SPECIAL_TAG(dd.tag)) {
        SpecialHeader h;
        e = read_special_header(r, a.slot, &h);
        if (e == NQX_E_NONE) a.storage = open_special(r, a.slot, h, &e);
    } else {
        a.storage = open_plain(r, a.slot, a.declared_length, &e);
    }
    return a.storage.get();
}

int32_t open_file(const char *path, int32_t access, int32_t ndds) {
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
    if (create && before_create_hook != nullptr) before_create_hook();

    struct stat st;
    bool exists = ::stat(path, &st) == 0;
    if (!exists && errno != ENOENT) {
        NQX_ERROR(errno_code(errno));  // e.g. a directory on the way we may not search
        return -1;
    }
    if (exists && open_hook != nullptr) open_hook(st);
    if (exists) {
        if (FileRecord *held = find_record(st.st_dev, st.st_ino)) {
            if (create) {
                NQX_ERROR(NQX_E_IN_USE);  // replacing it would pull it from under the holder
                return -1;
            }
            if (write && !held->writable) {
                PosixFile rw;
                int err = rw.open(held->path, O_RDWR);
                if (err != 0) {
                    NQX_ERROR(errno_code(err));
                    return -1;
                }
                held->file = std::move(rw);
                held->writable = true;
            }
            return new_file_id(held);
        }
    }

    auto r = std::make_unique<FileRecord>();
    r->path = path;
    r->directory = std::filesystem::path(path).parent_path().string();
    nqx_error_t e;
    if (create || !exists) {
        if (!write) {
            NQX_ERROR(NQX_E_FILE_NOT_FOUND);
            return -1;
        }
        int err = r->file.open(path, O_RDWR | O_CREAT | (create ? 0 : O_EXCL));
        if (err != 0) {
            NQX_ERROR(errno_code(err));
            return -1;
        }
        r->writable = true;
        e = init_new(*r, ndds);
    } else {
        int err = r->file.open(path, write ? O_RDWR : O_RDONLY);
        if (err != 0) {
            NQX_ERROR(errno_code(err));
            return -1;
        }
        r->writable = write;
        e = load_existing(*r);
    }
    if (e != NQX_E_NONE) return -1;
    if (!r->file.identity(&r->dev, &r->ino)) {
        NQX_ERROR(NQX_E_OPEN);
        return -1;
    }
    if ((create || !exists) && after_create_hook != nullptr) after_create_hook(r->dev, r->ino);
    FileRecord *record = r.get();
    records().push_back(std::move(r));
    int32_t id = new_file_id(record);
    if (id == -1) records().pop_back();
    return id;
}

nqx_error_t close_file(int32_t file_id) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return NQX_E_BAD_FILE_ID;
    nqx_error_t first = NQX_E_NONE;
    bool last = r->open_count == 1;
    // End the accesses opened through this identifier (all of them at the last close).
    accesses().for_each([&](int32_t id, const Access &a) {
        if (a.record == r && (last || a.file_id == file_id)) {
            nqx_error_t e = end_access(id);
            if (first == NQX_E_NONE) first = e;
        }
    });
    file_ids().remove(file_id);
    r->open_count--;
    if (!last) return first;
    nqx_error_t e = r->flush(true);
    if (first == NQX_E_NONE) first = e;
    if (!r->file.close()) {
        NQX_ERROR(NQX_E_CLOSE);
        if (first == NQX_E_NONE) first = NQX_E_CLOSE;
    }
    auto &recs = records();
    recs.erase(std::remove_if(recs.begin(), recs.end(),
                              [r](const std::unique_ptr<FileRecord> &p) { return p.get() == r; }),
               recs.end());
    return first;
}

}  // namespace nqx
