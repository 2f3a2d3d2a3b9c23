// The element directory: the chain of DD blocks, held in memory with an index
// by (base tag, ref).  This is the one place that reads and writes DD blocks.
//
// Every slot keeps two DDs: the live one that look-ups and walks see, and the
// committed one that reaches the disk.  A write access changes the live DD;
// committing it (when the access ends) makes it the committed one, so a DD on
// disk never points at data that has not been written yet.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "nqx.h"
#include "core/posix_file.h"
#include "core/slot_tables.h"

namespace nqx {

constexpr uint8_t kMagic[NQX_MAGIC_SIZE] = {0x89, 'N', 'Q', 'X'};
constexpr int32_t kMagicSize = NQX_MAGIC_SIZE;
constexpr int32_t kBlockHeaderSize = NQX_DD_BLOCK_HEADER_SIZE;
constexpr int32_t kDDSize = NQX_DD_SIZE;

struct DD {
    uint16_t tag = NQX_TAG_NULL;
    uint16_t ref = 0;
    int32_t offset = 0;
    int32_t length = 0;
};

// The library's own tags, which take no public write: empty slots, the
// internal storage of special elements and the version element.
inline bool reserved_tag(uint16_t tag) {
    const uint16_t base = NQX_BASE_TAG(tag);
    return base == NQX_TAG_NULL || base == NQX_TAG_SPECIAL_DATA || base == NQX_TAG_VERSION;
}

inline uint32_t dd_key(uint16_t tag, uint16_t ref) {
    return (uint32_t{NQX_BASE_TAG(tag)} << 16) | ref;
}

// How many DDs (and holds) use each ref, in pages made when a ref of theirs
// is first counted: a table for every ref, cleared at each open, cost more
// than the whole read of a small file.
class RefCounts {
public:
    uint32_t operator[](uint16_t ref) const {
        const size_t p = ref / kPage;
        return p < pages_.size() && pages_[p] ? (*pages_[p])[ref % kPage] : 0;
    }
    void add(uint16_t ref, int delta) {
        const size_t p = ref / kPage;
        if (p >= pages_.size()) pages_.resize(p + 1);
        if (!pages_[p]) pages_[p] = std::make_unique<Page>();
        (*pages_[p])[ref % kPage] += static_cast<uint32_t>(delta);
    }

private:
    static constexpr size_t kPage = 256;
    using Page = std::array<uint32_t, kPage>;
    std::vector<std::unique_ptr<Page>> pages_;
};

class Directory {
public:
    // Reads the chain of DD blocks from an open file of the given size.
    // Returns 0, NQX_E_READ or NQX_E_DAMAGED_DIR.
    nqx_error_t load(const PosixFile &file, int64_t file_size);
    // Starts the directory of a new file: one block of ndds empty slots at offset
    // kMagicSize, written by the next flush.
    void init_new(int32_t ndds);

    size_t slot_count() const { return slots_.size(); }
    const DD &dd(size_t slot) const { return slots_[slot].live; }
    // A DD read from the file that names an element an earlier DD already
    // names: damage, since its bytes cannot be told from the first one's.
    bool duplicate(size_t slot) const { return slots_[slot].duplicate; }
    // True when [offset, offset + length) shares a byte with a DD block: such
    // data would change whenever the directory is written.
    bool overlaps_blocks(int64_t offset, int64_t length) const;
    // Changes whenever the slot starts holding another element or changes its
    // storage form; accesses reopen their storage then.
    uint32_t generation(size_t slot) const { return slots_[slot].generation; }
    void bump_generation(size_t slot) { slots_[slot].generation++; }

    // Exact look-up: the slot of the element (tag or its special form, ref), or
    // kNoSlot.  0 is a value here, never a wildcard.
    size_t find(uint16_t tag, uint16_t ref) const;
    // Wildcard look-up: the first slot at or after `from`, in directory order,
    // whose DD matches the tag (0: any, else that tag or its special form) and
    // ref (0: any).
    size_t find_match(size_t from, uint16_t tag, uint16_t ref) const;
    // Slots whose DD has the given base tag (or every slot for tag 0).
    int32_t count(uint16_t tag) const;

    // Changes the live DD of a slot (the index follows).
    void set_live(size_t slot, const DD &dd);
    // Grows with every change of a live DD and every new block.
    uint64_t change_stamp() const { return stamp_; }
    // Makes the live DD the one that the next flush writes (inside a batch:
    // at the batch's end).
    void commit(size_t slot);
    // The DD the disk holds (or will hold at the next flush) for a slot.
    const DD &committed(size_t slot) const { return slots_[slot].committed; }
    // Drops the live changes of a slot: it shows its committed DD again.
    void revert(size_t slot) { set_live(slot, slots_[slot].committed); }
    // Sets and commits in one step.
    void set(size_t slot, const DD &dd) { set_live(slot, dd); commit(slot); }

    // An empty slot, lowest first, or kNoSlot when every slot is taken.
    size_t free_slot() const;
    // Appends a new block of ndds empty slots whose bytes go at `offset`.
    void add_block(int32_t offset, int32_t ndds);
    // DDs per block for the blocks this directory adds.
    int32_t block_size() const { return block_size_; }
    static int64_t block_bytes(int32_t ndds) { return kBlockHeaderSize + int64_t{kDDSize} * ndds; }

    // Writes new blocks, then the chain links that add them, then changed DDs
    // in the order they were committed; returns 0 or NQX_E_WRITE.  What a failed write did not reach the disk stays pending
    // for the next flush.
    nqx_error_t flush(const PosixFile &file);
    // True while committed DDs wait for the next flush, or a batch holds some.
    bool pending() const { return dirty_ || !held_.empty(); }

    // A batch holds back the commits made while it is open, so that an object
    // of several elements reaches the disk whole or not at all.  Batches nest:
    // only the outermost one ends them (FileRecord::end_batch).
    void open_batch() { batch_depth_++; }
    // Ends one level; true when that was the outermost.
    bool close_batch() { return --batch_depth_ == 0; }
    // True while the batch holds commits.
    bool holding() const { return !held_.empty(); }
    // Makes the last `m` new elements of the batch (in slot order) share one
    // block, in consecutive slots, when they straddle two: moved on into the
    // free slots that follow the last (the slots they leave stay empty), so
    // that the flush writes them in one write after the others.  Left as
    // they are when those slots are taken.
    void gather_last(size_t m);
    // Commits the next run of held slots: in the order of their last commit
    // (what an entry points at is committed before it), as many as lie in
    // one block, in slot order (one write of the next flush where they are
    // consecutive).  What they committed before is kept for undo_held.
    void commit_held_run();
    // After a failed flush: the held slots show and commit what they did
    // before the batch (written again at the next flush, in case part of the
    // failed one reached the disk).
    void undo_held();
    // After the last flush of the batch went well: nothing is left to undo.
    void forget_undo() { undo_.clear(); }
    // Drops the held slots' live changes: the batch leaves nothing.
    void drop_held();

    // True when the ref is in use under any tag but 1 (empty) and 20, or held.
    bool ref_in_use(uint16_t ref) const {
        count_refs();
        return ref_use_[ref] != 0;
    }
    // Holds a ref for an object not yet written: it counts as in use (new_ref
    // passes over it) until it is let go, whether or not an element takes it.
    void hold_ref(uint16_t ref) {
        count_refs();
        ref_use_.add(ref, +1);
        max_ref_ = std::max(max_ref_, ref);
    }
    void release_ref(uint16_t ref) {
        count_refs();
        if (ref_use_[ref] > 0) ref_use_.add(ref, -1);
    }
    // A ref unused under every tag but 1 and 20, or one unused under tag 20;
    // 0 when none is left.  Amortised O(1).
    uint16_t new_ref() const {
        count_refs();
        return unused_ref(ref_use_, max_ref_, ref_hint_);
    }
    uint16_t new_special_ref() const {
        count_refs();
        return unused_ref(special_ref_use_, max_special_ref_, special_ref_hint_);
    }

    // The end of the last DD block (for the allocation of data after it).
    int64_t end_of_blocks() const;
    // The end of the furthest data that a DD on disk points at now (an entry
    // whose write failed is read back, or else taken as either).
    int64_t disk_end(const PosixFile &file);

private:
    struct Slot {
        DD live;
        DD committed;
        uint32_t generation = 0;
        size_t block = 0;
        bool dirty = false;
        bool duplicate = false;  // see duplicate()
        uint64_t seq = 0;  // commit order of its pending write
        int64_t disk_end = 0;  // where the data its entry on disk points at may end
        bool disk_known = true;  // false after a failed write of the entry
    };
    struct Block {
        int32_t offset = 0;
        int32_t ndds = 0;
        int32_t next = 0;
        size_t first_slot = 0;
        bool written = false;   // present on disk
        bool link_dirty = false;
    };

    // False when another slot already holds the slot's element.
    bool index_add(size_t slot);
    void index_remove(size_t slot);
    void count_ref(const DD &dd, int delta) const;
    // Counts the refs of every slot, once: only a file that gets new
    // elements needs the counts, so a read-only open never makes them.
    void count_refs() const;
    void mark_dirty(size_t slot);
    static int64_t end_of(const DD &dd);
    void note_on_disk(Slot &s, bool written);

    // A ref unused in `use` (0 when none is left), scanning on from `hint` once
    // the highest ref has been handed out.
    static uint16_t unused_ref(const RefCounts &use, uint16_t max, uint16_t &hint);

    std::vector<Slot> slots_;
    std::vector<Block> blocks_;
    std::map<int64_t, int64_t> block_ranges_;  // start -> end of each DD block
    SlotIndex index_;
    FreeSlots free_;
    // Made by count_refs, kept up to date from then on.
    mutable bool refs_counted_ = false;
    mutable RefCounts ref_use_;
    mutable RefCounts special_ref_use_;
    mutable uint16_t max_ref_ = 0;
    mutable uint16_t max_special_ref_ = 0;
    mutable uint16_t ref_hint_ = 1;
    mutable uint16_t special_ref_hint_ = 1;
    int32_t block_size_ = NQX_DEFAULT_NDDS;
    bool dirty_ = false;
    uint64_t stamp_ = 0;
    // What the next flush writes, so that its cost follows the changes, not
    // the size of the directory.
    std::vector<std::pair<size_t, uint64_t>> dirty_slots_;  // (slot, seq) in commit order
    uint64_t commit_seq_ = 0;
    int batch_depth_ = 0;
    std::map<size_t, uint64_t> held_;  // slot -> order of its last commit in the batch
    uint64_t held_seq_ = 0;
    std::vector<std::pair<size_t, DD>> undo_;  // (slot, DD committed before) since the batch ended
    std::vector<size_t> unwritten_blocks_;
    std::vector<size_t> link_blocks_;
};

}  // namespace nqx
