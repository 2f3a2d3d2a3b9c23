// Streaming codecs for compressed elements and chunks.  An encoder takes the
// uncompressed bytes in pieces of any size and hands compressed bytes to a
// sink as its bounded internal buffer fills; a decoder pulls compressed bytes
// from a source as it needs them.  Neither ever holds a whole element.
//
// Compression types (the numbers recorded in the file):
//   0 none        the bytes as they are (used for chunks stored raw)
//   1 run-length  rle.cpp
//   2 n-bit, with the value size and the kept bit field: nbit.cpp
//   3 skipping Huffman, with its skip size: skphuff.cpp
//   4 deflate (zlib stream) with its level: deflate.cpp
//   5 szip (libaec), with its options, block and scanline sizes: szip.cpp
//   7 JPEG of 8-bit grey images, with quality, rows and columns: jpeg.cpp
// Other types are known by number only: creating data with them is refused,
// and reading data stored with them fails (NQX_E_UNSUPPORTED).  Parameters
// are checked by one validator (validate_params) whether they come from a
// caller or from a file, before any codec sees them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/jpeg_image.h"
#include "nqx.h"

namespace nqx::codec {

// Where an encoder puts its output; false (error pushed) stops the encoder.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool put(const uint8_t *data, size_t n) = 0;
};

// Where a decoder gets its input: up to n bytes, 0 at the end, -1 on failure
// (error pushed).
class Source {
public:
    virtual ~Source() = default;
    virtual int32_t get(uint8_t *data, int32_t n) = 0;
};

class Encoder {
public:
    virtual ~Encoder() = default;
    // Encodes n more bytes; false (error pushed) on failure.
    virtual bool write(const uint8_t *data, size_t n, Sink &sink) = 0;
    // Ends the stream: everything still buffered reaches the sink.
    virtual bool finish(Sink &sink) = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Produces up to n bytes: the count (fewer only at the end of the stream),
    // 0 at the end, -1 (NQX_E_CODEC pushed) when the data are damaged or end
    // too early.
    virtual int32_t read(uint8_t *out, int32_t n, Source &source) = 0;
};

// Size of the codecs' internal buffers.
constexpr size_t kBufferSize = 64 * 1024;

// Parameter ranges of each type (the defaults fill in for a caller that gives
// no parameters).
constexpr int32_t kMaxSkipSize = 256;
constexpr int32_t kDefaultSkipSize = 1;
constexpr int32_t kMaxDeflateLevel = 9;
constexpr int32_t kDefaultDeflateLevel = 6;
constexpr int32_t kMaxSzipPixelsPerBlock = 32;    // even, from 2
constexpr int32_t kMaxSzipPixelsPerScanline = 4096;
constexpr int32_t kMinJpegQuality = jpeg_image::kMinQuality;
constexpr int32_t kMaxJpegQuality = jpeg_image::kMaxQuality;
constexpr int32_t kMaxJpegSide = 65500;           // libjpeg's own limit, rows and columns

// True for the types this library can encode and decode.
bool supported(int32_t comp_type);
// NQX_E_NONE when the parameters are in range for the type, else
// NQX_E_UNSUPPORTED (no codec) or NQX_E_BAD_ARGS; nothing is pushed.  Words
// the type does not use are not looked at.
nqx_error_t validate_params(int32_t comp_type, const nqx_comp_params &params);
// The exact data length a codec of validated parameters takes (JPEG: one
// image of rows * columns bytes), or -1 when any length goes.
int64_t fixed_length(int32_t comp_type, const nqx_comp_params &params);
// Fills defaults for null params, keeps only the words the type uses and
// checks them; 0, or the error code (pushed).
nqx_error_t normalize(int32_t comp_type, const nqx_comp_params *in, nqx_comp_params *out);

// The codec of a type; null with NQX_E_UNSUPPORTED pushed for a type without
// one or parameters out of its range.
std::unique_ptr<Encoder> make_encoder(int32_t comp_type, const nqx_comp_params &params);
std::unique_ptr<Decoder> make_decoder(int32_t comp_type, const nqx_comp_params &params);

// One codec per file; each is made only with validated parameters.
std::unique_ptr<Encoder> make_rle_encoder();
std::unique_ptr<Decoder> make_rle_decoder();
std::unique_ptr<Encoder> make_nbit_encoder(const nqx_comp_params &params);
std::unique_ptr<Decoder> make_nbit_decoder(const nqx_comp_params &params);
std::unique_ptr<Encoder> make_skphuff_encoder(int32_t skip_size);
std::unique_ptr<Decoder> make_skphuff_decoder(int32_t skip_size);
std::unique_ptr<Encoder> make_deflate_encoder(int32_t level);
std::unique_ptr<Decoder> make_deflate_decoder();
std::unique_ptr<Encoder> make_szip_encoder(const nqx_comp_params &params);
std::unique_ptr<Decoder> make_szip_decoder(const nqx_comp_params &params);
std::unique_ptr<Encoder> make_jpeg_encoder(const nqx_comp_params &params);
std::unique_ptr<Decoder> make_jpeg_decoder(const nqx_comp_params &params);

// Input buffering shared by the decoders: byte-at-a-time access to a source.
class InBuffer {
public:
    // The next byte (0 to 255), kEnd at the end of the source, kFailed on failure.
    static constexpr int kEnd = -1;
    static constexpr int kFailed = -2;
    int next(Source &source) {
        if (pos_ == len_ && !refill(source)) return failed_ ? kFailed : kEnd;
        return buf_[pos_++];
    }
    // Refills when empty; false at the end (or on failure).
    bool refill(Source &source);
    const uint8_t *data() const { return buf_.get() + pos_; }
    size_t available() const { return len_ - pos_; }
    void consume(size_t n) { pos_ += n; }

private:
    std::unique_ptr<uint8_t[]> buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    size_t pos_ = 0;
    size_t len_ = 0;
    bool failed_ = false;
};

// Output buffering shared by the encoders.
class OutBuffer {
public:
    bool put(uint8_t b, Sink &sink) {
        if (len_ == kBufferSize && !flush(sink)) return false;
        buf_[len_++] = b;
        return true;
    }
    // Appends n bytes at once.
    bool put(const uint8_t *data, size_t n, Sink &sink) {
        while (n > 0) {
            if (len_ == kBufferSize && !flush(sink)) return false;
            size_t k = std::min(n, kBufferSize - len_);
            std::memcpy(buf_.get() + len_, data, k);
            len_ += k;
            data += k;
            n -= k;
        }
        return true;
    }
    bool flush(Sink &sink);

private:
    std::unique_ptr<uint8_t[]> buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    size_t len_ = 0;
};

// Sinks and sources over memory, for whole chunks and for tests.
class VectorSink final : public Sink {
public:
    explicit VectorSink(std::vector<uint8_t> &out) : out_(out) {}
    bool put(const uint8_t *data, size_t n) override;

private:
    std::vector<uint8_t> &out_;
};

class MemorySource final : public Source {
public:
    MemorySource(const uint8_t *data, size_t n) : data_(data), n_(n) {}
    int32_t get(uint8_t *data, int32_t n) override;

private:
    const uint8_t *data_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace nqx::codec
