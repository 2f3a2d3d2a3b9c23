// The raster calls with every compression: lossless codes give back exactly
// what was written, IMCOMP has known answers written out here, and JPEG is
// judged by libjpeg-turbo's own djpeg on the stream jpegexport extracts.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/imcomp.h"
#include "jpeg_fixtures.h"
#include "nqx.h"
#include "nqx_records.h"
#include "support.h"

using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// Colours that are not a ramp, so that IMCOMP's means fall between entries.
Bytes mixed_palette() {
    Bytes p(NQX_PALETTE_BYTES);
    for (int i = 0; i < 256; i++) {
        p[3 * i] = static_cast<uint8_t>(i & 0xF0);
        p[3 * i + 1] = static_cast<uint8_t>(i * 7);
        p[3 * i + 2] = static_cast<uint8_t>(255 - i);
    }
    return p;
}

// A smooth pattern with a few runs, so every codec has something to do.
Bytes pattern(int w, int h) {
    Bytes b(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            b[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x < w / 3 ? 40 : (x + 2 * y) % 256);
    return b;
}

struct Shape {
    int w, h;
};
struct CodecCase {
    Shape shape;
    uint16_t code;
};

std::string code_name(uint16_t c) {
    switch (c) {
    case NQX_RASTER_COMP_NONE: return "none";
    case NQX_RASTER_COMP_RLE: return "rle";
    case NQX_RASTER_COMP_IMCOMP: return "imcomp";
    default: return "jpeg";
    }
}

class RasterCodec : public ::testing::TestWithParam<CodecCase> {};

// IMCOMP as its description reads: 4 x 4 blocks in row order, edges
// repeating the last column and row; Y = (77R + 150G + 29B) >> 8; high when
// 16 Y exceeds the block's sum; each set's mean rounded (sum + n/2) / n and
// mapped to the nearest entry (lowest index on ties); an empty set takes the
// other's index; bytes: bitmap (big-endian, top-left first), high, low.
Bytes reference_imcomp(const Bytes &px, int w, int h, const Bytes &pal) {
    auto luma = [&](int i) { return (77 * pal[3 * i] + 150 * pal[3 * i + 1] + 29 * pal[3 * i + 2]) >> 8; };
    auto nearest = [&](int r, int g, int b) {
        int best = 0;
        long best_d = -1;
        for (int i = 0; i < 256; i++) {
            long d = long(pal[3 * i] - r) * (pal[3 * i] - r) + long(pal[3 * i + 1] - g) * (pal[3 * i + 1] - g) +
                     long(pal[3 * i + 2] - b) * (pal[3 * i + 2] - b);
            if (best_d < 0 || d < best_d) best_d = d, best = i;
        }
        return best;
    };
    Bytes out;
    for (int by = 0; by < h; by += 4)
        for (int bx = 0; bx < w; bx += 4) {
            int v[16], sum = 0;
            for (int k = 0; k < 16; k++) {
                int y = std::min(by + k / 4, h - 1), x = std::min(bx + k % 4, w - 1);
                v[k] = px[static_cast<size_t>(y) * w + x];
                sum += luma(v[k]);
            }
            unsigned bits = 0;
            long acc[2][3] = {}, n[2] = {};
            for (int k = 0; k < 16; k++) {
                int hi = 16 * luma(v[k]) > sum;
                if (hi) bits |= 1u << (15 - k);
                n[hi]++;
                for (int c = 0; c < 3; c++) acc[hi][c] += pal[3 * v[k] + c];
            }
            int idx[2] = {-1, -1};
            for (int s = 0; s < 2; s++)
                if (n[s]) idx[s] = nearest(int((acc[s][0] + n[s] / 2) / n[s]), int((acc[s][1] + n[s] / 2) / n[s]),
                                           int((acc[s][2] + n[s] / 2) / n[s]));
            if (idx[0] < 0) idx[0] = idx[1];
            if (idx[1] < 0) idx[1] = idx[0];
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            out.push_back(static_cast<uint8_t>(idx[1]));
            out.push_back(static_cast<uint8_t>(idx[0]));
        }
    return out;
}

Bytes reference_imcomp_decode(const Bytes &code, int w, int h) {
    Bytes out(static_cast<size_t>(w) * h);
    size_t at = 0;
    for (int by = 0; by < h; by += 4)
        for (int bx = 0; bx < w; bx += 4, at += 4) {
            unsigned bits = (unsigned(code[at]) << 8) | code[at + 1];
            for (int k = 0; k < 16; k++) {
                int y = by + k / 4, x = bx + k % 4;
                if (y < h && x < w) out[static_cast<size_t>(y) * w + x] = (bits >> (15 - k)) & 1 ? code[at + 2] : code[at + 3];
            }
        }
    return out;
}

// Runs a shell command, giving its standard output.
std::string shell(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = ::pclose(p);
    return out;
}

// The pixels of a binary PGM (P5) or PPM (P6) as djpeg writes it.
Bytes pnm_pixels(const std::string &pnm, int *w, int *h) {
    int maxval = 0, consumed = 0;
    char magic[3] = {};
    if (std::sscanf(pnm.c_str(), "%2s %d %d %d%n", magic, w, h, &maxval, &consumed) != 4) return {};
    return Bytes(pnm.begin() + consumed + 1, pnm.end());
}

TEST_P(RasterCodec, RoundTrip) {
    const CodecCase c = GetParam();
    TempDir dir;
    const std::string file = dir.file("img.nqx");
    const Bytes pal = mixed_palette();
    const Bytes img = pattern(c.shape.w, c.shape.h);
    ASSERT_EQ(DFR8setpalette(pal.data()), 0);
    ASSERT_EQ(DFR8putimage(file.c_str(), img.data(), c.shape.w, c.shape.h, c.code), 0)
        << HEstring(HEvalue(1));
    int32_t w = 0, h = 0, has_pal = 0;
    ASSERT_EQ(DFR8getdims(file.c_str(), &w, &h, &has_pal), 0);
    EXPECT_EQ(w, c.shape.w);
    EXPECT_EQ(h, c.shape.h);
    EXPECT_EQ(has_pal, 1);
    const uint16_t ref = DFR8lastref();
    Bytes got(img.size() + 16, 0xA5), got_pal(NQX_PALETTE_BYTES);
    ASSERT_EQ(DFR8getimage(file.c_str(), got.data(), w, h, got_pal.data()), 0) << HEstring(HEvalue(1));
    for (size_t i = img.size(); i < got.size(); i++) ASSERT_EQ(got[i], 0xA5) << "guard byte " << i;
    got.resize(img.size());
    EXPECT_EQ(got_pal, pal);
    DFR8setpalette(nullptr);

    if (c.code == NQX_RASTER_COMP_NONE || c.code == NQX_RASTER_COMP_RLE) {
        EXPECT_EQ(got, img);
    } else if (c.code == NQX_RASTER_COMP_IMCOMP) {
        // Element 303 against the reference coder, and getimage against the
        // reference decoding of it.
        int32_t fid = Hopen(file.c_str(), NQX_ACC_READ, 0);
        Bytes stored(static_cast<size_t>(std::max(Hlength(fid, NQX_TAG_RASTER_IMAGE, ref), 0)));
        if (!stored.empty()) Hgetelement(fid, NQX_TAG_RASTER_IMAGE, ref, stored.data());
        Hclose(fid);
        const Bytes want = reference_imcomp(img, w, h, pal);
        EXPECT_EQ(stored, want);
        EXPECT_EQ(got, reference_imcomp_decode(want, w, h));
    } else {
        // The stream as jpegexport extracts it, decoded by djpeg.
        auto r = nqxtest::run_program("jpegexport", {"img.nqx", "out.#.jpg"}, "", dir.path().string());
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string jpg = dir.file("out." + std::to_string(ref) + ".jpg");
        int status = 0, dw = 0, dh = 0;
        std::string pnm = shell("djpeg -pnm '" + jpg + "'", &status);
        ASSERT_EQ(status, 0);
        Bytes ref_px = pnm_pixels(pnm, &dw, &dh);
        ASSERT_EQ(dw, w);
        ASSERT_EQ(dh, h);
        ASSERT_EQ(ref_px.size(), got.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_LE(std::abs(int(got[i]) - int(ref_px[i])), 1) << "pixel " << i;
    }
}

std::vector<CodecCase> codec_cases() {
    std::vector<CodecCase> v;
    for (Shape s : {Shape{1, 1}, Shape{3, 5}, Shape{4, 4}, Shape{17, 9}, Shape{640, 480}})
        for (uint16_t code : {NQX_RASTER_COMP_NONE, NQX_RASTER_COMP_RLE, NQX_RASTER_COMP_IMCOMP,
                              NQX_RASTER_COMP_JPEG})
            v.push_back({s, code});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RasterCodec, ::testing::ValuesIn(codec_cases()),
                         [](const ::testing::TestParamInfo<CodecCase> &i) {
                             return std::to_string(i.param.shape.w) + "x" +
                                    std::to_string(i.param.shape.h) + "_" + code_name(i.param.code);
                         });

// 24-bit images: none and run-length exact; JPEG (YCbCr) within the judge's
// decoding of the same stream.
TEST(Raster24, RoundTripEveryCode) {
    TempDir dir;
    const int w = 17, h = 9;
    Bytes img(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>((i / 3) * 5 + (i % 3) * 60);
    for (int32_t code : {NQX_RASTER_COMP_NONE, NQX_RASTER_COMP_RLE, NQX_RASTER_COMP_JPEG}) {
        SCOPED_TRACE(code);
        const std::string f = dir.file("c" + std::to_string(code) + ".nqx");
        ASSERT_EQ(DF24setcompress(code, nullptr), 0);
        ASSERT_EQ(DF24putimage(f.c_str(), img.data(), w, h), 0) << HEstring(HEvalue(1));
        int32_t gw = 0, gh = 0, il = -1;
        ASSERT_EQ(DF24getdims(f.c_str(), &gw, &gh, &il), 0);
        EXPECT_EQ(il, 0);
        Bytes got(img.size());
        ASSERT_EQ(DF24getimage(f.c_str(), got.data(), w, h), 0);
        if (code != NQX_RASTER_COMP_JPEG) {
            EXPECT_EQ(got, img);
            continue;
        }
        int32_t fid = Hopen(f.c_str(), NQX_ACC_READ, 0);
        int32_t aid = Hstartread(fid, NQX_TAG_JPEG_COLOR, NQX_WILDCARD);
        uint16_t ref = 0;
        Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
        Hendaccess(aid);
        Bytes stream(static_cast<size_t>(Hlength(fid, NQX_TAG_RASTER_IMAGE, ref)));
        Hgetelement(fid, NQX_TAG_RASTER_IMAGE, ref, stream.data());
        Hclose(fid);
        nqxtest::DecodedJpeg judge = nqxtest::decode_jpeg(stream);
        ASSERT_TRUE(judge.ok);
        ASSERT_EQ(judge.components, 3);
        ASSERT_EQ(judge.pixels.size(), got.size());
        for (size_t i = 0; i < got.size(); i++) ASSERT_LE(std::abs(int(got[i]) - int(judge.pixels[i])), 1) << i;
    }
    DF24setcompress(NQX_RASTER_COMP_NONE, nullptr);
}

// ---- IMCOMP known answers ----------------------------------------------------

struct ImcompCase {
    const char *name;
    int w, h;
    Bytes pixels;
    Bytes expected;
};

Bytes known_palette() {
    Bytes p(NQX_PALETTE_BYTES, 0);
    auto set = [&](int i, int r, int g, int b) {
        p[3 * i] = static_cast<uint8_t>(r);
        p[3 * i + 1] = static_cast<uint8_t>(g);
        p[3 * i + 2] = static_cast<uint8_t>(b);
    };
    // Entries 9 to 255 stay far from everything the cases use.
    for (int i = 9; i < 256; i++) set(i, 0, 0, 255);
    set(0, 0, 0, 0);
    set(1, 255, 255, 255);
    set(2, 250, 250, 250);
    set(5, 100, 50, 25);
    set(7, 253, 253, 253);
    set(8, 253, 253, 253);  // equal to 7: the lower index wins
    return p;
}

class ImcompKnown : public ::testing::TestWithParam<ImcompCase> {};

TEST_P(ImcompKnown, Bytes) {
    const ImcompCase &c = GetParam();
    const Bytes pal = known_palette();
    Bytes coded = nqx::imcomp::encode(c.pixels.data(), c.w, c.h, pal.data());
    EXPECT_EQ(coded, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ImcompKnown,
    ::testing::Values(
        // White left half, black right half: bitmap 1100 on every row.
        ImcompCase{"two_colours", 4, 4, {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0},
                   {0xCC, 0xCC, 1, 0}},
        // One colour: no pixel is above the mean, the empty high set takes the low index.
        ImcompCase{"uniform", 4, 4, Bytes(16, 5), {0x00, 0x00, 5, 5}},
        // Means rounded per component: (4*255 + 4*250 + 4) / 8 = 253, nearest entry 7 (8 ties).
        ImcompCase{"rounded_mean", 4, 4, {1, 1, 2, 2, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                   {0xFF, 0x00, 7, 0}},
        // 3 x 5: the second block repeats row 4 and column 2.
        ImcompCase{"edges", 3, 5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                   {0x00, 0x00, 0, 0, 0x33, 0x33, 1, 0}}),
    [](const ::testing::TestParamInfo<ImcompCase> &i) { return std::string(i.param.name); });

TEST(ImcompDecode, TwoColourBlocksComeBackExactly) {
    // Each block uses two palette colours of different luminance: decoding
    // gives back the very indexes.
    const Bytes pal = known_palette();
    const int w = 17, h = 9;
    Bytes img(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) img[static_cast<size_t>(y) * w + x] = ((x * 7 + y * 3) % 5 < 2) ? 1 : 5;
    Bytes coded = nqx::imcomp::encode(img.data(), w, h, pal.data());
    Bytes back(img.size());
    ASSERT_TRUE(nqx::imcomp::decode(coded.data(), coded.size(), w, h, back.data()));
    EXPECT_EQ(back, img);
    // A stream of the wrong size is refused.
    EXPECT_FALSE(nqx::imcomp::decode(coded.data(), coded.size() - 1, w, h, back.data()));
}

}  // namespace
