// rasterdump: extracts every 8-bit image of an NQX file into a raw image file
// of its own, and the palette of each image that has one into a raw palette
// file, the names built from templates.
//   rasterdump nqx_file [-i] [-v] [-r image_file] [-p pal_file]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "nqx.h"
#include "progsupport.h"

namespace {

// With these defaults, image 2 of 320 by 200 pixels goes to img2-320.200, and its palette, if it
// has one, to pal2.
constexpr const char *kDefaultImageTemplate = "img#-@.%";
constexpr const char *kDefaultPaletteTemplate = "pal#";
// One more than the longest expanded name, for the terminating null.
constexpr std::size_t kNameSize = nqxprog::kMaxExpandedName + 1;

struct Settings {
    const char *nqx_file = nullptr;
    // The NQX file and the files that hold its data: never an output.
    std::optional<nqxprog::ReferredFiles> referred;
    const char *image_template = nullptr;
    const char *palette_template = nullptr;
    bool verbose = false;
    bool interactive = false;
};

Settings g;

void help(const char *command) {
    std::printf("%s,  version: 1.1   date: July 1, 1992\n", command);
    std::printf("\tThis utility extracts all raster-8 images and/or\n");
    std::printf("\tpalettes from an NQX file and stores them in two sets of\n");
    std::printf("\tfiles containing only images and palettes, respectively.\n");
    std::printf("Usage:\n");
    std::printf("rasterdump nqx_file [-i] [-v] [-r image_file] [-p pal_file]\n");
    std::printf("\t-i: interactive (specify filenames interactively)\n");
    std::printf("\t-v: verbose (provide descriptive messages)\n");
    std::printf("\tImages and palettes are placed in the specified files\n");
    std::printf("\tThe names of these files may contain special characters\n");
    std::printf("\t\twhich will be replaced by numbers:\n");
    std::printf("\t #    replace with image or palette number\n");
    std::printf("\t @    replace with x dim of image\n");
    std::printf("\t %%    replace with y dim of image\n");
    std::printf("\tIf not specified, image filename defaults to img#-@.%%\n");
    std::printf("\tIf not specified, palette filename defaults to pal.#\n\n");
}

// Callers rely on this not returning: they go on without testing again what has just failed. Files
// written for earlier images stay on disk.
[[noreturn]] void fail(const char *message) {
    std::fputs(message, stdout);
    std::exit(1);
}

// Only the first letter after the dash is looked at, so -verbose counts as -v. Arguments that are
// not understood are reported and skipped, not treated as fatal.
void parse_options(int argc, char **argv) {
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-') {
            std::printf("Illegal option: %s, skipping...\n", a);
            continue;
        }
        switch (a[1]) {
        case 'i': g.interactive = true; break;
        case 'v': g.verbose = true; break;
        // As the last argument -r and -p have no template to take: the kind
        // then keeps its default.
        case 'r':
            // The next argument is taken as the template whatever it looks like, and the extra
            // increment keeps the loop from reading it as an option.
            if (i + 1 < argc) g.image_template = argv[++i];
            break;
        case 'p':
            if (i + 1 < argc) g.palette_template = argv[++i];
            break;
        default: std::printf("Illegal option: %s, skipping...\n", a); break;
        }
    }
    // The defaults wait until all options are read, since -i may come after -r or -p. With -i, a
    // template that was given still applies, and only the other kind is asked for.
    if (!g.interactive) {
        if (g.image_template == nullptr) g.image_template = kDefaultImageTemplate;
        if (g.palette_template == nullptr) g.palette_template = kDefaultPaletteTemplate;
    }
}

// One word of at most 255 characters from standard input; a longer word or
// the end of input ends the run.
void ask_template(const char *kind, int32_t n, char answer[kNameSize]) {
    std::printf("This is %s %d.\nWhat template would you like?\n", kind, static_cast<int>(n));
    // The prompt must be out before the read blocks, even when stdout is not a terminal.
    std::fflush(stdout);
    int c;
    // This also skips the newline that an earlier answer may have left behind.
    do c = std::getchar();
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
    std::size_t len = 0;
    while (c != EOF && !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) {
        // Stops while one place is still free for the terminating null.
        if (len == kNameSize - 1) fail("Unable to open file. Exiting...\n");
        answer[len++] = static_cast<char>(c);
        c = std::getchar();
    }
    if (len == 0) fail("Unable to open file. Exiting...\n");
    answer[len] = '\0';
}

// The name of an output file, refused (before it is created) when it is too
// long or names the NQX file itself or a file that holds its data.
void output_name(const char *tmpl, const char *kind, int32_t n, int32_t first, int32_t second,
                 char name[kNameSize]) {
    char answer[kNameSize];
    if (tmpl == nullptr) {
        ask_template(kind, n, answer);
        tmpl = answer;
    }
    if (!nqxprog::expand_template(tmpl, n, first, second, name) ||
        g.referred->contain(name))
        fail("Unable to open file. Exiting...\n");
}

void write_image(int32_t n, const uint8_t *pixels, int32_t width, int32_t height) {
    char name[kNameSize];
    output_name(g.image_template, "image", n, width, height, name);
    if (g.verbose) std::printf("Writing into image file : %s\n", name);
    std::FILE *f = std::fopen(name, "wb");
    if (f == nullptr) fail("Unable to open file. Exiting...\n");
    // With the width as item size, fwrite returns the number of complete rows, so a short write
    // shows as a count below the height.
    if (std::fwrite(pixels, static_cast<std::size_t>(width), static_cast<std::size_t>(height), f) !=
        static_cast<std::size_t>(height))
        fail("Unable to write to file. Exiting...\n");
    // Buffered data may reach the file only at the close, so a full disk can first show up here.
    if (std::fclose(f) != 0) fail("Unable to close file. Exiting...\n");
}

// The number n is the image's, not a separate palette count: if only images 1 and 3 have palettes,
// the default names are pal1 and pal3. For a palette, @ becomes 1 and % the palette's size in
// bytes.
void write_palette(int32_t n, const uint8_t *palette) {
    char name[kNameSize];
    output_name(g.palette_template, "palette", n, 1, NQX_PALETTE_BYTES, name);
    if (g.verbose) std::printf("Writing into palette file : %s\n", name);
    switch (nqxprog::write_raw_palette(name, palette)) {
    case nqxprog::PaletteWrite::ok: return;
    case nqxprog::PaletteWrite::open_failed: fail("Unable to open file. Exiting...\n");
    case nqxprog::PaletteWrite::write_failed: fail("Unable to write to file. Exiting...");
    case nqxprog::PaletteWrite::close_failed: fail("Unable to close file. Exiting...");
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        help(nqxprog::program_name(argc, argv, "rasterdump"));
        return 1;
    }
    g.nqx_file = argv[1];
    parse_options(argc, argv);
    g.referred.emplace(g.nqx_file);

    nqxprog::PixelBuffer pixels;
    int64_t capacity = 0;
    uint8_t palette[nqxprog::kPaletteBytes] = {};
    int32_t width = 0, height = 0, has_palette = 0;
    for (int32_t n = 1; DFR8getdims(g.nqx_file, &width, &height, &has_palette) == 0; n++) {
        // The library refuses records whose size leaves these bounds; the
        // check keeps a wrong answer from becoming a wrong allocation.
        int64_t size = int64_t{width} * height;
        if (width < 1 || height < 1 || size > INT32_MAX) fail("Out of memory. Abort.\n");
        if (size > capacity) {
            pixels.reset();
            pixels = nqxprog::alloc_pixels(size);
            if (!pixels) fail("Out of memory. Abort.\n");
            capacity = size;
        }
        if (g.verbose) {
            if (has_palette)
                std::printf("Getting image and palette %d.\n", static_cast<int>(n));
            else
                std::printf("Getting image %d.\n", static_cast<int>(n));
            std::printf("Image dimensions : %d * %d\n", static_cast<int>(width),
                        static_cast<int>(height));
        }
        if (DFR8getimage(g.nqx_file, pixels.get(), width, height, palette) != 0) {
            if (g.verbose) HEprint(stderr, 0);
            return 1;
        }
        write_image(n, pixels.get(), width, height);
        if (has_palette) write_palette(n, palette);
    }
    nqx_error_t code = HEvalue(1);
    if (code == NQX_E_NONE || code == NQX_E_NO_MORE) return 0;
    if (g.verbose) {
        std::fflush(stdout);
        HEprint(stderr, 0);
    }
    return 1;
}
