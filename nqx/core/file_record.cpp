#include "core/file_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/byte_order.h"
#include "core/error_stack.h"

namespace nqx {
namespace {

// The version element's bytes for this library.
std::vector<uint8_t> version_bytes() {
    std::vector<uint8_t> v;
    ByteWriter w(v);
    w.u32(kLibMajor);
    w.u32(kLibMinor);
    w.u32(kLibRelease);
    char text[kVersionTextSize] = {};
    // Copies at most 79 characters into the zeroed array, so the text ends in a zero and the
    // element is 12 + 80 = 92 bytes whatever the text's length.
    std::strncpy(text, kLibVersionText, sizeof text - 1);
    w.bytes(text, sizeof text);
    return v;
}

}  // namespace

nqx_error_t check_magic(const PosixFile &file) {
    uint8_t magic[kMagicSize];
    ssize_t got = file.read_at(0, magic, sizeof magic);
    if (got < 0) {
        NQX_ERROR(NQX_E_READ);  // a directory, or an unreadable device
        return NQX_E_READ;
    }
    // An empty or short file is not an NQX file either.
    if (got != kMagicSize || std::memcmp(magic, kMagic, sizeof magic) != 0) {
        NQX_ERROR(NQX_E_NOT_NQX);
        return NQX_E_NOT_NQX;
    }
    return NQX_E_NONE;
}

FileRecord::FileRecord(std::string path, StorageOpener opener)
    : path_(std::move(path)), opener_(opener) {
    static uint64_t next_serial = 0;
    // Counting starts at 1, so the 0 that file_serial gives for a bad identifier matches no
    // record.
    serial_ = ++next_serial;
    directory_ = std::filesystem::path(path_).parent_path().string();
}

FileRecord::~FileRecord() { abandon(); }

void FileRecord::set_pending(std::string temporary, std::string target, bool replaces) {
    temporary_ = std::move(temporary);
    target_ = std::move(target);
    replaces_ = replaces;
}

void FileRecord::abandon() {
    if (!pending()) return;
    (void)file_.close();
    // Nothing is written to it any more, nor read from it.
    writable_ = modified_ = false;
    // Nothing more can be done about a temporary that will not go.
    (void)::unlink(temporary_.c_str());
    temporary_.clear();
}

void FileRecord::give_back(int64_t floor, bool closing) {
    if (!writable_) return;
    int64_t keep = std::max({floor, opened_size_, reserved_end_, dir_.end_of_blocks(), dir_.disk_end(file_)});
    // At the close, entries that never reached the disk never will.
    for (size_t s = 0; s < dir_.slot_count() && !closing; s++) {
        for (const DD &dd : {dir_.dd(s), dir_.committed(s)})
            if (dd.tag != NQX_TAG_NULL && dd.length > 0) keep = std::max(keep, int64_t{dd.offset} + dd.length);
    }
    const int64_t real = file_.size();
    if (real < 0) return;
    if (real > keep) {
        if (!file_.truncate(keep)) return;  // the room stays unused, as before
        writes_++;
    }
    eof_ = std::min(eof_, keep);
    disk_size_ = std::min(disk_size_, keep);
}

int FileRecord::open_as(const std::string &name, int flags, int mode) {
    int err = file_.open(name, flags, mode);
    if (err != 0) return err;
    // The identity comes from the opened file, not from its name, so it still holds when a
    // temporary is later renamed to path_.
    if (!file_.identity(&dev_, &ino_)) return errno;
    writable_ = (flags & O_ACCMODE) != O_RDONLY;
    return 0;
}

int FileRecord::reopen_writable() {
    PosixFile rw;
    int err = rw.open(path_, O_RDWR);
    if (err != 0) return err;
    file_ = std::move(rw);
    writable_ = true;
    return 0;
}

nqx_error_t FileRecord::load() {
    const int64_t size = file_.size();
    if (size < 0) {
        NQX_ERROR(NQX_E_READ);
        return NQX_E_READ;
    }
    if (nqx_error_t e = check_magic(file_); e != NQX_E_NONE) return e;
    if (nqx_error_t e = dir_.load(file_, size); e != NQX_E_NONE) return e;
    disk_size_ = size;
    opened_size_ = size;
    eof_ = std::max(size, dir_.end_of_blocks());
    return NQX_E_NONE;
}

nqx_error_t FileRecord::init_new(int32_t ndds) {
    // Truncate only a file being replaced: on some file systems truncating a
    // file to 0 makes its close wait for the data to reach the disk.
    int64_t old_size = file_.size();
    if (old_size < 0 || (old_size > 0 && !file_.truncate(0)) || !file_.write_at(0, kMagic, sizeof kMagic)) {
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }
    modified_ = true;
    disk_size_ = kMagicSize;
    dir_.init_new(ndds);
    eof_ = dir_.end_of_blocks();
    auto v = version_bytes();
    int32_t at = allocate(static_cast<int64_t>(v.size()));
    size_t slot = at < 0 ? kNoSlot : create_element(NQX_TAG_VERSION, new_ref(), at, static_cast<int32_t>(v.size()));
    if (slot == kNoSlot || !write_at(at, v.data(), v.size())) {
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }
    dir_.commit(slot);
    return flush_directory();
}

int32_t FileRecord::allocate(int64_t n) {
    if (n < 0 || eof_ + n > kMaxOffset) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    int32_t at = static_cast<int32_t>(eof_);
    eof_ += n;
    return at;
}

int32_t FileRecord::reserve(int64_t n) {
    int32_t at = allocate(n);
    if (at >= 0) reserved_end_ = eof_;
    return at;
}

int32_t FileRecord::allocate_aligned(int64_t n) {
    // Rounds up: 70000 becomes 131072, while 65536 stays. eof_ moves after the limit is checked,
    // so a refusal leaves it as it was.
    int64_t at = (eof_ + kAlignment - 1) / kAlignment * kAlignment;
    if (n < 0 || at + n > kMaxOffset) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    eof_ = at;
    return allocate(n);
}

bool FileRecord::extend_allocation(int64_t end, int64_t new_end) {
    // Space that is not the last allocated would grow into what follows it: with eof_ at 500, an
    // end of 400 is refused.
    if (end != eof_ || new_end < end || new_end > kMaxOffset) {
        NQX_ERROR(new_end > kMaxOffset ? NQX_E_TOO_LARGE : NQX_E_INTERNAL);
        return false;
    }
    eof_ = new_end;
    return true;
}

size_t FileRecord::take_slot() {
    size_t slot = dir_.free_slot();
    if (slot != kNoSlot) return slot;
    int32_t ndds = dir_.block_size();
    // The block takes room at the end like any element, so space allocated before it can no longer
    // grow in place.
    int32_t at = allocate(Directory::block_bytes(ndds));
    if (at < 0) return kNoSlot;
    dir_.add_block(at, ndds);
    modified_ = true;
    return dir_.free_slot();
}

size_t FileRecord::create_element(uint16_t tag, uint16_t ref, int32_t offset, int32_t length) {
    size_t slot = take_slot();
    if (slot == kNoSlot) return kNoSlot;
    // The DD is live but not committed: callers commit once the bytes are written, so that a flush
    // in between does not record an element without its data.
    dir_.set_live(slot, DD{tag, ref, offset, length});
    modified_ = true;
    return slot;
}

uint16_t FileRecord::put_special_data(const std::vector<uint8_t> &bytes) {
    uint16_t ref = new_special_ref();
    if (ref == 0) {
        NQX_ERROR(NQX_E_NO_REF);
        return 0;
    }
    // The bytes go before the slot: a failed write leaves unused space but no element.
    int32_t at = allocate(static_cast<int64_t>(bytes.size()));
    if (at < 0) return 0;
    if (!write_at(at, bytes.data(), bytes.size())) {
        NQX_ERROR(NQX_E_WRITE);
        return 0;
    }
    size_t slot = create_element(NQX_TAG_SPECIAL_DATA, ref, at, static_cast<int32_t>(bytes.size()));
    if (slot == kNoSlot) return 0;
    dir_.commit(slot);
    return ref;
}

bool FileRecord::write_at(int64_t offset, const void *data, size_t n) {
    // Both change before the write, since a failed one may still have altered part of the bytes.
    modified_ = true;
    writes_++;
    if (!file_.write_at(offset, data, n)) return false;
    disk_size_ = std::max<int64_t>(disk_size_, offset + static_cast<int64_t>(n));
    return true;
}

bool FileRecord::ensure_size(int64_t end) {
    if (end <= disk_size_) return true;
    // DD blocks reach the file without passing through write_at: ask the file
    // itself before extending it, so that nothing is ever cut off.
    int64_t real = file_.size();
    if (real >= end) {
        disk_size_ = real;
        return true;
    }
    modified_ = true;
    writes_++;
    if (!file_.truncate(end)) return false;
    disk_size_ = end;
    return true;
}

bool FileRecord::range_ok(int32_t offset, int32_t length) const {
    // An empty element holds no bytes: where it points does not matter (it may
    // point past the end when the space reserved after it was never written).
    if (length == 0) return offset >= 0;
    return offset >= 0 && length >= 0 && int64_t{offset} + length <= std::max(disk_size_, eof_) &&
           !dir_.overlaps_blocks(offset, length);
}

size_t FileRecord::version_slot() const {
    for (size_t s = dir_.find_match(0, NQX_TAG_VERSION, NQX_WILDCARD); s != kNoSlot;
         s = dir_.find_match(s + 1, NQX_TAG_VERSION, NQX_WILDCARD))
        if (!NQX_IS_SPECIAL_TAG(dir_.dd(s).tag)) return s;
    return kNoSlot;
}

nqx_error_t FileRecord::refresh_version() {
    const auto v = version_bytes();
    const int32_t size = static_cast<int32_t>(v.size());
    size_t slot = version_slot();
    if (slot == kNoSlot) {
        int32_t at = allocate(size);
        if (at < 0) return NQX_E_TOO_LARGE;
        if (!write_at(at, v.data(), v.size())) {
            NQX_ERROR(NQX_E_WRITE);
            return NQX_E_WRITE;
        }
        size_t s = create_element(NQX_TAG_VERSION, new_ref(), at, size);
        if (s == kNoSlot) return NQX_E_WRITE;
        dir_.commit(s);
        return NQX_E_NONE;
    }
    const DD dd = dir_.dd(slot);
    // Another length is someone else's layout: left alone.
    if (dd.length != size || !range_ok(dd.offset, dd.length)) return NQX_E_NONE;
    std::vector<uint8_t> now(v.size());
    // Identical bytes are not written again; a failed or short read counts as different and leads
    // to the rewrite.
    if (file_.read_at(dd.offset, now.data(), now.size()) == size && now == v) return NQX_E_NONE;
    // One write of a few bytes, in place.
    if (!write_at(dd.offset, v.data(), v.size())) {
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }
    return NQX_E_NONE;
}

nqx_error_t FileRecord::end_batch(bool keep, size_t last_whole) {
    if (!keep) batch_dropped_ = true;
    if (!dir_.close_batch()) return NQX_E_NONE;
    const bool dropped = batch_dropped_;
    batch_dropped_ = false;
    if (dropped) {
        dir_.drop_held();
        if (!keep) return NQX_E_NONE;
        NQX_ERROR(NQX_E_WRITE);  // a part of the object failed: none of it is made
        return NQX_E_WRITE;
    }
    dir_.gather_last(last_whole);
    // One write where they share a block; else run by run in the order they
    // were made, so that what reaches the disk first never points at what
    // has not (a group is made last, after what it lists).
    modified_ = true;
    while (dir_.holding()) {
        dir_.commit_held_run();
        if (nqx_error_t e = flush_directory(); e != NQX_E_NONE) {
            dir_.undo_held();
            dir_.drop_held();
            return e;
        }
    }
    dir_.forget_undo();
    return NQX_E_NONE;
}

nqx_error_t FileRecord::flush(bool final_close) {
    if (!writable_ || !modified_) return NQX_E_NONE;
    // The version comes first because a newly created version element adds a DD that the flush
    // below has to write. modified_ is never reset, so a final close still refreshes the version
    // when an earlier flush already wrote the changes.
    if (final_close) {
        nqx_error_t e = refresh_version();
        if (e != NQX_E_NONE) return e;
    }
    return flush_directory();
}

bool FileRecord::read_exact(int64_t offset, void *data, size_t n) const {
    ssize_t got = file_.read_at(offset, data, n);
    if (got == static_cast<ssize_t>(n)) return true;
    NQX_ERROR(got < 0 ? NQX_E_READ : NQX_E_DAMAGED_ELEMENT);
    return false;
}

}  // namespace nqx
