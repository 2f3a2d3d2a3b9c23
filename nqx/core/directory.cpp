/*
 * Reads the chain of DD blocks into one flat run of slots, answers look-ups from it and writes
 * changes back in a fixed order. load or init_new comes first; after that slots are only appended,
 * so a slot's place on disk follows from its block and its index there. A change passes through
 * set_live, which keeps the index, free slots and ref counts in step, then commit, which queues
 * it, then flush. Inside a batch commit only notes the slot in held_; commit_held_run later queues
 * these notes block by block, while undo_held and drop_held take them back.
 */
#include "core/directory.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/byte_order.h"
#include "core/error_stack.h"

namespace nqx {

nqx_error_t Directory::load(const PosixFile &file, int64_t file_size) {
    slots_.clear();
    blocks_.clear();
    block_ranges_.clear();
    index_.clear();
    free_.clear();
    // Blocks may not overlap one another (nor the magic number): that bounds the
    // slots by the file's size and catches a chain that returns to a block.
    auto overlaps = [this](int64_t start, int64_t end) { return overlaps_blocks(start, end - start); };
    int64_t pos = kMagicSize;
    std::vector<uint8_t> buf;
    while (pos != 0) {
        // The first check covers the header alone, since the block's length is not known until the
        // header is read; the second one below covers the whole block.
        if (pos < kMagicSize || pos + kBlockHeaderSize > file_size ||
            overlaps(pos, pos + kBlockHeaderSize)) {
            NQX_ERROR(NQX_E_DAMAGED_DIR);
            return NQX_E_DAMAGED_DIR;
        }
        uint8_t head[kBlockHeaderSize];
        if (file.read_at(pos, head, sizeof head) != kBlockHeaderSize) {
            NQX_ERROR(NQX_E_READ);
            return NQX_E_READ;
        }
        // The header is a 16-bit count of DDs followed by the 32-bit offset of the next block,
        // where 0 ends the chain.
        int16_t ndds = load_be16s(head);
        int32_t next = load_be32s(head + 2);
        if (ndds < 0 || pos + block_bytes(ndds) > file_size || next < 0 ||
            overlaps(pos, pos + block_bytes(ndds))) {
            NQX_ERROR(NQX_E_DAMAGED_DIR);
            return NQX_E_DAMAGED_DIR;
        }
        block_ranges_.emplace(pos, pos + block_bytes(ndds));
        buf.resize(static_cast<size_t>(ndds) * kDDSize);
        if (ndds > 0 && file.read_at(pos + kBlockHeaderSize, buf.data(), buf.size()) !=
                            static_cast<ssize_t>(buf.size())) {
            NQX_ERROR(NQX_E_READ);
            return NQX_E_READ;
        }
        Block b;
        b.offset = static_cast<int32_t>(pos);
        b.ndds = ndds;
        b.next = next;
        b.first_slot = slots_.size();
        b.written = true;
        blocks_.push_back(b);
        // Reserving just enough for each block would copy all slots again at every block of a long
        // chain; at least doubling keeps the total copying linear.
        if (slots_.capacity() < slots_.size() + static_cast<size_t>(ndds))
            slots_.reserve(std::max(slots_.capacity() * 2, slots_.size() + static_cast<size_t>(ndds)));
        index_.reserve(slots_.size() + static_cast<size_t>(ndds));
        for (int i = 0; i < ndds; i++) {
            const uint8_t *p = buf.data() + static_cast<size_t>(i) * kDDSize;
            Slot s;
            s.live = DD{load_be16(p), load_be16(p + 2), load_be32s(p + 4), load_be32s(p + 8)};
            // What was just read is by definition what the disk holds, so a revert before any
            // commit gives back the DD from the file.
            s.committed = s.live;
            s.disk_end = end_of(s.live);
            s.block = blocks_.size() - 1;
            slots_.push_back(s);
            size_t slot = slots_.size() - 1;
            if (s.live.tag == NQX_TAG_NULL) {
                free_.insert(slot);
            } else {
                slots_[slot].duplicate = !index_add(slot);
            }
        }
        pos = next;
    }
    // New blocks get the size of the last block of the chain.
    block_size_ = blocks_.back().ndds > 0 ? blocks_.back().ndds : NQX_DEFAULT_NDDS;
    dirty_ = false;
    return NQX_E_NONE;
}

void Directory::init_new(int32_t ndds) {
    slots_.clear();
    blocks_.clear();
    block_ranges_.clear();
    index_.clear();
    free_.clear();
    dirty_slots_.clear();
    unwritten_blocks_.clear();
    link_blocks_.clear();
    block_size_ = ndds;
    add_block(kMagicSize, ndds);
}

size_t Directory::find(uint16_t tag, uint16_t ref) const {
    return index_.find(dd_key(tag, ref));
}

// A wildcard tag matches empty slots too, so a walk with both wildcards is also handed slots that
// hold no element.
static bool matches(const DD &dd, uint16_t tag, uint16_t ref) {
    if (tag != NQX_TAG_WILDCARD && NQX_BASE_TAG(dd.tag) != NQX_BASE_TAG(tag)) return false;
    return ref == NQX_WILDCARD || dd.ref == ref;
}

size_t Directory::find_match(size_t from, uint16_t tag, uint16_t ref) const {
    // Empty slots are not in the index, so a search for the null tag has to scan.
    if (tag != NQX_TAG_WILDCARD && ref != NQX_WILDCARD && tag != NQX_TAG_NULL) {
        // The index holds the first of duplicate DDs; a later one needs the scan.
        size_t slot = find(tag, ref);
        if (slot == kNoSlot || slot >= from) return slot;
    }
    for (size_t i = from; i < slots_.size(); i++)
        if (matches(slots_[i].live, tag, ref)) return i;
    return kNoSlot;
}

int32_t Directory::count(uint16_t tag) const {
    if (tag == NQX_TAG_WILDCARD) return static_cast<int32_t>(slots_.size());
    int32_t n = 0;
    for (const auto &s : slots_)
        if (matches(s.live, tag, NQX_WILDCARD)) n++;
    return n;
}

bool Directory::index_add(size_t slot) {
    const DD &dd = slots_[slot].live;
    // In a damaged file two DDs may name the same element: the first one wins.
    return index_.insert(dd_key(dd.tag, dd.ref), slot);
}

// Ranges are half-open and blocks do not overlap one another, so two neighbours decide: the first
// block starting after offset, and the one before it. With a block at [100, 200), data at 200 is
// clear of it because 200 > 200 fails, while data at 199 overlaps.
bool Directory::overlaps_blocks(int64_t offset, int64_t length) const {
    if (length <= 0) return false;
    const int64_t end = offset + length;
    auto it = block_ranges_.upper_bound(offset);
    if (it != block_ranges_.end() && it->first < end) return true;
    return it != block_ranges_.begin() && std::prev(it)->second > offset;
}

// The key is taken from the live DD, so this has to run before that DD is overwritten.
void Directory::index_remove(size_t slot) {
    const DD &dd = slots_[slot].live;
    index_.erase(dd_key(dd.tag, dd.ref), slot);
}

void Directory::count_refs() const {
    if (refs_counted_) return;
    // Set before the loop, because count_ref does nothing while the flag is false.
    refs_counted_ = true;
    for (const Slot &s : slots_) count_ref(s.live, +1);
}

// The maximum only rises: dropping a DD lowers its count but not the maximum, so unused_ref gives
// out fresh refs before it turns to freed ones.
void Directory::count_ref(const DD &dd, int delta) const {
    if (!refs_counted_ || dd.tag == NQX_TAG_NULL) return;
    if (dd.tag == NQX_TAG_SPECIAL_DATA) {
        special_ref_use_.add(dd.ref, delta);
        if (delta > 0) max_special_ref_ = std::max(max_special_ref_, dd.ref);
    } else {
        ref_use_.add(dd.ref, delta);
        if (delta > 0) max_ref_ = std::max(max_ref_, dd.ref);
    }
}

// The old DD leaves the index and the counts before it is replaced, and the new one enters them
// afterwards, since both steps work from the DD's own tag and ref. The committed DD is untouched,
// so nothing reaches the disk until commit.
void Directory::set_live(size_t slot, const DD &dd) {
    stamp_++;
    Slot &s = slots_[slot];
    if (s.live.tag != NQX_TAG_NULL) {
        index_remove(slot);
        count_ref(s.live, -1);
    } else {
        free_.erase(slot);
    }
    // A new offset or length alone keeps the generation: an element growing from 100 to 200 bytes
    // is still the same element. Emptying the slot or changing its tag or ref counts as a change.
    if (s.live.tag != dd.tag || s.live.ref != dd.ref) {
        s.generation++;
        s.duplicate = false;  // the slot holds another element now
    }
    s.live = dd;
    if (dd.tag != NQX_TAG_NULL) {
        index_add(slot);
        count_ref(dd, +1);
    } else {
        free_.insert(slot);
    }
}

// Summed in 64 bits, as an offset and a length of 2,000,000,000 each would overflow 32. An empty
// slot or a DD without data ends at 0 and so never raises a maximum.
int64_t Directory::end_of(const DD &dd) {
    return dd.tag != NQX_TAG_NULL && dd.length > 0 ? int64_t{dd.offset} + dd.length : 0;
}

// After a failed write the larger end is kept: with an old end of 500 and a new one of 300 it
// stays 500, until disk_end can read the entry back.
void Directory::note_on_disk(Slot &s, bool written) {
    // A failed write may have put the new entry there, or left the old one.
    s.disk_end = written ? end_of(s.committed) : std::max(s.disk_end, end_of(s.committed));
    s.disk_known = written;
}

int64_t Directory::disk_end(const PosixFile &file) {
    int64_t end = 0;
    for (size_t i = 0; i < slots_.size(); i++) {
        Slot &s = slots_[i];
        const Block &b = blocks_[s.block];
        // A block not yet on disk is in no chain.
        if (!b.written) continue;
        if (!s.disk_known) {
            // What a failed write left: read back.
            uint8_t p[kDDSize];
            const int64_t at = b.offset + kBlockHeaderSize + int64_t{kDDSize} * static_cast<int64_t>(i - b.first_slot);
            // If the read fails too, the larger end stays in use and the next call tries again.
            if (file.read_at(at, p, sizeof p) == kDDSize) {
                s.disk_end = end_of(DD{load_be16(p), load_be16(p + 2), load_be32s(p + 4), load_be32s(p + 8)});
                s.disk_known = true;
            }
        }
        end = std::max(end, s.disk_end);
    }
    return end;
}

// The slot's earlier queue entries are not removed; their seq no longer matches and flush skips
// them. Committing slots 7, 8 and 7 again queues (7,1), (8,2), (7,3), and the disk gets 8 before
// 7.
void Directory::mark_dirty(size_t slot) {
    Slot &s = slots_[slot];
    // A slot committed again goes to the end of the order.
    s.seq = ++commit_seq_;
    dirty_slots_.emplace_back(slot, s.seq);
    s.dirty = true;
    dirty_ = true;
}

void Directory::commit(size_t slot) {
    if (batch_depth_ > 0) {
        // A repeated commit of the slot replaces its order, so it counts from the last one. The
        // committed DD stays as it was before the batch, which drop_held relies on.
        held_[slot] = ++held_seq_;
        return;
    }
    slots_[slot].committed = slots_[slot].live;
    mark_dirty(slot);
}

// For example, with m = 3 and new elements in slots 9, 10 and 11, where 11 starts a new block, the
// closing run is 11 alone (k = 1). Two more slots are needed, so 12 and 13 must be free in that
// block, and the three elements move to 11, 12 and 13. Slot numbers remembered for moved elements
// are no longer valid afterwards.
void Directory::gather_last(size_t m) {
    std::vector<size_t> made;
    for (const auto &[s, seq] : held_)
        if (slots_[s].live.tag != NQX_TAG_NULL && slots_[s].committed.tag == NQX_TAG_NULL) made.push_back(s);
    m = std::min(m, made.size());
    if (m < 2) return;
    const size_t n = made.size(), last = made.back(), block = slots_[last].block;
    size_t k = 1;  // the run of new elements that ends the batch in its block
    while (k < n && made[n - 1 - k] + 1 == made[n - k] && slots_[made[n - 1 - k]].block == block) k++;
    if (k >= m) return;
    const size_t need = m - k;
    const Block &b = blocks_[block];
    if (last + need >= b.first_slot + static_cast<size_t>(b.ndds)) return;
    // Both DDs must be empty: a slot whose element was removed but not yet committed still has an
    // entry to be cleared on disk.
    for (size_t s = last + 1; s <= last + need; s++)
        if (slots_[s].live.tag != NQX_TAG_NULL || slots_[s].committed.tag != NQX_TAG_NULL) return;
    std::vector<std::pair<DD, uint64_t>> moving;
    // All sources are emptied before any target is filled, because the two can overlap, as slot 11
    // does in the example. Each element carries its commit order along.
    for (size_t i = n - m; i < n; i++) {
        moving.emplace_back(slots_[made[i]].live, held_[made[i]]);
        set_live(made[i], DD{});
        held_.erase(made[i]);
    }
    for (size_t i = 0; i < m; i++) {
        const size_t to = made[n - k] + i;
        set_live(to, moving[i].first);
        held_[to] = moving[i].second;
    }
}

void Directory::commit_held_run() {
    std::vector<std::pair<uint64_t, size_t>> order;
    for (const auto &[s, seq] : held_) order.emplace_back(seq, s);
    std::sort(order.begin(), order.end());
    std::vector<size_t> run;
    for (const auto &[seq, s] : order) {
        // The run stops at the first slot of another block rather than skipping it, since later
        // slots may depend on it. Slots 5, 40 and 4, with 40 in another block, take three calls.
        if (!run.empty() && slots_[s].block != slots_[run.front()].block) break;
        run.push_back(s);
    }
    // Queued in slot order, neighbours get consecutive queue entries, which flush can join into
    // one write.
    std::sort(run.begin(), run.end());
    for (size_t s : run) {
        // The old committed DD has to be saved before the next line replaces it.
        undo_.emplace_back(s, slots_[s].committed);
        slots_[s].committed = slots_[s].live;
        mark_dirty(s);
        held_.erase(s);
    }
}

// Covers only slots that commit_held_run has already queued; those still in held_ are left to
// drop_held.
void Directory::undo_held() {
    for (const auto &[s, dd] : undo_) {
        set_live(s, dd);
        slots_[s].committed = dd;
        mark_dirty(s);
    }
    undo_.clear();
}

void Directory::drop_held() {
    // Nothing needs writing here, as held changes were not yet committed.
    for (const auto &[s, seq] : held_) set_live(s, slots_[s].committed);
    held_.clear();
}

// Returning a ref does not reserve it: with max at 41 each call gives 42 until a DD or a hold
// counts it.
uint16_t Directory::unused_ref(const RefCounts &use, uint16_t max, uint16_t &hint) {
    if (max < NQX_MAX_REF) return static_cast<uint16_t>(max + 1);
    // Every ref up to the top has been handed out once: look for a freed one,
    // going on from where the last search stopped.
    for (uint32_t n = 0; n < NQX_MAX_REF; n++) {
        uint16_t r = hint;
        // Wraps to 1 and not 0, because 0 is the answer for no ref left.
        hint = static_cast<uint16_t>(hint == NQX_MAX_REF ? 1 : hint + 1);
        if (use[r] == 0) return r;
    }
    return 0;
}

size_t Directory::free_slot() const { return free_.first(); }

// Growing slots_ may move it in memory, so references obtained from dd() or committed() do not
// survive this call.
void Directory::add_block(int32_t offset, int32_t ndds) {
    stamp_++;
    Block b;
    b.offset = offset;
    b.ndds = ndds;
    b.first_slot = slots_.size();
    if (!blocks_.empty()) {
        // The flag keeps a block from being listed twice while its link still waits to be written.
        if (!blocks_.back().link_dirty) link_blocks_.push_back(blocks_.size() - 1);
        blocks_.back().link_dirty = true;
    }
    blocks_.push_back(b);
    block_ranges_.emplace(offset, offset + block_bytes(ndds));
    unwritten_blocks_.push_back(blocks_.size() - 1);
    for (int32_t i = 0; i < ndds; i++) {
        Slot s;
        s.block = blocks_.size() - 1;
        slots_.push_back(s);
        free_.insert(slots_.size() - 1);
    }
    if (blocks_.size() > 1) blocks_[blocks_.size() - 2].next = offset;
    dirty_ = true;
}

int64_t Directory::end_of_blocks() const {
    int64_t end = kMagicSize;
    // The chain need not follow file order, so the last block in it may not be the furthest one.
    for (const auto &b : blocks_) end = std::max(end, b.offset + block_bytes(b.ndds));
    return end;
}

// On a failure the queues and dirty_ are left in place, and the next call goes through them again,
// passing over what the written, link_dirty and dirty flags show as done.
nqx_error_t Directory::flush(const PosixFile &file) {
    if (!dirty_) return NQX_E_NONE;
    auto encode_dd = [](uint8_t *p, const DD &dd) {
        store_be16(p, dd.tag);
        store_be16(p + 2, dd.ref);
        store_be32(p + 4, static_cast<uint32_t>(dd.offset));
        store_be32(p + 8, static_cast<uint32_t>(dd.length));
    };
    // New blocks are written whole before anything points at them.
    std::vector<uint8_t> buf;
    for (size_t bi : unwritten_blocks_) {
        Block &b = blocks_[bi];
        if (b.written) continue;
        buf.assign(static_cast<size_t>(block_bytes(b.ndds)), 0);
        store_be16(buf.data(), static_cast<uint16_t>(b.ndds));
        store_be32(buf.data() + 2, static_cast<uint32_t>(b.next));
        for (int32_t i = 0; i < b.ndds; i++) {
            const Slot &s = slots_[b.first_slot + static_cast<size_t>(i)];
            // The committed DD is written, not the live one, so changes still open or held in a
            // batch stay off the disk.
            encode_dd(buf.data() + kBlockHeaderSize + static_cast<size_t>(i) * kDDSize, s.committed);
        }
        const bool written = file.write_at(b.offset, buf.data(), buf.size());
        for (int32_t i = 0; i < b.ndds; i++) note_on_disk(slots_[b.first_slot + static_cast<size_t>(i)], written);
        if (!written) {
            NQX_ERROR(NQX_E_WRITE);
            return NQX_E_WRITE;
        }
        // The whole-block write carried these entries, so clearing the flag makes the last pass
        // skip their queue entries.
        for (int32_t i = 0; i < b.ndds; i++) slots_[b.first_slot + static_cast<size_t>(i)].dirty = false;
        b.written = true;
    }
    unwritten_blocks_.clear();
    // Then the links that make them part of the chain: what they hold was
    // committed before anything committed later.
    for (size_t bi : link_blocks_) {
        Block &b = blocks_[bi];
        if (!b.link_dirty) continue;
        uint8_t next[4];
        store_be32(next, static_cast<uint32_t>(b.next));
        if (!file.write_at(b.offset + 2, next, sizeof next)) {
            NQX_ERROR(NQX_E_WRITE);
            return NQX_E_WRITE;
        }
        b.link_dirty = false;
    }
    link_blocks_.clear();
    // Changed DDs of blocks already on disk in the order they were committed,
    // adjacent ones in one write: an element's entry is committed after the
    // entries it depends on, and reaches the disk after them.
    for (size_t k = 0; k < dirty_slots_.size();) {
        auto [i, seq] = dirty_slots_[k];
        if (!slots_[i].dirty || slots_[i].seq != seq) {
            k++;
            continue;
        }
        const Block &b = blocks_[slots_[i].block];
        size_t block_end = b.first_slot + static_cast<size_t>(b.ndds);
        buf.clear();
        size_t j = i;
        // A run needs neighbours both in the queue and in the block. Queued slots 5, 6, 9, 8
        // become three writes: 5 with 6, then 9, then 8, because joining 8 and 9 would break the
        // commit order.
        while (k < dirty_slots_.size() && dirty_slots_[k].first == j && j < block_end && slots_[j].dirty &&
               slots_[j].seq == dirty_slots_[k].second) {
            uint8_t p[kDDSize];
            encode_dd(p, slots_[j].committed);
            buf.resize(buf.size() + kDDSize);
            std::memcpy(buf.data() + buf.size() - kDDSize, p, kDDSize);
            j++;
            k++;
        }
        int64_t at = b.offset + kBlockHeaderSize + int64_t{kDDSize} * static_cast<int64_t>(i - b.first_slot);
        const bool written = file.write_at(at, buf.data(), buf.size());
        for (size_t d = i; d < j; d++) note_on_disk(slots_[d], written);
        if (!written) {
            NQX_ERROR(NQX_E_WRITE);
            return NQX_E_WRITE;
        }
        for (size_t d = i; d < j; d++) slots_[d].dirty = false;
    }
    dirty_slots_.clear();
    link_blocks_.clear();
    dirty_ = false;
    return NQX_E_NONE;
}

}  // namespace nqx
