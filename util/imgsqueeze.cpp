// imgsqueeze: copies every 8-bit image of the input files into one output
// file, with the compression chosen by the options named before each input,
// carrying the file annotations and each image's palette, label and
// description along.
//   imgsqueeze outfile {[-c],[-r],[-i],[-j<quality>]} imagefile ...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "nqx.h"
#include "progsupport.h"

namespace {

constexpr int64_t kMaxBytes = INT32_MAX;
constexpr int32_t kDefaultQuality = NQX_JPEG_DEFAULT_QUALITY;

uint8_t palette[NQX_PALETTE_BYTES];

// The one annotation buffer of the run; it only grows.
struct AnnotationBuffer {
    std::unique_ptr<char[]> data;
    int32_t capacity = 0;
};
AnnotationBuffer annotation;

// Makes room for a text of `length` bytes and its terminator: the readers
// keep one byte for the terminator, so a buffer of exactly the length would
// lose the last character (and an empty text could not be read at all).
void ensure_annotation(int32_t length) {
    const int64_t needed = int64_t{length} + 1;
    if (annotation.data && needed <= annotation.capacity) return;
    annotation.data.reset();
    annotation.capacity = 0;
    if (needed <= kMaxBytes)
        annotation.data.reset(new (std::nothrow) char[static_cast<size_t>(needed)]);
    if (!annotation.data) {
        std::printf("Error allocating buffer for annotation, aborting!\n");
        std::exit(1);
    }
    annotation.capacity = static_cast<int32_t>(needed);
}

// The image buffer; like the annotation buffer it only grows, so that a run
// of images of one size fills fresh memory once rather than once per image.
struct ImageBuffer {
    nqxprog::Buffer<uint8_t> data;
    int64_t capacity = 0;
};
ImageBuffer image_buffer;

bool ensure_image(int64_t size) {
    if (image_buffer.data && size <= image_buffer.capacity) return true;
    image_buffer.data.reset();
    image_buffer.capacity = 0;
    image_buffer.data = nqxprog::allocate_image<uint8_t>(static_cast<size_t>(size));
    if (!image_buffer.data) return false;
    image_buffer.capacity = size;
    return true;
}

void usage(const char *name) {
    std::printf("%s,  version: 1.3   date: October 15, 1994\n", name);
    std::printf("  This utility will read in raster-8 images from an\n");
    std::printf("  NQX file and create a new NQX containing the\n");
    std::printf("  images in a compressed format.  Images will be\n");
    std::printf("  appended to outfile, if it exists.\n\n");
    std::printf("Usage:\n");
    std::printf(" imgsqueeze outfile {[-c],[-r],[-i],[-j<quality>]} imagefile ...\n");
    std::printf("                 {[-c],[-r],[-i],[-j<quality>]} imagefile\n");
    std::printf("         -r: Store without compression (default)\n");
    std::printf("         -c: Store using RLE compression\n");
    std::printf("         -i: Store using IMCOMP compression (requires a");
    std::printf(" palette in the NQX file)\n");
    std::printf("         -j<quality>: Store using JPEG compression\n");
    std::printf("            with a quality factor from 1-100, 75 default\n");
}

struct Settings {
    uint16_t code = NQX_RASTER_COMP_NONE;
    nqx_comp_params jpeg{};
};

// Judges one option; an unknown letter is reported and changes nothing.
void apply_option(const char *arg, Settings *s) {
    switch (arg[1]) {
        case 'c': s->code = NQX_RASTER_COMP_RLE; break;
        case 'i': s->code = NQX_RASTER_COMP_IMCOMP; break;
        case 'r': s->code = NQX_RASTER_COMP_NONE; break;
        case 'j': {
            s->code = NQX_RASTER_COMP_JPEG;
            // A number beyond 32 bits is out of range like any other.
            int32_t quality = nqxprog::atoi32_or(arg + 2, 0);
            if (quality < 1 || quality > 100) {
                std::printf("Bad JPEG quality setting, should be between\n");
                std::printf("1 and 100, using default value of 75\n");
                quality = kDefaultQuality;
            }
            s->jpeg = nqx_comp_params{};
            s->jpeg.jpeg.quality = quality;
            s->jpeg.jpeg.force_baseline = 1;
            break;
        }
        default: std::printf("Illegal option: %s, skipping....\n", arg);
    }
}

// Copies the file labels (descriptions when `labels` is false) of one input.
// One that cannot be copied is reported and passed over: the run still
// succeeds.
void copy_file_annotations(int32_t in_id, const char *in, int32_t out_id, const char *out, bool labels) {
    int32_t first = 1;
    for (;;) {
        int32_t length = labels ? DFANgetfidlen(in_id, first) : DFANgetfdslen(in_id, first);
        if (length == -1) break;
        ensure_annotation(length);
        int32_t got = labels ? DFANgetfid(in_id, annotation.data.get(), annotation.capacity, first)
                             : DFANgetfds(in_id, annotation.data.get(), annotation.capacity, first);
        first = 0;
        if (got == -1) {
            std::printf("Error reading file annotation from file:%s, continuing\n", in);
            continue;
        }
        int32_t put = labels ? DFANaddfid(out_id, annotation.data.get())
                             : DFANaddfds(out_id, annotation.data.get(), length);
        if (put == -1) std::printf("Error wriring annotation to file:%s, continuing\n", out);
    }
}

// Carries the label (or description) of image `old_ref` to `new_ref`; one
// that cannot be copied is reported and passed over.
void copy_image_annotation(const char *in, uint16_t old_ref, const char *out, uint16_t new_ref, bool label) {
    int32_t length = label ? DFANgetlablen(in, NQX_TAG_RASTER_GROUP, old_ref)
                           : DFANgetdesclen(in, NQX_TAG_RASTER_GROUP, old_ref);
    if (length == -1) return;
    ensure_annotation(length);
    int32_t got =
        label ? DFANgetlabel(in, NQX_TAG_RASTER_GROUP, old_ref, annotation.data.get(), annotation.capacity)
              : DFANgetdesc(in, NQX_TAG_RASTER_GROUP, old_ref, annotation.data.get(), annotation.capacity);
    if (got == -1) {
        std::printf("Error reading annotation from file:%s, continuing\n", in);
        return;
    }
    int32_t put = label ? DFANputlabel(out, NQX_TAG_RASTER_GROUP, new_ref, annotation.data.get())
                        : DFANputdesc(out, NQX_TAG_RASTER_GROUP, new_ref, annotation.data.get(), length);
    if (put == -1) std::printf("Error writing annotation to file:%s, continuing\n", out);
}

[[noreturn]] void write_failed(const char *out) {
    std::printf("Error writing image to file %s\n", out);
    std::exit(1);
}

[[noreturn]] void read_failed(const char *in) {
    std::printf("Error reading image from file %s\n", in);
    std::exit(1);
}

bool jpeg_warned = false;

// An image already coded with the lossy code chosen keeps its coded data:
// decoding and coding it again would change its pixels with every copy (a
// JPEG image keeps the quality it was coded with).
bool keeps_stored(const char *in, uint16_t ref, int32_t code) {
    if (code != NQX_RASTER_COMP_JPEG && code != NQX_RASTER_COMP_IMCOMP) return false;
    int32_t stored = DFR8getcompress(in, ref);
    if (stored == -1) read_failed(in);
    return stored == code;
}

// Copies every 8-bit image of one input; a failure other than an
// annotation's ends the run.
void copy_images(const char *in, const char *out, int32_t out_id, const Settings &s) {
    // A file named twice is walked (and copied) twice.
    DFR8restart();
    int32_t width = 0, height = 0, has_palette = 0;
    while (DFR8getdims(in, &width, &height, &has_palette) >= 0) {
        const uint16_t old_ref = DFR8lastref();
        const int64_t size = int64_t{width} * height;
        if (width < 1 || height < 1 || size > kMaxBytes || !ensure_image(size)) {
            std::printf("Not enough memory to convert image");
            std::exit(1);
        }
        uint8_t *const image = image_buffer.data.get();
        if (DFR8getimage(in, image, width, height, palette) < 0) read_failed(in);

        if (has_palette != 0) {
            if (DFR8setpalette(palette) == -1) write_failed(out);
            if (s.code == NQX_RASTER_COMP_JPEG && !jpeg_warned) {
                std::fprintf(stderr,
                             "Warning: JPEG compression does not keep the palette indexes of "
                             "images with a palette\n");
                jpeg_warned = true;
            }
        } else {
            if (s.code == NQX_RASTER_COMP_IMCOMP) {
                std::printf("Couldn't find palette for IMCOMP compression\n");
                std::exit(1);
            }
            // An image without a palette must not take the previous image's.
            if (DFR8setpalette(nullptr) == -1) write_failed(out);
        }

        const uint16_t new_ref = Hnewref(out_id);
        if (new_ref == 0 || DFR8writeref(out, new_ref) == -1) write_failed(out);
        if (keeps_stored(in, old_ref, s.code)) {
            if (DFR8addstored(out, in, old_ref) < 0) write_failed(out);
        } else {
            if (s.code != NQX_RASTER_COMP_NONE && DFR8setcompress(s.code, &s.jpeg) == -1)
                write_failed(out);
            if (DFR8addimage(out, image, width, height, s.code) < 0) write_failed(out);
        }

        copy_image_annotation(in, old_ref, out, new_ref, true);
        copy_image_annotation(in, old_ref, out, new_ref, false);

        // Sets the walk back on this image, so that the next getdims finds the
        // one after it.
        if (DFR8readref(in, old_ref) == -1 || DFR8getdims(in, &width, &height, &has_palette) < 0)
            read_failed(in);
    }
    if (HEvalue(1) != NQX_E_NO_MORE) read_failed(in);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        usage(nqxprog::program_name(argc, argv, "imgsqueeze"));
        return 1;
    }
    const char *out = argv[1];
    // The walk of an input that is the output would meet the copies it
    // appends, and an output over an input's external data would destroy
    // it; such a run is refused before the output is touched.
    for (int i = 2; i < argc; i++) {
        if (argv[i][0] != '-' && nqxprog::refers_to(argv[i], out)) {
            std::printf("Error opening output file: %s\n", out);
            return 1;
        }
    }
    const int32_t out_id = Hopen(out, NQX_ACC_ALL, 0);
    if (out_id == -1) {
        std::printf("Error opening output file: %s\n", out);
        return 1;
    }
    // Only an input that cannot be opened makes the run fail; it still goes on.
    bool ok = true;
    Settings settings;
    for (int i = 2; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] == '-') {
            apply_option(arg, &settings);
            continue;
        }
        const int32_t in_id = Hopen(arg, NQX_ACC_READ, 0);
        if (in_id == -1) {
            std::printf("Error opening input file: %s, skipping to next file\n", arg);
            ok = false;
            continue;
        }
        copy_file_annotations(in_id, arg, out_id, out, true);
        copy_file_annotations(in_id, arg, out_id, out, false);
        copy_images(arg, out, out_id, settings);
        if (Hclose(in_id) == -1) read_failed(arg);
    }
    if (Hclose(out_id) == -1) write_failed(out);
    annotation.data.reset();
    image_buffer.data.reset();
    return ok ? 0 : 1;
}
