// The one image layout that DFR8, DF24 and GR share (and that jpegimport
// writes): a raster image group (306) listing (300, ref), (303, ref) and,
// with a palette, (301, ref).  The image dimension record (300) points at the
// number-type record (106) and names how 303 is coded by its compression tag:
// 0 plain or a run-length compressed element, 12 IMCOMP, 15 / 16 a whole JPEG
// stream (13 / 14 the older split form).  A palette is 768 bytes, also
// reachable under tag 201.  Layout and checks: docs/format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "nqx.h"
#include "nqx_records.h"

namespace nqx::raster {

constexpr int32_t kPaletteBytes = NQX_PALETTE_BYTES;
constexpr int32_t kPaletteEntries = NQX_PALETTE_ENTRIES;
constexpr uint16_t kCompTagNone = NQX_IMAGE_COMP_NONE;
constexpr uint16_t kCompTagImcomp = NQX_IMAGE_COMP_IMCOMP;

// What the records of one image say, checked.
struct Image {
    uint16_t ref = 0;          // of the group
    int32_t width = 0;
    int32_t height = 0;
    int32_t ncomp = 0;
    int32_t interlace = 0;
    int32_t number_type = 0;   // NQX_NT_*, with NQX_NT_NATIVE for machine order
    int32_t value_size = 0;    // bytes per value
    uint16_t comp_tag = 0;
    uint16_t comp_ref = 0;
    uint16_t data_ref = 0;     // of 303
    bool has_palette = false;
    uint16_t lut_ref = 0;      // of 301
    bool elsewhere = false;    // a record is kept in another file
    // Bytes of the decoded image in memory (at most 2^31 - 1).
    int64_t bytes() const { return int64_t{width} * height * ncomp * value_size; }
};

// Bytes per value of a number type, 0 for a type the rasters do not know.
int32_t value_size(int32_t number_type);
bool is_8bit_type(int32_t number_type);
// One component of an 8-bit type, pixel interlace: what DFR8 walks.
bool is_8bit_image(const Image &im);
// Three components of an 8-bit type, pixel interlace: what DF24 walks.
bool is_24bit_image(const Image &im);

// Reads and checks the group (306, ref) and its records.  0, or the code
// pushed: NQX_E_DAMAGED_ELEMENT for records that are missing, of the wrong
// size or out of range, NQX_E_UNSUPPORTED for an unknown compression tag.
nqx_error_t read_image(int32_t fid, uint16_t ref, Image *out);
// Decodes the pixels into out (im.bytes() bytes, pixel interlace, values in
// machine order); every size is checked before out is touched.
nqx_error_t read_pixels(int32_t fid, const Image &im, uint8_t *out);
// The same into the library's own memory, which is taken only as the image's
// elements give bytes: for a caller that needs part of the image.
nqx_error_t read_pixels(int32_t fid, const Image &im, std::vector<uint8_t> *out);
// The image's 768-byte palette.
nqx_error_t read_palette(int32_t fid, const Image &im, uint8_t *out);
// How the image's data are stored: an NQX_RASTER_COMP_* code, or -1 (the
// error pushed) when its data element cannot be inquired.
int32_t raster_code(int32_t fid, const Image &im);
// The coded data of a JPEG or IMCOMP image as stored (a JPEG stream whole,
// its older split form joined), never decoded; NQX_E_BAD_ARGS for an image
// of another code.
nqx_error_t read_coded(int32_t fid, const Image &im, std::vector<uint8_t> *out);

// Where a raster image group stands in directory order (see access_place).
constexpr int64_t kNoPlace = -1;
// The next element matching tag and ref (0: any) at or after place `from` in
// directory order: its place (kNoPlace at the end, nothing pushed) and ref.
int64_t next_element(int32_t fid, uint16_t tag, uint16_t ref, int64_t from, uint16_t *found);
// The next raster image group at or after place `from`, as next_element.
int64_t next_group(int32_t fid, int64_t from, uint16_t *ref);
// The place of group (306, ref), or kNoPlace (nothing pushed).
int64_t group_place(int32_t fid, uint16_t ref);
// Calls f with the ref of every raster image group, in directory order.
void for_each_group(int32_t fid, const std::function<void(uint16_t)> &f);

struct NewImage {
    const void *pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t ncomp = 1;
    int32_t number_type = NQX_NT_UCHAR8;
    int32_t compression = NQX_RASTER_COMP_NONE;  // NQX_RASTER_COMP_*
    int32_t quality = NQX_JPEG_DEFAULT_QUALITY;
    bool force_baseline = true;
    const uint8_t *palette = nullptr;  // 768 bytes, or none
    uint16_t ref = 0;                  // 0: a new ref
    // Data already coded with `compression` (JPEG or IMCOMP, from read_coded),
    // written as they are instead of coding `pixels`, which are not read.
    const std::vector<uint8_t> *coded = nullptr;
};

// Writes a whole image: 106, the JPEG header element, 300, 303, the palette
// (301 and 201), the group last; their entries reach the directory together
// at the end, or (on any failure) none does.  0 and the image's ref, or the
// code pushed.
nqx_error_t write_image(int32_t fid, const NewImage &image, uint16_t *ref_out);

}  // namespace nqx::raster
