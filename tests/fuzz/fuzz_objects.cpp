// Opens the input read only and drives the object readers over every object
// it holds: annotations (of each element, of each annotation's target, and
// the file-annotation walk), groups, vgroups and vdatas (all their records).
// Nothing may crash, hang, leak or read outside a buffer.  The work per input
// is capped so that a legitimately large declared size cannot time out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "nqx.h"

namespace {

constexpr int kMaxObjects = 256;                   // DDs looked at per input
constexpr int kMaxWalk = 64;                       // file annotations per kind
constexpr int32_t kTextCapacity = 4096;            // annotation buffer
constexpr int64_t kMaxRecordBytes = 1 << 20;       // vdata record size read at all
constexpr int64_t kMaxVdataBytes = 4 << 20;        // vdata bytes read per object
constexpr int kMaxVgroupMembers = 65535;

struct Object {
    uint16_t tag;
    uint16_t ref;
};

std::vector<Object> list_objects(int32_t fid) {
    std::vector<Object> objects;
    int32_t walk = Hstartread(fid, NQX_WILDCARD, NQX_WILDCARD);
    if (walk == -1) return objects;
    do {
        uint16_t tag = 0, ref = 0;
        if (Hinquire(walk, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
            continue;
        if (tag != NQX_TAG_NULL) objects.push_back({tag, ref});
    } while (objects.size() < kMaxObjects && Hnextread(walk, 0, 0, NQX_SEEK_CUR) == 0);
    Hendaccess(walk);
    return objects;
}

void annotations_of(const char *path, uint16_t tag, uint16_t ref) {
    static std::vector<char> text(kTextCapacity);
    if (DFANgetlablen(path, tag, ref) >= 0) DFANgetlabel(path, tag, ref, text.data(), kTextCapacity);
    if (DFANgetdesclen(path, tag, ref) >= 0) DFANgetdesc(path, tag, ref, text.data(), kTextCapacity);
    DFANgetlabel(path, tag, ref, text.data(), 1);
    DFANgetdesc(path, tag, ref, text.data(), 2);
}

void file_annotations(int32_t fid) {
    static std::vector<char> text(kTextCapacity);
    for (int i = 0; i < kMaxWalk; i++) {
        int first = i == 0;
        int32_t len = DFANgetfidlen(fid, first);
        if (DFANgetfid(fid, text.data(), kTextCapacity, first) < 0 && len < 0) break;
    }
    for (int i = 0; i < kMaxWalk; i++) {
        int first = i == 0;
        int32_t len = DFANgetfdslen(fid, first);
        if (DFANgetfds(fid, text.data(), kTextCapacity, first) < 0 && len < 0) break;
    }
}

// The (tag, ref) an element annotation names, read from its first four bytes.
bool annotation_target(int32_t fid, const Object &o, Object *target) {
    int32_t aid = Hstartread(fid, o.tag, o.ref);
    if (aid == -1) return false;
    uint8_t head[4];
    bool ok = Hread(aid, 4, head) == 4;
    Hendaccess(aid);
    if (!ok) return false;
    target->tag = static_cast<uint16_t>(head[0] << 8 | head[1]);
    target->ref = static_cast<uint16_t>(head[2] << 8 | head[3]);
    return true;
}

void group(int32_t fid, const Object &o) {
    int32_t g = DFdiread(fid, o.tag, o.ref);
    if (g == -1) return;
    int32_t n = DFdinobj(g);
    uint16_t tag, ref;
    int32_t seen = 0;
    while (DFdiget(g, &tag, &ref) == 0) {
        if (++seen > n) std::abort();  // more members than it claims
    }
    if (seen != n) std::abort();
}

void vgroup(int32_t fid, uint16_t ref) {
    static std::vector<int32_t> tags(kMaxVgroupMembers), refs(kMaxVgroupMembers);
    vexistvg(fid, ref);
    int32_t vg = Vattach(fid, ref, "r");
    if (vg == -1) return;
    char text[NQX_VG_NAME_MAX + 1];
    Vgetname(vg, text);
    Vgetclass(vg, text);
    VQueryref(vg);
    int32_t n = Vntagrefs(vg);
    if (n > kMaxVgroupMembers) std::abort();
    if (n > 0) {
        if (Vgettagrefs(vg, tags.data(), refs.data(), n) != n) std::abort();
        Vgettagrefs(vg, tags.data(), refs.data(), 1);
    }
    Vsetname(vg, "not allowed");  // read only: must fail cleanly
    Vdetach(vg);
}

void vdata(int32_t fid, uint16_t ref) {
    vexistvs(fid, ref);
    int32_t vs = VSattach(fid, ref, "r");
    if (vs == -1) return;
    char name[NQX_VS_NAME_MAX + 1];
    VSgetname(vs, name);
    VSQueryref(vs);
    const int32_t count = VSelts(vs);
    const int32_t nfields = VSnfields(vs);
    int64_t record = 0, last_field = 0;
    std::string all;
    for (int32_t i = 0; i < nfields; i++) {
        const char *fname = VSfieldname(vs, i);
        int32_t type = VSfieldtype(vs, i);
        int32_t order = VSfieldorder(vs, i);
        if (fname == nullptr || type < 0 || order < 0) std::abort();
        int64_t size = type == NQX_NT_FLOAT64 ? 8 : (type == NQX_NT_INT16 || type == NQX_NT_UINT16) ? 2
                       : (type == NQX_NT_INT32 || type == NQX_NT_UINT32 || type == NQX_NT_FLOAT32) ? 4 : 1;
        last_field = size * order;
        record += last_field;
        if (i > 0) all += ',';
        all += fname;
    }
    VSfieldname(vs, nfields);
    VSfieldtype(vs, -1);
    if (count > 0 && record > 0 && record <= kMaxRecordBytes) {
        // Half the records with every field, then the rest with the last one only.
        const int64_t cap = std::min<int64_t>(count, std::max<int64_t>(1, kMaxVdataBytes / record));
        const int32_t batch = static_cast<int32_t>(std::max<int64_t>(1, (64 << 10) / record));
        std::vector<uint8_t> buf(static_cast<size_t>(batch * record));
        if (nfields > 0) VSsetfields(vs, all.c_str());
        int64_t done = 0;
        while (done < cap / 2 + 1) {
            int32_t got = VSread(vs, buf.data(), batch, NQX_FULL_INTERLACE);
            if (got <= 0) break;
            if (got > batch) std::abort();
            done += got;
        }
        if (nfields > 0 && VSsetfields(vs, VSfieldname(vs, nfields - 1)) == 0) {
            while (done < cap) {
                int32_t got = VSread(vs, buf.data(), batch, NQX_FULL_INTERLACE);
                if (got <= 0) break;
                done += got;
            }
        }
        VSsetfields(vs, "no such field");
    }
    VSdetach(vs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = fuzz::input_path(data, size);
    int32_t fid = Hopen(path, NQX_ACC_READ, 0);
    if (fid == -1) {
        DFANgetlablen(path, NQX_TAG_VGROUP, 1);  // the by-name readers on a file that does not open
        fuzz::end_input();
        return 0;
    }
    const std::vector<Object> objects = list_objects(fid);
    file_annotations(fid);
    Vinitialize(fid);
    for (const Object &o : objects) {
        const uint16_t base = NQX_BASE_TAG(o.tag);
        if (base == NQX_TAG_LABEL || base == NQX_TAG_DESC) {
            Object target;
            if (annotation_target(fid, o, &target)) annotations_of(path, target.tag, target.ref);
        }
        annotations_of(path, o.tag, o.ref);
        group(fid, o);
        if (base == NQX_TAG_VGROUP) vgroup(fid, o.ref);
        if (base == NQX_TAG_VDATA_HEADER) vdata(fid, o.ref);
    }
    Vfinish(fid);
    Hclose(fid);
    // The by-name readers once more, with the file not held open.
    if (!objects.empty()) annotations_of(path, objects.front().tag, objects.front().ref);
    fuzz::end_input();
    return 0;
}
