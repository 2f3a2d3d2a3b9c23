/*
 * Reads and writes the headers of special elements and picks the code that serves each kind. On an
 * open, open_storage sends plain tags to open_plain; for the others it reads and checks the
 * header, and the kind code in it selects the entry that builds the storage. On a creation, a kind
 * starts with special_create_file, takes a slot from new_special_slot if the element is new, and
 * ends in open_new_special or open_created_special. Writing a header changes only the slot's live
 * DD; committing it is a separate step that has to come after whatever the header points at.
 */
#include "storage/special.h"

#include <cstring>

#include "core/byte_order.h"
#include "core/error_stack.h"
#include "core/file_record.h"
#include "core/id_tables.h"

namespace nqx {

nqx_error_t read_special_header(FileRecord &record, size_t slot, SpecialHeader *header) {
    const DD &dd = record.dir().dd(slot);
    // The size is checked before the resize, so a damaged DD cannot ask for more than 65536 bytes,
    // and the six prefix bytes decoded below are sure to be there.
    if (record.dir().duplicate(slot) || !record.range_ok(dd.offset, dd.length) || dd.length < kSpecialPrefixSize ||
        dd.length > kMaxSpecialHeader) {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        return NQX_E_DAMAGED_ELEMENT;
    }
    header->bytes.resize(static_cast<size_t>(dd.length));
    if (record.read_at(dd.offset, header->bytes.data(), header->bytes.size()) != dd.length) {
        NQX_ERROR(NQX_E_READ);
        return NQX_E_READ;
    }
    // The prefix is big-endian: bytes 0 and 1 are the kind, 2 to 5 the length. 00 02 00 00 01 00
    // gives kind 2 and length 256.
    header->kind = load_be16s(header->bytes.data());
    header->length = load_be32s(header->bytes.data() + 2);
    if (header->length < 0) {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        return NQX_E_DAMAGED_ELEMENT;
    }
    return NQX_E_NONE;
}

nqx_error_t damaged_header() {
    NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
    return NQX_E_DAMAGED_ELEMENT;
}

std::unique_ptr<Storage> damaged_open(nqx_error_t *error) {
    *error = damaged_header();
    return nullptr;
}

// The storage is taken by value, so when its loading failed it is destroyed by this call and the
// caller has nothing to release.
std::unique_ptr<Storage> opened(std::unique_ptr<Storage> storage, bool loaded, nqx_error_t *error) {
    if (!loaded) {
        *error = NQX_E_DAMAGED_ELEMENT;
        return nullptr;
    }
    *error = NQX_E_NONE;
    return storage;
}

const SpecialKind *special_kind(int16_t code) {
    // The table holds addresses and the codes are read at lookup, so the order in which the files
    // set up their entries does not matter. A kind left out of it can be neither opened nor
    // described by name.
    static const SpecialKind *const kinds[] = {&kLinkedKind, &kExternalKind, &kCompressedKind, &kChunkedKind};
    for (const SpecialKind *k : kinds)
        if (k->code == code) return k;
    return nullptr;
}

nqx_error_t describe_special(const SpecialHeader &header, nqx_special_info *info) {
    // Cleared first, so fields that the kind does not fill read as zero and pointers as null.
    std::memset(info, 0, sizeof *info);
    info->key = header.kind;
    info->length = header.length;
    const SpecialKind *kind = special_kind(header.kind);
    // A kind we do not know is reported as stored.
    return kind == nullptr ? NQX_E_NONE : kind->describe(header, info);
}

std::unique_ptr<Storage> open_special(FileRecord &record, size_t slot, const SpecialHeader &header,
                                      nqx_error_t *error) {
    const SpecialKind *kind = special_kind(header.kind);
    if (kind == nullptr) {
        NQX_ERROR(NQX_E_UNSUPPORTED);
        *error = NQX_E_UNSUPPORTED;
        return nullptr;
    }
    return kind->open(record, slot, header, error);
}

std::unique_ptr<Storage> open_storage(FileRecord &record, size_t slot, int32_t declared_length,
                                      nqx_error_t *error) {
    // declared_length matters to plain elements only; it is not passed on to a special kind.
    if (!NQX_IS_SPECIAL_TAG(record.dir().dd(slot).tag)) return open_plain(record, slot, declared_length, error);
    SpecialHeader h;
    *error = read_special_header(record, slot, &h);
    return *error == NQX_E_NONE ? open_special(record, slot, h, error) : nullptr;
}

nqx_error_t write_special_header(FileRecord &record, size_t slot, const std::vector<uint8_t> &bytes,
                                 bool in_place_ok) {
    DD dd = record.dir().dd(slot);
    int32_t at;
    // In place only a small header of the same size (one write) that points
    // at nothing still waiting for its DD; else to a new place, the old one
    // standing until the entry switches after those DDs.
    if (NQX_IS_SPECIAL_TAG(dd.tag) && dd.length == static_cast<int32_t>(bytes.size()) &&
        dd.length <= kSmallUpdate && in_place_ok && !record.dir().pending()) {
        at = dd.offset;
    } else {
        at = record.allocate(static_cast<int64_t>(bytes.size()));
        if (at < 0) return NQX_E_TOO_LARGE;
    }
    // The bytes go out before the DD changes, so a failed write leaves the live entry as it was.
    if (!record.write_at(at, bytes.data(), bytes.size())) {
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }
    dd.tag = NQX_SPECIAL_TAG(dd.tag);
    dd.offset = at;
    dd.length = static_cast<int32_t>(bytes.size());
    record.dir().set_live(slot, dd);
    return NQX_E_NONE;
}

nqx_error_t commit_special_header(FileRecord &record, size_t slot, const std::vector<uint8_t> &bytes,
                                  const std::vector<size_t> &internal_slots) {
    // With internal slots the header goes to a new place: the committed entry must not lead to a
    // header that names elements still uncommitted.
    nqx_error_t e = write_special_header(record, slot, bytes, internal_slots.empty());
    if (e != NQX_E_NONE) return e;
    for (size_t s : internal_slots) record.dir().commit(s);
    record.dir().commit(slot);
    return NQX_E_NONE;
}

FileRecord *special_create_file(int32_t file_id, uint16_t tag, uint16_t ref, bool kind_args_ok) {
    FileRecord *r = file_from_id(file_id);
    if (r == nullptr) return nullptr;
    if (!r->writable()) {
        NQX_ERROR(NQX_E_READ_ONLY);
        return nullptr;
    }
    // The base tag is compared, so the special form of the null tag is refused too.
    if (!kind_args_ok || ref == 0 || tag == NQX_TAG_WILDCARD || NQX_BASE_TAG(tag) == NQX_TAG_NULL) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return nullptr;
    }
    if (reserved_tag(tag)) {
        NQX_ERROR(NQX_E_RESERVED_TAG);
        return nullptr;
    }
    return r;
}

size_t new_special_slot(FileRecord &record, uint16_t tag, uint16_t ref) {
    if (NQX_IS_SPECIAL_TAG(tag)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return kNoSlot;
    }
    return record.create_element(tag, ref, 0, 0);
}

int32_t open_created_special(FileRecord &record, int32_t file_id, size_t slot, int32_t position) {
    record.dir().bump_generation(slot);
    if (record.flush_directory() != NQX_E_NONE) return -1;
    int32_t aid = new_access(&record, file_id, slot, true);
    if (aid != -1) access_from_id(aid)->position = position;
    return aid;
}

int32_t open_new_special(FileRecord &record, int32_t file_id, size_t slot, const std::vector<uint8_t> &header,
                         int32_t position) {
    // The slot still has its plain tag, so the header goes to newly allocated space.
    if (write_special_header(record, slot, header) != NQX_E_NONE) {
        record.dir().set_live(slot, DD{});
        return -1;
    }
    int32_t aid = open_created_special(record, file_id, slot, position);
    if (aid == -1) {
        record.dir().set_live(slot, DD{});
        return -1;
    }
    access_from_id(aid)->created = true;
    return aid;
}

}  // namespace nqx
