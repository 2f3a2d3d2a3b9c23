// Linked-block elements (kind 1): the data lies in a chain of blocks, internal
// elements of tag 20, indexed by link tables (also tag 20) of a fixed number of
// entries.  Block 0 holds the first first_len bytes; every later block
// block_len bytes.
//
// Header: kind (int16) = 1, logical length (int32), first-block length (int32),
// block length (int32), blocks per unit (int32), ref of the first link table
// (uint16).  Link table: ref of the next table (uint16, 0 ends the chain),
// then one block ref (uint16, 0: not yet written) per entry.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/byte_order.h"
#include "core/error_stack.h"
#include "core/file_record.h"
#include "core/id_tables.h"
#include "storage/special.h"
#include "api_guard.h"

namespace nqx::linked {
namespace {

constexpr int32_t kHeaderSize = 20;
constexpr int32_t kMaxBlocksPerUnit = 65535;

struct Header {
    int32_t length = 0;
    int32_t first_len = 0;
    int32_t block_len = 0;
    int32_t per_unit = 0;
    uint16_t first_table = 0;
};

std::vector<uint8_t> encode(const Header &h) {
    std::vector<uint8_t> v;
    ByteWriter w(v);
    w.i16(NQX_SPECIAL_LINKED);
    w.i32(h.length);
    w.i32(h.first_len);
    w.i32(h.block_len);
    w.i32(h.per_unit);
    w.u16(h.first_table);
    return v;
}

bool decode(const SpecialHeader &sh, Header *h) {
    if (sh.bytes.size() != kHeaderSize) return false;
    ByteReader r(sh.bytes);
    r.i16();
    h->length = r.i32();
    h->first_len = r.i32();
    h->block_len = r.i32();
    h->per_unit = r.i32();
    h->first_table = r.u16();
    return r.ok() && h->length >= 0 && h->first_len >= 0 && h->first_len <= h->length &&
           h->block_len > 0 && h->per_unit >= 1 && h->per_unit <= kMaxBlocksPerUnit;
}

std::vector<uint8_t> encode_table(uint16_t next, const uint16_t *refs, int32_t n) {
    std::vector<uint8_t> v;
    ByteWriter w(v);
    w.u16(next);
    for (int32_t i = 0; i < n; i++) w.u16(refs[i]);
    return v;
}

class LinkedStorage final : public Storage {
public:
    LinkedStorage(FileRecord &record, size_t slot, const Header &h)
        : record_(record), slot_(slot), h_(h), stored_length_(h.length) {}

    // Reads the chain of link tables; false (error pushed) when it is damaged.
    bool load() {
        int64_t need = block_count(h_.length);
        std::unordered_set<uint16_t> seen;
        uint16_t ref = h_.first_table;
        std::vector<uint8_t> buf;
        while (ref != 0) {
            size_t s = record_.dir().find(NQX_TAG_SPECIAL_DATA, ref);
            if (s == kNoSlot || !seen.insert(ref).second) return damaged();
            const DD &dd = record_.dir().dd(s);
            if (dd.length != table_size() || !record_.range_ok(dd.offset, dd.length)) return damaged();
            buf.resize(static_cast<size_t>(dd.length));
            if (!record_.read_exact(dd.offset, buf.data(), buf.size())) return false;
            tables_.push_back(Table{ref, s, false});
            for (int32_t i = 0; i < h_.per_unit; i++) blocks_.push_back(load_be16(buf.data() + 2 + 2 * i));
            next_.push_back(load_be16(buf.data()));
            ref = next_.back();
        }
        if (static_cast<int64_t>(blocks_.size()) < need || tables_.empty()) return damaged();
        return true;
    }

    int32_t length() const override { return h_.length; }

    int32_t read(int32_t pos, int32_t n, void *buf) override {
        if (pos >= h_.length || n <= 0) return 0;
        int32_t want = std::min(n, h_.length - pos);
        auto *out = static_cast<uint8_t *>(buf);
        for (int32_t done = 0; done < want;) {
            int64_t p = int64_t{pos} + done;
            int64_t b = block_of(p);
            int64_t in_block = p - block_start(b);
            int32_t take = static_cast<int32_t>(std::min<int64_t>(want - done, block_size(b) - in_block));
            uint16_t ref = blocks_[static_cast<size_t>(b)];
            if (ref == 0) {
                std::fill(out + done, out + done + take, 0);  // a hole never written
            } else {
                size_t s = record_.dir().find(NQX_TAG_SPECIAL_DATA, ref);
                if (s == kNoSlot) return damaged_count();
                const DD &dd = record_.dir().dd(s);
                if (dd.length < in_block + take || !record_.range_ok(dd.offset, dd.length)) return damaged_count();
                if (record_.read_at(dd.offset + in_block, out + done, static_cast<size_t>(take)) != take) {
                    NQX_ERROR(NQX_E_READ);
                    return -1;
                }
            }
            done += take;
        }
        return want;
    }

    int32_t write(int32_t pos, int32_t n, const void *buf) override {
        if (n <= 0) return 0;
        const auto *in = static_cast<const uint8_t *>(buf);
        for (int32_t done = 0; done < n;) {
            int64_t p = int64_t{pos} + done;
            int64_t b = block_of(p);
            int64_t in_block = p - block_start(b);
            int32_t take = static_cast<int32_t>(std::min<int64_t>(n - done, block_size(b) - in_block));
            size_t s = block_slot(b);
            if (s == kNoSlot) return -1;
            const DD *dd = &record_.dir().dd(s);
            // A block of a damaged file that is shorter than its place in the
            // chain must not let the write run into the bytes after it.
            if (dd->length < in_block + take || !record_.range_ok(dd->offset, dd->length))
                return damaged_count();
            // A block keeps its stored bytes until the access ends well: a
            // write over them that is not small goes to a copy of the block.
            if (take > kSmallUpdate && record_.dir().committed(s).tag != NQX_TAG_NULL) {
                s = move_block(b, s);
                if (s == kNoSlot) return -1;
                dd = &record_.dir().dd(s);
            }
            if (!record_.write_at(dd->offset + in_block, in + done, static_cast<size_t>(take))) {
                NQX_ERROR(NQX_E_WRITE);
                failed_ = true;
                return -1;
            }
            done += take;
        }
        h_.length = std::max(h_.length, pos + n);
        changed_ = true;
        return n;
    }

    nqx_error_t finish() override {
        if (failed_) {
            // Some data never reached the file: every entry stays as it was.
            for (size_t s : pending_) record_.dir().revert(s);
            pending_.clear();
            failed_ = changed_ = false;
            return write_error();
        }
        if (!changed_) return NQX_E_NONE;
        // A stored table whose entries change within the stored length is
        // written anew under a ref of its own, and the table (or header)
        // before it changes in turn: the old chain stays whole for readers
        // of the stored element until the header switches.
        for (size_t t = tables_.size(); t-- > 0;) {
            if (!tables_[t].dirty || !tables_[t].visible || !committed_table(t)) continue;
            uint16_t r = record_.new_special_ref();
            if (r == 0) continue;  // no ref left for a copy: rewritten in place
            int32_t at = record_.allocate(table_size());
            size_t ns = at < 0 ? kNoSlot : record_.create_element(NQX_TAG_SPECIAL_DATA, r, at, table_size());
            if (ns == kNoSlot) return fail_finish();
            pending_.push_back(ns);
            retired_.push_back(tables_[t].slot);
            tables_[t] = Table{r, ns, true};
            if (t == 0) {
                h_.first_table = r;
            } else {
                next_[t - 1] = r;
                tables_[t - 1].dirty = tables_[t - 1].visible = true;
            }
        }
        // New tables, and stored ones whose changes lie past the stored length.
        for (size_t t = 0; t < tables_.size(); t++)
            if (tables_[t].dirty && !(committed_table(t) && (tables_[t].visible || tables_[t].relink)) &&
                !write_table(t))
                return fail_finish();
        for (size_t s : pending_) {
            const DD &dd = record_.dir().dd(s);
            if (!record_.ensure_size(int64_t{dd.offset} + dd.length)) {
                NQX_ERROR(NQX_E_WRITE);
                return fail_finish();
            }
        }
        // The DDs of everything new reach the disk before anything stored
        // points at it; nothing stored does yet, so a failure leaves only
        // unused entries, removed again.
        if (!pending_.empty()) {
            for (size_t s : pending_) record_.dir().commit(s);
            if (record_.flush_directory() != NQX_E_NONE) {
                for (size_t s : pending_) record_.dir().set(s, DD{});
                pending_.clear();
                retired_.clear();
                changed_ = false;
                return NQX_E_WRITE;
            }
            pending_.clear();
        }
        // Then the stored tables that now link to a new table, in place.
        for (size_t t = 0; t < tables_.size(); t++)
            if (tables_[t].dirty && !write_table(t)) return fail_finish();
        // The header switches last: one small write in place, or a new header
        // whose DD is the one switch.
        nqx_error_t e = commit_special_header(record_, slot_, encode(h_));
        if (e != NQX_E_NONE) {
            record_.dir().revert(slot_);
            fail_finish();
            return e;
        }
        // What was replaced goes only after the header that no longer needs it.
        for (size_t r : retired_) record_.dir().set(r, DD{});
        retired_.clear();
        changed_ = false;
        return NQX_E_NONE;
    }

private:
    struct Table {
        uint16_t ref;
        size_t slot;
        bool dirty;
        // Changed where a reader of the stored element would see it (a block
        // within the stored length).
        bool visible = false;
        bool relink = false;  // links to a table this access made
    };

    int32_t table_size() const { return 2 + 2 * h_.per_unit; }
    int64_t block_count(int64_t length) const {
        if (length <= h_.first_len) return length > 0 || h_.first_len > 0 ? 1 : 0;
        return 1 + (length - h_.first_len + h_.block_len - 1) / h_.block_len;
    }
    int64_t block_of(int64_t p) const {
        return p < h_.first_len ? 0 : 1 + (p - h_.first_len) / h_.block_len;
    }
    int64_t block_start(int64_t b) const { return b == 0 ? 0 : h_.first_len + (b - 1) * int64_t{h_.block_len}; }
    int64_t block_size(int64_t b) const { return b == 0 ? h_.first_len : h_.block_len; }

    bool committed_table(size_t t) const {
        return record_.dir().committed(tables_[t].slot).tag != NQX_TAG_NULL;
    }

    bool write_table(size_t t) {
        auto bytes = encode_table(next_[t], blocks_.data() + t * static_cast<size_t>(h_.per_unit), h_.per_unit);
        const DD &dd = record_.dir().dd(tables_[t].slot);
        if (!record_.write_at(dd.offset, bytes.data(), bytes.size())) {
            NQX_ERROR(NQX_E_WRITE);
            return false;
        }
        tables_[t].dirty = tables_[t].visible = tables_[t].relink = false;
        return true;
    }

    nqx_error_t fail_finish() {
        for (size_t s : pending_) record_.dir().revert(s);
        pending_.clear();
        retired_.clear();
        changed_ = false;
        return NQX_E_WRITE;
    }

    // Copies stored block b (in slot s) to a new internal element, where this
    // access goes on writing it; the link table switches to it when the access
    // ends, and the old one goes then.  The new slot, or kNoSlot.
    size_t move_block(int64_t b, size_t s) {
        const DD dd = record_.dir().dd(s);
        uint16_t r = record_.new_special_ref();
        if (r == 0) {
            NQX_ERROR(NQX_E_NO_REF);
            return kNoSlot;
        }
        int32_t at = record_.allocate(dd.length);
        if (at < 0) return kNoSlot;
        std::vector<uint8_t> bytes(static_cast<size_t>(dd.length));
        if (record_.read_at(dd.offset, bytes.data(), bytes.size()) != dd.length ||
            !record_.write_at(at, bytes.data(), bytes.size())) {
            NQX_ERROR(NQX_E_WRITE);
            failed_ = true;
            return kNoSlot;
        }
        size_t ns = record_.create_element(NQX_TAG_SPECIAL_DATA, r, at, dd.length);
        if (ns == kNoSlot) return kNoSlot;
        pending_.push_back(ns);
        retired_.push_back(s);
        blocks_[static_cast<size_t>(b)] = r;
        Table &t = tables_[static_cast<size_t>(b / h_.per_unit)];
        t.dirty = t.visible = true;
        return ns;
    }

    // The slot of block b, creating the block (and its link table) when needed.
    size_t block_slot(int64_t b) {
        while (static_cast<int64_t>(blocks_.size()) <= b)
            if (!add_table()) return kNoSlot;
        uint16_t &ref = blocks_[static_cast<size_t>(b)];
        if (ref == 0) {
            uint16_t r = record_.new_special_ref();
            int32_t at = r == 0 ? -1 : record_.allocate(block_size(b));
            if (r == 0) NQX_ERROR(NQX_E_NO_REF);
            if (at < 0) return kNoSlot;
            size_t s = record_.create_element(NQX_TAG_SPECIAL_DATA, r,  at, static_cast<int32_t>(block_size(b)));
            if (s == kNoSlot) return kNoSlot;
            pending_.push_back(s);
            ref = r;
            Table &t = tables_[static_cast<size_t>(b / h_.per_unit)];
            t.dirty = true;
            // A hole within the stored length reads as zeros until now.
            if (block_start(b) < stored_length_) t.visible = true;
        }
        size_t s = record_.dir().find(NQX_TAG_SPECIAL_DATA, ref);
        if (s == kNoSlot) damaged();
        return s;
    }

    bool add_table() {
        uint16_t r = record_.new_special_ref();
        if (r == 0) {
            NQX_ERROR(NQX_E_NO_REF);
            return false;
        }
        int32_t at = record_.allocate(table_size());
        if (at < 0) return false;
        size_t s = record_.create_element(NQX_TAG_SPECIAL_DATA, r, at, table_size());
        if (s == kNoSlot) return false;
        pending_.push_back(s);
        next_.back() = r;
        tables_.back().dirty = tables_.back().relink = true;
        tables_.push_back(Table{r, s, true});
        next_.push_back(0);
        blocks_.resize(blocks_.size() + static_cast<size_t>(h_.per_unit), 0);
        return true;
    }

    bool damaged() {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        return false;
    }
    int32_t damaged_count() {
        damaged();
        return -1;
    }
    nqx_error_t write_error() {
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }

    FileRecord &record_;
    size_t slot_;
    Header h_;
    int32_t stored_length_;  // the length the stored header gives
    std::vector<Table> tables_;
    std::vector<uint16_t> next_;
    std::vector<uint16_t> blocks_;
    std::vector<size_t> pending_;  // tag-20 slots made, committed at finish
    std::vector<size_t> retired_;  // tag-20 slots replaced, emptied after the header
    bool changed_ = false;
    bool failed_ = false;  // a write failed: the access must not commit
};

}  // namespace

nqx_error_t describe(const SpecialHeader &header, nqx_special_info *info) {
    Header h;
    if (!decode(header, &h)) return damaged_header();
    info->first_len = h.first_len;
    info->block_len = h.block_len;
    info->nblocks = h.per_unit;
    return NQX_E_NONE;
}

std::unique_ptr<Storage> open(FileRecord &record, size_t slot, const SpecialHeader &header,
                              nqx_error_t *error) {
    Header h;
    if (!decode(header, &h)) return damaged_open(error);
    auto s = std::make_unique<LinkedStorage>(record, slot, h);
    bool loaded = s->load();
    return opened(std::move(s), loaded, error);
}

}  // namespace nqx::linked

namespace nqx {
const SpecialKind kLinkedKind{NQX_SPECIAL_LINKED, linked::describe, linked::open};
}  // namespace nqx

using namespace nqx;

extern "C" int32_t HLcreate(int32_t file_id, uint16_t tag, uint16_t ref, int32_t block_length,
                            int32_t blocks_per_unit) try {
    ApiScope scope;
    FileRecord *r = special_create_file(
        file_id, tag, ref,
        block_length > 0 && blocks_per_unit >= 1 && blocks_per_unit <= linked::kMaxBlocksPerUnit);
    if (r == nullptr) return -1;
    size_t slot = r->dir().find(tag, ref);
    linked::Header h;
    h.block_len = block_length;
    h.per_unit = blocks_per_unit;
    std::vector<uint16_t> entries(static_cast<size_t>(blocks_per_unit), 0);
    std::vector<size_t> new_slots;
    const bool existing = slot != kNoSlot;
    if (existing) {
        DD dd = r->dir().dd(slot);
        if (NQX_IS_SPECIAL_TAG(dd.tag)) {
            NQX_ERROR(NQX_E_UNSUPPORTED);  // only a plain element becomes linked
            return -1;
        }
        if (!r->range_ok(dd.offset, dd.length)) {
            NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
            return -1;
        }
        if (dd.length > 0) {
            // The data already written becomes the first block, where it lies.
            uint16_t bref = r->new_special_ref();
            if (bref == 0) {
                NQX_ERROR(NQX_E_NO_REF);
                return -1;
            }
            size_t bs = r->create_element(NQX_TAG_SPECIAL_DATA, bref, dd.offset, dd.length);
            if (bs == kNoSlot) return -1;
            new_slots.push_back(bs);
            entries[0] = bref;
            h.first_len = h.length = dd.length;
        }
    } else {
        slot = new_special_slot(*r, tag, ref);
        if (slot == kNoSlot) return -1;
    }
    auto table = linked::encode_table(0, entries.data(), blocks_per_unit);
    uint16_t tref = r->put_special_data(table);
    if (tref == 0) return -1;
    h.first_table = tref;
    if (!existing) return open_new_special(*r, file_id, slot, linked::encode(h), 0);
    if (commit_special_header(*r, slot, linked::encode(h), new_slots) != NQX_E_NONE) return -1;
    return open_created_special(*r, file_id, slot, h.length);
} NQX_API_CATCH(-1)
