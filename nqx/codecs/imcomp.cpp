/*
 * Turns palette images into four-byte blocks and back. Encoding splits each 4 x 4 block at its
 * mean brightness, averages the colours on each side and stores the palette entries nearest to
 * those two averages, with a bitmap telling the sides apart. Decoding only picks one of the two
 * stored indexes per pixel. Both directions walk the blocks in the same row order and rely on the
 * same byte layout, so a change to one must be matched in the other.
 */
#include "codecs/imcomp.h"

#include <algorithm>
#include <array>

#include "nqx_records.h"

namespace nqx::imcomp {
namespace {

// Nearest palette entry by squared RGB distance, the lowest index on ties.
uint8_t nearest(const uint8_t *palette, int32_t r, int32_t g, int32_t b) {
    int32_t best = 0;
    int64_t best_d = INT64_MAX;
    for (int32_t i = 0; i < 256; i++) {
        int32_t dr = palette[3 * i] - r, dg = palette[3 * i + 1] - g, db = palette[3 * i + 2] - b;
        int64_t d = int64_t{dr} * dr + int64_t{dg} * dg + int64_t{db} * db;
        // The strict comparison keeps the lowest index on ties, and an exact match cannot be
        // beaten, so the search stops there.
        if (d < best_d) {
            best_d = d;
            best = i;
            if (d == 0) break;
        }
    }
    return static_cast<uint8_t>(best);
}

}  // namespace

int64_t encoded_size(int32_t width, int32_t height) { return nqx_imcomp_size(width, height); }

std::vector<uint8_t> encode(const uint8_t *pixels, int32_t width, int32_t height,
                            const uint8_t *palette) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(encoded_size(width, height)));
    // Brightness per palette entry in integers: the weights add up to 256, so white gives 255 and
    // pure green (0, 255, 0) gives 38250 >> 8 = 149.
    std::array<int32_t, 256> luma;
    for (int32_t i = 0; i < 256; i++)
        luma[static_cast<size_t>(i)] =
            (77 * palette[3 * i] + 150 * palette[3 * i + 1] + 29 * palette[3 * i + 2]) >> 8;
    // Blocks repeat their means across an image: a direct-mapped cache of
    // the nearest entries spares most searches of the palette.
    constexpr size_t kCacheSize = 4096;
    // Real keys are 24-bit colours and never negative, so -1 marks an empty slot.
    std::vector<int32_t> cache_key(kCacheSize, -1);
    std::vector<uint8_t> cache_index(kCacheSize, 0);
    auto lookup = [&](int32_t r, int32_t g, int32_t b) {
        const int32_t key = (r << 16) | (g << 8) | b;
        // The product wraps at 32 bits and the shift keeps its top 12 bits, 0 to 4095, which
        // matches kCacheSize. Colours sharing a slot replace each other, which costs a new search
        // but never changes the result.
        const size_t slot = (static_cast<uint32_t>(key) * 2654435761u >> 20) % kCacheSize;
        if (cache_key[slot] != key) {
            cache_key[slot] = key;
            cache_index[slot] = nearest(palette, r, g, b);
        }
        return cache_index[slot];
    };
    for (int32_t by = 0; by < height; by += kBlockSide) {
        for (int32_t bx = 0; bx < width; bx += kBlockSide) {
            std::array<uint8_t, 16> px;
            int32_t sum = 0;
            for (int32_t y = 0; y < kBlockSide; y++) {
                int64_t row = std::min(by + y, height - 1);
                for (int32_t x = 0; x < kBlockSide; x++) {
                    // Clamping repeats the edge: at width 5 the second block reads column 4 four
                    // times.
                    int64_t col = std::min(bx + x, width - 1);
                    uint8_t p = pixels[row * width + col];
                    px[static_cast<size_t>(y * kBlockSide + x)] = p;
                    sum += luma[p];
                }
            }
            uint16_t bitmap = 0;
            int32_t n[2] = {0, 0};        // low, high
            int32_t acc[2][3] = {{0, 0, 0}, {0, 0, 0}};
            for (size_t i = 0; i < px.size(); i++) {
                const uint8_t p = px[i];
                // Compares with the block's mean without dividing. Eight pixels of brightness 10
                // and eight of 20 sum to 240: 160 is not above it, 320 is. In an even block no
                // pixel is above the mean, so all count as low.
                const int high = 16 * luma[p] > sum ? 1 : 0;
                if (high) bitmap = static_cast<uint16_t>(bitmap | (0x8000u >> i));
                n[high]++;
                for (int c = 0; c < 3; c++) acc[high][c] += palette[3 * p + c];
            }
            uint8_t index[2] = {0, 0};
            for (int s = 0; s < 2; s++) {
                if (n[s] == 0) continue;
                // Adding half the count rounds the mean to nearest: a sum of 500 over 3 pixels
                // gives 501 / 3 = 167.
                index[s] = lookup((acc[s][0] + n[s] / 2) / n[s], (acc[s][1] + n[s] / 2) / n[s],
                                  (acc[s][2] + n[s] / 2) / n[s]);
            }
            if (n[0] == 0) index[0] = index[1];
            // An even block has no high pixels, so its high index repeats the low one.
            if (n[1] == 0) index[1] = index[0];
            out.push_back(static_cast<uint8_t>(bitmap >> 8));
            out.push_back(static_cast<uint8_t>(bitmap));
            out.push_back(index[1]);
            out.push_back(index[0]);
        }
    }
    return out;
}

bool decode(const uint8_t *in, size_t n, int32_t width, int32_t height, uint8_t *out) {
    const int64_t need = encoded_size(width, height);
    // The exact size check is what keeps the unchecked reads below within the input.
    if (need == 0 || static_cast<int64_t>(n) != need) return false;
    for (int32_t by = 0; by < height; by += kBlockSide) {
        for (int32_t bx = 0; bx < width; bx += kBlockSide) {
            const uint16_t bitmap = static_cast<uint16_t>((in[0] << 8) | in[1]);
            const uint8_t high = in[2], low = in[3];
            in += kBlockBytes;
            // Edge blocks are cropped, so the repeated pixels are never written: a 5 x 5 image
            // takes one pixel from its last block.
            const int32_t rows = std::min(kBlockSide, height - by);
            const int32_t cols = std::min(kBlockSide, width - bx);
            for (int32_t y = 0; y < rows; y++) {
                uint8_t *row = out + int64_t{by + y} * width + bx;
                // Bits run from the top down in row order: y = 1, x = 2 tests 0x8000 >> 6, which
                // is 0x0200.
                for (int32_t x = 0; x < cols; x++)
                    row[x] = (bitmap & (0x8000u >> (y * kBlockSide + x))) ? high : low;
            }
        }
    }
    return true;
}

}  // namespace nqx::imcomp
