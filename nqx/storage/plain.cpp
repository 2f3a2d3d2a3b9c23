// Plain elements: one contiguous run of bytes.  An element that grows past its
// room moves to the end of the file, so two elements never overlap.
#include <algorithm>
#include <vector>

#include "core/error_stack.h"
#include "core/file_record.h"
#include "storage/storage.h"

namespace nqx {
namespace {

constexpr int32_t kMoveChunk = 1 << 20;

class PlainStorage final : public Storage {
public:
    PlainStorage(FileRecord &record, size_t slot, int32_t room)
        : record_(record), slot_(slot), room_(room), room_at_(record.dir().dd(slot).offset) {}

    int32_t length() const override { return record_.dir().dd(slot_).length; }

    int32_t read(int32_t pos, int32_t n, void *buf) override {
        const DD &dd = record_.dir().dd(slot_);
        if (pos >= dd.length || n <= 0) return 0;
        int32_t want = std::min(n, dd.length - pos);
        ssize_t got = record_.read_at(int64_t{dd.offset} + pos, buf, static_cast<size_t>(want));
        if (got != want) {
            NQX_ERROR(got < 0 ? NQX_E_READ : NQX_E_DAMAGED_ELEMENT);
            return -1;
        }
        return want;
    }

    int32_t write(int32_t pos, int32_t n, const void *buf) override {
        if (n <= 0) return 0;
        int64_t end = int64_t{pos} + n;
        if (end > kMaxOffset) {
            NQX_ERROR(NQX_E_TOO_LARGE);
            return -1;
        }
        DD dd = record_.dir().dd(slot_);
        if (dd.offset != room_at_) {
            // Another access moved the element: only its length is known to be ours.
            room_ = dd.length;
            room_at_ = dd.offset;
        }
        // The committed bytes are the element until this access ends well: a
        // write over them goes to a new place, unless it is a small update.
        const DD &on_disk = record_.dir().committed(slot_);
        const bool over_committed = on_disk.tag != NQX_TAG_NULL && dd.offset == on_disk.offset &&
                                    pos < on_disk.length && n > kSmallUpdate;
        // A refusal (no room below the limit) writes nothing and leaves the
        // access sound; a failed write or copy does not.
        if (over_committed ? !move(dd, static_cast<int32_t>(std::max<int64_t>(end, dd.length)))
                           : end > room_ && !grow(dd, static_cast<int32_t>(end)))
            return -1;
        changed_ = true;
        if (!record_.write_at(int64_t{dd.offset} + pos, buf, static_cast<size_t>(n))) {
            NQX_ERROR(NQX_E_WRITE);
            return fail();
        }
        if (end > dd.length) dd.length = static_cast<int32_t>(end);
        record_.dir().set_live(slot_, dd);
        return n;
    }

    nqx_error_t finish() override {
        if (failed_) {
            // Some data never reached the file: the entry stays as it was.
            record_.dir().revert(slot_);
            failed_ = changed_ = false;
            NQX_ERROR(NQX_E_WRITE);
            return NQX_E_WRITE;
        }
        if (!changed_) return NQX_E_NONE;
        const DD &dd = record_.dir().dd(slot_);
        // Bytes reserved but never written read as zeros.
        if (!record_.ensure_size(int64_t{dd.offset} + dd.length)) {
            record_.dir().revert(slot_);
            changed_ = false;
            NQX_ERROR(NQX_E_WRITE);
            return NQX_E_WRITE;
        }
        record_.dir().commit(slot_);
        changed_ = false;
        return NQX_E_NONE;
    }

    void mark_changed() { changed_ = true; }

private:
    int32_t fail() {
        failed_ = true;
        return -1;
    }

    // Makes room for `end` bytes: in place when the element ends the file,
    // else by moving it (with room to spare) to the end.
    bool grow(DD &dd, int32_t end) {
        changed_ = true;
        if (record_.ends_allocation(int64_t{dd.offset} + room_)) {
            if (!record_.extend_allocation(int64_t{dd.offset} + room_, int64_t{dd.offset} + end)) return false;
            room_ = end;
            return true;
        }
        return move(dd, end);
    }

    // Copies the element to the end of the file, with room for `end` bytes
    // and some to spare; the old bytes stay as they are.
    bool move(DD &dd, int32_t end) {
        changed_ = true;
        int64_t want = std::max<int64_t>(end, std::min<int64_t>(int64_t{room_} * 2, kMaxOffset));
        int32_t at = record_.allocate(want);
        if (at < 0) {
            at = record_.allocate(end);  // no room to spare below the limit
            if (at < 0) return false;
            want = end;
        }
        std::vector<uint8_t> chunk;
        for (int32_t done = 0; done < dd.length;) {
            int32_t n = std::min(kMoveChunk, dd.length - done);
            chunk.resize(static_cast<size_t>(n));
            if (record_.read_at(int64_t{dd.offset} + done, chunk.data(), chunk.size()) != n ||
                !record_.write_at(int64_t{at} + done, chunk.data(), chunk.size())) {
                NQX_ERROR(NQX_E_WRITE);
                failed_ = true;
                return false;
            }
            done += n;
        }
        dd.offset = at;
        room_ = static_cast<int32_t>(want);
        room_at_ = at;
        return true;
    }

    FileRecord &record_;
    size_t slot_;
    int32_t room_;     // bytes reserved for the element at room_at_
    int32_t room_at_;
    bool changed_ = false;
    bool failed_ = false;  // a write failed: the access must not commit
};

}  // namespace

std::unique_ptr<Storage> open_plain(FileRecord &record, size_t slot, int32_t declared_length,
                                    nqx_error_t *error) {
    const DD &dd = record.dir().dd(slot);
    if (record.dir().duplicate(slot) || !record.range_ok(dd.offset, dd.length)) {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        *error = NQX_E_DAMAGED_ELEMENT;
        return nullptr;
    }
    auto storage = std::make_unique<PlainStorage>(record, slot, std::max(dd.length, declared_length));
    if (declared_length > dd.length) {
        // Reserved by Hstartwrite: the element has its declared length once it ends.
        DD d = dd;
        d.length = declared_length;
        record.dir().set_live(slot, d);
        storage->mark_changed();
    }
    *error = NQX_E_NONE;
    return storage;
}

}  // namespace nqx
