// quantize8: reduces the first 24-bit image of an NQX file to an 8-bit image
// with a palette, by a fixed 6 x 7 x 6 colour cube and Floyd-Steinberg error
// diffusion with truncating arithmetic, and writes it to another NQX file.
//   quantize8 nqx24_file nqx8_file
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "nqx.h"
#include "progsupport.h"

namespace {

constexpr int64_t kMaxBytes = INT32_MAX;
constexpr int32_t kPaletteLength = NQX_PALETTE_ENTRIES;
constexpr int32_t kCubeBase = 2;  // cube entries are 2 to 253
constexpr int32_t kRedLevels = 6, kGreenLevels = 7, kBlueLevels = 6;

template <class T>
nqxprog::Buffer<T> allocate(int64_t count) {
    return nqxprog::allocate_image<T>(static_cast<size_t>(count));
}

// Per component and value: the part of the palette index the value selects
// and the value's error.  Diffused values stay within 0 to 255 + the largest
// error (50): every error is 0 or more, and the shares one pixel receives add
// up to at most one whole error.  The table covers that with room to spare.
constexpr int32_t kTableSize = 512;

struct Entry {
    int32_t part;
    int32_t error;
    int32_t right;  // the share of the next pixel of the row, (error * 7) / 16
};

struct Tables {
    Entry comp[3][kTableSize];
};

// The tables of the cube, from its levels in the planar palette.
void fill_tables(const uint8_t *red, const uint8_t *green, const uint8_t *blue, Tables *t) {
    const int32_t top[3] = {kRedLevels - 1, kGreenLevels - 1, kBlueLevels - 1};
    const int32_t weight[3] = {42, 6, 1};
    const uint8_t *plane[3] = {red, green, blue};
    for (int c = 0; c < 3; c++)
        for (int32_t v = 0; v < kTableSize; v++) {
            int32_t i = (top[c] * v) / 255;
            if (i > top[c]) i = top[c];
            t->comp[c][v].part = i * weight[c];
            t->comp[c][v].error = v - plane[c][kCubeBase + i * weight[c]];
            t->comp[c][v].right = t->comp[c][v].error * 7 / 16;
        }
}

inline const Entry &lookup(const Entry *table, int32_t v) {
    // Values never leave the table (see above); the mask only keeps a read
    // inside it whatever happens, at the cost of one instruction on the
    // row's critical path.
    return table[static_cast<uint32_t>(v) & (kTableSize - 1)];
}

void load_row(const uint8_t *rgb, int32_t width, int32_t *row) {
    for (int64_t k = 0; k < int64_t{width} * 3; k++) row[k] = rgb[k];
}

// The running shares of one component along a row: `carry` goes to the next
// pixel of the row; `below` is what the next row's pixel x - 1 still gets
// once pixel x is done, `right` what its pixel x has so far.
struct Shares {
    int32_t carry = 0, below = 0, right = 0;
};

// One component of one pixel; gives its part of the index.  The flags are
// constants, so each use compiles to a loop body without tests.
template <bool kFirst, bool kLast, bool kHasNext>
inline __attribute__((always_inline)) int32_t diffuse(const Entry *table, int32_t value,
                                                      Shares &s, int32_t *next_here) {
    const Entry &t = lookup(table, value + s.carry);
    const int32_t e = t.error;
    // Every error is 0 or more, so each share's truncating division is a
    // shift.
    s.carry = kLast ? 0 : t.right;
    if (kHasNext) {
        if (!kFirst) next_here[-3] += s.below + ((e * 3) >> 4);
        s.below = s.right + ((e * 5) >> 4);
        s.right = kLast ? 0 : e >> 4;
        if (kLast) next_here[0] += s.below;
    }
    return t.part;
}

template <bool kFirst, bool kLast, bool kHasNext>
inline __attribute__((always_inline)) void step(const Tables &t, int32_t x,
                                                const int32_t *__restrict cur,
                                                int32_t *__restrict next, Shares &r, Shares &g,
                                                Shares &b, uint8_t *__restrict out) {
    const int64_t k = int64_t{x} * 3;
    int32_t *n = kHasNext ? next + k : nullptr;
    int32_t index = kCubeBase;
    index += diffuse<kFirst, kLast, kHasNext>(t.comp[0], cur[k], r, n);
    index += diffuse<kFirst, kLast, kHasNext>(t.comp[1], cur[k + 1], g, kHasNext ? n + 1 : n);
    index += diffuse<kFirst, kLast, kHasNext>(t.comp[2], cur[k + 2], b, kHasNext ? n + 2 : n);
    out[x] = static_cast<uint8_t>(index);
}

// Processes one row from `cur`, diffusing into `next` as well when the row is
// not the last.
template <bool kHasNext>
void process_row(const Tables &t, int32_t width, const int32_t *cur, int32_t *next,
                 uint8_t *out) {
    Shares r, g, b;
    if (width == 1) {
        step<true, true, kHasNext>(t, 0, cur, next, r, g, b, out);
        return;
    }
    step<true, false, kHasNext>(t, 0, cur, next, r, g, b, out);
    for (int32_t x = 1; x < width - 1; x++)
        step<false, false, kHasNext>(t, x, cur, next, r, g, b, out);
    step<false, true, kHasNext>(t, width - 1, cur, next, r, g, b, out);
}

// The quantizing step: 0, or -1 when the row buffers cannot be allocated.
int quantize(int32_t width, int32_t height, const uint8_t *rgb, uint8_t *image,
             int32_t pal_length, uint8_t *planar) {
    auto rows = allocate<int32_t>(int64_t{width} * 6);
    if (!rows) {
        std::fprintf(stderr, "error: Memory allocation fault\n");
        return -1;
    }
    uint8_t *red = planar, *green = planar + pal_length, *blue = planar + 2 * pal_length;
    for (int32_t ri = 0; ri < kRedLevels; ri++)
        for (int32_t gi = 0; gi < kGreenLevels; gi++)
            for (int32_t bi = 0; bi < kBlueLevels; bi++) {
                int32_t j = kCubeBase + 42 * ri + 6 * gi + bi;
                red[j] = static_cast<uint8_t>(255 * ri / 5);
                green[j] = static_cast<uint8_t>(255 * gi / 6);
                blue[j] = static_cast<uint8_t>(255 * bi / 5);
            }

    static Tables tables;
    fill_tables(red, green, blue, &tables);

    const int64_t row_values = int64_t{width} * 3;
    int32_t *buffer[2] = {rows.get(), rows.get() + row_values};
    load_row(rgb, width, buffer[0]);
    for (int32_t y = 0; y + 1 < height; y++) {
        // The next row is loaded first: this row's diffusion adds into it.
        load_row(rgb + (y + 1) * row_values, width, buffer[(y + 1) % 2]);
        process_row<true>(tables, width, buffer[y % 2], buffer[(y + 1) % 2],
                          image + int64_t{y} * width);
    }
    process_row<false>(tables, width, buffer[(height - 1) % 2], nullptr,
                       image + int64_t{height - 1} * width);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quantize8 nqx24_file nqx8_file\n");
        return 1;
    }
    const char *in = argv[1], *out = argv[2];
    // The output file is replaced; it must not be the input or hold its data.
    if (nqxprog::refers_to(in, out)) {
        std::fprintf(stderr, "error: %s is the input file or holds its data, refusing to replace it\n", out);
        return -1;
    }
    int32_t width = 0, height = 0, interlace = 0;
    if (DF24getdims(in, &width, &height, &interlace) < 0) {
        std::fprintf(stderr, "error: %s is not an NQX file or ", in);
        std::fprintf(stderr, "it does not contain a R24 image\n");
        return -1;
    }
    const int64_t pixels = int64_t{width} * height;
    nqxprog::Buffer<uint8_t> rgb;
    if (width >= 1 && height >= 1 && pixels * 3 <= kMaxBytes) rgb = allocate<uint8_t>(pixels * 3);
    if (!rgb) {
        std::fprintf(stderr, "error: malloc to hold r24 image failed\n");
        return -1;
    }
    if (DF24getimage(in, rgb.get(), width, height) < 0) {
        std::fprintf(stderr, "error: DF24getimage failed\n");
        return -1;
    }
    auto image = allocate<uint8_t>(pixels);
    if (!image) {
        std::fprintf(stderr, "error: malloc to hold r8 image failed\n");
        return -1;
    }
    // Entries 0, 1, 254 and 255 are outside the cube; they are stored as 0.
    auto planar = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[NQX_PALETTE_BYTES]());
    if (!planar) {
        std::fprintf(stderr, "error: malloc to hold palette failed\n");
        return -1;
    }
    if (quantize(width, height, rgb.get(), image.get(), kPaletteLength, planar.get()) == -1) {
        std::fprintf(stderr, "error: quantization failed\n");
        return -1;
    }
    uint8_t palette[NQX_PALETTE_BYTES];
    for (int32_t j = 0; j < kPaletteLength; j++) {
        palette[3 * j] = planar[j];
        palette[3 * j + 1] = planar[kPaletteLength + j];
        palette[3 * j + 2] = planar[2 * kPaletteLength + j];
    }
    if (DFR8setpalette(palette) == -1 ||
        DFR8putimage(out, image.get(), width, height, NQX_RASTER_COMP_NONE) == -1) {
        HEprint(stderr, 0);
        return -1;
    }
    return 0;
}
