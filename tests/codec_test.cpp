// Round trips of every codec over many kinds of input, zlib's own inflate as
// the judge of the deflate codec, and damaged streams that must fail cleanly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "nqx.h"

namespace {

using nqx::codec::Decoder;
using nqx::codec::Encoder;

// One codec under test. params_of puts param into the first parameter word, where the skipping
// Huffman codec takes its skip size and deflate its level; the rle row leaves it 0.
struct CodecCase {
    const char *name;
    int32_t type;
    int32_t param;  // skip size or level
};

// Several tests pick rows by index: 0 is rle, 1 and 3 are skip sizes 1 and 4, 6 and 7 are deflate
// levels 1 and 9. Add new rows at the end, or those tests measure another codec without saying so.
const CodecCase kCodecs[] = {
    {"rle", NQX_COMP_RLE, 0},
    {"skphuff1", NQX_COMP_SKPHUFF, 1},
    {"skphuff2", NQX_COMP_SKPHUFF, 2},
    {"skphuff4", NQX_COMP_SKPHUFF, 4},
    {"skphuff256", NQX_COMP_SKPHUFF, 256},
    {"deflate0", NQX_COMP_DEFLATE, 0},
    {"deflate1", NQX_COMP_DEFLATE, 1},
    {"deflate9", NQX_COMP_DEFLATE, 9},
};

nqx_comp_params params_of(const CodecCase &c) {
    nqx_comp_params p{};
    p.words[0] = c.param;
    return p;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on each platform
// and a failing input can be made again. The remainder keeps values in 0 to range - 1: range 3
// gives 0, 1 and 2. A range of 0 would divide by zero.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, int range = 256) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng() % static_cast<uint32_t>(range));
    return v;
}

struct Input {
    std::string name;
    std::vector<uint8_t> data;
};

std::vector<Input> inputs() {
    std::vector<Input> in;
    in.push_back({"empty", {}});
    in.push_back({"one byte", {0x5a}});
    in.push_back({"run of 3", std::vector<uint8_t>(3, 7)});
    in.push_back({"run of 130", std::vector<uint8_t>(130, 0)});
    in.push_back({"run of 131", std::vector<uint8_t>(131, 0xff)});
    in.push_back({"long run", std::vector<uint8_t>(100000, 'a')});
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    in.push_back({"all byte values", all});
    std::vector<uint8_t> lit129(129);
    // Neighbours differ by 7 modulo 256, so no byte repeats the one before it and the input holds
    // no run: 0, 7, up to 252, then 3.
    for (size_t i = 0; i < lit129.size(); i++) lit129[i] = static_cast<uint8_t>(i * 7);
    in.push_back({"129 literals", lit129});
    in.push_back({"random", random_bytes(70000, 1)});
    in.push_back({"few values", random_bytes(50000, 2, 3)});
    // Runs and literals mixed, and 4-byte values whose high bytes are constant.
    std::vector<uint8_t> mixed;
    std::mt19937 rng(3);
    // Each turn adds 1 to 300 bytes, so the input ends with 300000 to 300299 bytes, below the
    // 400000 above which the round-trip test drops its 1000-byte pieces.
    while (mixed.size() < 300000) {
        size_t len = rng() % 300 + 1;
        uint8_t b = static_cast<uint8_t>(rng());
        bool run = rng() % 2;
        for (size_t i = 0; i < len; i++) mixed.push_back(run ? b : static_cast<uint8_t>(rng()));
    }
    in.push_back({"mixed", mixed});
    std::vector<uint8_t> ints;
    for (uint32_t i = 0; i < 40000; i++) {
        // Values stay in 1000000 to 1004999, or 0x0F4240 to 0x0F55C7. Stored high byte first, the
        // first byte of each value is always 0 and the second always 0x0F, while the last two
        // vary.
        uint32_t v = 1000000 + (i * 37) % 5000;
        for (int k = 3; k >= 0; k--) ints.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    in.push_back({"int32 values", ints});
    in.push_back({"long", random_bytes(1 << 20, 4, 16)});
    return in;
}

// Encodes in pieces of `piece` bytes (0: one call).
std::vector<uint8_t> encode(const CodecCase &c, const std::vector<uint8_t> &data, size_t piece) {
    std::vector<uint8_t> out;
    nqx::codec::VectorSink sink(out);
    auto enc = nqx::codec::make_encoder(c.type, params_of(c));
    EXPECT_TRUE(enc);
    if (!enc) return out;
    // One more than the size makes a single write cover all the data and keeps the step above 0,
    // without which the loop would not end. Empty data get no write at all, only finish.
    if (piece == 0) piece = data.size() + 1;
    for (size_t at = 0; at < data.size(); at += piece)
        EXPECT_TRUE(enc->write(data.data() + at, std::min(piece, data.size() - at), sink));
    EXPECT_TRUE(enc->finish(sink));
    return out;
}

// Decodes until the end (0) or a failure (-1), asking for `piece` bytes a time;
// gives up (as a failure) past `cap` bytes of output.
int32_t decode(const CodecCase &c, const std::vector<uint8_t> &bytes, int32_t piece, size_t cap,
               std::vector<uint8_t> *out) {
    auto dec = nqx::codec::make_decoder(c.type, params_of(c));
    // A codec that refuses its parameters counts as a failed decode, so callers need to look at
    // one result only.
    if (!dec) return -1;
    nqx::codec::MemorySource src(bytes.data(), bytes.size());
    std::vector<uint8_t> buf(static_cast<size_t>(piece));
    for (;;) {
        // A read may return fewer bytes than asked for; only 0 ends the stream. The loop appends
        // just the n bytes delivered, since the rest of buf may be left from the read before.
        int32_t n = dec->read(buf.data(), piece, src);
        if (n <= 0) return n;
        out->insert(out->end(), buf.begin(), buf.begin() + n);
        // Checked after the append, so output of exactly cap bytes still passes and out can run
        // over by at most one piece. This bounds a damaged stream that would go on producing
        // bytes.
        if (out->size() > cap) return -1;
    }
}

TEST(Codec, RoundTripsEveryInput) {
    for (const auto &c : kCodecs) {
        for (const auto &in : inputs()) {
            SCOPED_TRACE(std::string(c.name) + " / " + in.name);
            for (size_t piece : {size_t{0}, size_t{1000}}) {
                if (piece == 1000 && in.data.size() > 400000) continue;
                auto packed = encode(c, in.data, piece);
                std::vector<uint8_t> back;
                ASSERT_EQ(decode(c, packed, 4096, in.data.size() + 16, &back), 0);
                ASSERT_EQ(back, in.data);
            }
            // Byte-at-a-time writes and reads on a small prefix.
            std::vector<uint8_t> head(in.data.begin(), in.data.begin() + std::min<size_t>(in.data.size(), 3000));
            // Single-byte calls make the codecs carry runs, bit positions and model state from one
            // call to the next. The prefix of 3000 bytes keeps that many calls affordable.
            auto packed = encode(c, head, 1);
            std::vector<uint8_t> back;
            ASSERT_EQ(decode(c, packed, 1, head.size() + 16, &back), 0);
            ASSERT_EQ(back, head);
        }
    }
}

TEST(Codec, CompressesWhatItShould) {
    const std::vector<uint8_t> runs(100000, 'a');
    std::vector<uint8_t> ints;
    for (uint32_t i = 0; i < 40000; i++) {
        uint32_t v = 1000000 + (i * 37) % 5000;
        for (int k = 3; k >= 0; k--) ints.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    // The limit is 100000 / 50 = 2000 bytes.
    EXPECT_LT(encode(kCodecs[0], runs, 0).size(), runs.size() / 50);  // rle
    EXPECT_LT(encode(kCodecs[7], runs, 0).size(), runs.size() / 50);  // deflate 9
    // The skip size pays on multi-byte values: each byte position has its model.
    size_t skip1 = encode(kCodecs[1], ints, 0).size();
    size_t skip4 = encode(kCodecs[3], ints, 0).size();
    EXPECT_LT(skip4, ints.size() * 2 / 3);
    EXPECT_LT(skip4, skip1);
}

TEST(Codec, DeflateOutputIsAZlibStream) {
    for (const auto &in : inputs()) {
        for (int level : {0, 1, 6, 9}) {
            SCOPED_TRACE(in.name + " level " + std::to_string(level));
            CodecCase c{"deflate", NQX_COMP_DEFLATE, level};
            auto packed = encode(c, in.data, 777);
            // The spare byte lets a stream that holds one byte too many decode and then fail the
            // comparison, and it gives the empty input a buffer of nonzero size.
            std::vector<uint8_t> back(in.data.size() + 1);
            uLongf n = back.size();
            ASSERT_EQ(uncompress(back.data(), &n, packed.data(), packed.size()), Z_OK);
            back.resize(n);
            ASSERT_EQ(back, in.data);
        }
    }
}

TEST(Codec, DecodesWhatZlibMakes) {
    auto data = random_bytes(200000, 9, 10);
    std::vector<uint8_t> packed(compressBound(data.size()));
    uLongf n = packed.size();
    ASSERT_EQ(compress2(packed.data(), &n, data.data(), data.size(), 9), Z_OK);
    packed.resize(n);
    std::vector<uint8_t> back;
    // The cap equals the data size, which decode accepts because it fails only past it; one extra
    // byte would turn the result into -1.
    ASSERT_EQ(decode(kCodecs[7], packed, 5000, data.size(), &back), 0);
    EXPECT_EQ(back, data);
}

TEST(Codec, DamagedStreamsFailCleanly) {
    auto data = random_bytes(20000, 5, 20);
    for (const auto &c : kCodecs) {
        SCOPED_TRACE(c.name);
        auto packed = encode(c, data, 0);
        // Cut short anywhere: never the whole data with a clean end.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, packed.size() / 2, packed.size() - 1}) {
            std::vector<uint8_t> part(packed.begin(), packed.begin() + static_cast<long>(cut));
            std::vector<uint8_t> back;
            // A cut stream may still end without an error if the cut falls between two codes, so
            // for codecs without a check it is enough that the bytes differ from the whole data.
            int32_t rc = decode(c, part, 4096, data.size() * 4, &back);
            EXPECT_TRUE(rc == -1 || back != data) << "cut at " << cut;
        }
        // Flipped bits and garbage: the decoder ends (with whatever result).
        std::mt19937 rng(6);
        for (int trial = 0; trial < 30; trial++) {
            auto bad = packed;
            // Each step flips one bit. Two flips may hit the same bit and cancel, but three cannot
            // all cancel, so at least one bit differs from the good stream.
            for (int k = 0; k < 3; k++) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            std::vector<uint8_t> back;
            // The result is dropped on purpose: the trial passes if decode returns at all, within
            // the cap of four times the data.
            decode(c, bad, 4096, data.size() * 4, &back);
        }
        std::vector<uint8_t> back;
        decode(c, random_bytes(5000, 7), 4096, data.size() * 4, &back);
    }
    // The deflate stream carries a check: a flipped bit is always caught.
    auto packed = encode(kCodecs[6], data, 0);
    packed[packed.size() / 2] ^= 0x10;
    std::vector<uint8_t> back;
    EXPECT_EQ(decode(kCodecs[6], packed, 4096, data.size() * 4, &back), -1);
}

TEST(Codec, ParametersAreChecked) {
    struct Row {
        int32_t type;
        int32_t word0;
        nqx_error_t expect;
    } rows[] = {
        {NQX_COMP_RLE, 0, NQX_E_NONE},       {NQX_COMP_SKPHUFF, 1, NQX_E_NONE},
        {NQX_COMP_SKPHUFF, 256, NQX_E_NONE}, {NQX_COMP_SKPHUFF, 0, NQX_E_BAD_ARGS},
        {NQX_COMP_SKPHUFF, 257, NQX_E_BAD_ARGS}, {NQX_COMP_DEFLATE, 9, NQX_E_NONE},
        {NQX_COMP_DEFLATE, 10, NQX_E_BAD_ARGS}, {NQX_COMP_DEFLATE, -1, NQX_E_BAD_ARGS},
        {NQX_COMP_NBIT, 0, NQX_E_BAD_ARGS},    {NQX_COMP_SZIP, 0, NQX_E_BAD_ARGS},
        {NQX_COMP_JPEG, 0, NQX_E_BAD_ARGS}, {99, 0, NQX_E_UNSUPPORTED},
    };
    // Three known types are refused as bad arguments with a zero first word, while 99, which names
    // no type, must give the separate unsupported error.
    for (const auto &r : rows) {
        nqx_comp_params in{}, out{};
        in.words[0] = r.word0;
        EXPECT_EQ(nqx::codec::normalize(r.type, &in, &out), r.expect) << r.type << " " << r.word0;
    }
    nqx_comp_params out{};
    // A null input asks for the defaults and must succeed, unlike a level out of range.
    ASSERT_EQ(nqx::codec::normalize(NQX_COMP_DEFLATE, nullptr, &out), NQX_E_NONE);
    EXPECT_EQ(out.deflate.level, nqx::codec::kDefaultDeflateLevel);
    EXPECT_FALSE(nqx::codec::make_decoder(NQX_COMP_JPEG, out));
}

// Long skipping Huffman streams whose statistics shift, so that every model
// rebuilds its code at every interval and halves its counts many times, pinned
// by length and CRC-32 (zlib's) of the stream: the code built at each
// rebuild must stay the same bit for bit.
std::vector<uint8_t> shifting_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        // The spread steps through 1, 61, 121, 181 and 241 every 30000 bytes, then starts again.
        // In the first 30000 bytes x is therefore 0 and so is each byte.
        const uint32_t spread = 1 + static_cast<uint32_t>((i / 30000) % 5) * 60;
        const uint32_t x = rng() % spread;
        // Every 45000 bytes the values move between the low end, where the shift crowds them
        // toward 0, and the high end, where about half are 255. Both branches draw once more from
        // rng, so each byte uses two draws.
        v[i] = static_cast<uint8_t>((i / 45000) % 2 ? 255 - x * (rng() % 2) : x >> (rng() % 4));
    }
    return v;
}

TEST(Codec, LongSkippingHuffmanStreamsKeepTheirBytes) {
    struct Known {
        uint32_t seed;
        int32_t skip;
        size_t size;
        uLong crc;
    };
    // These figures hold for the exact bytes of shifting_bytes and the lengths chosen by seed
    // below; changing either changes all six rows.
    const Known known[] = {
        {11, 1, 284346, 0x69bb78a7u}, {11, 3, 296005, 0x0a410bbcu}, {11, 256, 312570, 0x22be402au},
        {12, 1, 173067, 0xe7312708u}, {12, 3, 182590, 0x62f30c40u}, {12, 256, 198778, 0x9c24c93du},
    };
    for (const Known &k : known) {
        SCOPED_TRACE("seed " + std::to_string(k.seed) + " skip " + std::to_string(k.skip));
        const std::vector<uint8_t> in = shifting_bytes(k.seed == 11 ? 400000 : 250000, k.seed);
        const CodecCase c{"skphuff", NQX_COMP_SKPHUFF, k.skip};
        const std::vector<uint8_t> packed = encode(c, in, 0);
        EXPECT_EQ(packed.size(), k.size);
        // The round trip alone would still pass if encoder and decoder changed together; the size
        // and CRC show that streams written earlier would no longer match.
        EXPECT_EQ(crc32(0, packed.data(), static_cast<uInt>(packed.size())), k.crc);
        std::vector<uint8_t> back;
        ASSERT_EQ(decode(c, packed, 4096, in.size() + 16, &back), 0);
        EXPECT_EQ(back, in);
    }
}

}  // namespace
