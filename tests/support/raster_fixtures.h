// 8-bit and 24-bit images written and read through the library's raster
// calls, for the tests of the raster programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nqxtest {

struct IndexedImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;   // width x height palette indexes
    std::vector<uint8_t> palette;  // 768 bytes (RGB triples), or empty for none
};

struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // width x height x 3, pixel-interleaved
};

// Deterministic pseudo-random bytes.
std::vector<uint8_t> noise(size_t count, uint32_t seed, uint8_t low = 0, uint8_t high = 255);

// A palette of 256 distinct-looking colours.
std::vector<uint8_t> rainbow_palette();
// Entry i is (i, 255 - i, 0): the planes count up, count down, stay zero.
std::vector<uint8_t> ramp_palette();

// Appends an image to the file (created when absent); false on failure.
bool add_indexed(const std::string &path, const IndexedImage &image, uint16_t compress = 0);
bool add_rgb(const std::string &path, const RgbImage &image);

// Moves the data of the file's first element of `tag` into the external file
// `external` (an absolute path); false on failure.
bool make_first_external(const std::string &path, uint16_t tag, const std::string &external);
// The same for the data (tag 303) of the file's first image.
bool make_image_data_external(const std::string &path, const std::string &external);

// Every 8-bit (24-bit) image of the file in order; walks are restarted first.
std::vector<IndexedImage> read_indexed(const std::string &path);
std::vector<RgbImage> read_rgb(const std::string &path);

}  // namespace nqxtest
