/*
 * Generates repeatable pixels and palettes, stores images through the library's raster calls and
 * reads them back. The readers step through a file by repeated dimension and image calls, whose
 * position the library keeps between calls, so they restart it on both sides of the loop.
 */
#include "raster_fixtures.h"

#include "nqx.h"

namespace nqxtest {

// Both bounds are included: low 10 and high 13 give a span of 4 and values 10 to 13. Low must not
// exceed high, as a low of high + 1 makes the span 0 and the remainder divides by it.
std::vector<uint8_t> noise(size_t count, uint32_t seed, uint8_t low, uint8_t high) {
    std::vector<uint8_t> out(count);
    // The added 1 keeps seed 0 from starting at state 0, which the shifts and xors could never
    // leave.
    uint32_t x = seed * 2654435761u + 1;
    const uint32_t span = uint32_t{high} - low + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(low + (x >> 8) % span);
    }
    return out;
}

std::vector<uint8_t> rainbow_palette() {
    std::vector<uint8_t> pal(768);
    for (int i = 0; i < 256; i++) {
        pal[3 * i] = static_cast<uint8_t>(i);
        // Wraps at 256: entry 31 gives 257, stored as 1, so its colour is (31, 1, 224).
        pal[3 * i + 1] = static_cast<uint8_t>((i * 7 + 40) & 255);
        pal[3 * i + 2] = static_cast<uint8_t>(255 - i);
    }
    return pal;
}

std::vector<uint8_t> ramp_palette() {
    std::vector<uint8_t> rgb(768);
    for (int i = 0; i < 256; i++) {
        rgb[3 * i] = static_cast<uint8_t>(i);
        rgb[3 * i + 1] = static_cast<uint8_t>(255 - i);
        rgb[3 * i + 2] = 0;
    }
    return rgb;
}

bool add_indexed(const std::string &path, const IndexedImage &image, uint16_t compress) {
    // The palette call names no file or image, so it is repeated for each image, with null for
    // none, instead of relying on what an earlier call set.
    if (DFR8setpalette(image.palette.empty() ? nullptr : image.palette.data()) != 0) return false;
    return DFR8addimage(path.c_str(), image.pixels.data(), image.width, image.height, compress) == 0;
}

bool add_rgb(const std::string &path, const RgbImage &image) {
    return DF24addimage(path.c_str(), image.pixels.data(), image.width, image.height) == 0;
}

bool make_first_external(const std::string &path, uint16_t tag, const std::string &external) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    if (fid == -1) return false;
    bool ok = false;
    int32_t aid = Hstartread(fid, tag, NQX_WILDCARD);
    if (aid != -1) {
        uint16_t ref = 0;
        int32_t length = 0;
        // The ref and length are taken while the access is open, because the external element is
        // created under the same tag and ref with that length.
        Hinquire(aid, nullptr, nullptr, &ref, &length, nullptr, nullptr, nullptr, nullptr);
        Hendaccess(aid);
        int32_t xid = HXcreate(fid, tag, ref, external.c_str(), 0, length);
        ok = xid != -1 && Hendaccess(xid) == 0;
    }
    // Hclose stands first so that the file is closed even when an earlier step failed.
    return Hclose(fid) == 0 && ok;
}

bool make_image_data_external(const std::string &path, const std::string &external) {
    return make_first_external(path, NQX_TAG_RASTER_IMAGE, external);
}

std::vector<IndexedImage> read_indexed(const std::string &path) {
    std::vector<IndexedImage> images;
    DFR8restart();
    IndexedImage im;
    int32_t has_palette = 0;
    while (DFR8getdims(path.c_str(), &im.width, &im.height, &has_palette) == 0) {
        im.pixels.assign(static_cast<size_t>(im.width) * static_cast<size_t>(im.height), 0);
        std::vector<uint8_t> pal(768, 0);
        // A failed read ends the walk, so the caller gets the images before it and sees the
        // failure as a short list.
        if (DFR8getimage(path.c_str(), im.pixels.data(), im.width, im.height, pal.data()) != 0)
            break;
        // The buffer is passed for every image but kept only when the dimensions call reported a
        // palette.
        im.palette = has_palette ? pal : std::vector<uint8_t>{};
        images.push_back(im);
    }
    DFR8restart();
    return images;
}

std::vector<RgbImage> read_rgb(const std::string &path) {
    std::vector<RgbImage> images;
    DF24restart();
    RgbImage im;
    int32_t interlace = 0;
    while (DF24getdims(path.c_str(), &im.width, &im.height, &interlace) == 0) {
        // Three bytes per pixel: a 2 by 2 image needs 12.
        im.pixels.assign(static_cast<size_t>(im.width) * static_cast<size_t>(im.height) * 3, 0);
        if (DF24getimage(path.c_str(), im.pixels.data(), im.width, im.height) != 0) break;
        images.push_back(im);
    }
    DF24restart();
    return images;
}

}  // namespace nqxtest
