// rawimport: stores headerless 8-bit raster files of one size as 8-bit images
// of an NQX file, with palettes read from raw palette files and a chosen
// compression; a palette or compression applies to the images named after it.
//   rawimport xdim ydim outfile [-p palfile] {[-r],[-c],[-i]} imagefile ...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nqx.h"
#include "progsupport.h"

namespace {

struct State {
    int32_t xdim = 0;
    int32_t ydim = 0;
    const char *out_name = nullptr;
    uint16_t compress = NQX_RASTER_COMP_NONE;
    bool next_is_palette = false;
    bool palette_given = false;
};

State g;

void usage(const char *command) {
    std::printf("%s,  version: 1.1   date: July 1, 1992\n", command);
    std::printf("   This utility converts one or more raw raster-8 images to\n");
    std::printf("   NQX RIS8 format and writes them to an NQX file.\n\n");
    std::printf("Usage:\n");
    std::printf("  %s xdim ydim outfile [-p palfile] ", command);
    std::printf("{[-r],[-c],[-i]} imagefile\n");
    std::printf("\t\t\t\t... [-p palfile] {[-r],[-c],[-i]} imagefile ...\n");
    std::printf("  -r: Store without compression (default)\n");
    std::printf("  -c: Store using RLE compression\n");
    std::printf("  -i: Store using IMCOMP compression\n\n");
    std::printf("* rawimport can take any number of images and palettes\n");
    std::printf("* Compression, palette, apply to all subsequent images.\n");
    std::printf("* All images are assumed to be the same dimensions.\n\n");
}

void option(const char *arg) {
    switch (arg[1]) {
    case 'c': g.compress = NQX_RASTER_COMP_RLE; g.next_is_palette = false; break;
    case 'i': g.compress = NQX_RASTER_COMP_IMCOMP; g.next_is_palette = false; break;
    case 'r': g.compress = NQX_RASTER_COMP_NONE; g.next_is_palette = false; break;
    case 'p': g.next_is_palette = g.palette_given = true; break;
    default: std::printf("Illegal option: %s, skipping....\n", arg); break;
    }
}

void palette_file(const char *name) {
    uint8_t rgb[nqxprog::kPaletteBytes];
    // Reading the output as a palette would be a mistake of the command line.
    if (nqxprog::same_file(name, g.out_name) ||
        nqxprog::read_raw_palette(name, rgb) != nqxprog::PaletteRead::ok) {
        std::printf(" Error opening palette file %s\n", name);
        std::exit(1);
    }
    int32_t status = DFR8setpalette(rgb);
    if (status < 0) {
        std::printf(" Error: %d, in writing palette %s\n", static_cast<int>(status), name);
        std::exit(1);
    }
}

void image_file(const char *name) {
    if (g.compress == NQX_RASTER_COMP_IMCOMP && !g.palette_given) {
        std::printf("Illegal options.  If imcomp compression (-i) ");
        std::printf("chosen, you must supply a palette.\n");
        std::printf("Program aborted.\n");
        std::exit(1);
    }
    std::FILE *f = nqxprog::same_file(name, g.out_name) ? nullptr : std::fopen(name, "rb");
    if (f == nullptr) {
        std::printf("Error opening image file\n");
        std::exit(1);
    }
    const int64_t size = int64_t{g.xdim} * g.ydim;
    nqxprog::PixelBuffer image = nqxprog::alloc_pixels(size);
    if (!image) {
        std::printf("Not enough memory to convert image\n");
        std::exit(1);
    }
    // Read as bytes, so that a last partial row keeps what it has; the rows
    // not read are zero.
    const auto want = static_cast<std::size_t>(size);
    std::size_t got = std::fread(image.get(), 1, want, f);
    bool read_error = std::ferror(f) != 0;
    bool longer = got == want && std::fgetc(f) != EOF;
    std::fclose(f);
    std::memset(image.get() + got, 0, want - got);
    if (read_error || got < static_cast<std::size_t>(g.xdim)) {
        std::printf("Cannot read image file\n");
        std::exit(1);
    }
    if (got < want || longer)
        std::fprintf(stderr, "Warning: image file %s %s xdim * ydim = %lld bytes\n", name,
                     longer ? "is longer than" : "is shorter than", static_cast<long long>(size));
    if (DFR8addimage(g.out_name, image.get(), g.xdim, g.ydim, g.compress) < 0) {
        std::printf(" Error: %d, in writing image %s\n", static_cast<int>(HEvalue(1)), g.out_name);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        usage(nqxprog::program_name(argc, argv, "rawimport"));
        return 1;
    }
    // A value beyond 32 bits is no dimension at all.
    g.xdim = nqxprog::atoi32_or(argv[1], 0);
    g.ydim = nqxprog::atoi32_or(argv[2], 0);
    if (g.xdim < 1 || g.ydim < 1) {
        std::printf("Must specify xdim and ydim\n");
        return 1;
    }
    g.out_name = argv[3];
    for (int i = 4; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] == '-') {
            option(arg);
        } else if (g.next_is_palette) {
            palette_file(arg);
            g.next_is_palette = false;
        } else {
            image_file(arg);
        }
    }
    return 0;
}
