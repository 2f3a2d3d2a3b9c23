// Szip codec (compression type 5): adaptive entropy coding of samples, the
// stream exactly as libaec writes it.  Parameters (checked before libaec is
// called, see validate_params): the options mask (NQX_SZIP_*), pixels per
// block, bits per value and pixels per scanline.  The data are big-endian
// values as the file stores them, so samples are taken most significant byte
// first unless the mask asks for LSB; 64-bit values travel as pairs of 32-bit
// samples, which libaec's sample sizes stop at.  A trailing partial sample is
// padded with zero bytes; the decoder may yield padding after the logical
// length, which readers ignore.
#include <libaec.h>

#include <algorithm>
#include <cstring>

#include "codecs/codec.h"
#include "core/error_stack.h"

namespace nqx::codec {
namespace {

aec_stream make_stream(const nqx_comp_params &p) {
    aec_stream s;
    std::memset(&s, 0, sizeof s);
    int bits = p.szip.bits_per_pixel == 64 ? 32 : p.szip.bits_per_pixel;
    s.bits_per_sample = static_cast<unsigned>(bits);
    s.block_size = static_cast<unsigned>(p.szip.pixels_per_block);
    int ppb = p.szip.pixels_per_block;
    int pps = p.szip.pixels_per_scanline * (p.szip.bits_per_pixel == 64 ? 2 : 1);
    s.rsi = static_cast<unsigned>(std::clamp((pps + ppb - 1) / ppb, 1, 4096));
    // Even block sizes other than 8, 16, 32 are legal for this format.
    unsigned flags = AEC_NOT_ENFORCE;
    if ((p.szip.options_mask & NQX_SZIP_LSB) == 0) flags |= AEC_DATA_MSB;
    if (p.szip.options_mask & NQX_SZIP_NN) flags |= AEC_DATA_PREPROCESS;
    s.flags = flags;
    return s;
}

size_t sample_bytes(const nqx_comp_params &p) {
    return p.szip.bits_per_pixel == 64 ? 4 : static_cast<size_t>(p.szip.bits_per_pixel / 8);
}

class SzipEncoder final : public Encoder {
public:
    explicit SzipEncoder(const nqx_comp_params &p) : s_(make_stream(p)), sample_(sample_bytes(p)) {
        ok_ = aec_encode_init(&s_) == AEC_OK;
    }
    ~SzipEncoder() override {
        if (ok_) aec_encode_end(&s_);
    }

    bool write(const uint8_t *data, size_t n, Sink &sink) override {
        if (!ok_) return fail(NQX_E_CODEC);
        // libaec takes whole samples only: carry a partial one to the next write.
        while (n > 0 && partial_len_ > 0) {
            partial_[partial_len_++] = *data++;
            n--;
            if (partial_len_ == sample_) {
                partial_len_ = 0;
                if (!run(partial_, sample_, AEC_NO_FLUSH, sink)) return false;
            }
        }
        size_t whole = n - n % sample_;
        if (whole > 0 && !run(data, whole, AEC_NO_FLUSH, sink)) return false;
        for (size_t i = whole; i < n; i++) partial_[partial_len_++] = data[i];
        return true;
    }

    bool finish(Sink &sink) override {
        if (!ok_) return fail(NQX_E_CODEC);
        if (partial_len_ > 0) {
            while (partial_len_ < sample_) partial_[partial_len_++] = 0;
            partial_len_ = 0;
            if (!run(partial_, sample_, AEC_NO_FLUSH, sink)) return false;
        }
        return run(nullptr, 0, AEC_FLUSH, sink);
    }

private:
    bool run(const uint8_t *data, size_t n, int flush, Sink &sink) {
        s_.next_in = data;
        s_.avail_in = n;
        do {
            s_.next_out = out_.get();
            s_.avail_out = kBufferSize;
            if (aec_encode(&s_, flush) != AEC_OK) return fail(NQX_E_CODEC);
            size_t made = kBufferSize - s_.avail_out;
            if (made > 0 && !sink.put(out_.get(), made)) return false;
            // Draining a flush may take more than one output buffer.
        } while (s_.avail_in > 0 || (flush == AEC_FLUSH && s_.avail_out == 0));
        return true;
    }

    bool fail(nqx_error_t code) {
        NQX_ERROR(code);
        return false;
    }

    aec_stream s_;
    size_t sample_;
    bool ok_ = false;
    uint8_t partial_[8] = {};
    size_t partial_len_ = 0;
    std::unique_ptr<uint8_t[]> out_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
};

class SzipDecoder final : public Decoder {
public:
    explicit SzipDecoder(const nqx_comp_params &p) : s_(make_stream(p)) {
        ok_ = aec_decode_init(&s_) == AEC_OK;
    }
    ~SzipDecoder() override {
        if (ok_) aec_decode_end(&s_);
    }

    int32_t read(uint8_t *out, int32_t n, Source &source) override {
        if (!ok_) {
            NQX_ERROR(NQX_E_CODEC);
            return -1;
        }
        int32_t done = 0;
        while (done < n) {
            if (out_pos_ == out_len_) {
                int32_t got = decode_more(source);
                if (got < 0) return -1;
                if (got == 0) break;
            }
            size_t take = std::min(out_len_ - out_pos_, static_cast<size_t>(n - done));
            std::memcpy(out + done, out_.get() + out_pos_, take);
            out_pos_ += take;
            done += static_cast<int32_t>(take);
        }
        return done;
    }

private:
    // Decodes into the output buffer, whose size is a multiple of every sample
    // size (libaec writes whole samples only); bytes made, 0 at the end of
    // the stream, -1 on failure.
    int32_t decode_more(Source &source) {
        out_pos_ = 0;
        out_len_ = 0;
        bool starved = false;
        for (;;) {
            if ((in_len_ == in_pos_ || starved) && !at_end_ && !refill(source)) return -1;
            s_.next_in = in_.get() + in_pos_;
            s_.avail_in = in_len_ - in_pos_;
            s_.next_out = out_.get();
            s_.avail_out = kBufferSize;
            if (aec_decode(&s_, AEC_NO_FLUSH) != AEC_OK) {
                NQX_ERROR(NQX_E_CODEC);
                return -1;
            }
            size_t used = (in_len_ - in_pos_) - s_.avail_in;
            in_pos_ += used;
            out_len_ = kBufferSize - s_.avail_out;
            if (out_len_ > 0) return static_cast<int32_t>(out_len_);
            // No progress: more input is needed, or the stream has ended.
            starved = used == 0;
            if (starved && at_end_) return 0;
        }
    }

    // Keeps the unread input and appends what the source has; false (error
    // pushed) when the source fails or the input makes no progress.
    bool refill(Source &source) {
        size_t keep = in_len_ - in_pos_;
        if (keep > 0 && in_pos_ > 0) std::memmove(in_.get(), in_.get() + in_pos_, keep);
        in_pos_ = 0;
        in_len_ = keep;
        if (keep == kBufferSize) {  // a whole buffer that decodes to nothing is damage
            NQX_ERROR(NQX_E_CODEC);
            return false;
        }
        int32_t got = source.get(in_.get() + keep, static_cast<int32_t>(kBufferSize - keep));
        if (got < 0) return false;
        if (got == 0) at_end_ = true;
        in_len_ += static_cast<size_t>(got);
        return true;
    }

    aec_stream s_;
    bool ok_ = false;
    std::unique_ptr<uint8_t[]> in_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    size_t in_pos_ = 0;
    size_t in_len_ = 0;
    bool at_end_ = false;
    std::unique_ptr<uint8_t[]> out_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    size_t out_pos_ = 0;
    size_t out_len_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> make_szip_encoder(const nqx_comp_params &params) {
    return std::make_unique<SzipEncoder>(params);
}
std::unique_ptr<Decoder> make_szip_decoder(const nqx_comp_params &params) {
    return std::make_unique<SzipDecoder>(params);
}

}  // namespace nqx::codec
