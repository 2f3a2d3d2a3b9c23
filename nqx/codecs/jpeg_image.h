// Whole-image JPEG coding through libjpeg-turbo, for rasters and for the
// JPEG compression of 8-bit data: grey for one component, YCbCr for three
// (RGB in memory).  libjpeg's own error handling would end the process and
// lets a damaged stream "succeed" with warnings; here every error and every
// warning is a failure returned to the caller, and nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nqx.h"

namespace nqx::jpeg_image {

constexpr int32_t kMinQuality = 1;
constexpr int32_t kMaxQuality = 100;
constexpr int32_t kDefaultQuality = 75;

// Encodes height rows of width pixels of `components` bytes (1 or 3), row
// after row, into a whole JPEG stream.  0, or the error code (pushed):
// NQX_E_BAD_ARGS for a shape or quality out of range, NQX_E_CODEC when the
// coder fails.
nqx_error_t encode(const uint8_t *pixels, int32_t width, int32_t height, int32_t components,
                   int32_t quality, bool force_baseline, std::vector<uint8_t> *out);

// Decodes a whole stream into out, which holds width * height * components
// bytes.  The stream's size and component count must be those given; they are
// checked before anything is written to out.  0, or the error code (pushed):
// NQX_E_DAMAGED_ELEMENT when the stream's shape differs, NQX_E_CODEC when it
// cannot be decoded or raises a warning (a truncated or corrupt stream).
nqx_error_t decode(const uint8_t *data, size_t n, int32_t width, int32_t height,
                   int32_t components, uint8_t *out);

}  // namespace nqx::jpeg_image
