/*
 * Encodes a computed pixel pattern to a JPEG stream in memory and decodes streams back to pixels.
 * The public functions own the vectors and pass raw pointers to compress and decompress, which
 * hold the libjpeg state. A library error runs on_error, which jumps back into the helper; that
 * destroys the codec object and returns false. make_jpeg turns this into an exception, decode_jpeg
 * into a cleared ok flag.
 */
#include "jpeg_fixtures.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace nqxtest {
namespace {

struct ErrorManager {
    // Must stay the first member: on_error gets a pointer to this part and casts it to the whole
    // struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// The library requires that this handler does not return, and its default one ends the process.
// The jump makes a bad stream an ordinary failure.
void on_error(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    std::longjmp(err->jump, 1);
}

// Drops warnings and trace messages. Damage that the library only warns about therefore still
// decodes with ok true.
void quiet(j_common_ptr, int) {}

// Runs the compression with plain C state only, so that a longjmp out of the
// library skips no destructor.
bool compress(const JpegOptions &o, const uint8_t *pixels, unsigned char **out,
              unsigned long *out_size) {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    // Zero on the first pass, 1 when on_error jumps here. It is set before the create call, which
    // can already report an error.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // With *out null on entry the library allocates the buffer itself, and the caller has to free
    // it.
    jpeg_mem_dest(&cinfo, out, out_size);
    cinfo.image_width = static_cast<JDIMENSION>(o.width);
    cinfo.image_height = static_cast<JDIMENSION>(o.height);
    cinfo.input_components = o.components;
    cinfo.in_color_space = o.components == 1 ? JCS_GRAYSCALE
                           : o.components == 4 ? JCS_CMYK
                                               : JCS_RGB;
    // Reads the input colour space set above and overwrites the coding parameters, so quality,
    // progression, arithmetic coding and restarts must come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, o.quality, TRUE);
    if (o.progressive) jpeg_simple_progression(&cinfo);
    if (o.arith) cinfo.arith_code = TRUE;
    cinfo.restart_interval = static_cast<unsigned int>(o.restart_interval);
    jpeg_start_compress(&cinfo, TRUE);
    // Extra markers are accepted only between the start of compression and the first scanline.
    if (!o.app1.empty())
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, o.app1.data(),
                          static_cast<unsigned int>(o.app1.size()));
    const size_t stride = static_cast<size_t>(o.width) * static_cast<size_t>(o.components);
    // The library advances next_scanline. At 16 pixels of 3 components the stride is 48, so row 2
    // starts at byte 96.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// The buffer is stored through pixels as soon as it is allocated, so the caller can free it even
// when a later row fails and jumps out.
bool decompress(const std::vector<uint8_t> &bytes, DecodedJpeg *d, uint8_t **pixels) {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // The output sizes are final only once decompression has started.
    d->width = static_cast<int>(cinfo.output_width);
    d->height = static_cast<int>(cinfo.output_height);
    d->components = cinfo.output_components;
    const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    *pixels = static_cast<uint8_t *>(std::malloc(stride * cinfo.output_height));
    if (*pixels == nullptr) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = *pixels + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

// Each sample is x * 16 + y * 8 + c * 64, cut to 8 bits: x 15, y 7, c 2 gives 424, stored as 168.
std::vector<uint8_t> make_jpeg(const JpegOptions &o) {
    std::vector<uint8_t> pixels(static_cast<size_t>(o.width) * o.height * o.components);
    for (int y = 0; y < o.height; y++)
        for (int x = 0; x < o.width; x++)
            for (int c = 0; c < o.components; c++)
                pixels[(static_cast<size_t>(y) * o.width + x) * o.components + c] =
                    static_cast<uint8_t>((x * 16 + y * 8 + c * 64) & 0xFF);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    bool ok = compress(o, pixels.data(), &out, &size);
    std::vector<uint8_t> bytes;
    if (ok) bytes.assign(out, out + size);
    // The library's buffer comes from malloc, so it needs free, and it is released before the
    // throw below.
    std::free(out);
    if (!ok) throw std::runtime_error("libjpeg-turbo could not make the test stream");
    return bytes;
}

DecodedJpeg decode_jpeg(const std::vector<uint8_t> &bytes) {
    DecodedJpeg d;
    uint8_t *pixels = nullptr;
    d.ok = decompress(bytes, &d, &pixels);
    if (d.ok)
        d.pixels.assign(pixels, pixels + static_cast<size_t>(d.width) * d.height * d.components);
    std::free(pixels);
    return d;
}

// The test on i + 1 keeps the pair inside the vector, so an empty one or a start past the end
// gives -1. The result is the offset of the 0xFF byte, not of the code.
long find_marker(const std::vector<uint8_t> &bytes, uint8_t code, size_t from) {
    for (size_t i = from; i + 1 < bytes.size(); i++)
        if (bytes[i] == 0xFF && bytes[i + 1] == code) return static_cast<long>(i);
    return -1;
}

}  // namespace nqxtest
