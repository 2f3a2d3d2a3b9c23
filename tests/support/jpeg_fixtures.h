// Real JPEG streams made with libjpeg-turbo for the tests and benchmarks, and
// the same library as the judge that decodes what the programs give back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nqxtest {

struct JpegOptions {
    int width = 16;
    int height = 8;
    int components = 3;         // 1 grey, 3 colour, 4 CMYK
    bool progressive = false;   // frame header 0xC2 (0xCA with arith)
    bool arith = false;         // arithmetic coding: frame header 0xC9
    int restart_interval = 0;   // MCUs between restart markers, 0 for none
    int quality = 75;
    std::vector<uint8_t> app1;  // an APP1 segment's payload, written after the start
};

// The whole JPEG stream; the pixels are a fixed pattern of the size asked.
std::vector<uint8_t> make_jpeg(const JpegOptions &options);

struct DecodedJpeg {
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<uint8_t> pixels;
};

// Decodes a whole stream; ok is false when the library refuses it.
DecodedJpeg decode_jpeg(const std::vector<uint8_t> &bytes);

// Offset of the first marker 0xFF code at or after `from` (segments are not
// skipped: for streams the test built itself), or -1.
long find_marker(const std::vector<uint8_t> &bytes, uint8_t code, size_t from = 0);

}  // namespace nqxtest
