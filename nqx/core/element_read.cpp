#include "core/element_read.h"

#include <algorithm>
#include <memory>
#include <new>

#include "core/error_stack.h"

namespace nqx {
namespace {

// Bytes read per step; what is taken ahead of what was read stays within
// two of them (the piece and the room it goes to).
constexpr int64_t kPieceBytes = 1 << 20;

nqx_error_t code_or(nqx_error_t fallback) {
    nqx_error_t e = HEvalue(1);
    if (e != NQX_E_NONE) return e;
    NQX_ERROR(fallback);
    return fallback;
}

}  // namespace

bool try_resize(std::vector<uint8_t> *out, size_t n) {
    try {
        out->resize(n);
        return true;
    } catch (const std::bad_alloc &) {
        NQX_ERROR(NQX_E_NO_MEMORY);
        return false;
    }
}

nqx_error_t read_access_bytes(int32_t aid, int64_t length, std::vector<uint8_t> *out) {
    out->clear();
    if (length <= 0) return NQX_E_NONE;
    // Each piece is read into a buffer that is not zero-filled and appended:
    // growing `out` ahead of the read would clear a whole piece that an
    // element ending short of its declared length never fills.
    std::unique_ptr<uint8_t[]> piece_buf;
    try {
        piece_buf = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::min(kPieceBytes, length)));
    } catch (const std::bad_alloc &) {
        NQX_ERROR(NQX_E_NO_MEMORY);
        return NQX_E_NO_MEMORY;
    }
    int64_t done = 0;
    while (done < length) {
        const int64_t piece = std::min(kPieceBytes, length - done);
        // Grows by doubling, so the copies stay linear in what was read.
        if (out->capacity() < static_cast<size_t>(done + piece)) {
            try {
                out->reserve(static_cast<size_t>(std::min(length, std::max(2 * done, done + piece))));
            } catch (const std::bad_alloc &) {
                NQX_ERROR(NQX_E_NO_MEMORY);
                return NQX_E_NO_MEMORY;
            }
        }
        int32_t got = Hread(aid, static_cast<int32_t>(piece), piece_buf.get());
        if (got < 0) return code_or(NQX_E_READ);
        if (got == 0) {
            NQX_ERROR(NQX_E_DAMAGED_ELEMENT);  // ends before its length
            return NQX_E_DAMAGED_ELEMENT;
        }
        out->insert(out->end(), piece_buf.get(), piece_buf.get() + got);
        done += got;
    }
    return NQX_E_NONE;
}

nqx_error_t read_element_bytes(int32_t file_id, uint16_t tag, uint16_t ref, int64_t max,
                               std::vector<uint8_t> *out) {
    int32_t aid = Hstartread(file_id, tag, ref);
    if (aid == -1) return code_or(NQX_E_NOT_FOUND);
    int32_t length = -1;
    nqx_error_t e = NQX_E_NONE;
    if (Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, nullptr) != NQX_SUCCEED)
        e = code_or(NQX_E_DAMAGED_ELEMENT);
    else if (length < 0 || length > max) {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        e = NQX_E_DAMAGED_ELEMENT;
    } else {
        e = read_access_bytes(aid, length, out);
    }
    if (Hendaccess(aid) != NQX_SUCCEED && e == NQX_E_NONE) e = code_or(NQX_E_READ);
    return e;
}

}  // namespace nqx
