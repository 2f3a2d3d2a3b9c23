// External elements (kind 2): the data lies in another file, at an offset.
//
// Header: kind (int16) = 2, logical length (int32), offset in the external file
// (int32), path length (int32), the path's bytes as given (no terminator).
//
// A relative path is used as given (against the current directory) when the
// library writes or creates external data; when reading, the current directory
// is tried first, then the NQX file's directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/byte_order.h"
#include "core/error_stack.h"
#include "core/file_record.h"
#include "core/id_tables.h"
#include "storage/special.h"
#include "api_guard.h"

namespace nqx::external {
namespace {

// Two bytes of kind plus three 4-byte fields (length, offset, path length) make 14, so a header
// with a 9-byte path is 23 bytes long.
constexpr int32_t kFixedSize = 14;
constexpr int32_t kMaxPath = 4096;
constexpr int32_t kCopyChunk = 1 << 20;

struct Header {
    int32_t length = 0;
    int32_t offset = 0;
    std::string path;
};

std::vector<uint8_t> encode(const Header &h) {
    std::vector<uint8_t> v;
    ByteWriter w(v);
    w.i16(NQX_SPECIAL_EXTERNAL);
    w.i32(h.length);
    w.i32(h.offset);
    w.i32(static_cast<int32_t>(h.path.size()));
    w.bytes(h.path.data(), h.path.size());
    return v;
}

// Fills h and returns false for a header that breaks a rule. The size must match exactly: neither
// missing nor trailing bytes are accepted.
bool decode(const SpecialHeader &sh, Header *h) {
    ByteReader r(sh.bytes);
    r.i16();
    h->length = r.i32();
    h->offset = r.i32();
    int32_t n = r.i32();
    // n is bounded before it is used in the sum and as a read size.
    if (!r.ok() || n < 1 || n > kMaxPath || sh.bytes.size() != static_cast<size_t>(kFixedSize + n))
        return false;
    const uint8_t *p = r.bytes(static_cast<size_t>(n));
    h->path.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
    // The sum is taken in 64 bits because two large int32 values would overflow. A path with an
    // embedded zero byte is refused, since it would be cut short once used as a C string.
    return h->length >= 0 && h->offset >= 0 && int64_t{h->offset} + h->length <= kMaxOffset &&
           h->path.find('\0') == std::string::npos;
}

// Whether external data written to the file of this status would land in an
// NQX file the process holds open (the element's own included), over its
// directory and elements.
bool held_open(const struct stat &st) { return find_record(st.st_dev, st.st_ino) != nullptr; }

// The same for the file at `path`, and for the element's own file `own` also
// as the file now at its name (one being replaced, still there) or, when
// nothing is there yet, as that name itself.
bool lands_in_open_nqx(const FileRecord &own, const std::string &path) {
    struct stat st, named;
    if (::stat(path.c_str(), &st) == 0)
        return held_open(st) || (::stat(own.path().c_str(), &named) == 0 && named.st_dev == st.st_dev &&
                                 named.st_ino == st.st_ino);
    std::error_code e1, e2;
    const std::filesystem::path a = std::filesystem::weakly_canonical(path, e1);
    const std::filesystem::path b = std::filesystem::weakly_canonical(own.path(), e2);
    return !e1 && !e2 && a == b;
}

// Refuses the open external file `file` when it is an NQX file held open;
// true when it may be written.
bool writable_external(const PosixFile &file) {
    struct stat st;
    if (!file.status(&st)) {
        NQX_ERROR(NQX_E_EXTERNAL);
        return false;
    }
    if (held_open(st)) {
        NQX_ERROR(NQX_E_EXTERNAL_SELF);
        return false;
    }
    return true;
}

// Paths handed out by HDget_special_info stay valid for the life of the process.
const char *interned(const std::string &path) {
    static std::set<std::string> paths;
    // Set nodes don't move on later inserts, so the pointer stays good; an equal path gets the
    // same pointer again.
    return paths.insert(path).first->c_str();
}

class ExternalStorage final : public Storage {
public:
    ExternalStorage(FileRecord &record, size_t slot, Header h)
        : record_(record), slot_(slot), h_(std::move(h)) {}

    int32_t length() const override { return h_.length; }

    int32_t read(int32_t pos, int32_t n, void *buf) override {
        // A read at or past the end returns 0 without opening the external file.
        if (pos >= h_.length || n <= 0) return 0;
        if (!open_for(false)) return -1;
        // With length 100, pos 90 and n 20, want is 10.
        int32_t want = std::min(n, h_.length - pos);
        ssize_t got = file_.read_at(int64_t{h_.offset} + pos, buf, static_cast<size_t>(want));
        if (got != want) {
            NQX_ERROR(got < 0 ? NQX_E_READ : NQX_E_EXTERNAL);  // the external file is too short
            return -1;
        }
        return want;
    }

    int32_t write(int32_t pos, int32_t n, const void *buf) override {
        if (n <= 0) return 0;
        if (int64_t{h_.offset} + pos + n > kMaxOffset) {
            NQX_ERROR(NQX_E_TOO_LARGE);
            return -1;
        }
        // The range check comes first, so a refused write doesn't create the file.
        if (!open_for(true)) return -1;
        if (!file_.write_at(int64_t{h_.offset} + pos, buf, static_cast<size_t>(n))) {
            NQX_ERROR(NQX_E_WRITE);
            return -1;
        }
        // Only growth alters the header: with length 100, 20 bytes at 90 make it 110, while 10
        // bytes at 90 leave it alone.
        if (pos + n > h_.length) {
            h_.length = pos + n;
            changed_ = true;
        }
        return n;
    }

    nqx_error_t finish() override {
        // Overwrites within the length leave nothing to commit here.
        if (!changed_) return NQX_E_NONE;
        nqx_error_t e = commit_special_header(record_, slot_, encode(h_));
        if (e != NQX_E_NONE) return e;
        // Cleared only after the commit succeeds, so the new length stays marked as unsaved on
        // failure.
        changed_ = false;
        return NQX_E_NONE;
    }

private:
    bool open_for(bool write) {
        if (file_.is_open() && (writable_ || !write)) return true;
        int err;
        if (write) {
            // A file whose element names itself (made elsewhere, or damaged)
            // is not written into.
            if (lands_in_open_nqx(record_, h_.path)) {
                NQX_ERROR(NQX_E_EXTERNAL_SELF);
                return false;
            }
            PosixFile file;
            err = file.open(h_.path, O_RDWR | O_CREAT);
            if (err == 0 && !writable_external(file)) return false;
            if (err == 0) file_ = std::move(file);
            writable_ = err == 0;
        } else {
            err = file_.open(h_.path, O_RDONLY);
            std::filesystem::path p(h_.path);
            if (err != 0 && p.is_relative() && !record_.directory().empty())
                err = file_.open((std::filesystem::path(record_.directory()) / p).string(), O_RDONLY);
        }
        if (err != 0) {
            NQX_ERROR(NQX_E_EXTERNAL);
            return false;
        }
        return true;
    }

    FileRecord &record_;
    size_t slot_;
    Header h_;
    PosixFile file_;
    bool writable_ = false;
    bool changed_ = false;
};

}  // namespace

nqx_error_t describe(const SpecialHeader &header, nqx_special_info *info) {
    Header h;
    if (!decode(header, &h)) return damaged_header();
    info->offset = h.offset;
    // The string belongs to the interned set and is shared between calls, so it must not be
    // modified or freed.
    info->path = const_cast<char *>(interned(h.path));
    return NQX_E_NONE;
}

std::unique_ptr<Storage> open(FileRecord &record, size_t slot, const SpecialHeader &header,
                              nqx_error_t *error) {
    Header h;
    // Only the header is examined here; a missing external file shows up at the first read or
    // write.
    if (!decode(header, &h)) return damaged_open(error);
    return opened(std::make_unique<ExternalStorage>(record, slot, std::move(h)), true, error);
}

}  // namespace nqx::external

namespace nqx {
const SpecialKind kExternalKind{NQX_SPECIAL_EXTERNAL, external::describe, external::open};
}  // namespace nqx

using namespace nqx;

extern "C" int32_t HXcreate(int32_t file_id, uint16_t tag, uint16_t ref, const char *path,
                            int32_t offset, int32_t length) try {
    ApiScope scope;
    FileRecord *r = special_create_file(file_id, tag, ref,
                                        path != nullptr && *path != '\0' &&
                                            std::string(path).size() <= external::kMaxPath &&
                                            offset >= 0 && length >= 0);
    if (r == nullptr) return -1;
    // Data kept in the file itself, or in another NQX file held open, would
    // be written over its directory and elements.
    if (external::lands_in_open_nqx(*r, path)) {
        NQX_ERROR(NQX_E_EXTERNAL_SELF);
        return -1;
    }
    external::Header h;
    h.path = path;
    h.offset = offset;
    size_t slot = r->dir().find(tag, ref);
    if (slot != kNoSlot) {
        // Move the element's present data into the external file.
        int32_t aid = new_access(r, file_id, slot, false);
        if (aid == -1) return -1;
        Storage *src = access_storage(*access_from_id(aid));
        if (src == nullptr) {
            end_access(aid);
            return -1;
        }
        h.length = src->length();
        if (int64_t{offset} + h.length > kMaxOffset) {
            end_access(aid);
            NQX_ERROR(NQX_E_TOO_LARGE);
            return -1;
        }
        PosixFile out;
        if (out.open(h.path, O_RDWR | O_CREAT) != 0) {
            end_access(aid);
            NQX_ERROR(NQX_E_EXTERNAL);
            return -1;
        }
        // What was opened is judged too: the name may have changed since.
        if (!external::writable_external(out)) {
            end_access(aid);
            return -1;
        }
        // A plain element's bytes lie whole in the file: the kernel moves them.
        const DD dd = r->dir().dd(slot);
        int32_t done = 0;
        if (!NQX_IS_SPECIAL_TAG(dd.tag) && (dd.tag & 0x8000u) == 0 && r->range_ok(dd.offset, h.length))
            done = static_cast<int32_t>(r->copy_out(out, dd.offset, offset, h.length));
        std::vector<uint8_t> chunk;
        while (done < h.length) {
            int32_t n = std::min(external::kCopyChunk, h.length - done);
            chunk.resize(static_cast<size_t>(n));
            if (src->read(done, n, chunk.data()) != n ||
                !out.write_at(int64_t{offset} + done, chunk.data(), chunk.size())) {
                end_access(aid);
                NQX_ERROR(NQX_E_WRITE);
                return -1;
            }
            done += n;
        }
        end_access(aid);
        if (!out.close()) {
            NQX_ERROR(NQX_E_WRITE);
            return -1;
        }
    } else {
        h.length = length;
        slot = new_special_slot(*r, tag, ref);
        if (slot == kNoSlot) return -1;
        return open_new_special(*r, file_id, slot, external::encode(h), 0);
    }
    if (commit_special_header(*r, slot, external::encode(h)) != NQX_E_NONE) return -1;
    return open_created_special(*r, file_id, slot, 0);
} NQX_API_CATCH(-1)
