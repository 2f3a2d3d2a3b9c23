// N-bit codec (compression type 2).  The data are values of value_size bytes
// (1, 2, 4 or 8), each a big-endian integer as stored in the file.  Of each
// value only bit_count bits are kept, the field whose top bit is start_bit (0
// the least significant bit of the value); the stream is those fields packed
// one after another, most significant bit first, the last byte padded with
// zero bits.  Decoding puts each field back in place and fills the other bits:
// the bits above the field with copies of its top bit when sign_ext is set,
// else with fill_one; the bits below the field with fill_one.  A trailing
// partial value is padded with zero bytes to a whole one.  The decoder yields
// values while at least bit_count bits remain, so a reader takes the logical
// length it knows and ignores what the padding may add.
#include <algorithm>
#include <cstring>

#include "codecs/codec.h"
#include "core/error_stack.h"

namespace nqx::codec {
namespace {

struct NbitShape {
    int value_size;   // bytes per value
    int value_bits;   // 8 * value_size
    int bit_count;    // bits kept per value
    int low_bit;      // lowest bit of the kept field
    bool sign_ext;
    bool fill_one;
    uint64_t field_mask;  // bit_count ones, at bit 0

    explicit NbitShape(const nqx_comp_params &p)
        : value_size(p.nbit.value_size),
          value_bits(8 * p.nbit.value_size),
          bit_count(p.nbit.bit_count),
          low_bit(p.nbit.start_bit - p.nbit.bit_count + 1),
          sign_ext(p.nbit.sign_ext != 0),
          fill_one(p.nbit.fill_one != 0),
          field_mask(p.nbit.bit_count == 64 ? ~uint64_t{0} : (uint64_t{1} << p.nbit.bit_count) - 1) {}
};

uint64_t value_mask(int bits) { return bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

class NbitEncoder final : public Encoder {
public:
    explicit NbitEncoder(const nqx_comp_params &p) : s_(p) {}

    bool write(const uint8_t *data, size_t n, Sink &sink) override {
        for (size_t i = 0; i < n; i++) {
            value_ = (value_ << 8) | data[i];
            if (++have_ == s_.value_size && !put_value(sink)) return false;
        }
        return true;
    }

    bool finish(Sink &sink) override {
        if (have_ > 0) {
            while (have_ < s_.value_size) {
                value_ <<= 8;
                have_++;
            }
            if (!put_value(sink)) return false;
        }
        if (nbits_ > 0) {
            if (!out_.put(static_cast<uint8_t>(acc_ << (8 - nbits_)), sink)) return false;
            nbits_ = 0;
        }
        return out_.flush(sink);
    }

private:
    bool put_value(Sink &sink) {
        uint64_t field = (value_ >> s_.low_bit) & s_.field_mask;
        value_ = 0;
        have_ = 0;
        // Emit the field's bits, most significant first, a byte at a time.
        for (int left = s_.bit_count; left > 0;) {
            int take = std::min(left, 8 - nbits_);
            uint64_t bits = (field >> (left - take)) & ((1u << take) - 1);
            acc_ = static_cast<uint32_t>((acc_ << take) | bits);
            nbits_ += take;
            left -= take;
            if (nbits_ == 8) {
                if (!out_.put(static_cast<uint8_t>(acc_), sink)) return false;
                acc_ = 0;
                nbits_ = 0;
            }
        }
        return true;
    }

    NbitShape s_;
    OutBuffer out_;
    uint64_t value_ = 0;
    int have_ = 0;
    uint32_t acc_ = 0;
    int nbits_ = 0;
};

class NbitDecoder final : public Decoder {
public:
    explicit NbitDecoder(const nqx_comp_params &p) : s_(p) {}

    int32_t read(uint8_t *out, int32_t n, Source &source) override {
        int32_t done = 0;
        while (done < n) {
            if (pending_ == 0) {
                int got = next_value(source);
                if (got < 0) return -1;
                if (got == 0) break;
            }
            // Serve the bytes of the current value, most significant first.
            while (pending_ > 0 && done < n) {
                pending_--;
                out[done++] = static_cast<uint8_t>(value_ >> (8 * pending_));
            }
        }
        return done;
    }

private:
    // 1 with the next value in value_, 0 at the end, -1 when the source fails.
    int next_value(Source &source) {
        uint64_t field = 0;
        for (int left = s_.bit_count; left > 0;) {
            if (nbits_ == 0) {
                int c = in_.next(source);
                if (c == InBuffer::kFailed) return -1;
                // Fewer than bit_count bits left: that is the padding.
                if (c == InBuffer::kEnd) return 0;
                acc_ = static_cast<uint32_t>(c);
                nbits_ = 8;
            }
            int take = std::min(left, nbits_);
            uint32_t bits = (acc_ >> (nbits_ - take)) & ((1u << take) - 1);
            field = (field << take) | bits;
            nbits_ -= take;
            left -= take;
        }
        uint64_t v = field << s_.low_bit;
        uint64_t below = value_mask(s_.low_bit);
        uint64_t above = value_mask(s_.value_bits) & ~value_mask(s_.low_bit + s_.bit_count);
        if (s_.fill_one) v |= below;
        bool top = (field >> (s_.bit_count - 1)) & 1;
        if (s_.sign_ext ? top : s_.fill_one) v |= above;
        value_ = v;
        pending_ = s_.value_size;
        return 1;
    }

    NbitShape s_;
    InBuffer in_;
    uint32_t acc_ = 0;
    int nbits_ = 0;
    uint64_t value_ = 0;
    int pending_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> make_nbit_encoder(const nqx_comp_params &params) {
    return std::make_unique<NbitEncoder>(params);
}
std::unique_ptr<Decoder> make_nbit_decoder(const nqx_comp_params &params) {
    return std::make_unique<NbitDecoder>(params);
}

}  // namespace nqx::codec
