// Identifier ranges of the library's handle tables.  Each family hands out
// identifiers from its own range, so an identifier of the wrong kind is told
// apart from a bad one.
#pragma once

#include <cstdint>

namespace nqx {

constexpr int32_t kIdRange = 1 << 20;
// Identifiers one family holds at a time (files, vgroups, vdatas, groups, ...);
// accesses have a limit of their own.
constexpr size_t kMaxIds = 4096;
constexpr size_t kMaxAccesses = 1 << 18;
constexpr int32_t kFileIdBase = 1 * kIdRange;
constexpr int32_t kAccessIdBase = 2 * kIdRange;
constexpr int32_t kVgroupIdBase = 3 * kIdRange;
constexpr int32_t kVdataIdBase = 4 * kIdRange;
constexpr int32_t kGroupIdBase = 5 * kIdRange;
constexpr int32_t kGrIdBase = 6 * kIdRange;       // GR interfaces
constexpr int32_t kRasterIdBase = 7 * kIdRange;   // GR images
constexpr int32_t kLutIdBase = 8 * kIdRange;      // GR palettes
// 9 * kIdRange and up: the dataset library's own identifiers.

// The slot index of an identifier in a table of `size` entries at `base`, or -1.
inline int64_t id_index(int32_t id, int32_t base, size_t size) {
    int64_t i = int64_t{id} - base;
    return i >= 0 && i < static_cast<int64_t>(size) ? i : -1;
}

}  // namespace nqx
