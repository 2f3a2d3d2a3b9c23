// 8-bit raster images (DFR8), by file name, over the shared image layout.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/error_stack.h"
#include "core/file_query.h"
#include "families/named_file.h"
#include "families/raster_image.h"
#include "families/raster_walk.h"
#include "nqx.h"
#include "api_guard.h"

namespace nqx {
namespace {

using Palette = std::array<uint8_t, raster::kPaletteBytes>;

// A ref waiting for one later write. There is a single slot, so a new DFR8writeref replaces the
// one before, even for another file.
struct WriteRef {
    bool set = false;
    uint16_t ref = 0;
    std::string name;           // the file as named
    bool known = false;         // the file existed: its identity
    named::Identity identity;
};

// Settings and positions that outlive a call. The palette and the JPEG settings apply to every
// later write of any file until changed; no palette set means images are written without one.
struct State {
    raster::Walks walks{raster::is_8bit_image};
    std::optional<Palette> palette;
    int32_t quality = NQX_JPEG_DEFAULT_QUALITY;
    bool force_baseline = true;
    uint16_t last_ref = 0;
    WriteRef write_ref;
};

State &state();

// A file the library creates is not the one a write ref was given for, even
// when it takes the identity of one deleted since.
void forget_file(const named::Identity &id) {
    State &s = state();
    s.walks.forget(id);
    // A ref given by name only (known is false) is kept, because the creation of that file is what
    // it waits for.
    if (s.write_ref.set && s.write_ref.known && s.write_ref.identity == id) s.write_ref.set = false;
}

State &state() {
    static State s;
    static bool listening = false;
    // Registered once, on first use. The function is declared ahead of forget_file because each of
    // the two refers to the other.
    if (!listening) {
        listening = true;
        named::on_new_file(forget_file);
    }
    return s;
}

// Pushes no error of its own, so it suits only results whose cause the callee has already
// reported.
int32_t fail_if(nqx_error_t e) { return e == NQX_E_NONE ? NQX_SUCCEED : NQX_FAIL; }

// True for anything not tagged IMCOMP, including uncompressed and RLE images, so it tells JPEG
// apart only once those are ruled out, as DFR8addstored does first.
bool is_jpeg_code(const raster::Image &im) { return im.comp_tag != raster::kCompTagImcomp; }

bool valid_code(int32_t code) {
    return code == NQX_RASTER_COMP_NONE || code == NQX_RASTER_COMP_RLE ||
           code == NQX_RASTER_COMP_IMCOMP || code == NQX_RASTER_COMP_JPEG;
}

// The ref DFR8writeref gave for this file, taken once.
uint16_t take_write_ref(const char *filename, const named::Call &f) {
    WriteRef &w = state().write_ref;
    if (!w.set) return 0;
    // A file that existed is matched by identity, so any path to it will do. One that did not is
    // matched by the exact string: a ref given for "a.nqx" is not taken by a write to "./a.nqx". A
    // mismatch leaves the ref waiting.
    bool same = w.known ? f.identity() == w.identity : w.name == filename;
    if (!same) return 0;
    // Used up before the write is tried, so a write that then fails does not leave the ref for the
    // next one.
    w.set = false;
    return w.ref;
}

int32_t write(const char *filename, const void *image, int32_t width, int32_t height,
              uint16_t compress, named::Mode mode) {
    State &s = state();
    // Arguments are checked before the file is opened, so a bad call does not reach an existing
    // file in create mode.
    if (!valid_code(compress) || image == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    if (compress == NQX_RASTER_COMP_IMCOMP && !s.palette) {
        NQX_ERROR(NQX_E_BAD_ARGS);  // IMCOMP codes against the palette in force
        return -1;
    }
    named::Call f(filename, mode);
    if (!f.ok()) return -1;
    raster::NewImage ni;
    ni.pixels = image;
    ni.width = width;
    ni.height = height;
    ni.compression = compress;
    ni.quality = s.quality;
    ni.force_baseline = s.force_baseline;
    // Borrowed from the state, not copied here; the state's palette must stay unchanged until
    // write_image returns.
    ni.palette = s.palette ? s.palette->data() : nullptr;
    ni.ref = take_write_ref(filename, f);
    uint16_t ref = 0;
    nqx_error_t e = raster::write_image(f.id(), ni, &ref);
    // The outcome is passed to finish, which also has its say: last_ref moves only when both the
    // write and the finish succeed.
    if (!f.finish(e == NQX_E_NONE)) return NQX_FAIL;
    s.last_ref = ref;
    return NQX_SUCCEED;
}

}  // namespace
}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t DFR8getdims(const char *filename, int32_t *width, int32_t *height, int32_t *has_palette) try {
    ApiScope scope;
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    State &s = state();
    raster::Walk &w = s.walks.of(f.identity());
    // The announced image stays in the walk, and a following DFR8getimage reads that same image
    // instead of moving on.
    if (s.walks.announce(f, w) != NQX_E_NONE) return -1;
    if (width) *width = w.image.width;
    if (height) *height = w.image.height;
    if (has_palette) *has_palette = w.image.has_palette ? 1 : 0;
    s.last_ref = w.image.ref;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFR8getimage(const char *filename, uint8_t *image, int32_t width, int32_t height,
                     uint8_t *pal) try {
    ApiScope scope;
    if (image == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    State &s = state();
    raster::Walk &w = s.walks.of(f.identity());
    // An image announced by DFR8getdims and not yet read is used as it is; otherwise this call
    // announces one itself. So getdims, getimage, getimage reads the announced image first and
    // then lets the second getimage find its own.
    if (!(w.announced && !w.read) && s.walks.announce(f, w) != NQX_E_NONE) return -1;
    // Marked before the pixels are read, so a call that fails further down, for example on wrong
    // dimensions, has still consumed the announcement.
    w.read = true;
    // The records again: the file may have changed since the announcement
    // (when it did not, they are what the announcement decoded).
    raster::Image im;
    nqx_error_t e = s.walks.image(f, w.image.ref, &im);
    if (e != NQX_E_NONE) return -1;
    // Set before the dimensions are compared, so DFR8lastref names this image even when the call
    // is then refused.
    s.last_ref = im.ref;
    // The dimensions must match exactly, not merely be large enough: they are the caller's word on
    // the size of its buffer, and read_pixels is given no size.
    if (!raster::is_8bit_image(im) || width != im.width || height != im.height) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    e = raster::read_pixels(f.id(), im, image);
    // Without a palette in the image, pal is left untouched and the call still succeeds;
    // has_palette from DFR8getdims tells the two cases apart.
    if (e == NQX_E_NONE && pal != nullptr && im.has_palette) e = raster::read_palette(f.id(), im, pal);
    return fail_if(e);
} NQX_API_CATCH(-1)

int32_t DFR8setpalette(const uint8_t *pal) try {
    ApiScope scope;
    State &s = state();
    if (pal == nullptr) {
        s.palette.reset();
    } else {
        s.palette.emplace();
        // Copies all 768 bytes, so the caller may reuse its buffer at once.
        std::copy(pal, pal + raster::kPaletteBytes, s.palette->begin());
    }
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFR8putimage(const char *filename, const void *image, int32_t width, int32_t height,
                     uint16_t compress) try {
    ApiScope scope;
    return write(filename, image, width, height, compress, named::Mode::kCreate);
} NQX_API_CATCH(-1)

int32_t DFR8addimage(const char *filename, const void *image, int32_t width, int32_t height,
                     uint16_t compress) try {
    ApiScope scope;
    return write(filename, image, width, height, compress, named::Mode::kAppend);
} NQX_API_CATCH(-1)

int32_t DFR8setcompress(int32_t type, const nqx_comp_params *params) try {
    ApiScope scope;
    if (!valid_code(type)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    // Other types have no settings to keep, so they succeed without effect; the method itself is
    // chosen by the compress argument of each write.
    if (type != NQX_RASTER_COMP_JPEG) return NQX_SUCCEED;
    State &s = state();
    int32_t quality = params ? params->jpeg.quality : NQX_JPEG_DEFAULT_QUALITY;
    // Both ends are allowed: 1 and 100 pass, 0 and 101 fail and leave the earlier settings in
    // force.
    if (quality < 1 || quality > 100) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    s.quality = quality;
    s.force_baseline = params ? params->jpeg.force_baseline != 0 : true;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

uint16_t DFR8lastref(void) try {
    ApiScope scope;
    return state().last_ref;
} NQX_API_CATCH(0)

int32_t DFR8writeref(const char *filename, uint16_t ref) try {
    ApiScope scope;
    if (filename == nullptr || *filename == '\0' || ref == 0) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    // Built aside and stored only at the end, so a refused call leaves an earlier waiting ref as
    // it was.
    WriteRef w;
    w.set = true;
    w.ref = ref;
    w.name = filename;
    w.known = named::identity_of(filename, &w.identity);
    if (w.known) {
        named::Call f(filename, named::Mode::kRead);
        // A ref already in use is refused here, before any image is written.
        if (f.ok() && ref_in_use(f.id(), ref)) {
            NQX_ERROR(NQX_E_EXISTS);
            return -1;
        }
        HEclear();  // a file that is not (yet) an NQX file is checked when written
    }
    state().write_ref = w;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFR8readref(const char *filename, uint16_t ref) try {
    ApiScope scope;
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    State &s = state();
    return fail_if(s.walks.read_ref(f, s.walks.of(f.identity()), ref));
} NQX_API_CATCH(-1)

int32_t DFR8restart(void) try {
    ApiScope scope;
    // Affects reading positions only; the palette, the JPEG settings and a waiting write ref stay.
    state().walks.restart();
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFR8getcompress(const char *filename, uint16_t ref) try {
    ApiScope scope;
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    raster::Image im;
    // Looks the image up directly by ref, so neither the walk nor last_ref changes.
    if (raster::read_image(f.id(), ref, &im) != NQX_E_NONE) return -1;
    if (!raster::is_8bit_image(im)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    return raster::raster_code(f.id(), im);
} NQX_API_CATCH(-1)

int32_t DFR8addstored(const char *to, const char *from, uint16_t ref) try {
    ApiScope scope;
    raster::Image im;
    std::vector<uint8_t> coded, pixels;
    Palette palette{};
    {
        // The source is open only inside this block, so it is released before the target is
        // opened, also when both names mean one file. What the write needs is held in the locals
        // above.
        named::Call in(from, named::Mode::kRead);
        if (!in.ok() || raster::read_image(in.id(), ref, &im) != NQX_E_NONE) return -1;
        if (!raster::is_8bit_image(im)) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return -1;
        }
        int32_t code = raster::raster_code(in.id(), im);
        if (code != NQX_RASTER_COMP_JPEG && code != NQX_RASTER_COMP_IMCOMP) {
            // A code of -1 means raster_code itself failed, so no second error is added; an
            // uncompressed or RLE image is the caller's mistake and gets one.
            if (code != -1) NQX_ERROR(NQX_E_BAD_ARGS);
            return -1;
        }
        // Decoded once to know that the data are sound, never coded again.
        pixels.resize(static_cast<size_t>(im.bytes()));
        if (raster::read_coded(in.id(), im, &coded) != NQX_E_NONE ||
            raster::read_pixels(in.id(), im, pixels.data()) != NQX_E_NONE ||
            (im.has_palette && raster::read_palette(in.id(), im, palette.data()) != NQX_E_NONE))
            return -1;
    }
    named::Call f(to, named::Mode::kAppend);
    if (!f.ok()) return -1;
    raster::NewImage ni;
    ni.width = im.width;
    ni.height = im.height;
    ni.compression = is_jpeg_code(im) ? NQX_RASTER_COMP_JPEG : NQX_RASTER_COMP_IMCOMP;
    // The coded bytes are passed on in place of pixels, so a JPEG image loses no quality by the
    // copy. The pointer is to a local, which outlives the write.
    ni.coded = &coded;
    ni.palette = im.has_palette ? palette.data() : nullptr;
    // A ref given by DFR8writeref for the target is honoured here too, just as in write.
    ni.ref = take_write_ref(to, f);
    uint16_t new_ref = 0;
    nqx_error_t e = raster::write_image(f.id(), ni, &new_ref);
    if (e == NQX_E_NONE) state().last_ref = new_ref;
    return fail_if(e);
} NQX_API_CATCH(-1)

int32_t DFR8nimages(const char *filename) try {
    ApiScope scope;
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    // Asks the same walks object that reading uses, the one built with the 8-bit test.
    return state().walks.count(f);
} NQX_API_CATCH(-1)

}  // extern "C"
