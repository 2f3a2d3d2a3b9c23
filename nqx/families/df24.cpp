// 24-bit raster images (DF24), by file name, over the shared image layout:
// three components, RGB triples, pixel-interleaved.
#include "core/error_stack.h"
#include "families/named_file.h"
#include "families/raster_image.h"
#include "families/raster_walk.h"
#include "nqx.h"
#include "api_guard.h"

namespace nqx {
namespace {

// Settings and walk positions shared by the calls below for the life of the process. The
// compression fields are not tied to a file: they apply to each later write, whatever its name,
// until DF24setcompress changes them.
struct State {
    raster::Walks walks{raster::is_24bit_image};
    int32_t compression = NQX_RASTER_COMP_NONE;
    int32_t quality = NQX_JPEG_DEFAULT_QUALITY;
    bool force_baseline = true;
};

// Declared ahead because the two functions need each other: state() registers forget_file, which
// itself calls state().
State &state();

void forget_file(const named::Identity &id) { state().walks.forget(id); }

State &state() {
    static State s;
    static bool listening = false;
    if (!listening) {
        // Set before registering, so that a call back into state() from there would not register a
        // second time.
        listening = true;
        named::on_new_file(forget_file);
    }
    return s;
}

int32_t write(const char *filename, const void *image, int32_t width, int32_t height,
              named::Mode mode) {
    if (image == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    named::Call f(filename, mode);
    if (!f.ok()) return -1;
    const State &s = state();
    raster::NewImage ni;
    ni.pixels = image;
    ni.width = width;
    ni.height = height;
    ni.ncomp = 3;
    ni.compression = s.compression;
    ni.quality = s.quality;
    ni.force_baseline = s.force_baseline;
    // finish is told whether the image was written, and its own result decides the return value,
    // so a failure while finishing also reaches the caller.
    return f.finish(raster::write_image(f.id(), ni, nullptr) == NQX_E_NONE) ? NQX_SUCCEED : NQX_FAIL;
}

}  // namespace
}  // namespace nqx

using namespace nqx;

extern "C" {

// Each successful call moves the walk on by one image, so calling twice skips one. Null outputs
// are passed over.
int32_t DF24getdims(const char *filename, int32_t *width, int32_t *height, int32_t *interlace) try {
    ApiScope scope;
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    State &s = state();
    raster::Walk &w = s.walks.of(f.identity());
    if (s.walks.announce(f, w) != NQX_E_NONE) return -1;
    if (width) *width = w.image.width;
    if (height) *height = w.image.height;
    if (interlace) *interlace = NQX_INTERLACE_PIXEL;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DF24getimage(const char *filename, void *image, int32_t width, int32_t height) try {
    ApiScope scope;
    if (image == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    State &s = state();
    raster::Walk &w = s.walks.of(f.identity());
    // An image announced but not yet read is the one delivered; otherwise the call steps forward
    // itself. Calling this repeatedly without DF24getdims therefore yields successive images,
    // since each call leaves read set.
    if (!(w.announced && !w.read) && s.walks.announce(f, w) != NQX_E_NONE) return -1;
    // Set before the size check and the read, so a call that fails there still uses up the image.
    w.read = true;
    raster::Image im;
    if (raster::read_image(f.id(), w.image.ref, &im) != NQX_E_NONE) return -1;
    // The size must match exactly: read_pixels is given no buffer length, so width and height are
    // the caller's only statement of it.
    if (!raster::is_24bit_image(im) || width != im.width || height != im.height) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    return raster::read_pixels(f.id(), im, static_cast<uint8_t *>(image)) == NQX_E_NONE ? NQX_SUCCEED
                                                                                        : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t DF24putimage(const char *filename, const void *image, int32_t width, int32_t height) try {
    ApiScope scope;
    return write(filename, image, width, height, named::Mode::kCreate);
} NQX_API_CATCH(-1)

int32_t DF24addimage(const char *filename, const void *image, int32_t width, int32_t height) try {
    ApiScope scope;
    return write(filename, image, width, height, named::Mode::kAppend);
} NQX_API_CATCH(-1)

int32_t DF24setcompress(int32_t type, const nqx_comp_params *params) try {
    ApiScope scope;
    if (type != NQX_RASTER_COMP_NONE && type != NQX_RASTER_COMP_JPEG && type != NQX_RASTER_COMP_RLE) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    State &s = state();
    if (type == NQX_RASTER_COMP_JPEG) {
        int32_t quality = params ? params->jpeg.quality : NQX_JPEG_DEFAULT_QUALITY;
        // Checked before anything is stored, so a refused call leaves the earlier settings in
        // force.
        if (quality < 1 || quality > 100) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return -1;
        }
        s.quality = quality;
        s.force_baseline = params ? params->jpeg.force_baseline != 0 : true;
    }
    s.compression = type;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DF24restart(void) try {
    ApiScope scope;
    // Only the walks are reset; compression settings stay.
    state().walks.restart();
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DF24nimages(const char *filename) try {
    ApiScope scope;
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    return state().walks.count(f);
} NQX_API_CATCH(-1)

}  // extern "C"
