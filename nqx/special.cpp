/*
 * Reads, describes, opens and rewrites the header of a special element, whose first bytes give its
 * kind and logical length. A header is read into a SpecialHeader first; its kind then picks the
 * linked, external, compressed or chunked code that describes the element or opens a Storage for
 * it. Writing goes the other way: the bytes are stored and the slot's directory entry is pointed
 * at them.
 */
#include "special.h"

#include <cstring>

#include "byte_order.h"
#include "error_stack.h"
#include "file_record.h"

namespace nqx {

nqx_error_t read_special_header(FileRecord &record, size_t slot, SpecialHeader *header) {
    const DD &dd = record.dir.dd(slot);
    // The length is bounded before the resize, so a damaged entry cannot ask for a huge buffer.
    if (!record.range_ok(dd.offset, dd.length) || dd.length < kSpecialPrefixSize ||
        dd.length > kMaxSpecialHeader) {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        return NQX_E_DAMAGED_ELEMENT;
    }
    header->bytes.resize(static_cast<size_t>(dd.length));
    if (record.file.read_at(dd.offset, header->bytes.data(), header->bytes.size()) != dd.length) {
        NQX_ERROR(NQX_E_READ);
        return NQX_E_READ;
    }
    // Big-endian: bytes 00 05 00 00 01 00 give kind 5 and length 256.
    header->kind = load_be16s(header->bytes.data());
    header->length = load_be32s(header->bytes.data() + 2);
    if (header->length < 0) {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        return NQX_E_DAMAGED_ELEMENT;
    }
    return NQX_E_NONE;
}

nqx_error_t describe_special(const SpecialHeader &header, nqx_special_info *info) {
    // Clears the caller's struct without freeing anything it still points to.
    std::memset(info, 0, sizeof *info);
    info->key = header.kind;
    info->length = header.length;
    switch (header.kind) {
    case NQX_SPECIAL_LINKED: return linked::describe(header, info);
    case NQX_SPECIAL_EXTERNAL: return external::describe(header, info);
    case NQX_SPECIAL_COMPRESSED: return compressed::describe(header, info);
    case NQX_SPECIAL_CHUNKED: return chunked::describe(header, info);
    default: return NQX_E_NONE;  // a kind we do not know: reported as stored
    }
}

std::unique_ptr<Storage> open_special(FileRecord &record, size_t slot, const SpecialHeader &header,
                                      nqx_error_t *error) {
    switch (header.kind) {
    case NQX_SPECIAL_LINKED: return linked::open(record, slot, header, error);
    case NQX_SPECIAL_EXTERNAL: return external::open(record, slot, header, error);
    case NQX_SPECIAL_COMPRESSED: return compressed::open(record, slot, header, error);
    case NQX_SPECIAL_CHUNKED: return chunked::open(record, slot, header, error);
    default:
        NQX_ERROR(NQX_E_UNSUPPORTED);
        *error = NQX_E_UNSUPPORTED;
        return nullptr;
    }
}

nqx_error_t write_special_header(FileRecord &record, size_t slot, const std::vector<uint8_t> &bytes) {
    DD dd = record.dir.dd(slot);
    int32_t at;
    // Only a header of equal size is overwritten in place; under an ordinary tag the offset leads
    // to the element's own data, which must survive.
    if (NQX_IS_SPECIAL_TAG(dd.tag) && dd.length == static_cast<int32_t>(bytes.size())) {
        at = dd.offset;
    } else {
        at = record.allocate(static_cast<int64_t>(bytes.size()));
        if (at < 0) return NQX_E_TOO_LARGE;
    }
    if (!record.write_at(at, bytes.data(), bytes.size())) {
        NQX_ERROR(NQX_E_WRITE);
        return NQX_E_WRITE;
    }
    // dd is a copy, so a failed write above leaves the directory entry unchanged.
    dd.tag = NQX_SPECIAL_TAG(dd.tag);
    dd.offset = at;
    dd.length = static_cast<int32_t>(bytes.size());
    record.dir.set_live(slot, dd);
    return NQX_E_NONE;
}

}  // namespace nqx
