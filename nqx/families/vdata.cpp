// Vdatas (VS): tables of records.  A vdata is a header element (tag
// NQX_TAG_VDATA_HEADER) that describes its fields and counts its records, and a
// storage element (tag NQX_TAG_VDATA_STORAGE, same ref) that holds the records
// one after another, every value big-endian.  Callers hand records over packed
// (fields in order, values in the machine's byte order, no padding); the
// conversion happens here.  See docs/format.md, section Vdatas.
//
// Nothing is held open between calls: each VSwrite appends through an access
// of its own and then rewrites the header in place, so the file is whole after
// every call, and closing the file under an attached vdata leaves no dangling
// access behind.  A new vdata has no header in the file until its detach: its
// ref is reserved meanwhile and its header's room left before its records, so
// that a failure or a stop between two VSwrites never leaves a vdata that
// looks whole without all its records.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

constexpr uint16_t kHeaderVersion = 1;
constexpr int32_t kMaxFields = 256;
constexpr size_t kMaxFieldNameLength = 255;
constexpr int32_t kMaxOrder = 65535;
constexpr int32_t kMaxHeaderSize = 1 << 20;
// Records are converted and moved in pieces of about this many bytes, so the
// scratch memory does not grow with the caller's batch.
constexpr int64_t kChunkBytes = 1 << 20;

// Bytes of one value of a number type, 0 for a type the library does not know.
int32_t type_size(int32_t type) {
    switch (type) {
        case NQX_NT_UCHAR8:
        case NQX_NT_CHAR8:
        case NQX_NT_INT8:
        case NQX_NT_UINT8:
            return 1;
        case NQX_NT_INT16:
        case NQX_NT_UINT16:
            return 2;
        case NQX_NT_INT32:
        case NQX_NT_UINT32:
        case NQX_NT_FLOAT32:
            return 4;
        case NQX_NT_FLOAT64:
            return 8;
        default:
            return 0;
    }
}

struct Field {
    std::string name;
    int32_t type = 0;
    int32_t order = 0;
    int32_t size = 0;     // bytes of one value
    int32_t offset = 0;   // within a stored record
};

struct Vdata {
    int32_t file_id = -1;
    uint64_t file = 0;            // identity of the file attached in
    uint16_t ref = 0;
    bool write = false;
    bool reserved = false;        // new: its ref is held until the detach
    bool records_lost = false;    // new, and a VSwrite did not store all of its records
    int32_t header_room = -1;     // new: where its header goes at the detach, once records exist
    int32_t header_room_size = 0;
    std::vector<Field> defined;   // VSfdefine'd, the pool VSsetfields picks from
    std::vector<Field> fields;    // the stored record, in order
    std::vector<int32_t> selection;  // indices into fields that VSread/VSwrite pack
    std::string name;
    int32_t count = 0;            // records stored
    int32_t record_size = 0;      // bytes of one stored record
    int32_t read_pos = 0;         // next record VSread gives
    std::vector<uint8_t> on_disk; // the header bytes last written or read; none yet for a new one
};

HandleTable<Vdata> &vdatas() {
    static HandleTable<Vdata> v(kVdataIdBase, kMaxIds, NQX_E_BAD_ID, NQX_E_TOO_MANY_VDATAS);
    return v;
}

Vdata *vdata_from_id(int32_t id) { return vdatas().find(id); }

int32_t new_handle(Vdata &&vd) { return vdatas().add(std::move(vd)); }

// Lays the fields out one after another; false when a record would exceed the
// element length limit.
bool lay_out(std::vector<Field> &fields, int32_t *record_size) {
    int64_t at = 0;
    for (Field &f : fields) {
        f.offset = static_cast<int32_t>(at);
        at += int64_t{f.order} * f.size;
        if (at > NQX_MAX_LENGTH) return false;
    }
    *record_size = static_cast<int32_t>(at);
    return true;
}

std::vector<uint8_t> encode_header(const Vdata &vd) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.u16(kHeaderVersion);
    w.u16(NQX_FULL_INTERLACE);
    w.i32(vd.count);
    w.i32(vd.record_size);
    w.u16(static_cast<uint16_t>(vd.fields.size()));
    for (const Field &f : vd.fields) {
        w.u16(static_cast<uint16_t>(f.type));
        w.u16(static_cast<uint16_t>(f.order));
        w.u16(static_cast<uint16_t>(f.name.size()));
        w.bytes(f.name.data(), f.name.size());
    }
    w.u16(static_cast<uint16_t>(vd.name.size()));
    w.bytes(vd.name.data(), vd.name.size());
    return out;
}

// Parses header bytes read from a file; false (nothing pushed) when anything
// is out of range or inconsistent.
bool decode_header(const std::vector<uint8_t> &bytes, Vdata *vd) {
    ByteReader r(bytes);
    if (r.u16() != kHeaderVersion || r.u16() != NQX_FULL_INTERLACE) return false;
    int32_t count = r.i32();
    int32_t record_size = r.i32();
    uint16_t nfields = r.u16();
    if (!r.ok() || count < 0 || record_size < 0 || nfields > kMaxFields) return false;
    std::vector<Field> fields(nfields);
    for (Field &f : fields) {
        f.type = r.u16();
        f.order = r.u16();
        uint16_t len = r.u16();
        f.size = type_size(f.type);
        if (!r.ok() || f.size == 0 || len > kMaxFieldNameLength) return false;
        const uint8_t *p = r.bytes(len);
        if (p == nullptr) return false;
        f.name.assign(reinterpret_cast<const char *>(p), len);
        if (f.name.find_first_of(std::string_view(",\0", 2)) != std::string::npos) return false;
    }
    uint16_t name_len = r.u16();
    if (!r.ok() || name_len > NQX_VS_NAME_MAX) return false;
    const uint8_t *p = r.bytes(name_len);
    if (p == nullptr || r.remaining() != 0) return false;
    std::string name(reinterpret_cast<const char *>(p), name_len);
    if (name.find('\0') != std::string::npos) return false;
    int32_t computed = 0;
    if (!lay_out(fields, &computed) || computed != record_size) return false;
    if (count > 0 && (record_size == 0 || int64_t{count} * record_size > NQX_MAX_LENGTH)) return false;
    vd->fields = std::move(fields);
    vd->name = std::move(name);
    vd->count = count;
    vd->record_size = record_size;
    return true;
}

// Writes the header when it differs from what the file holds.
bool write_header(Vdata &vd) {
    std::vector<uint8_t> bytes = encode_header(vd);
    if (bytes == vd.on_disk) return true;
    int32_t n = static_cast<int32_t>(bytes.size());
    if (Hputelement(vd.file_id, NQX_TAG_VDATA_HEADER, vd.ref, bytes.data(), n) != n) return false;
    vd.on_disk = std::move(bytes);
    return true;
}

void select_all(Vdata &vd) {
    vd.selection.resize(vd.fields.size());
    for (size_t i = 0; i < vd.fields.size(); i++) vd.selection[i] = static_cast<int32_t>(i);
}

bool whole_selection(const Vdata &vd) {
    if (vd.selection.size() != vd.fields.size()) return false;
    for (size_t i = 0; i < vd.selection.size(); i++)
        if (vd.selection[i] != static_cast<int32_t>(i)) return false;
    return true;
}

// Copies `count` values of `size` bytes, reversing the bytes of each one on a
// little-endian machine: machine order to big-endian and back are the same move.
template <typename U>
void copy_swapped_words(uint8_t *dst, const uint8_t *src, int32_t count) {
    for (int32_t i = 0; i < count; i++, dst += sizeof(U), src += sizeof(U)) {
        U v;
        std::memcpy(&v, src, sizeof v);
        if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
        std::memcpy(dst, &v, sizeof v);
    }
}

void copy_swapped(uint8_t *dst, const uint8_t *src, int32_t size, int32_t count) {
    size_t bytes = static_cast<size_t>(size) * static_cast<size_t>(count);
    if (size == 1 || std::endian::native == std::endian::big) {
        std::memcpy(dst, src, bytes);
        return;
    }
    // The sizes of every number type, a word at a time: records of millions
    // of values go through here.
    switch (size) {
        case 2: return copy_swapped_words<uint16_t>(dst, src, count);
        case 4: return copy_swapped_words<uint32_t>(dst, src, count);
        case 8: return copy_swapped_words<uint64_t>(dst, src, count);
        default:
            for (int32_t i = 0; i < count; i++, dst += size, src += size)
                for (int32_t b = 0; b < size; b++) dst[b] = src[size - 1 - b];
    }
}

// Splits a field list at commas; every piece, the empty ones included, names a field.
std::vector<std::string> split_fields(const char *list) {
    std::vector<std::string> names;
    std::string_view s(list);
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        names.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return names;
}

// Matches each name to the next unused field of that name in `pool`, so that a
// list may repeat a name that was defined more than once.  The indices, or
// false when a name is not found.
bool match_fields(const std::vector<Field> &pool, const std::vector<std::string> &names,
                  std::vector<int32_t> *picked) {
    std::vector<bool> used(pool.size(), false);
    picked->clear();
    for (const std::string &n : names) {
        size_t i = 0;
        while (i < pool.size() && (used[i] || pool[i].name != n)) i++;
        if (i == pool.size()) return false;
        used[i] = true;
        picked->push_back(static_cast<int32_t>(i));
    }
    return true;
}

Vdata *writable_vdata(int32_t id) {
    Vdata *vd = vdata_from_id(id);
    if (vd != nullptr && !vd->write) {
        NQX_ERROR(NQX_E_BAD_ACCESS_MODE);
        return nullptr;
    }
    return vd;
}

int32_t attach_new(int32_t file_id, uint64_t file) {
    uint16_t ref = reserve_ref(file_id);
    if (ref == 0) return -1;
    Vdata vd;
    vd.file_id = file_id;
    vd.file = file;
    vd.ref = ref;
    vd.write = true;
    vd.reserved = true;
    int32_t id = new_handle(std::move(vd));
    if (id == -1) release_ref(file_id, file, ref);
    return id;
}

int32_t attach_existing(int32_t file_id, uint64_t file, uint16_t ref, bool write) {
    int32_t length = Hlength(file_id, NQX_TAG_VDATA_HEADER, ref);
    if (length < 0) return -1;
    if (length > kMaxHeaderSize) {
        NQX_ERROR(NQX_E_BAD_RECORD);
        return -1;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (length > 0 && Hgetelement(file_id, NQX_TAG_VDATA_HEADER, ref, bytes.data()) != length) return -1;
    Vdata vd;
    if (!decode_header(bytes, &vd)) {
        NQX_ERROR(NQX_E_BAD_RECORD);
        return -1;
    }
    if (vd.count > 0) {
        int32_t stored = Hlength(file_id, NQX_TAG_VDATA_STORAGE, ref);
        if (stored < vd.count * vd.record_size) {  // missing (-1) or short
            NQX_ERROR(NQX_E_BAD_RECORD);
            return -1;
        }
    }
    vd.file_id = file_id;
    vd.file = file;
    vd.ref = ref;
    vd.write = write;
    vd.defined = vd.fields;
    vd.on_disk = std::move(bytes);
    select_all(vd);
    return new_handle(std::move(vd));
}

// Appends n records (already big-endian, n * record_size bytes) at the end of
// the stored ones; the number of records that reached the file.
int32_t append_records(Vdata &vd, const uint8_t *src_packed, int32_t n) {
    int32_t aid = Hstartaccess(vd.file_id, NQX_TAG_VDATA_STORAGE, vd.ref, NQX_ACCESS_WRITE);
    if (aid == -1) return 0;
    int32_t done = 0;
    if (Hseek(aid, vd.count * vd.record_size, NQX_SEEK_SET) == 0) {
        const int32_t per_chunk = static_cast<int32_t>(std::max<int64_t>(1, kChunkBytes / vd.record_size));
        // Every value written is overwritten first: no zeroing.
        auto chunk = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::min(per_chunk, n)) *
                                                                 static_cast<size_t>(vd.record_size));
        // Fields whose values all have one size are swapped as one run of values.
        int32_t uniform = vd.fields.empty() ? 0 : vd.fields.front().size;
        for (const Field &f : vd.fields)
            if (f.size != uniform) uniform = 0;
        while (done < n) {
            int32_t k = std::min(per_chunk, n - done);
            uint8_t *dst = chunk.get();
            const uint8_t *src = src_packed + static_cast<size_t>(done) * static_cast<size_t>(vd.record_size);
            if (uniform != 0) {
                copy_swapped(dst, src, uniform, k * (vd.record_size / uniform));
            } else {
                for (int32_t rec = 0; rec < k; rec++)
                    for (const Field &f : vd.fields) {
                        int32_t bytes = f.order * f.size;
                        copy_swapped(dst, src, f.size, f.order);
                        dst += bytes;
                        src += bytes;
                    }
            }
            int32_t len = k * vd.record_size;
            if (Hwrite(aid, len, chunk.get()) != len) break;
            done += k;
        }
    }
    if (Hendaccess(aid) != 0) return 0;
    return done;
}

const Field *field_at(int32_t vdata_id, int32_t index) {
    Vdata *vd = vdata_from_id(vdata_id);
    if (vd == nullptr) return nullptr;
    if (index < 0 || static_cast<size_t>(index) >= vd->fields.size()) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return nullptr;
    }
    return &vd->fields[static_cast<size_t>(index)];
}

}  // namespace

bool vdata_identity(int32_t vdata_id, int32_t *file_id, uint16_t *ref) {
    const Vdata *vd = vdatas().peek(vdata_id);
    if (vd == nullptr) return false;
    if (file_id) *file_id = vd->file_id;
    if (ref) *ref = vd->ref;
    return true;
}

}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t VSattach(int32_t file_id, int32_t ref, const char *access) try {
    ApiScope scope;
    bool write = false;
    uint64_t file = attach_file(file_id, access, &write);
    if (file == 0) return -1;
    if (ref == -1) {
        if (!write) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return -1;
        }
        return attach_new(file_id, file);
    }
    if (ref < 1 || ref > NQX_MAX_REF) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    return attach_existing(file_id, file, static_cast<uint16_t>(ref), write);
} NQX_API_CATCH(-1)

int32_t VSdetach(int32_t vdata_id) try {
    ApiScope scope;
    Vdata *vd = vdata_from_id(vdata_id);
    if (vd == nullptr) return -1;
    bool ok = true;
    // A detach that fails leaves no entry to reach the file later.
    std::optional<EntryBatch> batch;
    if (vd->write) batch.emplace(vd->file_id);
    if (vd->write && vd->on_disk.empty() && vd->records_lost) {
        // Written now, it would be a vdata without all the records it was given.
        NQX_ERROR(NQX_E_WRITE);
        ok = false;
    } else if (vd->write && vd->on_disk.empty() && vd->header_room >= 0 &&
               encode_header(*vd).size() == static_cast<size_t>(vd->header_room_size)) {
        // A new vdata's header goes into the room left before its records.
        std::vector<uint8_t> bytes = encode_header(*vd);
        bool made = false;
        ok = put_into_room(vd->file_id, NQX_TAG_VDATA_HEADER, vd->ref, vd->header_room, bytes.data(),
                           vd->header_room_size, &made) == NQX_E_NONE;
    } else if (vd->write) {
        ok = write_header(*vd);
    }
    ok = ok && (!batch || batch->commit() == NQX_E_NONE);
    batch.reset();
    // A new vdata not made takes its records with it.
    if (!ok && vd->write && vd->on_disk.empty() && Hexist(vd->file_id, NQX_TAG_VDATA_STORAGE, vd->ref) == 0)
        Hdeldd(vd->file_id, NQX_TAG_VDATA_STORAGE, vd->ref);
    if (vd->reserved) release_ref(vd->file_id, vd->file, vd->ref);
    vdatas().remove(vdata_id);
    return ok ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t VSQueryref(int32_t vdata_id) try {
    ApiScope scope;
    Vdata *vd = vdata_from_id(vdata_id);
    return vd == nullptr ? -1 : vd->ref;
} NQX_API_CATCH(-1)

int32_t VSfdefine(int32_t vdata_id, const char *field, int32_t number_type, int32_t order) try {
    ApiScope scope;
    Vdata *vd = writable_vdata(vdata_id);
    if (vd == nullptr) return -1;
    if (vd->count > 0) {  // the record layout is fixed once records exist
        NQX_ERROR(NQX_E_BAD_ACCESS_MODE);
        return -1;
    }
    int32_t size = type_size(number_type);
    if (size == 0) {
        NQX_ERROR(NQX_E_BAD_NUMBER_TYPE);
        return -1;
    }
    if (field == nullptr || std::strlen(field) > kMaxFieldNameLength || std::strchr(field, ',') != nullptr ||
        order < 0 || order > kMaxOrder || vd->defined.size() >= static_cast<size_t>(kMaxFields)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    Field f;
    f.name = field;
    f.type = number_type;
    f.order = order;
    f.size = size;
    vd->defined.push_back(std::move(f));
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t VSsetname(int32_t vdata_id, const char *name) try {
    ApiScope scope;
    Vdata *vd = writable_vdata(vdata_id);
    if (vd == nullptr) return -1;
    if (name == nullptr || std::strlen(name) > NQX_VS_NAME_MAX) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    vd->name = name;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t VSgetname(int32_t vdata_id, char *name) try {
    ApiScope scope;
    Vdata *vd = vdata_from_id(vdata_id);
    if (vd == nullptr) return -1;
    if (name == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    std::memcpy(name, vd->name.c_str(), vd->name.size() + 1);
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t VSsetfields(int32_t vdata_id, const char *fields) try {
    ApiScope scope;
    Vdata *vd = vdata_from_id(vdata_id);
    if (vd == nullptr) return -1;
    if (fields == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    std::vector<std::string> names = split_fields(fields);
    std::vector<int32_t> picked;
    if (vd->write && vd->count == 0) {
        // No record yet: the list makes the record layout.
        if (!match_fields(vd->defined, names, &picked)) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return -1;
        }
        std::vector<Field> layout;
        for (int32_t i : picked) layout.push_back(vd->defined[static_cast<size_t>(i)]);
        int32_t record_size = 0;
        if (!lay_out(layout, &record_size)) {
            NQX_ERROR(NQX_E_TOO_LARGE);
            return -1;
        }
        vd->fields = std::move(layout);
        vd->record_size = record_size;
        select_all(*vd);
        return NQX_SUCCEED;
    }
    // Records exist: the list chooses which stored fields are packed, in its order.
    if (!match_fields(vd->fields, names, &picked)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    vd->selection = std::move(picked);
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t VSwrite(int32_t vdata_id, const void *buffer, int32_t n, int32_t interlace) try {
    ApiScope scope;
    Vdata *vd = writable_vdata(vdata_id);
    if (vd == nullptr) return -1;
    if (buffer == nullptr || n < 1 || interlace != NQX_FULL_INTERLACE) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    if (vd->record_size == 0 || !whole_selection(*vd)) {
        NQX_ERROR(NQX_E_BAD_ARGS);  // no fields set, or a read selection
        return -1;
    }
    if (int64_t{vd->count} + n > NQX_MAX_LENGTH / vd->record_size) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    if (!vd->on_disk.empty()) {
        // A header whose size changes moves to the end of the file: do that
        // before the records grow there, so the storage element stays last
        // and grows in place.
        if (!write_header(*vd)) return -1;
        int32_t done = append_records(*vd, static_cast<const uint8_t *>(buffer), n);
        vd->count += done;
        bool header_ok = write_header(*vd);
        if (done == 0 || !header_ok) return -1;
        return done;
    }
    // A new vdata: its header is written only at the detach, into room left
    // before its first records, so that the records stay last all the same.
    if (vd->header_room < 0) {
        const int32_t header_size = static_cast<int32_t>(encode_header(*vd).size());
        const int32_t room = reserve_room(vd->file_id, header_size);
        if (room < 0) return -1;
        vd->header_room = room;
        vd->header_room_size = header_size;
    }
    int32_t done = append_records(*vd, static_cast<const uint8_t *>(buffer), n);
    vd->count += done;
    // Short of records it was given, it is not made at all.
    if (done < n) vd->records_lost = true;
    return done == 0 ? -1 : done;
} NQX_API_CATCH(-1)

int32_t VSread(int32_t vdata_id, void *buffer, int32_t n, int32_t interlace) try {
    ApiScope scope;
    Vdata *vd = vdata_from_id(vdata_id);
    if (vd == nullptr) return -1;
    if (buffer == nullptr || n < 1 || interlace != NQX_FULL_INTERLACE) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    int32_t want = std::min(n, vd->count - vd->read_pos);
    if (want <= 0) return 0;
    int32_t aid = Hstartread(vd->file_id, NQX_TAG_VDATA_STORAGE, vd->ref);
    if (aid == -1) return -1;
    bool ok = Hseek(aid, vd->read_pos * vd->record_size, NQX_SEEK_SET) == 0;
    const int32_t per_chunk = static_cast<int32_t>(std::max<int64_t>(1, kChunkBytes / vd->record_size));
    std::vector<uint8_t> chunk;
    uint8_t *dst = static_cast<uint8_t *>(buffer);
    int32_t done = 0;
    while (ok && done < want) {
        int32_t k = std::min(per_chunk, want - done);
        int32_t len = k * vd->record_size;
        chunk.resize(static_cast<size_t>(len));
        if (Hread(aid, len, chunk.data()) != len) {
            NQX_ERROR(NQX_E_BAD_RECORD);  // shorter than the header says
            ok = false;
            break;
        }
        const uint8_t *rec = chunk.data();
        for (int32_t i = 0; i < k; i++, rec += vd->record_size)
            for (int32_t s : vd->selection) {
                const Field &f = vd->fields[static_cast<size_t>(s)];
                copy_swapped(dst, rec + f.offset, f.size, f.order);
                dst += f.order * f.size;
            }
        done += k;
    }
    Hendaccess(aid);
    vd->read_pos += done;
    return ok ? done : -1;
} NQX_API_CATCH(-1)

int32_t VSelts(int32_t vdata_id) try {
    ApiScope scope;
    Vdata *vd = vdata_from_id(vdata_id);
    return vd == nullptr ? -1 : vd->count;
} NQX_API_CATCH(-1)

int32_t VSnfields(int32_t vdata_id) try {
    ApiScope scope;
    Vdata *vd = vdata_from_id(vdata_id);
    return vd == nullptr ? -1 : static_cast<int32_t>(vd->fields.size());
} NQX_API_CATCH(-1)

const char *VSfieldname(int32_t vdata_id, int32_t index) try {
    ApiScope scope;
    const Field *f = field_at(vdata_id, index);
    return f == nullptr ? nullptr : f->name.c_str();
} NQX_API_CATCH(nullptr)

int32_t VSfieldtype(int32_t vdata_id, int32_t index) try {
    ApiScope scope;
    const Field *f = field_at(vdata_id, index);
    return f == nullptr ? -1 : f->type;
} NQX_API_CATCH(-1)

int32_t VSfieldorder(int32_t vdata_id, int32_t index) try {
    ApiScope scope;
    const Field *f = field_at(vdata_id, index);
    return f == nullptr ? -1 : f->order;
} NQX_API_CATCH(-1)

int32_t vexistvs(int32_t file_id, uint16_t ref) try {
    ApiScope scope;
    if (file_serial(file_id) == 0) return -1;
    if (ref == 0 || Hexist(file_id, NQX_TAG_VDATA_HEADER, ref) != 0) return -1;
    return 1;
} NQX_API_CATCH(-1)

}  // extern "C"
