// JPEG codec (compression type 7): the data are one 8-bit grey image of rows
// rows of columns bytes, row after row, and the stream is a whole JPEG file
// (baseline or not as force_baseline says, at the given quality) that any
// JPEG decoder reads.  JPEG codes whole images, so the encoder keeps the
// rows * columns bytes and codes them at finish, and the decoder decodes the
// whole stream at its first read and then serves the image.  Data of another
// length than rows * columns fail with NQX_E_CODEC_LENGTH; a stream that is
// damaged, cut short or of another size fails with NQX_E_CODEC.
#include <algorithm>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>

#include "codecs/codec.h"
#include "codecs/jpeg_image.h"
#include "core/error_stack.h"
#include "core/file_record.h"

namespace nqx::codec {
namespace {

static_assert(kMaxJpegSide == JPEG_MAX_DIMENSION);

size_t image_bytes(const nqx_comp_params &p) {
    return static_cast<size_t>(p.jpeg.rows) * static_cast<size_t>(p.jpeg.columns);
}

class JpegEncoder final : public Encoder {
public:
    explicit JpegEncoder(const nqx_comp_params &p) : p_(p), size_(image_bytes(p)) {}

    bool write(const uint8_t *data, size_t n, Sink &) override {
        if (n > size_ - image_.size()) return fail(NQX_E_CODEC_LENGTH);
        try {
            // Reserved at the first write: validated shapes stay below 2^31 bytes.
            if (image_.capacity() < size_) image_.reserve(size_);
            image_.insert(image_.end(), data, data + n);
        } catch (const std::bad_alloc &) {
            return fail(NQX_E_NO_MEMORY);
        }
        return true;
    }

    bool finish(Sink &sink) override {
        if (image_.size() != size_) return fail(NQX_E_CODEC_LENGTH);
        std::vector<uint8_t> stream;
        if (jpeg_image::encode(image_.data(), p_.jpeg.columns, p_.jpeg.rows, 1, p_.jpeg.quality,
                               p_.jpeg.force_baseline != 0, &stream) != NQX_E_NONE)
            return false;
        image_ = {};
        return sink.put(stream.data(), stream.size());
    }

private:
    bool fail(nqx_error_t code) {
        NQX_ERROR(code);
        return false;
    }

    nqx_comp_params p_;
    size_t size_;
    std::vector<uint8_t> image_;
};

class JpegDecoder final : public Decoder {
public:
    explicit JpegDecoder(const nqx_comp_params &p) : p_(p) {}

    int32_t read(uint8_t *out, int32_t n, Source &source) override {
        if (failed_) return codec_error();
        if (!decoded_ && !decode_all(source)) {
            failed_ = true;
            return -1;
        }
        size_t take = std::min(image_.size() - pos_, static_cast<size_t>(std::max(n, 0)));
        if (take > 0) std::memcpy(out, image_.data() + pos_, take);
        pos_ += take;
        return static_cast<int32_t>(take);
    }

private:
    bool decode_all(Source &source) {
        try {
            return decode_stream(source);
        } catch (const std::bad_alloc &) {
            NQX_ERROR(NQX_E_NO_MEMORY);
            return false;
        }
    }

    // The image is allocated only once the whole stream is read.
    bool decode_stream(Source &source) {
        std::vector<uint8_t> stream;
        std::vector<uint8_t> piece(kBufferSize);
        for (;;) {
            int32_t got = source.get(piece.data(), static_cast<int32_t>(piece.size()));
            if (got < 0) return false;
            if (got == 0) break;
            if (stream.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxOffset)) {
                codec_error();
                return false;
            }
            stream.insert(stream.end(), piece.data(), piece.data() + got);
        }
        image_.resize(image_bytes(p_));
        // The image's shape is checked against the parameters before a pixel
        // is written; any difference is damage to the stream.
        if (jpeg_image::decode(stream.data(), stream.size(), p_.jpeg.columns, p_.jpeg.rows, 1,
                               image_.data()) != NQX_E_NONE) {
            codec_error();
            return false;
        }
        decoded_ = true;
        return true;
    }

    int32_t codec_error() {
        NQX_ERROR(NQX_E_CODEC);
        return -1;
    }

    nqx_comp_params p_;
    std::vector<uint8_t> image_;
    size_t pos_ = 0;
    bool decoded_ = false;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<Encoder> make_jpeg_encoder(const nqx_comp_params &params) {
    return std::make_unique<JpegEncoder>(params);
}
std::unique_ptr<Decoder> make_jpeg_decoder(const nqx_comp_params &params) {
    return std::make_unique<JpegDecoder>(params);
}

}  // namespace nqx::codec
