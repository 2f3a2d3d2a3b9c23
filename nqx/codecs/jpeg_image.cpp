/*
 * Turns a raster of tightly packed rows into a complete JPEG stream in memory, and back. The
 * public calls check arguments and translate outcomes into pushed error codes, while the raw
 * helpers drive libjpeg. Each raw call keeps its codec state and error manager on its own stack,
 * so nothing carries over between calls. A libjpeg failure lands in the helper's setjmp branch and
 * leaves it as an ordinary return value.
 */
#include "codecs/jpeg_image.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "core/error_stack.h"

namespace nqx::jpeg_image {
namespace {

// The error manager: a failure or a warning jumps back to the call that
// started the work.  Only plain C data lives between setjmp and longjmp.
struct ErrorManager {
    // Must stay the first member: libjpeg holds only a pointer to this part, and on_error casts it
    // back to the whole struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto *em = reinterpret_cast<ErrorManager *>(cinfo->err);
    std::longjmp(em->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
    // Level -1 is a warning (corrupt data, a premature end); trace levels are
    // ignored.
    if (level < 0) on_error(cinfo);
}

void no_output(j_common_ptr) {}

// The defaults go in first because jpeg_std_error fills every handler and would overwrite the
// three replaced here.
void install(ErrorManager &em) {
    jpeg_std_error(&em.pub);
    em.pub.error_exit = on_error;
    em.pub.emit_message = on_message;
    em.pub.output_message = no_output;
}

// The lower bounds also make the later casts to the unsigned JDIMENSION preserve the value.
bool valid_shape(int32_t width, int32_t height, int32_t components) {
    return width >= 1 && height >= 1 && width <= JPEG_MAX_DIMENSION &&
           height <= JPEG_MAX_DIMENSION && (components == 1 || components == 3);
}

// The libjpeg work of encode, kept free of C++ objects so that a longjmp out
// of it skips no destructor.  Returns false on failure; *mem is then freed.
bool encode_raw(const uint8_t *pixels, int32_t width, int32_t height, int32_t components,
                int32_t quality, bool force_baseline, unsigned char **mem, unsigned long *size) {
    jpeg_compress_struct cinfo;
    ErrorManager em;
    install(em);
    cinfo.err = &em.pub;
    // Armed before jpeg_create_compress, since that call can already report an error through the
    // handler.
    if (setjmp(em.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(*mem);
        *mem = nullptr;
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, mem, size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    // The colour space has to be set before jpeg_set_defaults, which derives the stream's colour
    // space and sampling from it. The defaults also reset the quality, so jpeg_set_quality
    // follows.
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, force_baseline ? TRUE : FALSE);
    jpeg_start_compress(&cinfo, TRUE);
    // Computed as size_t because row offsets can exceed 32 bits: at 65500 RGB pixels a row takes
    // 196500 bytes, and the last of 65500 rows starts near 12.9 billion.
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(components);
    // Hands over up to 16 rows per call; a height of 20 gives batches of 16 and 4. Progress comes
    // from next_scanline, which libjpeg advances.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[16];
        JDIMENSION n = 0;
        while (n < 16 && cinfo.next_scanline + n < cinfo.image_height) {
            rows[n] = const_cast<JSAMPROW>(pixels + (cinfo.next_scanline + n) * stride);
            n++;
        }
        jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

enum class DecodeResult { kOk, kShape, kFailed };

// On kFailed, out may already hold some decoded rows, because damage can surface at any point up
// to jpeg_finish_decompress.
DecodeResult decode_raw(const uint8_t *data, size_t n, int32_t width, int32_t height,
                        int32_t components, uint8_t *out) {
    jpeg_decompress_struct cinfo;
    ErrorManager em;
    install(em);
    cinfo.err = &em.pub;
    if (setjmp(em.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return DecodeResult::kFailed;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(n));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return DecodeResult::kFailed;
    }
    // The caller sized out from these arguments, so a larger stream would overrun it.
    if (cinfo.num_components != components ||
        cinfo.image_width != static_cast<JDIMENSION>(width) ||
        cinfo.image_height != static_cast<JDIMENSION>(height)) {
        jpeg_destroy_decompress(&cinfo);
        return DecodeResult::kShape;
    }
    // Goes between reading the header, which picks a default output colour space, and starting
    // decompression, which fixes it.
    cinfo.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != static_cast<JDIMENSION>(width) ||
        cinfo.output_height != static_cast<JDIMENSION>(height) ||
        cinfo.output_components != components) {
        jpeg_destroy_decompress(&cinfo);
        return DecodeResult::kShape;
    }
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[16];
        JDIMENSION want = 0;
        // A read may return fewer rows than asked for, so the row pointers are rebuilt from
        // output_scanline on each pass.
        while (want < 16 && cinfo.output_scanline + want < cinfo.output_height) {
            rows[want] = out + (cinfo.output_scanline + want) * stride;
            want++;
        }
        if (jpeg_read_scanlines(&cinfo, rows, want) == 0) {  // suspended: the data ended
            jpeg_destroy_decompress(&cinfo);
            return DecodeResult::kFailed;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return DecodeResult::kOk;
}

}  // namespace

// The pixels must cover width * height * components bytes, which cannot be checked here. When an
// error code is returned, *out keeps its former contents.
nqx_error_t encode(const uint8_t *pixels, int32_t width, int32_t height, int32_t components,
                   int32_t quality, bool force_baseline, std::vector<uint8_t> *out) {
    if (pixels == nullptr || out == nullptr || !valid_shape(width, height, components) ||
        quality < kMinQuality || quality > kMaxQuality) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return NQX_E_BAD_ARGS;
    }
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    if (!encode_raw(pixels, width, height, components, quality, force_baseline, &mem, &size)) {
        NQX_ERROR(NQX_E_CODEC);
        return NQX_E_CODEC;
    }
    out->assign(mem, mem + size);
    std::free(mem);
    return NQX_E_NONE;
}

nqx_error_t decode(const uint8_t *data, size_t n, int32_t width, int32_t height,
                   int32_t components, uint8_t *out) {
    if (out == nullptr || !valid_shape(width, height, components)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return NQX_E_BAD_ARGS;
    }
    // Empty input counts as an undecodable stream, not as a bad argument.
    if (data == nullptr || n == 0) {
        NQX_ERROR(NQX_E_CODEC);
        return NQX_E_CODEC;
    }
    switch (decode_raw(data, n, width, height, components, out)) {
    case DecodeResult::kOk: return NQX_E_NONE;
    case DecodeResult::kShape: NQX_ERROR(NQX_E_DAMAGED_ELEMENT); return NQX_E_DAMAGED_ELEMENT;
    case DecodeResult::kFailed: break;
    }
    NQX_ERROR(NQX_E_CODEC);
    return NQX_E_CODEC;
}

}  // namespace nqx::jpeg_image
