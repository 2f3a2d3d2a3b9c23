// Groups (DFdi): an element that lists (tag, ref) members, four bytes each
// (tag, then ref, big-endian).
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/byte_order.h"
#include "core/error_stack.h"
#include "core/handle_table.h"
#include "nqx.h"
#include "core/object_ids.h"
#include "api_guard.h"

namespace nqx {
namespace {

constexpr int32_t kMemberSize = 4;
constexpr int32_t kMaxMembers = NQX_MAX_MEMBERS;

struct Group {
    std::vector<std::pair<uint16_t, uint16_t>> members;
    // The count asked for, kept apart because reserve may give the vector more room than that;
    // DFdiput compares the size with this field.
    size_t capacity = 0;
    // Index of the member that the next DFdiget returns. It only moves forward, so a group is
    // walked once.
    size_t next = 0;
};

HandleTable<Group> &groups() {
    static HandleTable<Group> g(kGroupIdBase, kMaxIds, NQX_E_BAD_ID, NQX_E_TOO_MANY_GROUPS);
    return g;
}

int32_t new_group(size_t capacity) {
    Group g;
    g.capacity = capacity;
    // All the room at once: DFdiput then never runs out of memory halfway
    // through a group.
    try {
        g.members.reserve(capacity);
    } catch (const std::bad_alloc &) {
        NQX_ERROR(NQX_E_NO_MEMORY);
        return -1;
    }
    return groups().add(std::move(g));
}

Group *group_from_id(int32_t id) { return groups().find(id); }

}  // namespace
}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t DFdisetup(int32_t capacity) try {
    ApiScope scope;
    if (capacity < 1 || capacity > kMaxMembers) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    return new_group(static_cast<size_t>(capacity));
} NQX_API_CATCH(-1)

int32_t DFdiput(int32_t group, uint16_t tag, uint16_t ref) try {
    ApiScope scope;
    Group *g = group_from_id(group);
    if (g == nullptr) return -1;
    if (g->members.size() >= g->capacity) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    g->members.emplace_back(tag, ref);
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFdiwrite(int32_t file_id, int32_t group, uint16_t tag, uint16_t ref) try {
    ApiScope scope;
    Group *g = group_from_id(group);
    if (g == nullptr) return -1;
    std::vector<uint8_t> bytes;
    ByteWriter w(bytes);
    for (const auto &[t, r] : g->members) {
        w.u16(t);
        w.u16(r);
    }
    // The members are already copied into bytes, so the group can go before the write. The id is
    // spent whether or not the write succeeds, and g must not be used below this line.
    groups().remove(group);
    int32_t n = Hputelement(file_id, tag, ref, bytes.data(), static_cast<int32_t>(bytes.size()));
    return n == static_cast<int32_t>(bytes.size()) ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t DFdiread(int32_t file_id, uint16_t tag, uint16_t ref) try {
    ApiScope scope;
    int32_t length = Hlength(file_id, tag, ref);
    if (length < 0) return -1;
    // A length of 12 gives three members, while 10 leaves a remainder of 2 and is refused. A
    // length of 0 passes and gives an empty group, which DFdisetup would refuse to make.
    if (length % kMemberSize != 0 || length / kMemberSize > kMaxMembers) {
        NQX_ERROR(NQX_E_BAD_RECORD);
        return -1;
    }
    // Not zero-filled: the read fills every byte, or the call fails.
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(length));
    if (length > 0 && Hgetelement(file_id, tag, ref, bytes.get()) != length) return -1;
    int32_t id = new_group(static_cast<size_t>(length / kMemberSize));
    if (id == -1) return -1;
    Group *g = group_from_id(id);
    // The capacity is exactly length / kMemberSize, so these appends never reallocate. It also
    // means that a group read from a file is full, and a later DFdiput on it fails.
    for (int32_t i = 0; i < length; i += kMemberSize)
        g->members.emplace_back(load_be16(&bytes[static_cast<size_t>(i)]),
                                load_be16(&bytes[static_cast<size_t>(i) + 2]));
    return id;
} NQX_API_CATCH(-1)

int32_t DFdiget(int32_t group, uint16_t *tag, uint16_t *ref) try {
    ApiScope scope;
    Group *g = group_from_id(group);
    if (g == nullptr) return -1;
    if (g->next >= g->members.size()) {
        // Asking past the last member ends the walk and gives up the group: with three members,
        // the fourth call returns -1 and the id is spent.
        groups().remove(group);
        NQX_ERROR(NQX_E_NO_MORE);
        return -1;
    }
    // Either pointer may be null when the caller wants just the other value; the walk moves on all
    // the same.
    if (tag) *tag = g->members[g->next].first;
    if (ref) *ref = g->members[g->next].second;
    g->next++;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFdinobj(int32_t group) try {
    ApiScope scope;
    Group *g = group_from_id(group);
    return g == nullptr ? -1 : static_cast<int32_t>(g->members.size());
} NQX_API_CATCH(-1)

}  // extern "C"
