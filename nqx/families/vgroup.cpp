// Vgroups (V): a named, classed list of (tag, ref) members, stored as one
// element of tag NQX_TAG_VGROUP.  An attached vgroup is held in memory; under
// "w" its changes are written back when it is detached.  A new vgroup reaches
// the file only then, whole: until that its ref is reserved, not written.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_order.h"
#include "core/error_stack.h"
#include "core/file_query.h"
#include "core/handle_table.h"
#include "nqx.h"
#include "core/object_ids.h"
#include "families/vset_internal.h"
#include "api_guard.h"

namespace nqx {
namespace {

constexpr size_t kMaxText = NQX_VG_NAME_MAX;  // name and class
constexpr size_t kMaxVgroupMembers = NQX_MAX_MEMBERS;
constexpr int32_t kNewRef = -1;
constexpr size_t kMemberBytes = 4;

struct Vgroup {
    int32_t file_id = -1;
    uint64_t file = 0;  // identity of the file attached in
    uint16_t ref = 0;
    bool write = false;
    bool changed = false;
    bool fresh = false;  // new, not yet in the file: its ref is reserved
    std::string name;
    std::string vgclass;
    std::vector<std::pair<uint16_t, uint16_t>> members;
};

HandleTable<Vgroup> &vgroups() {
    static HandleTable<Vgroup> v(kVgroupIdBase, kMaxIds, NQX_E_BAD_ID, NQX_E_TOO_MANY_VGROUPS);
    return v;
}

Vgroup *vgroup_from_id(int32_t id) { return vgroups().find(id); }

std::vector<uint8_t> encode(const Vgroup &g) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.u16(static_cast<uint16_t>(g.name.size()));
    w.bytes(g.name.data(), g.name.size());
    w.u16(static_cast<uint16_t>(g.vgclass.size()));
    w.bytes(g.vgclass.data(), g.vgclass.size());
    w.u16(static_cast<uint16_t>(g.members.size()));
    for (const auto &[tag, ref] : g.members) {
        w.u16(tag);
        w.u16(ref);
    }
    return out;
}

bool read_text(ByteReader &r, std::string *text) {
    uint16_t n = r.u16();
    if (!r.ok() || n > kMaxText) return false;
    const uint8_t *p = r.bytes(n);
    if (p == nullptr) return false;
    text->assign(reinterpret_cast<const char *>(p), n);
    return true;
}

// Parses the bytes of a vgroup element; false when they are not one.
bool decode(const std::vector<uint8_t> &bytes, Vgroup *g) {
    ByteReader r(bytes);
    if (!read_text(r, &g->name) || !read_text(r, &g->vgclass)) return false;
    uint16_t n = r.u16();
    if (!r.ok() || r.remaining() != n * kMemberBytes) return false;
    g->members.clear();
    g->members.reserve(n);
    for (uint16_t i = 0; i < n; i++) {
        uint16_t tag = r.u16();
        uint16_t ref = r.u16();
        g->members.emplace_back(tag, ref);
    }
    return r.ok();
}

// A new vgroup of the file still attached, not yet written: it is found by
// its ref all the same, as it stands now.
const Vgroup *attached_new(uint64_t file, uint16_t ref) {
    const Vgroup *found = nullptr;
    vgroups().for_each([&](int32_t, const Vgroup &g) {
        if (found == nullptr && g.fresh && g.file == file && g.ref == ref) found = &g;
    });
    return found;
}

// Reads the vgroup (NQX_TAG_VGROUP, ref); false (error pushed) when there is
// none or its element is damaged.
bool load(int32_t file_id, uint16_t ref, Vgroup *g) {
    if (const Vgroup *fresh = attached_new(file_serial(file_id), ref)) {
        g->name = fresh->name;
        g->vgclass = fresh->vgclass;
        g->members = fresh->members;
        return true;
    }
    int32_t length = Hlength(file_id, NQX_TAG_VGROUP, ref);
    if (length < 0) return false;
    const int64_t most = 6 + 2 * int64_t{kMaxText} + int64_t{kMemberBytes} * kMaxVgroupMembers;
    if (length < 6 || length > most) {
        NQX_ERROR(NQX_E_BAD_RECORD);
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (Hgetelement(file_id, NQX_TAG_VGROUP, ref, bytes.data()) != length) return false;
    if (!decode(bytes, g)) {
        NQX_ERROR(NQX_E_BAD_RECORD);
        return false;
    }
    return true;
}

bool store(const Vgroup &g) {
    // The file must still be the one the vgroup was attached in.
    uint64_t file = file_serial(g.file_id);
    if (file == 0) return false;
    if (g.file != 0 && file != g.file) {
        NQX_ERROR(NQX_E_BAD_FILE_ID);
        return false;
    }
    auto bytes = encode(g);
    // A detach that fails leaves no entry to reach the file later.
    EntryBatch batch(g.file_id);
    return Hputelement(g.file_id, NQX_TAG_VGROUP, g.ref, bytes.data(),
                       static_cast<int32_t>(bytes.size())) == static_cast<int32_t>(bytes.size()) &&
           batch.commit() == NQX_E_NONE;
}

Vgroup *writable_vgroup(int32_t id) {
    Vgroup *g = vgroup_from_id(id);
    if (g != nullptr && !g->write) {
        NQX_ERROR(NQX_E_BAD_ACCESS_MODE);
        return nullptr;
    }
    return g;
}

bool set_text(int32_t id, const char *text, std::string Vgroup::*field) {
    Vgroup *g = writable_vgroup(id);
    if (g == nullptr) return false;
    if (text == nullptr || std::strlen(text) > kMaxText) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return false;
    }
    g->*field = text;
    g->changed = true;
    return true;
}

bool get_text(int32_t id, char *out, const std::string Vgroup::*field) {
    Vgroup *g = vgroup_from_id(id);
    if (g == nullptr) return false;
    if (out == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return false;
    }
    const std::string &s = g->*field;
    std::memcpy(out, s.c_str(), s.size() + 1);  // at most kMaxText + 1 bytes
    return true;
}

// Writes back what changed (a new vgroup always) and frees the handle.
int32_t detach(int32_t id, const Vgroup &g) {
    bool ok = !(g.write && (g.changed || g.fresh)) || store(g);
    if (g.fresh) release_ref(g.file_id, g.file, g.ref);
    vgroups().remove(id);
    return ok ? NQX_SUCCEED : NQX_FAIL;
}

}  // namespace
}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t Vinitialize(int32_t file_id) try {
    ApiScope scope;
    return file_serial(file_id) == 0 ? NQX_FAIL : NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t Vfinish(int32_t file_id) try {
    ApiScope scope;
    if (file_serial(file_id) == 0) return NQX_FAIL;
    // Vgroups still attached through this identifier are detached now.
    int32_t status = NQX_SUCCEED;
    vgroups().for_each([&](int32_t id, const Vgroup &g) {
        if (g.file_id == file_id && detach(id, g) != NQX_SUCCEED) status = NQX_FAIL;
    });
    return status;
} NQX_API_CATCH(-1)

int32_t Vattach(int32_t file_id, int32_t ref, const char *access) try {
    ApiScope scope;
    bool write = false;
    uint64_t file = attach_file(file_id, access, &write);
    if (file == 0) return -1;
    if (ref == kNewRef ? !write : (ref < 1 || ref > NQX_MAX_REF)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    Vgroup g;
    g.file_id = file_id;
    g.file = file;
    g.write = write;
    if (ref == kNewRef) {
        // Reserved, not written: a vgroup written now and filled in at the
        // detach would be left empty and nameless by a failure in between.
        g.ref = reserve_ref(file_id);
        if (g.ref == 0) return -1;
        g.fresh = true;
    } else {
        g.ref = static_cast<uint16_t>(ref);
        if (!load(file_id, g.ref, &g)) return -1;
    }
    const bool fresh = g.fresh;
    const uint16_t taken = g.ref;
    int32_t id = vgroups().add(std::move(g));
    if (id == -1 && fresh) release_ref(file_id, file, taken);
    return id;
} NQX_API_CATCH(-1)

int32_t Vdetach(int32_t vgroup_id) try {
    ApiScope scope;
    Vgroup *g = vgroup_from_id(vgroup_id);
    return g == nullptr ? NQX_FAIL : detach(vgroup_id, *g);
} NQX_API_CATCH(-1)

int32_t VQueryref(int32_t vgroup_id) try {
    ApiScope scope;
    Vgroup *g = vgroup_from_id(vgroup_id);
    return g == nullptr ? -1 : g->ref;
} NQX_API_CATCH(-1)

int32_t Vsetname(int32_t vgroup_id, const char *name) try {
    ApiScope scope;
    return set_text(vgroup_id, name, &Vgroup::name) ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t Vgetname(int32_t vgroup_id, char *name) try {
    ApiScope scope;
    return get_text(vgroup_id, name, &Vgroup::name) ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t Vsetclass(int32_t vgroup_id, const char *vgclass) try {
    ApiScope scope;
    return set_text(vgroup_id, vgclass, &Vgroup::vgclass) ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t Vgetclass(int32_t vgroup_id, char *vgclass) try {
    ApiScope scope;
    return get_text(vgroup_id, vgclass, &Vgroup::vgclass) ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t Vinsert(int32_t vgroup_id, int32_t member_id) try {
    ApiScope scope;
    Vgroup *g = writable_vgroup(vgroup_id);
    if (g == nullptr) return -1;
    uint16_t tag = 0;
    uint16_t ref = 0;
    uint64_t member_file = 0;
    int32_t vdata_file = -1;
    if (vgroups().in_range(member_id)) {
        Vgroup *m = vgroup_from_id(member_id);
        if (m == nullptr) return -1;
        // A vgroup never contains itself, whichever identifier it is attached under.
        if (m == g || (m->file == g->file && m->ref == g->ref)) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return -1;
        }
        tag = NQX_TAG_VGROUP;
        ref = m->ref;
        member_file = m->file;
    } else if (vdata_identity(member_id, &vdata_file, &ref)) {
        tag = NQX_TAG_VDATA_HEADER;
        member_file = file_serial(vdata_file);
        if (member_file == 0) return -1;
    } else {
        NQX_ERROR(NQX_E_BAD_ID);
        return -1;
    }
    if (member_file != g->file) {  // members live in the vgroup's own file
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    for (const auto &m : g->members) {
        if (m.first == tag && m.second == ref) {
            NQX_ERROR(NQX_E_EXISTS);
            return -1;
        }
    }
    if (g->members.size() >= kMaxVgroupMembers) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    g->members.emplace_back(tag, ref);
    g->changed = true;
    return static_cast<int32_t>(g->members.size() - 1);
} NQX_API_CATCH(-1)

int32_t Vntagrefs(int32_t vgroup_id) try {
    ApiScope scope;
    Vgroup *g = vgroup_from_id(vgroup_id);
    return g == nullptr ? -1 : static_cast<int32_t>(g->members.size());
} NQX_API_CATCH(-1)

int32_t Vgettagrefs(int32_t vgroup_id, int32_t *tags, int32_t *refs, int32_t n) try {
    ApiScope scope;
    Vgroup *g = vgroup_from_id(vgroup_id);
    if (g == nullptr) return -1;
    if (n < 0 || (n > 0 && (tags == nullptr || refs == nullptr))) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    size_t count = std::min(static_cast<size_t>(n), g->members.size());
    for (size_t i = 0; i < count; i++) {
        tags[i] = g->members[i].first;
        refs[i] = g->members[i].second;
    }
    return static_cast<int32_t>(count);
} NQX_API_CATCH(-1)

int32_t vexistvg(int32_t file_id, uint16_t ref) try {
    ApiScope scope;
    if (file_serial(file_id) == 0) return -1;
    if (ref == 0) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    Vgroup g;
    return load(file_id, ref, &g) ? ref : -1;
} NQX_API_CATCH(-1)

}  // extern "C"
