// Colour tables for gifexport's frames: a raster palette reduced to its
// distinct colours, and palettes of any shape brought to 256 RGB triples.
#ifndef NQX_UTIL_GIF_PALETTE_H
#define NQX_UTIL_GIF_PALETTE_H

#include <cstdint>

#include "nqx.h"

namespace nqxgif {

constexpr int kPaletteEntries = NQX_PALETTE_ENTRIES;
constexpr int kPaletteBytes = NQX_PALETTE_BYTES;

// A frame's colours: pixel value p is written as map[p]; table holds `count`
// distinct (red, green, blue) triples and black after them; the written
// table has 2^b entries.
struct ColourReduction {
    std::uint8_t map[kPaletteEntries];
    std::uint8_t table[kPaletteBytes];
    int count;
    int b;
};

// With a palette (256 RGB triples): its distinct colours in order of first
// occurrence, every entry mapped to the first entry of its colour, b the
// smallest exponent from 1 to 8 with 2^b >= count.  Without one (null): the
// identity map, count 256, b 8, an all-black table that is not written.
ColourReduction reduce_palette(const std::uint8_t *rgb);

// True for the number types whose values are 8 bits wide.
bool is_8bit_type(std::int32_t number_type);

// Most entries a palette read for a frame may have: a GIF table shows 256,
// and a bigger palette is a damaged record, not one to allocate for.
constexpr std::int32_t kMaxPaletteEntries = 65536;

// Bytes a palette of this shape occupies, or -1 for a shape gifexport does
// not take (only 8-bit entries of one component, grey, or of three to
// NQX_GR_MAX_COMPONENTS, red, green and blue first, pixel-interleaved; 1 to
// kMaxPaletteEntries entries).
std::int64_t palette_bytes(std::int32_t ncomp, std::int32_t number_type,
                           std::int32_t interlace, std::int32_t n_entries);

// The first 256 entries of a palette of that shape as RGB triples, black
// where it has fewer.
void palette_to_rgb(const std::uint8_t *data, std::int32_t ncomp, std::int32_t n_entries,
                    std::uint8_t rgb[kPaletteBytes]);

}  // namespace nqxgif

#endif
