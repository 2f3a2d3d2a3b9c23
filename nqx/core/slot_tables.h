// The directory's look-up tables over its slots, in flat arrays: tables that
// allocated a node for every entry (and freed it at close) cost more than
// reading the whole directory of a small file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nqx {

constexpr size_t kNoSlot = static_cast<size_t>(-1);

// Key -> slot, by open addressing with linear probing; a key has at most one
// slot.
class SlotIndex {
public:
    size_t find(uint32_t key) const {
        if (entries_.empty()) return kNoSlot;
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            const Entry &e = entries_[i];
            if (e.slot == kNoSlot) return kNoSlot;
            if (e.key == key) return e.slot;
        }
    }
    // Makes room for n keys in all, so that adding them rehashes nothing.
    void reserve(size_t n) {
        int bits = bits_ == 0 ? kFirstBits : bits_;
        while ((size_t{1} << bits) < n * 2) bits++;
        if (bits > bits_) rehash(bits);
    }
    // False (and nothing changes) when the key already has a slot.
    bool insert(uint32_t key, size_t slot) {
        if ((count_ + 1) * 2 > entries_.size()) rehash(bits_ == 0 ? kFirstBits : bits_ + 1);
        size_t i = home(key);
        for (; entries_[i].slot != kNoSlot; i = (i + 1) & mask())
            if (entries_[i].key == key) return false;
        entries_[i] = Entry{key, slot};
        count_++;
        return true;
    }
    // Removes the key when it maps to this slot.
    void erase(uint32_t key, size_t slot) {
        if (entries_.empty()) return;
        size_t i = home(key);
        for (; entries_[i].key != key || entries_[i].slot != slot; i = (i + 1) & mask())
            if (entries_[i].slot == kNoSlot) return;
        // Moves back the entries after it that their probe would no longer
        // reach past the hole.
        for (size_t j = (i + 1) & mask(); entries_[j].slot != kNoSlot; j = (j + 1) & mask()) {
            const size_t h = home(entries_[j].key);
            const bool stays = i < j ? (h > i && h <= j) : (h > i || h <= j);
            if (stays) continue;
            entries_[i] = entries_[j];
            i = j;
        }
        entries_[i] = Entry{};
        count_--;
    }
    void clear() {
        entries_.clear();
        count_ = 0;
        bits_ = 0;
    }

private:
    static constexpr int kFirstBits = 4;
    struct Entry {
        uint32_t key = 0;
        size_t slot = kNoSlot;  // kNoSlot: an empty entry
    };
    size_t mask() const { return entries_.size() - 1; }
    // Fibonacci hashing spreads keys that differ only in high or low bits.
    size_t home(uint32_t key) const {
        return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    void rehash(int bits) {
        std::vector<Entry> old;
        old.swap(entries_);
        bits_ = bits;
        entries_.assign(size_t{1} << bits_, Entry{});
        count_ = 0;
        for (const Entry &e : old)
            if (e.slot != kNoSlot) insert(e.key, e.slot);
    }

    std::vector<Entry> entries_;
    size_t count_ = 0;
    int bits_ = 0;
};

// A set of slots with the lowest one at hand: a bit per slot, and a bit per
// word of them that has any set.
class FreeSlots {
public:
    void insert(size_t slot) {
        const size_t w = slot / kBits;
        if (w >= words_.size()) {
            words_.resize(w + 1, 0);
            summary_.resize(w / kBits + 1, 0);
        }
        words_[w] |= uint64_t{1} << (slot % kBits);
        summary_[w / kBits] |= uint64_t{1} << (w % kBits);
        if (w / kBits < low_) low_ = w / kBits;
    }
    void erase(size_t slot) {
        const size_t w = slot / kBits;
        if (w >= words_.size()) return;
        words_[w] &= ~(uint64_t{1} << (slot % kBits));
        if (words_[w] == 0) summary_[w / kBits] &= ~(uint64_t{1} << (w % kBits));
    }
    // The lowest slot of the set, or kNoSlot.
    size_t first() const {
        for (; low_ < summary_.size(); low_++) {
            if (summary_[low_] == 0) continue;
            const size_t w = low_ * kBits + static_cast<size_t>(std::countr_zero(summary_[low_]));
            return w * kBits + static_cast<size_t>(std::countr_zero(words_[w]));
        }
        return kNoSlot;
    }
    void clear() {
        words_.clear();
        summary_.clear();
        low_ = 0;
    }

private:
    static constexpr size_t kBits = 64;
    std::vector<uint64_t> words_;
    std::vector<uint64_t> summary_;
    mutable size_t low_ = 0;  // no summary word below it has a bit set
};

}  // namespace nqx
