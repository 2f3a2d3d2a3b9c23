// Skipping Huffman codec (compression type 3).  Data of values several bytes
// wide compress better when each byte position of a value has its own
// statistics: with a skip size of S, byte i of the data is coded with model
// i mod S.  Each model is an adaptive Huffman code over 257 symbols (the 256
// byte values and an end-of-stream mark):
//   - every symbol starts with a count of 1;
//   - after coding a symbol its count grows by 1; when a model's counts sum
//     past kMaxTotal they are all halved (rounding up), so the code follows
//     the data as it changes and code lengths stay bounded;
//   - a model rebuilds its code after coding 32 symbols, then after every
//     64, 128, ... up to every 4096 symbols;
//   - the code is the canonical Huffman code of the counts: lengths from the
//     Huffman tree built by repeatedly merging the two lightest nodes (ties:
//     the node made first), codes assigned in order of (length, symbol).
// Bits are packed most significant first.  The stream ends with the
// end-of-stream symbol, coded with the model of the next byte position, then
// zero bits up to a whole byte.  Encoder and decoder run the same models in
// step, so nothing but the skip size needs to be recorded.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codecs/codec.h"
#include "core/error_stack.h"

namespace nqx::codec {
namespace {

constexpr int kSymbols = 257;
constexpr int kEndOfStream = 256;
constexpr uint32_t kMaxTotal = 1u << 16;
constexpr uint32_t kFirstInterval = 32;
constexpr uint32_t kMaxInterval = 4096;
constexpr int kMaxCodeLen = 24;

class Model {
public:
    // Every model starts from the same code: built once and copied, since a
    // stream of skip size S starts S models (and seeking back starts them again).
    Model() { *this = first(); }

    uint32_t code(int sym) const { return codes_[sym]; }
    int length(int sym) const { return lengths_[sym]; }

    // Canonical decoding tables: symbols of each length, in code order.
    int count_of_length(int len) const { return per_length_[len]; }
    int symbol_at(int index) const { return sorted_[index]; }

    void update(int sym) {
        counts_[sym]++;
        if (!changed_[sym]) {
            changed_[sym] = true;
            changed_list_[n_changed_++] = static_cast<uint16_t>(sym);
        }
        if (++total_ > kMaxTotal) halve();
        if (++seen_ == interval_) {
            seen_ = 0;
            interval_ = std::min(interval_ * 2, kMaxInterval);
            rebuild();
        }
    }

private:
    struct First {};
    explicit Model(First) {
        counts_.fill(1);
        total_ = kSymbols;
        rebuild();
    }
    static const Model &first() {
        static const Model m{First{}};
        return m;
    }

    void halve() {
        all_changed_ = true;
        total_ = 0;
        for (auto &c : counts_) {
            c = (c + 1) / 2;
            total_ += c;
        }
    }

    void rebuild() {
        while (!build_lengths()) halve();  // too deep: flatten the counts and retry
        per_length_.fill(0);
        for (int s = 0; s < kSymbols; s++) per_length_[lengths_[s]]++;
        // Canonical order: by length, then symbol.
        int at = 0;
        std::array<int, kMaxCodeLen + 2> start{};
        for (int len = 1; len <= kMaxCodeLen; len++) {
            start[len] = at;
            at += per_length_[len];
        }
        std::array<int, kMaxCodeLen + 2> fill = start;
        for (int s = 0; s < kSymbols; s++) sorted_[fill[lengths_[s]]++] = static_cast<uint16_t>(s);
        uint32_t code = 0;
        int len = 1;
        for (int i = 0; i < kSymbols; i++) {
            int s = sorted_[i];
            while (len < lengths_[s]) {
                code <<= 1;
                len++;
            }
            codes_[s] = code++;
        }
    }

    // Huffman code lengths of the counts; false when one exceeds kMaxCodeLen.
    // The two lightest nodes (ties: the node made first) are always at the
    // front of one of two queues: the leaves by (count, symbol), and the
    // merged nodes, made in order of weight; no heap is needed.
    bool build_lengths() {
        order_leaves();
        std::array<uint64_t, kSymbols> merged;  // weight of node kSymbols + i
        std::array<int, 2 * kSymbols> parent;
        int leaf = 0, made = 0, front = 0;
        auto take = [&](uint64_t *weight) {
            if (leaf < kSymbols && (front == made || counts_[order_[leaf]] <= merged[front])) {
                *weight = counts_[order_[leaf]];
                return int{order_[leaf++]};
            }
            *weight = merged[front];
            return kSymbols + front++;
        };
        while (made < kSymbols - 1) {
            uint64_t wa = 0, wb = 0;
            const int a = take(&wa), b = take(&wb);
            parent[a] = parent[b] = kSymbols + made;
            merged[made++] = wa + wb;
        }
        const int root = kSymbols + made - 1;
        std::array<int, 2 * kSymbols> depth;
        depth[root] = 0;
        for (int n = root - 1; n >= 0; n--) depth[n] = depth[parent[n]] + 1;
        for (int s = 0; s < kSymbols; s++) {
            if (depth[s] > kMaxCodeLen) return false;
            lengths_[s] = static_cast<uint8_t>(depth[s]);
        }
        return true;
    }

    // Sorts the leaves by (count, symbol).  Between halvings only the symbols
    // coded since the last build have moved: they are taken out, sorted and
    // merged back into the order of the last build.
    void order_leaves() {
        // Counts stay below 2^17, so count and symbol pack into one key.
        auto lighter = [this](uint16_t a, uint16_t b) {
            return (counts_[a] << 9 | a) < (counts_[b] << 9 | b);
        };
        if (all_changed_) {
            for (int s = 0; s < kSymbols; s++) order_[s] = static_cast<uint16_t>(s);
            std::sort(order_.begin(), order_.end(), lighter);
        } else if (n_changed_ > 0) {
            std::array<uint16_t, kSymbols> kept;
            int n_kept = 0;
            for (uint16_t s : order_)
                if (!changed_[s]) kept[n_kept++] = s;
            std::sort(changed_list_.begin(), changed_list_.begin() + n_changed_, lighter);
            std::merge(kept.begin(), kept.begin() + n_kept, changed_list_.begin(),
                       changed_list_.begin() + n_changed_, order_.begin(), lighter);
        }
        for (int i = 0; i < n_changed_; i++) changed_[changed_list_[i]] = false;
        n_changed_ = 0;
        all_changed_ = false;
    }

    std::array<uint32_t, kSymbols> counts_{};
    uint32_t total_ = 0;
    uint32_t seen_ = 0;
    uint32_t interval_ = kFirstInterval;
    std::array<uint32_t, kSymbols> codes_{};
    std::array<uint8_t, kSymbols> lengths_{};
    std::array<int, kMaxCodeLen + 1> per_length_{};
    std::array<uint16_t, kSymbols> sorted_{};
    // The leaves by (count, symbol) at the last build, and what changed since.
    std::array<uint16_t, kSymbols> order_{};
    bool all_changed_ = true;
    std::array<bool, kSymbols> changed_{};
    std::array<uint16_t, kSymbols> changed_list_{};
    int n_changed_ = 0;
};

class SkipHuffEncoder final : public Encoder {
public:
    explicit SkipHuffEncoder(int32_t skip) : models_(static_cast<size_t>(skip)) {}

    bool write(const uint8_t *data, size_t n, Sink &sink) override {
        for (size_t i = 0; i < n; i++)
            if (!code(data[i], sink)) return false;
        return true;
    }

    bool finish(Sink &sink) override {
        if (!code(kEndOfStream, sink)) return false;
        if (nbits_ > 0 && !out_.put(static_cast<uint8_t>(bits_ << (8 - nbits_)), sink)) return false;
        nbits_ = 0;
        return out_.flush(sink);
    }

private:
    bool code(int sym, Sink &sink) {
        Model &m = models_[pos_];
        pos_ = pos_ + 1 == models_.size() ? 0 : pos_ + 1;
        bits_ = (bits_ << m.length(sym)) | m.code(sym);
        nbits_ += m.length(sym);
        while (nbits_ >= 8) {
            nbits_ -= 8;
            if (!out_.put(static_cast<uint8_t>(bits_ >> nbits_), sink)) return false;
        }
        bits_ &= (uint64_t{1} << nbits_) - 1;
        m.update(sym);
        return true;
    }

    std::vector<Model> models_;
    size_t pos_ = 0;
    uint64_t bits_ = 0;
    int nbits_ = 0;
    OutBuffer out_;
};

class SkipHuffDecoder final : public Decoder {
public:
    explicit SkipHuffDecoder(int32_t skip) : models_(static_cast<size_t>(skip)) {}

    int32_t read(uint8_t *out, int32_t n, Source &source) override {
        int32_t done = 0;
        while (done < n && !ended_) {
            Model &m = models_[pos_];
            // Canonical decoding, one bit at a time.
            int code = 0, first = 0, index = 0, sym = -1;
            for (int len = 1; len <= kMaxCodeLen; len++) {
                int bit = next_bit(source);
                if (bit < 0) return -1;
                code |= bit;
                int count = m.count_of_length(len);
                if (code - first < count) {
                    sym = m.symbol_at(index + code - first);
                    break;
                }
                index += count;
                first = (first + count) << 1;
                code <<= 1;
            }
            if (sym < 0) {
                NQX_ERROR(NQX_E_CODEC);
                return -1;
            }
            pos_ = pos_ + 1 == models_.size() ? 0 : pos_ + 1;
            m.update(sym);
            if (sym == kEndOfStream) {
                ended_ = true;
                break;
            }
            out[done++] = static_cast<uint8_t>(sym);
        }
        return done;
    }

private:
    int next_bit(Source &source) {
        if (nbits_ == 0) {
            int b = in_.next(source);
            if (b < 0) {
                if (b == InBuffer::kEnd) NQX_ERROR(NQX_E_CODEC);  // cut short
                return -1;
            }
            byte_ = b;
            nbits_ = 8;
        }
        nbits_--;
        return (byte_ >> nbits_) & 1;
    }

    std::vector<Model> models_;
    size_t pos_ = 0;
    InBuffer in_;
    int byte_ = 0;
    int nbits_ = 0;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<Encoder> make_skphuff_encoder(int32_t skip_size) {
    return std::make_unique<SkipHuffEncoder>(skip_size);
}
std::unique_ptr<Decoder> make_skphuff_decoder(int32_t skip_size) {
    return std::make_unique<SkipHuffDecoder>(skip_size);
}

}  // namespace nqx::codec
