// Choice of codec by compression type, parameter checks, memory sinks and sources.
#include "codecs/codec.h"

#include <algorithm>
#include <cstring>

#include "core/error_stack.h"

namespace nqx::codec {

// Routes each compression type number to its codec and keeps unusable parameters from reaching
// one. A caller's settings go through normalize, which fills a clean copy and has validate_params
// check it; make_encoder and make_decoder run the same check again before building anything, so
// stored parameters are covered too. Type 0 is served here by a pair that copies bytes through
// unchanged. The memory sink and source and the two buffers then carry bytes between codecs and
// their callers, each keeping its own position between calls.
bool supported(int32_t comp_type) {
    switch (comp_type) {
    case NQX_COMP_NONE:
    case NQX_COMP_RLE:
    case NQX_COMP_NBIT:
    case NQX_COMP_SKPHUFF:
    case NQX_COMP_DEFLATE:
    case NQX_COMP_SZIP:
    case NQX_COMP_JPEG: return true;
    default: return false;
    }
}

namespace {

// The words may come from a file: the field's bounds are worked out in 64
// bits, where no word can wrap them into range.
bool valid_nbit(const nqx_comp_params &p) {
    int64_t size = p.nbit.value_size;
    // The size is checked first because the bit width below is derived from it.
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    int64_t bits = 8 * size;
    int64_t start = p.nbit.start_bit;
    int64_t count = p.nbit.bit_count;
    // Bits are numbered from 0 at the low end and start_bit is the field's top bit. With
    // value_size 2, start 11 and count 5 the field is bits 7 to 11, so low is 7; start 3 with
    // count 5 gives -1 and is refused.
    int64_t low = start - count + 1;
    return count >= 1 && count <= bits && start < bits && low >= 0 &&
           (p.nbit.sign_ext == 0 || p.nbit.sign_ext == 1) && (p.nbit.fill_one == 0 || p.nbit.fill_one == 1);
}

// libaec divides by the block and scanline sizes and cannot decode every
// sample size it encodes: only these shapes reach it.
bool valid_szip(const nqx_comp_params &p) {
    int32_t ppb = p.szip.pixels_per_block;
    int32_t bpp = p.szip.bits_per_pixel;
    int32_t known = NQX_SZIP_EC | NQX_SZIP_NN | NQX_SZIP_LSB | NQX_SZIP_MSB | NQX_SZIP_RAW |
                    NQX_SZIP_ALLOW_K13 | NQX_SZIP_CHIP;
    // At most one of the two byte order flags may be set; neither is also accepted.
    return ppb >= 2 && ppb <= kMaxSzipPixelsPerBlock && ppb % 2 == 0 &&
           (bpp == 8 || bpp == 16 || bpp == 32 || bpp == 64) && p.szip.pixels_per_scanline >= 1 &&
           p.szip.pixels_per_scanline <= kMaxSzipPixelsPerScanline && (p.szip.options_mask & ~known) == 0 &&
           !((p.szip.options_mask & NQX_SZIP_LSB) && (p.szip.options_mask & NQX_SZIP_MSB));
}

// One whole grey image per stream; libjpeg takes sides up to kMaxJpegSide.
bool valid_jpeg(const nqx_comp_params &p) {
    // The side limits alone are not enough: 65500 x 65500 is 4,290,250,000, above INT32_MAX. The
    // product is taken in 64 bits so that it cannot overflow before the comparison.
    return p.jpeg.quality >= kMinJpegQuality && p.jpeg.quality <= kMaxJpegQuality &&
           (p.jpeg.force_baseline == 0 || p.jpeg.force_baseline == 1) && p.jpeg.rows >= 1 &&
           p.jpeg.rows <= kMaxJpegSide && p.jpeg.columns >= 1 && p.jpeg.columns <= kMaxJpegSide &&
           int64_t{p.jpeg.rows} * p.jpeg.columns <= INT32_MAX;
}

}  // namespace

nqx_error_t validate_params(int32_t comp_type, const nqx_comp_params &p) {
    if (!supported(comp_type)) return NQX_E_UNSUPPORTED;
    bool ok = true;
    switch (comp_type) {
    case NQX_COMP_NBIT: ok = valid_nbit(p); break;
    case NQX_COMP_SKPHUFF: ok = p.skphuff.skip_size >= 1 && p.skphuff.skip_size <= kMaxSkipSize; break;
    case NQX_COMP_DEFLATE: ok = p.deflate.level >= 0 && p.deflate.level <= kMaxDeflateLevel; break;
    case NQX_COMP_SZIP: ok = valid_szip(p); break;
    case NQX_COMP_JPEG: ok = valid_jpeg(p); break;
    default: break;
    }
    return ok ? NQX_E_NONE : NQX_E_BAD_ARGS;
}

int64_t fixed_length(int32_t comp_type, const nqx_comp_params &p) {
    return comp_type == NQX_COMP_JPEG ? int64_t{p.jpeg.rows} * p.jpeg.columns : -1;
}

nqx_error_t normalize(int32_t comp_type, const nqx_comp_params *in, nqx_comp_params *out) {
    // Clearing comes before in is read, so in and out must be different objects.
    std::memset(out, 0, sizeof *out);
    if (!supported(comp_type)) {
        NQX_ERROR(NQX_E_UNSUPPORTED);
        return NQX_E_UNSUPPORTED;
    }
    switch (comp_type) {
    case NQX_COMP_SKPHUFF: out->skphuff.skip_size = in ? in->skphuff.skip_size : kDefaultSkipSize; break;
    case NQX_COMP_DEFLATE: out->deflate.level = in ? in->deflate.level : kDefaultDeflateLevel; break;
    // These have no defaults: the data's shape must be given.
    case NQX_COMP_NBIT:
    case NQX_COMP_SZIP:
    case NQX_COMP_JPEG:
        if (in == nullptr) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return NQX_E_BAD_ARGS;
        }
        *out = *in;
        // The whole copy also brings over this word, so a caller's leftover in it is cleared for
        // JPEG.
        if (comp_type == NQX_COMP_JPEG) out->words[4] = 0;
        break;
    default: break;
    }
    // Defaults and given values take the same check. On failure out still holds the refused
    // values, so the result must be tested before out is used.
    nqx_error_t e = validate_params(comp_type, *out);
    if (e != NQX_E_NONE) NQX_ERROR(e);
    return e;
}

namespace {

class CopyEncoder final : public Encoder {
public:
    // An empty piece succeeds without calling the sink.
    bool write(const uint8_t *data, size_t n, Sink &sink) override { return n == 0 || sink.put(data, n); }
    bool finish(Sink &) override { return true; }
};

class CopyDecoder final : public Decoder {
public:
    // A source may give less than asked, so this loops until n bytes are in or the source ends.
    // Asked for 10 and given 4, 3, then 0, it returns 7. A failure returns -1 even after some
    // bytes were copied.
    int32_t read(uint8_t *out, int32_t n, Source &source) override {
        int32_t done = 0;
        while (done < n) {
            int32_t got = source.get(out + done, n - done);
            if (got < 0) return -1;
            if (got == 0) break;
            done += got;
        }
        return done;
    }
};

}  // namespace

// The parameters may come from a file: out of range, there is no codec for them.
std::unique_ptr<Encoder> make_encoder(int32_t comp_type, const nqx_comp_params &params) {
    // Bad parameters end in the same error as an unknown type here, whereas normalize reports them
    // as NQX_E_BAD_ARGS.
    if (validate_params(comp_type, params) == NQX_E_NONE) {
        switch (comp_type) {
        case NQX_COMP_NONE: return std::make_unique<CopyEncoder>();
        case NQX_COMP_RLE: return make_rle_encoder();
        case NQX_COMP_NBIT: return make_nbit_encoder(params);
        case NQX_COMP_SKPHUFF: return make_skphuff_encoder(params.skphuff.skip_size);
        case NQX_COMP_DEFLATE: return make_deflate_encoder(params.deflate.level);
        case NQX_COMP_SZIP: return make_szip_encoder(params);
        case NQX_COMP_JPEG: return make_jpeg_encoder(params);
        default: break;
        }
    }
    NQX_ERROR(NQX_E_UNSUPPORTED);
    return nullptr;
}

std::unique_ptr<Decoder> make_decoder(int32_t comp_type, const nqx_comp_params &params) {
    if (validate_params(comp_type, params) == NQX_E_NONE) {
        switch (comp_type) {
        case NQX_COMP_NONE: return std::make_unique<CopyDecoder>();
        case NQX_COMP_RLE: return make_rle_decoder();
        case NQX_COMP_NBIT: return make_nbit_decoder(params);
        case NQX_COMP_SKPHUFF: return make_skphuff_decoder(params.skphuff.skip_size);
        // The level is not needed to decode, but it was still checked above: a level of 12 gets no
        // decoder.
        case NQX_COMP_DEFLATE: return make_deflate_decoder();
        case NQX_COMP_SZIP: return make_szip_decoder(params);
        case NQX_COMP_JPEG: return make_jpeg_decoder(params);
        default: break;
        }
    }
    NQX_ERROR(NQX_E_UNSUPPORTED);
    return nullptr;
}

// Appends after what the vector already holds. The resize may move the storage, so data must not
// point into that same vector.
bool VectorSink::put(const uint8_t *data, size_t n) {
    size_t at = out_.size();
    out_.resize(at + n);
    if (n > 0) std::memcpy(out_.data() + at, data, n);
    return true;
}

int32_t MemorySource::get(uint8_t *data, int32_t n) {
    // A negative n is raised to 0 before the cast, which would otherwise turn it into a huge size.
    // As pos_ never passes n_, the subtraction cannot wrap: with 10 bytes, pos_ 8 and n 5, take is
    // 2, and the next call gives 0.
    size_t take = std::min(static_cast<size_t>(std::max(n, 0)), n_ - pos_);
    if (take > 0) std::memcpy(data, data_ + pos_, take);
    pos_ += take;
    return static_cast<int32_t>(take);
}

}  // namespace nqx::codec

namespace nqx::codec {

bool InBuffer::refill(Source &source) {
    if (pos_ < len_) return true;
    // A failure is remembered and the source is not asked again. An end of input is not
    // remembered, so a later call asks once more.
    if (failed_) return false;
    int32_t got = source.get(buf_.get(), static_cast<int32_t>(kBufferSize));
    pos_ = 0;
    // On end or failure both positions become 0, so next sees an empty buffer and failed_ tells it
    // which of the two happened.
    len_ = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0) failed_ = true;
    return got > 0;
}

// put flushes only when a further byte meets a full buffer, so even exactly 65,536 bytes stay here
// until the encoder flushes at the end of its stream.
bool OutBuffer::flush(Sink &sink) {
    if (len_ == 0) return true;
    bool ok = sink.put(buf_.get(), len_);
    // The buffer is emptied even if the sink refused the bytes, so a failed flush cannot be
    // retried.
    len_ = 0;
    return ok;
}

}  // namespace nqx::codec
