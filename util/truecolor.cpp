// truecolor: expands the first 8-bit image of an NQX file to a 24-bit image,
// optionally rescaled by nearest-pixel sampling and stored JPEG-compressed.
//   truecolor [-s<scale>] [-j[quality]] <input NQX file> <output NQX file>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "nqx.h"
#include "progsupport.h"

namespace {

constexpr int64_t kMaxBytes = INT32_MAX;
constexpr int32_t kDefaultQuality = NQX_JPEG_DEFAULT_QUALITY;

void usage() {
    std::printf("USAGE: truecolor [-s<scale>] [-j] <input NQX file> <output NQX file>\n");
    std::printf("    -s<scale> : set scale for magnifying the 8-bit input file.\n");
    std::printf("                scales between 0 and 1 shrink the image, scales\n");
    std::printf("                greater than 1 expand the image.  Defaults to 1\n");
    std::printf("    -j[quality] : use JPEG compression to store the 24-bit image\n");
    std::printf("                Defaults to no compression, or quality level\n");
    std::printf("                75, if no quality is specified\n");
    std::printf("    <input NQX file>  : NQX file which contains an 8-bit image\n");
    std::printf("    <output NQX file> : NQX file to store the 24-bit image\n");
}

bool is_option(const char *arg) { return arg[0] == '-' || arg[0] == '/'; }

// A zero count still gives a buffer, so that what follows decides.
template <class T>
nqxprog::Buffer<T> allocate(int64_t count) {
    return nqxprog::allocate_image<T>(static_cast<size_t>(count > 0 ? count : 0));
}

// The -s factor as a single-precision float; a value beyond the float range
// becomes infinite rather than an undefined conversion.
float read_scale(const char *text) {
    double d = std::atof(text);
    if (d > FLT_MAX) return INFINITY;
    if (d < -FLT_MAX) return -INFINITY;
    return static_cast<float>(d);
}

// A dimension times the factor in single precision, truncated toward zero;
// values past what 64 bits hold are clamped (they are refused anyway).
int64_t scaled_dimension(int32_t size, float scale) {
    float f = static_cast<float>(size) * scale;
    if (!(f < 9.0e18f)) return INT64_MAX;
    return static_cast<int64_t>(f);
}

// The palette's colours; packed holds a pixel's three bytes as one value
// (red in the low byte), so that a pixel is one load.
struct Colours {
    uint32_t packed[NQX_PALETTE_ENTRIES];
    uint8_t red[NQX_PALETTE_ENTRIES], green[NQX_PALETTE_ENTRIES], blue[NQX_PALETTE_ENTRIES];
};

// Expands n pixels (the pixel of index i at from[at(i)]) into 3n bytes, four
// pixels (12 bytes) at a time, the rest byte by byte.
template <class At>
void expand_row(const uint8_t *from, At at, size_t n, uint8_t *to, const Colours &c) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint64_t p0 = c.packed[from[at(i)]], p1 = c.packed[from[at(i + 1)]];
        const uint64_t p2 = c.packed[from[at(i + 2)]], p3 = c.packed[from[at(i + 3)]];
        const uint64_t first = p0 | p1 << 24 | p2 << 48;
        const uint32_t second = static_cast<uint32_t>(p2 >> 16 | p3 << 8);
        uint8_t bytes[12];
        for (int k = 0; k < 8; k++) bytes[k] = static_cast<uint8_t>(first >> (8 * k));
        for (int k = 0; k < 4; k++) bytes[8 + k] = static_cast<uint8_t>(second >> (8 * k));
        std::memcpy(to + 3 * i, bytes, 12);
    }
    for (; i < n; i++) {
        const uint8_t v = from[at(i)];
        to[3 * i] = c.red[v];
        to[3 * i + 1] = c.green[v];
        to[3 * i + 2] = c.blue[v];
    }
}

// Nearest-pixel rescaling of the source rectangle (x0, y0) to (x1, y1),
// inclusive, into out_w x out_h pixels, expanded to their colours as they
// are sampled (no 8-bit copy of the scaled image is made); 1 on success, 0
// on failure.
int rescale(const uint8_t *src, uint8_t *dst, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
            int32_t row_length, int32_t src_height, int32_t out_w, int32_t out_h,
            const Colours &colours) {
    if (row_length == 0 || src_height == 0 || out_w == 0 || out_h == 0 || x0 > x1 || y0 > y1)
        return 0;
    auto columns = allocate<int32_t>(out_w);
    if (!columns) return 0;
    const double col_step = static_cast<double>(int64_t{x1} - x0 + 1) / out_w;
    // The source column keeps all its bits: a narrower one would wrap on
    // rows wider than it.
    for (int32_t i = 0; i < out_w; i++)
        columns[i] = x0 + static_cast<int32_t>(static_cast<double>(i) * col_step);
    auto rows = allocate<int64_t>(out_h);
    if (!rows) return 0;
    const double row_step = static_cast<double>(int64_t{y1} - y0 + 1) / out_h;
    for (int32_t j = 0; j < out_h; j++)
        rows[j] = (y0 + static_cast<int64_t>(static_cast<double>(j) * row_step)) * row_length;

    const size_t width = static_cast<size_t>(out_w), row_bytes = width * 3;
    const int32_t *column = columns.get();
    for (int32_t j = 0; j < out_h; j++) {
        uint8_t *row = dst + static_cast<size_t>(j) * row_bytes;
        // A row sampled from the same source row as the one before is the same.
        if (j > 0 && rows[j] == rows[j - 1]) {
            std::memcpy(row, row - row_bytes, row_bytes);
            continue;
        }
        expand_row(src + rows[j], [column](size_t i) { return column[i]; }, width, row, colours);
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        usage();
        return 1;
    }
    if (is_option(argv[1]) && ((argv[1][1] != 's' && argv[1][1] != 'j') || argc < 4)) {
        usage();
        return 1;
    }
    bool do_scale = false, do_jpeg = false;
    float scale = 1.0f;
    int32_t quality = kDefaultQuality;
    int arg = 1;
    for (; arg < argc && is_option(argv[arg]); arg++) {
        switch (argv[arg][1]) {
            case 's':
                do_scale = true;
                scale = read_scale(argv[arg] + 2);
                break;
            case 'j':
                do_jpeg = true;
                // A number beyond 32 bits is out of range like any other.
                quality = nqxprog::atoi32_or(argv[arg] + 2, 0);
                break;
            default:
                usage();
                return 1;
        }
    }
    if (argc - arg < 2) {
        usage();
        return 1;
    }
    if (do_jpeg && (quality < 1 || quality > 100)) {
        std::printf("Bad JPEG quality setting, should be between\n");
        std::printf("1 and 100, using default value of 75\n");
        quality = kDefaultQuality;
    }
    if (do_scale && !(scale > 0.0f && std::isfinite(scale))) {
        std::printf("Bad scale, must be greater than 0\n");
        return 1;
    }
    const char *in = argv[arg], *out = argv[arg + 1];
    // The output file is replaced; it must not be the input or hold its data.
    if (nqxprog::refers_to(in, out)) {
        std::printf("Error, output file %s is the input file or holds its data\n", out);
        return 1;
    }

    int32_t width = 0, height = 0, has_palette = 0;
    if (DFR8getdims(in, &width, &height, &has_palette) == -1) {
        std::printf("Error, bad dimensions in file: %s\n", in);
        HEprint(stdout, 0);
        return 1;
    }
    nqxprog::Buffer<uint8_t> image;
    if (width >= 1 && height >= 1 && int64_t{width} * height <= kMaxBytes)
        image = allocate<uint8_t>(int64_t{width} * height);
    if (!image) {
        std::printf("Error, cannot allocate space for %dx%d image\n", static_cast<int>(width),
                    static_cast<int>(height));
        return 1;
    }
    nqxprog::Buffer<uint8_t> palette;
    if (has_palette != 0) {
        palette = allocate<uint8_t>(NQX_PALETTE_BYTES);
        if (!palette) {
            std::printf("Error, cannot allocate space for image palette\n");
            return 1;
        }
    } else {
        std::printf("No palette associated with image, using default grey scale converion\n");
    }
    if (DFR8getimage(in, image.get(), width, height, palette.get()) == -1) {
        std::printf("Error reading image\n");
        HEprint(stdout, 0);
        return 1;
    }

    Colours colours;
    for (int p = 0; p < NQX_PALETTE_ENTRIES; p++) {
        colours.red[p] = palette ? palette[3 * p] : static_cast<uint8_t>(p);
        colours.green[p] = palette ? palette[3 * p + 1] : static_cast<uint8_t>(p);
        colours.blue[p] = palette ? palette[3 * p + 2] : static_cast<uint8_t>(p);
        colours.packed[p] = uint32_t{colours.red[p]} | uint32_t{colours.green[p]} << 8 |
                            uint32_t{colours.blue[p]} << 16;
    }

    int64_t out_w = width, out_h = height;
    nqxprog::Buffer<uint8_t> rgb;
    if (do_scale) {
        out_w = scaled_dimension(width, scale);
        out_h = scaled_dimension(height, scale);
        if (out_w <= kMaxBytes / 3 && out_h <= kMaxBytes / 3 &&
            out_w * out_h <= kMaxBytes / 3)
            rgb = allocate<uint8_t>(out_w * out_h * 3);
        if (!rgb) {
            std::printf("Error, cannot allocate space for %lldx%lld scaled image\n",
                        static_cast<long long>(out_w), static_cast<long long>(out_h));
            return 1;
        }
        if (rescale(image.get(), rgb.get(), 0, 0, width - 1, height - 1, width, height,
                    static_cast<int32_t>(out_w), static_cast<int32_t>(out_h), colours) == 0) {
            std::printf("Error scaling image, out of memory or bad dimensions\n");
            return 1;
        }
        image.reset();
    } else {
        if (out_w * out_h * 3 <= kMaxBytes) rgb = allocate<uint8_t>(out_w * out_h * 3);
        if (!rgb) {
            std::printf("Error, cannot allocate space for %lldx%lld 24-bit image\n",
                        static_cast<long long>(out_w), static_cast<long long>(out_h));
            return 1;
        }
        if (out_w <= 0 || out_h <= 0) {
            std::printf("Error converting 8-bit image to 24-bit image\n");
            return 1;
        }
        // Row by row; a row equal to the one before it is copied whole.
        const uint8_t *pixels = image.get();
        const size_t row_pixels = static_cast<size_t>(out_w), row_bytes = row_pixels * 3;
        for (int64_t j = 0; j < out_h; j++) {
            const uint8_t *from = pixels + static_cast<size_t>(j) * row_pixels;
            uint8_t *to = rgb.get() + static_cast<size_t>(j) * row_bytes;
            if (j > 0 && std::memcmp(from, from - row_pixels, row_pixels) == 0) {
                std::memcpy(to, to - row_bytes, row_bytes);
                continue;
            }
            expand_row(from, [](size_t i) { return i; }, row_pixels, to, colours);
        }
    }

    if (do_jpeg) {
        nqx_comp_params params{};
        params.jpeg.quality = quality;
        params.jpeg.force_baseline = 1;
        if (DF24setcompress(NQX_RASTER_COMP_JPEG, &params) == -1) {
            std::printf("Error storing 24-bit image\n");
            HEprint(stdout, 0);
            return 1;
        }
    }
    if (DF24putimage(out, rgb.get(), static_cast<int32_t>(out_w), static_cast<int32_t>(out_h)) ==
        -1) {
        std::printf("Error storing 24-bit image\n");
        HEprint(stdout, 0);
        return 1;
    }
    return 0;
}
