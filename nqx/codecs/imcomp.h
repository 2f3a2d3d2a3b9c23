// IMCOMP: a lossy 4:1 image codec over a 256-entry palette.  The image is cut
// into 4 x 4 blocks in row order (a block at the right or bottom edge repeats
// the image's last column or row); each block is coded as four bytes: a 16-bit
// bitmap, big-endian, whose most significant bit is the top-left pixel (then
// row by row), the palette index of the high colour and that of the low
// colour.  Decoding needs no palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nqx::imcomp {

constexpr int32_t kBlockSide = 4;
constexpr int32_t kBlockBytes = 4;
constexpr size_t kPaletteBytes = 768;

// Bytes of the coded image: 4 * ceil(w / 4) * ceil(h / 4), in 64 bits.
int64_t encoded_size(int32_t width, int32_t height);

// Codes width x height palette indexes (width, height at least 1) with the
// palette's colours (256 RGB triples).
std::vector<uint8_t> encode(const uint8_t *pixels, int32_t width, int32_t height,
                            const uint8_t *palette);

// Decodes exactly encoded_size bytes into width x height indexes; false when
// the size is wrong.
bool decode(const uint8_t *in, size_t n, int32_t width, int32_t height, uint8_t *out);

}  // namespace nqx::imcomp
