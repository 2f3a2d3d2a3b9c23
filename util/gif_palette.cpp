/*
 * Brings stored palettes into the form a GIF frame needs. palette_bytes vets a shape and sizes its
 * buffer, palette_to_rgb unpacks that buffer into 256 triples, and reduce_palette merges equal
 * triples and builds the pixel map. palette_to_rgb checks nothing itself, so the shape must pass
 * palette_bytes first.
 */
#include "gif_palette.h"

#include <cstring>

#include "nqx.h"

namespace nqxgif {

ColourReduction reduce_palette(const std::uint8_t *rgb) {
    ColourReduction r{};
    if (rgb == nullptr) {
        for (int p = 0; p < kPaletteEntries; p++) r.map[p] = static_cast<std::uint8_t>(p);
        r.count = kPaletteEntries;
        r.b = 8;
        return r;
    }
    for (int j = 0; j < kPaletteEntries; j++) {
        const std::uint8_t *c = rgb + 3 * j;
        int first = j;
        for (int k = 0; k < j; k++) {
            if (std::memcmp(rgb + 3 * k, c, 3) == 0) {
                first = k;
                break;
            }
        }
        if (first < j) {
            // The earliest equal entry already has its map value: for colours A, B, A, entry 2
            // takes map[0] = 0 and count stays 2.
            r.map[j] = r.map[first];
            continue;
        }
        // count is at most j here, so it fits a byte.
        r.map[j] = static_cast<std::uint8_t>(r.count);
        std::memcpy(r.table + 3 * r.count, c, 3);
        r.count++;
    }
    // Five colours give b = 3; a single one keeps b = 1, its second table entry black.
    r.b = 1;
    while ((1 << r.b) < r.count && r.b < 8) r.b++;
    return r;
}

bool is_8bit_type(std::int32_t t) {
    switch (t) {
    case NQX_NT_UCHAR8:
    case NQX_NT_CHAR8:
    case NQX_NT_INT8:
    case NQX_NT_UINT8:
    case NQX_NT_NATIVE | NQX_NT_INT8:
    case NQX_NT_NATIVE | NQX_NT_UINT8: return true;
    default: return false;
    }
}

std::int64_t palette_bytes(std::int32_t ncomp, std::int32_t number_type, std::int32_t interlace,
                           std::int32_t n_entries) {
    if (!is_8bit_type(number_type) || interlace != 0) return -1;
    if (n_entries < 1 || n_entries > kMaxPaletteEntries) return -1;
    if (ncomp != 1 && (ncomp < 3 || ncomp > NQX_GR_MAX_COMPONENTS)) return -1;
    return std::int64_t{ncomp} * n_entries;
}

void palette_to_rgb(const std::uint8_t *data, std::int32_t ncomp, std::int32_t n_entries,
                    std::uint8_t rgb[kPaletteBytes]) {
    std::memset(rgb, 0, kPaletteBytes);
    int n = n_entries < kPaletteEntries ? n_entries : kPaletteEntries;
    for (int j = 0; j < n; j++) {
        // With four components entry 2 starts at byte 8, and its fourth byte is ignored.
        const std::uint8_t *e = data + static_cast<std::int64_t>(j) * ncomp;
        for (int c = 0; c < 3; c++) rgb[3 * j + c] = ncomp == 1 ? e[0] : e[c];
    }
}

}  // namespace nqxgif
