// One in-memory record per open file (by device and inode), shared by every
// identifier the process holds on it: the open file, its directory, and the
// allocation of its space.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/directory.h"
#include "core/element_storage.h"
#include "core/posix_file.h"
#include "core/version.h"
#include "nqx.h"

namespace nqx {

constexpr int32_t kMaxOffset = NQX_MAX_LENGTH;
// Elements declared with at least kAlignedLength bytes start at a multiple of
// kAlignment; the bytes skipped belong to no element.
constexpr int64_t kAlignment = 65536;
constexpr int32_t kAlignedLength = 1 << 20;
// An overwrite of an element's committed bytes up to this size is one small
// write, made in place; a larger one is written to a new place and the entry
// switched over when the access ends.
constexpr int32_t kSmallUpdate = 512;

// The version element (tag 30): major, minor, release, an 80-byte text.  The
// numbers are the project's version.
constexpr uint32_t kLibMajor = NQX_LIB_MAJOR;
constexpr uint32_t kLibMinor = NQX_LIB_MINOR;
constexpr uint32_t kLibRelease = NQX_LIB_RELEASE;
constexpr const char *kLibVersionText = NQX_LIB_VERSION_TEXT;
constexpr int32_t kVersionTextSize = 80;
constexpr int32_t kVersionLength = 12 + kVersionTextSize;

class FileRecord {
public:
    // A record for the file at `path`, whose storage kinds `opener` opens.
    FileRecord(std::string path, StorageOpener opener);
    FileRecord(const FileRecord &) = delete;
    FileRecord &operator=(const FileRecord &) = delete;
    // A new file never committed goes with its record (a failed create
    // leaves no file).
    ~FileRecord();

    // Opens the file (open(2) flags); errno, or 0.
    int open(int flags) { return open_as(path_, flags, 0666); }
    // Opens another name for the record: the temporary under which a new
    // file is laid out before it takes the record's path.  errno, or 0.
    int open_as(const std::string &name, int flags, int mode);
    // Reads the directory of an existing file after checking its magic
    // number; 0 or an error (pushed).
    nqx_error_t load();
    // Lays out a new file: magic, the first DD block, the version element.
    nqx_error_t init_new(int32_t ndds);
    // Reopens a record held read-only for writing; errno, or 0.
    int reopen_writable();
    // Closes the file; false when that failed.
    bool close() { return file_.close(); }

    // A new file laid out under the temporary name `temporary`: it takes
    // `target` (replacing the file there when `replaces`) only when it is
    // committed (new_file.h).
    void set_pending(std::string temporary, std::string target, bool replaces);
    bool pending() const { return !temporary_.empty(); }
    const std::string &temporary() const { return temporary_; }
    // The name a pending file will take (absolute, symbolic links resolved).
    const std::string &target() const { return target_; }
    bool replaces() const { return replaces_; }
    // The pending file took its name.
    void clear_pending() { temporary_.clear(); }
    // Closes a pending file and removes it; the name stays as it was.
    void abandon();
    // Makes what was written reach the disk; false on failure.
    bool sync() const { return file_.sync(); }
    // Gives back the space at the end of the file that nothing refers to
    // any more (what a failed write took), down to `floor` (and the size at
    // the open) at most, and never below what a DD on disk may point at.  No
    // access may be open on the file: its room could be cut.  Pushes nothing.
    // `closing`: the file is being closed with entries that could not be
    // written, which no longer count.
    void give_back(int64_t floor, bool closing = false);
    // The file's size when it was opened.
    int64_t opened_size() const { return opened_size_; }

    // Unique for the life of the process: tells a record from a later one that
    // happens to reuse its address.
    uint64_t serial() const { return serial_; }
    // Counts the writes of the file's bytes through this record.
    uint64_t writes() const { return writes_; }
    // The directory of the file, for the relative paths of external elements.
    const std::string &directory() const { return directory_; }
    // True when this is the file with that device and inode.
    bool is(dev_t dev, ino_t ino) const { return dev_ == dev && ino_ == ino; }
    dev_t device() const { return dev_; }
    ino_t inode() const { return ino_; }
    // The path as given to the first Hopen.
    const std::string &path() const { return path_; }
    // The status of the open file (its size and times as they are now).
    bool status(struct stat *st) const { return file_.status(st); }
    bool writable() const { return writable_; }
    // Something was written since the open.
    void mark_modified() { modified_ = true; }
    // Identifiers on this record.
    int open_count() const { return open_count_; }
    void add_id() { open_count_++; }
    void drop_id() { open_count_--; }

    Directory &dir() { return dir_; }
    const Directory &dir() const { return dir_; }

    // Reserves n bytes at the end of the file; its offset, or -1 (error pushed).
    int32_t allocate(int64_t n);
    // The same for room that a later element takes: never given back.
    int32_t reserve(int64_t n);
    // The same, starting at a multiple of kAlignment (for large elements, whose
    // copies through page-sized buffers then run at full speed).
    int32_t allocate_aligned(int64_t n);
    // True when the space allocated last ends at `end`: it may grow in place.
    bool ends_allocation(int64_t end) const { return end == eof_; }
    // Grows the space allocated last, which ends at `end`, to end at
    // `new_end`; false (error pushed) past the size limit.
    bool extend_allocation(int64_t end, int64_t new_end);
    // Gives back the space allocated last, [offset, end), when nothing that
    // reached the disk points at it; false when it is not the last.
    bool release_allocation(int64_t offset, int64_t end) {
        if (end != eof_ || offset < 0 || offset > end) return false;
        eof_ = offset;
        return true;
    }
    // The end of the allocated space: it moves whenever anything is allocated.
    int64_t allocated_end() const { return eof_; }

    // Reserves a DD slot, chaining a new DD block when every slot is taken.
    size_t take_slot();
    // A ref unused under any tag but 20 (0 when none is left), and one unused
    // under tag 20.
    uint16_t new_ref() const { return dir_.new_ref(); }
    uint16_t new_special_ref() const { return dir_.new_special_ref(); }
    // Creates the element (tag, ref) in a new slot with the given live DD
    // (committed later); its slot, or kNoSlot.
    size_t create_element(uint16_t tag, uint16_t ref, int32_t offset, int32_t length);
    // Writes a whole internal element under tag 20; its ref, or 0.
    uint16_t put_special_data(const std::vector<uint8_t> &bytes);

    // Reads up to n bytes at a file offset: the count (short only at the end
    // of the file), or -1.
    ssize_t read_at(int64_t offset, void *data, size_t n) const { return file_.read_at(offset, data, n); }
    // Reads exactly n bytes at a file offset: true, or false with the code
    // pushed: NQX_E_READ when the read fails, NQX_E_DAMAGED_ELEMENT when the
    // file ends first (a failed read is no damage).
    bool read_exact(int64_t offset, void *data, size_t n) const;
    // Copies n bytes of this file from `offset` into `out` at out_at inside
    // the kernel; the count copied (see PosixFile::copy_from).
    int64_t copy_out(const PosixFile &out, int64_t offset, int64_t out_at, int64_t n) const {
        return out.copy_from(file_, offset, out_at, n);
    }
    // Writes bytes at a file offset (marks the file modified).
    bool write_at(int64_t offset, const void *data, size_t n);
    // Extends the file with zeros to at least `end` bytes.
    bool ensure_size(int64_t end);
    // True when [offset, offset + length) is a sane range inside the file,
    // clear of the DD blocks.
    bool range_ok(int32_t offset, int32_t length) const;

    // Opens a batch of commits (see Directory::open_batch).
    void begin_batch() { dir_.open_batch(); }
    // Ends one level of a batch.  At the outermost, with `keep` (and no inner
    // level dropped), the held DDs are committed together and flushed (one
    // directory write for those of one block, the last `last_whole` new ones
    // always in one): 0, or the error pushed with the batch undone; without,
    // they are dropped.
    nqx_error_t end_batch(bool keep, size_t last_whole = 1);

    // Writes the DDs committed since the last flush; 0 or NQX_E_WRITE.
    nqx_error_t flush_directory() { return dir_.flush(file_); }
    // Writes the directory and, at the final close when anything changed, the
    // version element.
    nqx_error_t flush(bool final_close);

    // The storage of an element of this file.
    std::unique_ptr<Storage> open_storage(size_t slot, int32_t declared_length, nqx_error_t *error) {
        return opener_(*this, slot, declared_length, error);
    }

private:
    // The version element a close refreshes: the first plain element of tag 30
    // in directory order, or kNoSlot.
    size_t version_slot() const;
    nqx_error_t refresh_version();

    uint64_t serial_ = 0;
    std::string path_;       // as given to the first Hopen
    std::string directory_;
    StorageOpener opener_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    PosixFile file_;
    bool writable_ = false;
    bool modified_ = false;
    uint64_t writes_ = 0;
    int open_count_ = 0;
    Directory dir_;
    bool batch_dropped_ = false;  // an inner level of the open batch was dropped
    int64_t eof_ = 0;        // end of the allocated space
    int64_t disk_size_ = 0;  // bytes on disk now
    int64_t opened_size_ = 0;
    int64_t reserved_end_ = 0;  // end of the room handed out for later elements
    std::string temporary_;  // of a pending new file
    std::string target_;
    bool replaces_ = false;
};

// The magic number's check, the one Hisnqx and the open share: 0,
// NQX_E_NOT_NQX (an empty or short file included) or NQX_E_READ, pushed.
nqx_error_t check_magic(const PosixFile &file);

}  // namespace nqx
