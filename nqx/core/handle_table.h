// The table behind each handle family: identifiers are the family's base (from
// object_ids.h) plus a slot index, the lowest free slot is reused first, and
// the table grows up to its family's limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/error_stack.h"
#include "nqx.h"
#include "core/object_ids.h"

namespace nqx {

template <typename T>
class HandleTable {
public:
    // bad_id is the error a look-up of an identifier not in use pushes, full
    // the family's own error for a table at its limit (a family without one
    // of its own gets the general one).
    HandleTable(int32_t base, size_t limit, nqx_error_t bad_id, nqx_error_t full = NQX_E_TOO_MANY_IDS)
        : base_(base), limit_(limit), bad_id_(bad_id), full_(full) {}
    HandleTable(const HandleTable &) = delete;
    HandleTable &operator=(const HandleTable &) = delete;

    // Places an entry in the lowest free slot; its identifier, or -1 (the
    // family's full error pushed) when the table is full, or -1 with
    // NQX_E_NO_MEMORY and the table as it was when memory runs out: a caller
    // that made the value can then let it go.
    int32_t add(T value) {
        const bool grow = free_.empty();
        if (grow && slots_.size() >= limit_) {
            NQX_ERROR(full_);
            return -1;
        }
        std::unique_ptr<T> entry;
        try {
            entry = std::make_unique<T>(std::move(value));
            if (grow) {
                free_.reserve(slots_.size() + 1);  // so that remove never allocates
                slots_.emplace_back();
            }
        } catch (const std::bad_alloc &) {
            NQX_ERROR(NQX_E_NO_MEMORY);
            return -1;
        }
        size_t i = slots_.size() - 1;
        if (!grow) {
            std::pop_heap(free_.begin(), free_.end(), std::greater<>());
            i = free_.back();
            free_.pop_back();
        }
        slots_[i] = std::move(entry);
        return base_ + static_cast<int32_t>(i);
    }

    // The entry of an identifier in use, or nullptr (the table's error pushed).
    T *find(int32_t id) const {
        T *entry = peek(id);
        if (entry == nullptr) NQX_ERROR(bad_id_);
        return entry;
    }

    // The same without an error: for telling families apart.
    T *peek(int32_t id) const {
        int64_t i = id_index(id, base_, slots_.size());
        return i < 0 ? nullptr : slots_[static_cast<size_t>(i)].get();
    }

    // True when the identifier names a slot of this table, in use or not.
    bool in_range(int32_t id) const { return id_index(id, base_, slots_.size()) >= 0; }

    // Frees the slot of an identifier (nothing when it is not in use).
    void remove(int32_t id) {
        int64_t i = id_index(id, base_, slots_.size());
        if (i < 0 || !slots_[static_cast<size_t>(i)]) return;
        slots_[static_cast<size_t>(i)].reset();
        free_.push_back(static_cast<size_t>(i));
        std::push_heap(free_.begin(), free_.end(), std::greater<>());
    }

    // Calls f(id, entry) for each entry in use, lowest identifier first; f may
    // remove the entry it is given.
    template <typename F>
    void for_each(F &&f) {
        for (size_t i = 0; i < slots_.size(); i++)
            if (slots_[i]) f(base_ + static_cast<int32_t>(i), *slots_[i]);
    }

private:
    int32_t base_;
    size_t limit_;
    nqx_error_t bad_id_;
    nqx_error_t full_;
    std::vector<std::unique_ptr<T>> slots_;
    // Empty slots below slots_.size(), a heap giving the lowest first; its
    // capacity is kept at least slots_.size().
    std::vector<size_t> free_;
};

}  // namespace nqx
