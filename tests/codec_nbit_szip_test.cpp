// The n-bit and szip codecs: streams pinned by known answers, n-bit against a
// bit-by-bit reference of its stream layout, szip judged by libaec's own
// buffer coder, parameter checks that keep bad shapes away from libaec, and
// both codecs through compressed and chunked elements.
#include <gtest/gtest.h>
#include <libaec.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "nqx.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs `in` through a fresh encoder and returns the stream. A codec that can't be made fails the
// test and yields an empty vector instead of dereferencing null. Output collects in one sink
// across all writes, and finish() must come last so that whatever the encoder still holds, such as
// a partly filled last byte, reaches the stream.
Bytes encode(int32_t type, const nqx_comp_params &p, const Bytes &in, size_t piece = 0) {
    auto enc = nqx::codec::make_encoder(type, p);
    EXPECT_NE(enc, nullptr);
    if (!enc) return {};
    Bytes out;
    nqx::codec::VectorSink sink(out);
    // Zero means one write of everything. The extra 1 keeps the step above zero for empty input;
    // the loop then makes no write at all and the stream is what finish() alone produces.
    if (piece == 0) piece = in.size() + 1;
    for (size_t at = 0; at < in.size(); at += piece)
        EXPECT_TRUE(enc->write(in.data() + at, std::min(piece, in.size() - at), sink));
    EXPECT_TRUE(enc->finish(sink));
    return out;
}

// Decodes exactly n bytes (the logical length a reader knows); -1 on failure.
int32_t decode(int32_t type, const nqx_comp_params &p, const Bytes &stream, size_t n, Bytes &out) {
    // Null here is an ordinary result, not a test failure, so callers see a refused parameter set
    // as -1, the same as a failed read.
    auto dec = nqx::codec::make_decoder(type, p);
    if (!dec) return -1;
    nqx::codec::MemorySource src(stream.data(), stream.size());
    // The filler shows up in comparisons if the decoder counts bytes as produced without storing
    // them.
    out.assign(n, 0xEE);
    int32_t done = 0;
    while (static_cast<size_t>(done) < n) {
        // 777 is odd, so with 2-, 4- and 8-byte values a read can stop in the middle of one and
        // the next read has to carry on from there. For n = 2000 the requests are at most 777, 777
        // and 446 bytes.
        int32_t got = dec->read(out.data() + done, static_cast<int32_t>(std::min<size_t>(777, n - done)), src);
        // An error discards the count of earlier successful reads, and `out` stays at its full n
        // bytes, partly filler, so callers must look at the result before using it.
        if (got < 0) return -1;
        // Zero ends the loop early: without this a stream that runs dry before n bytes would spin
        // forever.
        if (got == 0) break;
        done += got;
    }
    // Cut to what was really decoded, so comparing vectors also compares lengths.
    out.resize(static_cast<size_t>(done));
    return done;
}

// Builds n-bit parameters. Bits are numbered from 0 at the least significant end, and the field
// runs downwards from `start`: start 6 with count 3 keeps bits 6, 5 and 4. The struct is zeroed
// first so that parameters can later be compared byte by byte.
nqx_comp_params nbit(int size, int start, int count, int sign = 0, int fill = 0) {
    nqx_comp_params p{};
    p.nbit.value_size = size;
    p.nbit.sign_ext = sign;
    p.nbit.fill_one = fill;
    p.nbit.start_bit = start;
    p.nbit.bit_count = count;
    return p;
}

// Builds szip parameters, zeroed first as in nbit(). Mind the order: pixels per block, then bits
// per pixel, then pixels per scanline, all plain ints that the compiler can't tell apart when
// swapped.
nqx_comp_params szip(int mask, int ppb, int bpp, int pps) {
    nqx_comp_params p{};
    p.szip.options_mask = mask;
    p.szip.pixels_per_block = ppb;
    p.szip.bits_per_pixel = bpp;
    p.szip.pixels_per_scanline = pps;
    return p;
}

// ---- n-bit ---------------------------------------------------------------

// The stream layout written out by hand: fields packed most significant bit
// first, the last byte padded with zeros.
TEST(NbitCodec, KnownAnswers) {
    // `decoded` is kept apart from `data` because bits outside the field are lost: they come back
    // as zeros, ones or copies of the sign, depending on the flags.
    struct Case {
        std::string name;
        nqx_comp_params p;
        Bytes data;
        Bytes stream;
        Bytes decoded;
    };
    const Case cases[] = {
        // Low 4 bits of 16-bit values 1, 15, 5: 0001 1111 0101 (0000).
        {"low nibble of u16", nbit(2, 3, 4), {0x00, 0x01, 0x00, 0x0F, 0x00, 0x05}, {0x1F, 0x50},
         {0x00, 0x01, 0x00, 0x0F, 0x00, 0x05}},
        // The same, sign-extended: 15 has its top kept bit set and reads as -1.
        {"sign-extended nibble", nbit(2, 3, 4, 1), {0x00, 0x01, 0x00, 0x0F, 0x00, 0x05}, {0x1F, 0x50},
         {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x05}},
        // Bits 6..4 of bytes 0x50, 0x3F: 101 011 (00); filled with ones around.
        {"middle field filled with ones", nbit(1, 6, 3, 0, 1), {0x50, 0x3F}, {0xAC}, {0xDF, 0xBF}},
        // All 32 bits kept: the stream is the data.
        {"whole u32", nbit(4, 31, 32), {0xDE, 0xAD, 0xBE, 0xEF}, {0xDE, 0xAD, 0xBE, 0xEF},
         {0xDE, 0xAD, 0xBE, 0xEF}},
        // One bit of 64-bit values: bit 63 of each, packed 1 0 1.
        {"top bit of u64",
         nbit(8, 63, 1),
         {0x80, 0, 0, 0, 0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0},
         {0xA0},
         {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        // A trailing partial value is padded with zero bytes: 0x12 0x?? -> 0x1200.
        {"partial last value", nbit(2, 15, 16), {0xAB, 0xCD, 0x12}, {0xAB, 0xCD, 0x12, 0x00},
         {0xAB, 0xCD, 0x12}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = encode(NQX_COMP_NBIT, c.p, c.data);
        EXPECT_EQ(s, c.stream);
        Bytes back;
        // Decodes the handwritten stream, not `s`, so an encoder and decoder that share the same
        // mistake can't cancel out. The length asked for is the logical one: in the partial-value
        // case 3 bytes are read although the stream expands to 4.
        ASSERT_EQ(decode(NQX_COMP_NBIT, c.p, c.stream, c.decoded.size(), back),
                  static_cast<int32_t>(c.decoded.size()));
        EXPECT_EQ(back, c.decoded);
    }
}

// A reference of the stream layout, bit by bit, against the codec over random
// shapes and values, written in pieces of odd sizes.
TEST(NbitCodec, MatchesBitByBitReference) {
    // The fixed seed gives the same sequence of shapes on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; trial++) {
        const int sizes[] = {1, 2, 4, 8};
        int size = sizes[rng() % 4];
        int bits = 8 * size;
        int count = 1 + static_cast<int>(rng() % static_cast<unsigned>(bits));
        // Keeps the field inside the value: the lowest kept bit, start - count + 1, can't go below
        // 0 and start can't pass bits - 1. For a 16-bit value with count 12, start falls in 11 to
        // 15.
        int start = count - 1 + static_cast<int>(rng() % static_cast<unsigned>(bits - count + 1));
        nqx_comp_params p = nbit(size, start, count, static_cast<int>(rng() % 2), static_cast<int>(rng() % 2));
        // Zero values is a possible draw; the expected stream is then empty and the decode must
        // return 0.
        size_t nvalues = rng() % 300;
        Bytes data(nvalues * static_cast<size_t>(size));
        for (auto &b : data) b = static_cast<uint8_t>(rng());

        std::vector<int> stream_bits;
        for (size_t v = 0; v < nvalues; v++)
            for (int bit = start; bit > start - count; bit--) {
                // Values are big-endian, so high bits sit in the first byte. For size 2, bit 11 is
                // in byte 2 - 1 - 1 = 0 of its value and bit 3 is in byte 1.
                size_t byte = v * static_cast<size_t>(size) + static_cast<size_t>(size - 1 - bit / 8);
                stream_bits.push_back((data[byte] >> (bit % 8)) & 1);
            }
        // Rounds up to whole bytes and starts from zeros, which supplies the padding. Fields cross
        // byte and value boundaries with no gaps: 3 values of 5 bits make 15 bits, hence 2 bytes.
        // Stream bit 10 goes into byte 1 under mask 0x20.
        Bytes expected((stream_bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < stream_bits.size(); i++)
            if (stream_bits[i]) expected[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));

        SCOPED_TRACE("size " + std::to_string(size) + " start " + std::to_string(start) + " count " +
                     std::to_string(count));
        // Pieces of 1 to 13 bytes often split a value between two writes, so the encoder has to
        // keep partial values from one call to the next.
        Bytes s = encode(NQX_COMP_NBIT, p, data, 1 + rng() % 13);
        ASSERT_EQ(s, expected);

        // Decoding puts each field back and fills the rest as the flags say.
        Bytes back;
        ASSERT_EQ(decode(NQX_COMP_NBIT, p, s, data.size(), back), static_cast<int32_t>(data.size()));
        for (size_t v = 0; v < nvalues; v++) {
            // The highest kept bit of the original value, which serves as the sign when sign
            // extension is on.
            int top = (data[v * size + static_cast<size_t>(size - 1 - start / 8)] >> (start % 8)) & 1;
            for (int bit = 0; bit < bits; bit++) {
                size_t byte = v * static_cast<size_t>(size) + static_cast<size_t>(size - 1 - bit / 8);
                int want;
                // Three regions: the field itself must return unchanged; above it the sign bit
                // wins over the fill flag when extension is on; below it only the fill flag
                // counts, even with sign extension.
                if (bit <= start && bit > start - count) want = (data[byte] >> (bit % 8)) & 1;
                else if (bit > start) want = p.nbit.sign_ext ? top : p.nbit.fill_one;
                else want = p.nbit.fill_one;
                ASSERT_EQ((back[byte] >> (bit % 8)) & 1, want) << "value " << v << " bit " << bit;
            }
        }
    }
}

// ---- szip -----------------------------------------------------------------

Bytes ramp16(size_t n) {
    // Big-endian 16-bit samples, two bytes each. The i % 7 term makes small steps back in the
    // rise, for example 1024 at i = 6 and 1021 at i = 7, so differences between neighbours vary in
    // sign. The longest ramp used here, 20000 samples, peaks at 61000 and so never wraps.
    Bytes v;
    for (size_t i = 0; i < n; i++) {
        uint16_t x = static_cast<uint16_t>(1000 + i * 3 + (i % 7));
        v.push_back(static_cast<uint8_t>(x >> 8));
        v.push_back(static_cast<uint8_t>(x));
    }
    return v;
}

// libaec's one-call buffer coder, configured as the codec documents it:
// `in` coded into `out`, which is cut to what was written.
template <typename Code>
void aec_reference(Code code, const Bytes &in, Bytes &out, unsigned bits, unsigned block, unsigned rsi,
                   unsigned flags) {
    // Zeroing leaves the fields not set below at null or 0. `out` must arrive already sized, since
    // its size is the space offered to libaec, and total_out then says how much of it was used.
    aec_stream s{};
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    s.bits_per_sample = bits;
    s.block_size = block;
    s.rsi = rsi;
    s.flags = flags;
    EXPECT_EQ(code(&s), AEC_OK);
    out.resize(s.total_out);
}

Bytes aec_reference_encode(const Bytes &in, unsigned bits, unsigned block, unsigned rsi, unsigned flags) {
    // Room for data that grows when coded; the 1024 covers very short inputs, where doubling alone
    // adds little.
    Bytes out(in.size() * 2 + 1024);
    aec_reference(aec_buffer_encode, in, out, bits, block, rsi, flags);
    return out;
}

Bytes aec_reference_decode(const Bytes &in, size_t n, unsigned bits, unsigned block, unsigned rsi,
                           unsigned flags) {
    // `n` is the expected decoded length. A short result is trimmed, so a later comparison with
    // the original data fails on size.
    Bytes out(n);
    aec_reference(aec_buffer_decode, in, out, bits, block, rsi, flags);
    return out;
}

TEST(SzipCodec, PinnedStream) {
    // 32 16-bit samples, nearest-neighbour preprocessing, 8 per block, 16 per
    // scanline.  The bytes were made by libaec once and must never change.
    Bytes data = ramp16(32);
    // 16 pixels per scanline in blocks of 8 give 2 blocks per reference interval, so the 32
    // samples span two intervals and the pinned bytes cover a restart of the preprocessor.
    Bytes s = encode(NQX_COMP_SZIP, szip(NQX_SZIP_NN, 8, 16, 16), data);
    const Bytes pinned = {0x30, 0x3E, 0x82, 0x49, 0x25, 0x00, 0x04, 0xC9, 0x24, 0x94, 0x80, 0x02, 0x18,
                          0x20, 0xD1, 0x24, 0xA4, 0x80, 0x20, 0x64, 0x92, 0x92, 0x40, 0x10, 0x00};
    EXPECT_EQ(s, pinned);
}

TEST(SzipCodec, AgreesWithLibaecBothWays) {
    struct Case {
        const char *name;
        nqx_comp_params p;
        Bytes data;
        // libaec's settings are written out by hand instead of being computed from `p`, so the
        // codec's own translation is what gets tested. rsi is the scanline in blocks, rounded up:
        // 4096 / 32 = 128. A 64-bit pixel counts as two 32-bit samples, so 10 pixels are 20
        // samples, and 20 / 8 becomes 3.
        unsigned bits, block, rsi, flags;
    };
    std::mt19937 rng(5);
    Bytes noise8(5000);
    // Values 0 to 15 leave the upper four bits clear, so there is something to gain even without
    // preprocessing.
    for (auto &b : noise8) b = static_cast<uint8_t>(rng() % 16);
    Bytes ramp = ramp16(20000);
    // 3000 big-endian 32-bit numbers of which only the low byte is set. It wraps from 255 to 0, so
    // the slow rise is broken by a sharp drop every 256 samples.
    Bytes wide;
    for (int i = 0; i < 3000; i++)
        for (int k = 0; k < 4; k++) wide.push_back(static_cast<uint8_t>(k == 3 ? i : 0));
    const Case cases[] = {
        {"8-bit entropy coded", szip(NQX_SZIP_EC, 16, 8, 256), noise8, 8, 16, 16, AEC_NOT_ENFORCE | AEC_DATA_MSB},
        {"16-bit nearest neighbour", szip(NQX_SZIP_NN, 32, 16, 4096), ramp, 16, 32, 128,
         AEC_NOT_ENFORCE | AEC_DATA_MSB | AEC_DATA_PREPROCESS},
        {"32-bit, 2 per block", szip(NQX_SZIP_NN, 2, 32, 100), wide, 32, 2, 50,
         AEC_NOT_ENFORCE | AEC_DATA_MSB | AEC_DATA_PREPROCESS},
        {"64-bit as 32-bit pairs", szip(NQX_SZIP_NN, 8, 64, 10), wide, 32, 8, 3,
         AEC_NOT_ENFORCE | AEC_DATA_MSB | AEC_DATA_PREPROCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 4099 is odd, so writes end inside multi-byte samples; the stream must still equal the
        // one libaec makes from the whole buffer in a single call.
        Bytes ours = encode(NQX_COMP_SZIP, c.p, c.data, 4099);
        EXPECT_EQ(ours, aec_reference_encode(c.data, c.bits, c.block, c.rsi, c.flags));
        // libaec decodes our stream, and we decode libaec's.
        EXPECT_EQ(aec_reference_decode(ours, c.data.size(), c.bits, c.block, c.rsi, c.flags), c.data);
        Bytes back;
        Bytes theirs = aec_reference_encode(c.data, c.bits, c.block, c.rsi, c.flags);
        ASSERT_EQ(decode(NQX_COMP_SZIP, c.p, theirs, c.data.size(), back), static_cast<int32_t>(c.data.size()));
        EXPECT_EQ(back, c.data);
    }
}

TEST(SzipCodec, TruncatedStreamYieldsLess) {
    Bytes data = ramp16(5000);
    auto p = szip(NQX_SZIP_NN, 16, 16, 64);
    Bytes s = encode(NQX_COMP_SZIP, p, data);
    // Half a stream can't hold all 10000 bytes. The test accepts either a short count or -1 and
    // fixes only that the full length is not reported.
    s.resize(s.size() / 2);
    Bytes back;
    int32_t got = decode(NQX_COMP_SZIP, p, s, data.size(), back);
    EXPECT_LT(got, static_cast<int32_t>(data.size()));
}

// ---- parameter checks --------------------------------------------------------

TEST(CodecParams, ShapesOutOfRangeAreRefusedBeforeAnyCodec) {
    struct Case {
        const char *name;
        int32_t type;
        nqx_comp_params p;
        nqx_error_t want;
    };
    // The refused values lie next to accepted ones where there is a limit: block 34 against 32 and
    // scanline 4097 against 4096, both of which the libaec comparison uses. The INT_MIN rows are
    // there because start - count overflows a 32-bit int for them; wrapped around, INT32_MIN - 10
    // would be a large positive number and look like a field above bit 0.
    const Case cases[] = {
        {"szip ok", NQX_COMP_SZIP, szip(NQX_SZIP_NN, 16, 16, 64), NQX_E_NONE},
        {"szip 0 per block", NQX_COMP_SZIP, szip(NQX_SZIP_NN, 0, 16, 64), NQX_E_BAD_ARGS},
        {"szip odd block", NQX_COMP_SZIP, szip(NQX_SZIP_NN, 7, 16, 64), NQX_E_BAD_ARGS},
        {"szip block 34", NQX_COMP_SZIP, szip(NQX_SZIP_NN, 34, 16, 64), NQX_E_BAD_ARGS},
        {"szip 0 per scanline", NQX_COMP_SZIP, szip(NQX_SZIP_NN, 16, 16, 0), NQX_E_BAD_ARGS},
        {"szip negative scanline", NQX_COMP_SZIP, szip(NQX_SZIP_NN, 16, 16, -5), NQX_E_BAD_ARGS},
        {"szip scanline 4097", NQX_COMP_SZIP, szip(NQX_SZIP_NN, 16, 16, 4097), NQX_E_BAD_ARGS},
        {"szip 12 bits", NQX_COMP_SZIP, szip(NQX_SZIP_NN, 16, 12, 64), NQX_E_BAD_ARGS},
        {"szip LSB and MSB", NQX_COMP_SZIP, szip(NQX_SZIP_LSB | NQX_SZIP_MSB, 16, 16, 64), NQX_E_BAD_ARGS},
        {"szip unknown option", NQX_COMP_SZIP, szip(1 << 12, 16, 16, 64), NQX_E_BAD_ARGS},
        {"nbit ok", NQX_COMP_NBIT, nbit(2, 11, 12, 1), NQX_E_NONE},
        {"nbit size 3", NQX_COMP_NBIT, nbit(3, 11, 12), NQX_E_BAD_ARGS},
        {"nbit 0 bits", NQX_COMP_NBIT, nbit(2, 11, 0), NQX_E_BAD_ARGS},
        {"nbit field below bit 0", NQX_COMP_NBIT, nbit(2, 3, 5), NQX_E_BAD_ARGS},
        {"nbit start past the value", NQX_COMP_NBIT, nbit(2, 16, 4), NQX_E_BAD_ARGS},
        {"nbit flag 2", NQX_COMP_NBIT, nbit(2, 3, 4, 2), NQX_E_BAD_ARGS},
        {"nbit start INT_MIN", NQX_COMP_NBIT, nbit(2, INT32_MIN, 10), NQX_E_BAD_ARGS},
        {"nbit start INT_MIN + 9", NQX_COMP_NBIT, nbit(2, INT32_MIN + 9, 10), NQX_E_BAD_ARGS},
        {"nbit count INT_MIN", NQX_COMP_NBIT, nbit(2, 15, INT32_MIN), NQX_E_BAD_ARGS},
        {"nbit start -1", NQX_COMP_NBIT, nbit(2, -1, 1), NQX_E_BAD_ARGS},
        {"type 6", 6, nqx_comp_params{}, NQX_E_UNSUPPORTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nqx::codec::validate_params(c.type, c.p), c.want);
        // The factory has to agree with the validator in both directions: a decoder for each
        // accepted set and null for each refused one.
        bool made = nqx::codec::make_decoder(c.type, c.p) != nullptr;
        EXPECT_EQ(made, c.want == NQX_E_NONE);
        HEclear();
    }
}

// ---- through the element kinds ----------------------------------------------

TEST(NbitSzipElements, CompressedAndChunkedRoundTrip) {
    struct Case {
        const char *name;
        int32_t type;
        nqx_comp_params p;
    };
    // Both settings are lossless: the n-bit field of 16 bits from bit 15 keeps the whole value, so
    // the data read back can be compared exactly.
    const Case cases[] = {
        {"nbit", NQX_COMP_NBIT, nbit(2, 15, 16)},
        {"szip", NQX_COMP_SZIP, szip(NQX_SZIP_NN, 16, 16, 40)},
    };
    Bytes data = ramp16(40 * 30);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nqxtest::TempDir dir;
        auto path = dir.file("e.nqx");
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        int32_t aid = HCcreate(fid, 702, 1, NQX_MODEL_STANDARD, c.type, &c.p);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(data.size()), data.data()), static_cast<int32_t>(data.size()));
        ASSERT_EQ(Hendaccess(aid), 0);

        // The same 1200 samples as a 30 by 40 array, cut into three chunks of 10 by 40, or 800
        // bytes each. The 40-pixel szip scanline matches one row.
        nqx_chunk_layout l{};
        l.value_size = 2;
        l.rank = 2;
        l.dims[0] = 30;
        l.dims[1] = 40;
        l.chunk_dims[0] = 10;
        l.chunk_dims[1] = 40;
        l.comp_type = c.type;
        l.comp_params = c.p;
        aid = HMCcreate(fid, 702, 2, &l);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(data.size()), data.data()), static_cast<int32_t>(data.size()));
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);

        // Reopening makes the reads depend on the parameters stored in the file, not on anything
        // held by the handles that wrote it.
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        ASSERT_NE(fid, -1);
        for (uint16_t ref : {1, 2}) {
            aid = Hstartread(fid, 702, ref);
            ASSERT_NE(aid, -1);
            nqx_special_info info{};
            ASSERT_EQ(HDget_special_info(aid, &info), 0);
            // The caller releases cdims. `info` starts zeroed, and free() accepts null if an
            // element kind leaves the pointer unset.
            free(info.cdims);
            EXPECT_EQ(info.comp_type, c.type);
            // Compares all bytes of the parameters, including those this codec doesn't use, which
            // works because nbit() and szip() zero the struct first.
            EXPECT_EQ(std::memcmp(&info.comp_params, &c.p, sizeof c.p), 0);
            Bytes back(data.size());
            EXPECT_EQ(Hread(aid, static_cast<int32_t>(back.size()), back.data()), static_cast<int32_t>(back.size()));
            EXPECT_EQ(back, data);
            EXPECT_EQ(Hendaccess(aid), 0);
        }
        EXPECT_EQ(Hclose(fid), 0);
    }
}

TEST(NbitSzipElements, DamagedParametersInAFileFailTheReadCleanly) {
    nqxtest::TempDir dir;
    auto path = dir.file("d.nqx");
    Bytes data = ramp16(100);
    auto p = szip(NQX_SZIP_NN, 16, 16, 40);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    int32_t aid = HCcreate(fid, 702, 1, NQX_MODEL_STANDARD, NQX_COMP_SZIP, &p);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(data.size()), data.data()), static_cast<int32_t>(data.size()));
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);

    // Zero the pixels-per-block word of the header (word 1 of the parameters
    // at header offset 14), which would make libaec divide by zero.
    Bytes file = nqxtest::read_file(path);
    // The tail of this pattern is the first two parameter words, 32 and 16, big-endian. Searching
    // for the header avoids relying on its position in the file, but a change to the header layout
    // means changing this pattern too.
    const Bytes needle = {0, 3, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 32, 0, 0, 0, 16};
    auto at = std::search(file.begin(), file.end(), needle.begin(), needle.end());
    ASSERT_NE(at, file.end());
    // Word 1 starts at 14 + 4 = 18 bytes into the header. Its upper three bytes are already zero,
    // so clearing the last one turns 16 into 0.
    size_t word1 = static_cast<size_t>(at - file.begin()) + 18;
    ASSERT_EQ(file[word1 + 3], 16);
    file[word1 + 3] = 0;
    nqxtest::write_file(path, file);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    aid = Hstartread(fid, 702, 1);
    // Opening the element still has to succeed; the damage is reported only by the read.
    ASSERT_NE(aid, -1);
    Bytes back(data.size());
    EXPECT_EQ(Hread(aid, static_cast<int32_t>(back.size()), back.data()), -1);
    // The code differs from the validator's own: the same shape passed to validate_params gives
    // NQX_E_BAD_ARGS, while a read from a file reports NQX_E_UNSUPPORTED here.
    EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
    Hendaccess(aid);
    Hclose(fid);
}

}  // namespace
