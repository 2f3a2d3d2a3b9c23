// Choice of codec by compression type, parameter checks, memory sinks and sources.
#include "codecs/codec.h"

#include <algorithm>
#include <cstring>

#include "core/error_stack.h"

namespace nqx::codec {

bool supported(int32_t comp_type) {
    return comp_type == NQX_COMP_NONE || comp_type == NQX_COMP_RLE ||
           comp_type == NQX_COMP_SKPHUFF || comp_type == NQX_COMP_DEFLATE;
}

nqx_error_t normalize(int32_t comp_type, const nqx_comp_params *in, nqx_comp_params *out) {
    std::memset(out, 0, sizeof *out);
    if (!supported(comp_type)) {
        NQX_ERROR(NQX_E_UNSUPPORTED);
        return NQX_E_UNSUPPORTED;
    }
    if (comp_type == NQX_COMP_SKPHUFF) {
        out->skphuff.skip_size = in ? in->skphuff.skip_size : kDefaultSkipSize;
        if (out->skphuff.skip_size < 1 || out->skphuff.skip_size > kMaxSkipSize) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return NQX_E_BAD_ARGS;
        }
    } else if (comp_type == NQX_COMP_DEFLATE) {
        out->deflate.level = in ? in->deflate.level : kDefaultDeflateLevel;
        if (out->deflate.level < 0 || out->deflate.level > kMaxDeflateLevel) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return NQX_E_BAD_ARGS;
        }
    }
    return NQX_E_NONE;
}

namespace {

class CopyEncoder final : public Encoder {
public:
    bool write(const uint8_t *data, size_t n, Sink &sink) override { return n == 0 || sink.put(data, n); }
    bool finish(Sink &) override { return true; }
};

class CopyDecoder final : public Decoder {
public:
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
    switch (comp_type) {
    case NQX_COMP_NONE: return std::make_unique<CopyEncoder>();
    case NQX_COMP_RLE: return make_rle_encoder();
    case NQX_COMP_SKPHUFF:
        if (params.skphuff.skip_size < 1 || params.skphuff.skip_size > kMaxSkipSize) break;
        return make_skphuff_encoder(params.skphuff.skip_size);
    case NQX_COMP_DEFLATE:
        if (params.deflate.level < 0 || params.deflate.level > kMaxDeflateLevel) break;
        return make_deflate_encoder(params.deflate.level);
    default: break;
    }
    NQX_ERROR(NQX_E_UNSUPPORTED);
    return nullptr;
}

std::unique_ptr<Decoder> make_decoder(int32_t comp_type, const nqx_comp_params &params) {
    switch (comp_type) {
    case NQX_COMP_NONE: return std::make_unique<CopyDecoder>();
    case NQX_COMP_RLE: return make_rle_decoder();
    case NQX_COMP_SKPHUFF:
        if (params.skphuff.skip_size < 1 || params.skphuff.skip_size > kMaxSkipSize) break;
        return make_skphuff_decoder(params.skphuff.skip_size);
    case NQX_COMP_DEFLATE: return make_deflate_decoder();
    default: break;
    }
    NQX_ERROR(NQX_E_UNSUPPORTED);
    return nullptr;
}

bool VectorSink::put(const uint8_t *data, size_t n) {
    size_t at = out_.size();
    out_.resize(at + n);
    if (n > 0) std::memcpy(out_.data() + at, data, n);
    return true;
}

int32_t MemorySource::get(uint8_t *data, int32_t n) {
    size_t take = std::min(static_cast<size_t>(std::max(n, 0)), n_ - pos_);
    if (take > 0) std::memcpy(data, data_ + pos_, take);
    pos_ += take;
    return static_cast<int32_t>(take);
}

}  // namespace nqx::codec

namespace nqx::codec {

bool InBuffer::refill(Source &source) {
    if (pos_ < len_) return true;
    if (failed_) return false;
    int32_t got = source.get(buf_.get(), static_cast<int32_t>(kBufferSize));
    pos_ = 0;
    len_ = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0) failed_ = true;
    return got > 0;
}

bool OutBuffer::flush(Sink &sink) {
    if (len_ == 0) return true;
    bool ok = sink.put(buf_.get(), len_);
    len_ = 0;
    return ok;
}

}  // namespace nqx::codec
