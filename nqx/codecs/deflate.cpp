// Deflate codec (compression type 4): a zlib stream (header, deflate data,
// Adler-32 check) made by zlib at the element's level (0 to 9).
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "codecs/codec.h"
#include "core/error_stack.h"

namespace nqx::codec {
namespace {

class DeflateEncoder final : public Encoder {
public:
    explicit DeflateEncoder(int level) {
        // Zeroed allocator fields make zlib use its own default allocation functions.
        std::memset(&z_, 0, sizeof z_);
        ok_ = deflateInit(&z_, level) == Z_OK;
    }
    ~DeflateEncoder() override {
        // Only a stream that was set up successfully may be torn down. A failed setup is reported
        // by run at the first write or finish.
        if (ok_) deflateEnd(&z_);
    }

    bool write(const uint8_t *data, size_t n, Sink &sink) override {
        while (n > 0) {
            // avail_in is 32-bit: feed very large writes in pieces.
            uInt piece = static_cast<uInt>(std::min<size_t>(n, kBufferSize * 16));
            // Pieces are at most 1 MiB (16 x 64 KiB), so a write of 2.5 MiB makes three runs.
            if (!run(data, piece, Z_NO_FLUSH, sink)) return false;
            data += piece;
            n -= piece;
        }
        return true;
    }

    bool finish(Sink &sink) override { return run(nullptr, 0, Z_FINISH, sink); }

private:
    bool run(const uint8_t *data, uInt n, int flush, Sink &sink) {
        if (!ok_) {
            NQX_ERROR(NQX_E_NO_MEMORY);
            return false;
        }
        z_.next_in = const_cast<Bytef *>(data);
        z_.avail_in = n;
        for (;;) {
            z_.next_out = out_;
            z_.avail_out = sizeof out_;
            int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) {
                NQX_ERROR(NQX_E_INTERNAL);
                return false;
            }
            size_t have = sizeof out_ - z_.avail_out;
            if (have > 0 && !sink.put(out_, have)) return false;
            // When finishing, only Z_STREAM_END shows that the trailer is out. Otherwise, input
            // used up with output room left means deflate has no more to give for now. If the
            // output was filled exactly, one more call is made; it may produce nothing and return
            // Z_BUF_ERROR, which is harmless.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return true;
        }
    }

    z_stream z_;
    bool ok_ = false;
    uint8_t out_[kBufferSize / 4];
};

class DeflateDecoder final : public Decoder {
public:
    DeflateDecoder() {
        std::memset(&z_, 0, sizeof z_);
        ok_ = inflateInit(&z_) == Z_OK;
    }
    ~DeflateDecoder() override {
        if (ok_) inflateEnd(&z_);
    }

    int32_t read(uint8_t *out, int32_t n, Source &source) override {
        if (!ok_) {
            NQX_ERROR(NQX_E_NO_MEMORY);
            return -1;
        }
        // Once the stream has ended, later reads return 0 and bytes following it in the source are
        // ignored.
        if (ended_ || n <= 0) return 0;
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(n);
        while (z_.avail_out > 0) {
            // An exhausted source does not stop the loop at once, because inflate may still hold
            // output from input it took earlier.
            bool source_done = in_.available() == 0 && !in_.refill(source);
            z_.next_in = const_cast<Bytef *>(in_.data());
            z_.avail_in = static_cast<uInt>(in_.available());
            int rc = inflate(&z_, Z_NO_FLUSH);
            // inflate leaves in avail_in what it did not use: with 1000 bytes available and 300
            // left, 700 are consumed. The rest stays in in_ for the next round or the next read.
            in_.consume(in_.available() - z_.avail_in);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // No progress without more input while the source has ended: the
            // stream was cut short.
            if ((rc == Z_BUF_ERROR && source_done) || (rc != Z_OK && rc != Z_BUF_ERROR)) {
                NQX_ERROR(NQX_E_CODEC);
                return -1;
            }
        }
        // The loop ends with the output full or at the stream's end, so a count below n occurs
        // only at the end.
        return n - static_cast<int32_t>(z_.avail_out);
    }

private:
    z_stream z_;
    bool ok_ = false;
    bool ended_ = false;
    InBuffer in_;
};

}  // namespace

std::unique_ptr<Encoder> make_deflate_encoder(int32_t level) {
    return std::make_unique<DeflateEncoder>(level);
}
std::unique_ptr<Decoder> make_deflate_decoder() { return std::make_unique<DeflateDecoder>(); }

}  // namespace nqx::codec
