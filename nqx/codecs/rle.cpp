// Run-length codec (compression type 1).  The stream is a sequence of
// packets, each led by a control byte c:
//   c = 0..127    c + 1 literal bytes follow (1 to 128);
//   c = 128..255  one byte follows, repeated (c - 128) + 3 times (3 to 130).
// Runs shorter than 3 travel as literals.  The stream ends with its last
// packet; a packet cut short is damage.
#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/codec.h"
#include "core/error_stack.h"

namespace nqx::codec {
namespace {

constexpr int kMaxLiteral = 128;
constexpr int kMinRun = 3;
constexpr int kMaxRun = 130;
constexpr uint8_t kRunFlag = 0x80;

// The first position in [from, limit) whose byte is not b, eight bytes at a
// time.
size_t run_end(const uint8_t *data, size_t from, size_t limit, uint8_t b) {
    const uint64_t pattern = 0x0101010101010101ull * b;
    size_t j = from;
    while (j + 8 <= limit) {
        uint64_t w;
        std::memcpy(&w, data + j, sizeof w);
        uint64_t diff = w ^ pattern;
        if (diff != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return j + static_cast<size_t>(std::countr_zero(diff)) / 8;
            else
                return j + static_cast<size_t>(std::countl_zero(diff)) / 8;
        }
        j += 8;
    }
    while (j < limit && data[j] == b) j++;
    return j;
}

class RleEncoder final : public Encoder {
public:
    bool write(const uint8_t *data, size_t n, Sink &sink) override {
        size_t i = 0;
        while (i < n) {
            const uint8_t b = data[i];
            if (run_len_ > 0 && b == run_byte_ && run_len_ < kMaxRun) {
                // Extend the run as far as it goes in one scan.
                const size_t limit = std::min(n, i + static_cast<size_t>(kMaxRun - run_len_));
                size_t j = run_end(data, i + 1, limit, b);
                run_len_ += static_cast<int>(j - i);
                i = j;
                continue;
            }
            if (!end_run(sink)) return false;
            run_byte_ = b;
            run_len_ = 1;
            i++;
        }
        return true;
    }

    bool finish(Sink &sink) override {
        return end_run(sink) && flush_literals(sink) && out_.flush(sink);
    }

private:
    bool end_run(Sink &sink) {
        if (run_len_ >= kMinRun) {
            if (!flush_literals(sink)) return false;
            bool ok = out_.put(static_cast<uint8_t>(kRunFlag | (run_len_ - kMinRun)), sink) &&
                      out_.put(run_byte_, sink);
            run_len_ = 0;
            return ok;
        }
        for (; run_len_ > 0; run_len_--) {
            literals_[nlit_++] = run_byte_;
            if (nlit_ == kMaxLiteral && !flush_literals(sink)) return false;
        }
        return true;
    }

    bool flush_literals(Sink &sink) {
        if (nlit_ == 0) return true;
        bool ok = out_.put(static_cast<uint8_t>(nlit_ - 1), sink) &&
                  out_.put(literals_, static_cast<size_t>(nlit_), sink);
        nlit_ = 0;
        return ok;
    }

    OutBuffer out_;
    uint8_t literals_[kMaxLiteral] = {};
    int nlit_ = 0;
    uint8_t run_byte_ = 0;
    int run_len_ = 0;
};

class RleDecoder final : public Decoder {
public:
    int32_t read(uint8_t *out, int32_t n, Source &source) override {
        int32_t done = 0;
        while (done < n) {
            if (remaining_ == 0) {
                int c = in_.next(source);
                if (c == InBuffer::kEnd) break;
                if (c == InBuffer::kFailed) return -1;
                if (c & kRunFlag) {
                    int b = in_.next(source);
                    if (b < 0) return damaged(b);
                    repeat_ = true;
                    byte_ = static_cast<uint8_t>(b);
                    remaining_ = (c & ~kRunFlag) + kMinRun;
                } else {
                    repeat_ = false;
                    remaining_ = c + 1;
                }
            }
            if (repeat_) {
                int32_t take = std::min(remaining_, n - done);
                std::memset(out + done, byte_, static_cast<size_t>(take));
                done += take;
                remaining_ -= take;
            } else {
                if (!in_.refill(source)) return damaged(InBuffer::kEnd);
                int32_t take = static_cast<int32_t>(
                    std::min<size_t>(in_.available(), static_cast<size_t>(std::min(remaining_, n - done))));
                std::memcpy(out + done, in_.data(), static_cast<size_t>(take));
                in_.consume(static_cast<size_t>(take));
                done += take;
                remaining_ -= take;
            }
        }
        return done;
    }

private:
    // A packet cut short by the end of the data is damage; a failing source
    // has pushed its own error.
    static int32_t damaged(int why) {
        if (why == InBuffer::kEnd) NQX_ERROR(NQX_E_CODEC);
        return -1;
    }

    InBuffer in_;
    bool repeat_ = false;
    uint8_t byte_ = 0;
    int32_t remaining_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> make_rle_encoder() { return std::make_unique<RleEncoder>(); }
std::unique_ptr<Decoder> make_rle_decoder() { return std::make_unique<RleDecoder>(); }

}  // namespace nqx::codec
