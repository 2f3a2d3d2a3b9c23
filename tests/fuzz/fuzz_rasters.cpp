// Drives the raster and palette readers over the input: the DFR8, DF24 and
// DFP walks by name, and every GR image with its palette.  Nothing may crash,
// hang, leak or touch memory outside the buffers; image sizes read at all are
// capped so that a large declared size cannot time out.

#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "nqx.h"

namespace {

constexpr int kMaxImages = 32;
constexpr int64_t kMaxPixels = 1 << 18;

uint8_t *buffer(int64_t n) { return fuzz::scratch(static_cast<size_t>(n) + 16); }

void walk8(const char *path) {
    DFR8restart();
    uint8_t pal[NQX_PALETTE_BYTES];
    for (int i = 0; i < kMaxImages; i++) {
        int32_t w = 0, h = 0, p = 0;
        if (DFR8getdims(path, &w, &h, &p) != 0) {
            if (fuzz::walk_over()) break;
            continue;  // a damaged image: the walk moves past it
        }
        if (int64_t{w} * h <= kMaxPixels) DFR8getimage(path, buffer(int64_t{w} * h), w, h, pal);
    }
    DFR8nimages(path);
}

void walk24(const char *path) {
    DF24restart();
    for (int i = 0; i < kMaxImages; i++) {
        int32_t w = 0, h = 0, il = 0;
        if (DF24getdims(path, &w, &h, &il) != 0) {
            if (fuzz::walk_over()) break;
            continue;
        }
        if (int64_t{w} * h * 3 <= kMaxPixels) DF24getimage(path, buffer(int64_t{w} * h * 3), w, h);
    }
}

void palettes(const char *path) {
    DFPrestart();
    uint8_t pal[NQX_PALETTE_BYTES];
    for (int i = 0; i < kMaxImages; i++) {
        if (DFPgetpal(path, pal) != 0 && fuzz::walk_over()) break;
    }
    DFPnpals(path);
}

void general(const char *path) {
    int32_t fid = Hopen(path, NQX_ACC_READ, 0);
    if (fid == -1) return;
    int32_t gr = GRstart(fid);
    int32_t n = 0, attrs = 0;
    if (GRfileinfo(gr, &n, &attrs) == 0) {
        for (int32_t i = 0; i < n && i < kMaxImages; i++) {
            int32_t ri = GRselect(gr, i);
            char name[NQX_GR_NAME_MAX + 1];
            int32_t nc = 0, nt = 0, il = 0, dims[2] = {0, 0}, na = 0;
            if (GRgetiminfo(ri, name, &nc, &nt, &il, dims, &na) == 0) {
                const int64_t bytes = int64_t{dims[0]} * dims[1] * nc * 8;
                const int32_t start[2] = {0, 0}, stride[2] = {1, 1};
                if (bytes <= kMaxPixels) GRreadimage(ri, start, stride, dims, buffer(bytes));
            }
            int32_t lut = GRgetlutid(ri, 0);
            uint8_t pal[NQX_PALETTE_BYTES];
            if (lut != -1) GRreadlut(lut, pal);
            GRendaccess(ri);
        }
    }
    GRend(gr);
    Hclose(fid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = fuzz::input_path(data, size);
    walk8(path);
    walk24(path);
    palettes(path);
    general(path);
    fuzz::end_input();
    return 0;
}
