// truecolor: command lines as a table, and the 24-bit images it writes
// against a plain rendering of the single-precision new size, the
// double-precision source column and row maps and the palette (or grey)
// colours; round trips through quantize8 and, for JPEG, through jpegexport
// and libjpeg-turbo.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "jpeg_fixtures.h"
#include "nqx.h"
#include "raster_fixtures.h"
#include "support.h"
#include "write_faults.h"

using nqxtest::IndexedImage;
using nqxtest::RgbImage;
using nqxtest::run_program;
using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kUsage =
    "USAGE: truecolor [-s<scale>] [-j] <input NQX file> <output NQX file>\n"
    "    -s<scale> : set scale for magnifying the 8-bit input file.\n"
    "                scales between 0 and 1 shrink the image, scales\n"
    "                greater than 1 expand the image.  Defaults to 1\n"
    "    -j[quality] : use JPEG compression to store the 24-bit image\n"
    "                Defaults to no compression, or quality level\n"
    "                75, if no quality is specified\n"
    "    <input NQX file>  : NQX file which contains an 8-bit image\n"
    "    <output NQX file> : NQX file to store the 24-bit image\n";
const std::string kBadScale = "Bad scale, must be greater than 0\n";
// Printed for a bad quality and also for -j with none. The run goes on with 75 and can still exit
// with 0, unlike after kBadScale.
const std::string kBadQuality =
    "Bad JPEG quality setting, should be between\n1 and 100, using default value of 75\n";
const std::string kGrey = "No palette associated with image, using default grey scale converion\n";

// New size: the dimension times the factor in single precision, truncated.
// Source column i: (int)(i * (columns / new width)) in double precision, and
// likewise the rows; then each pixel's palette colour, or (v, v, v).
RgbImage reference_expand(const IndexedImage &in, bool scale, float factor) {
    int32_t w = in.width, h = in.height;
    if (scale) {
        // 9 columns at 1.5 give 13.5, cut to 13. A small enough factor gives 0; out then has no
        // pixels, and the divisions in the loops below are not reached.
        float fw = static_cast<float>(in.width) * factor;
        float fh = static_cast<float>(in.height) * factor;
        w = static_cast<int32_t>(fw);
        h = static_cast<int32_t>(fh);
    }
    RgbImage out;
    out.width = w;
    out.height = h;
    out.pixels.resize(static_cast<size_t>(w) * h * 3);
    for (int32_t j = 0; j < h; j++)
        for (int32_t i = 0; i < w; i++) {
            int32_t sx = i, sy = j;
            if (scale) {
                // The quotient must be formed before multiplying by i, as its rounding shows in
                // the result. From 2 columns to 98 the step is 1/49, and column 49 gives
                // 0.9999999999999999, so it still takes source column 0, where i * 2 / 98 would
                // take column 1.
                sx = static_cast<int32_t>(i * (static_cast<double>(in.width) / w));
                sy = static_cast<int32_t>(j * (static_cast<double>(in.height) / h));
            }
            // The value picks three consecutive palette bytes, one for each component; without a
            // palette it is itself each of the three components.
            uint8_t v = in.pixels[static_cast<size_t>(sy) * in.width + sx];
            for (int c = 0; c < 3; c++)
                out.pixels[(static_cast<size_t>(j) * w + i) * 3 + c] =
                    in.palette.empty() ? v : in.palette[3 * v + c];
        }
    return out;
}

// Names beginning with '/' are options to truecolor: it runs in the test's
// directory with relative names.
nqxtest::RunResult truecolor(const TempDir &dir, const std::vector<std::string> &args) {
    return run_program("truecolor", args, "", dir.path().string());
}

// The seed comes from the size, so a 3 x 2 image is always built with seed 2933 and a failing case
// can be repeated. Without a palette that field stays empty, which reference_expand takes as grey.
IndexedImage pattern(int32_t w, int32_t h, bool palette) {
    IndexedImage im;
    im.width = w;
    im.height = h;
    im.pixels = nqxtest::noise(static_cast<size_t>(w) * h, static_cast<uint32_t>(w * 977 + h));
    if (palette) im.palette = nqxtest::rainbow_palette();
    return im;
}

// ---- Command lines --------------------------------------------------------

struct LineCase {
    const char *name;
    std::vector<std::string> args;  // run in a directory holding "a", an 8-bit image
    std::string out;                // exact standard output
    int status;
    int32_t width = -1;             // of the image in "b" after the run; -1: no "b"
};
// GoogleTest calls this to show the parameter in its messages, in place of a dump of the object's
// bytes.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class TruecolorCommandLine : public testing::TestWithParam<LineCase> {};

// Runs one command line in a fresh directory and checks its exit status, both output streams, the
// input's bytes and the presence of "b". A case that gives no width therefore also asserts that
// the run leaves no "b" behind.
TEST_P(TruecolorCommandLine, FollowsTheRules) {
    const LineCase &c = GetParam();
    TempDir dir;
    IndexedImage a = pattern(3, 2, true);
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a"), a));
    const Bytes before = nqxtest::read_file(dir.file("a"));
    auto r = truecolor(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(nqxtest::read_file(dir.file("a")), before);
    if (c.width < 0) {
        EXPECT_FALSE(nqxtest::file_exists(dir.file("b")));
    } else {
        auto images = nqxtest::read_rgb(dir.file("b"));
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].width, c.width);
    }
}

// Width 6 means that -s2 took effect on the 3 columns, and 3 that the size was kept. The pairs of
// -s options show that the last one counts and that the scale is judged after the options are
// read. 4294967346 is 2^32 + 50, so it would pass as quality 50 if cut to 32 bits. With -s12910
// the image has 1,000,008,600 pixels, which fits in a signed 32-bit size, but three times that
// does not.
INSTANTIATE_TEST_SUITE_P(
    Table, TruecolorCommandLine,
    testing::Values(
        LineCase{"one_argument", {"a"}, kUsage, 1},
        LineCase{"option_and_one_file", {"-s2", "a"}, kUsage, 1},
        LineCase{"options_and_one_file", {"-s2", "-j", "a"}, kUsage, 1},
        LineCase{"unknown_first_option", {"-x", "a", "b"}, kUsage, 1},
        LineCase{"unknown_later_option", {"-s2", "-x", "a", "b"}, kUsage, 1},
        LineCase{"zero_scale", {"-s0", "a", "b"}, kBadScale, 1},
        LineCase{"negative_scale", {"-s-2", "a", "b"}, kBadScale, 1},
        LineCase{"nan_scale", {"-snan", "a", "b"}, kBadScale, 1},
        LineCase{"infinite_scale", {"-sinf", "a", "b"}, kBadScale, 1},
        LineCase{"scale_beyond_float", {"-s1e39", "a", "b"}, kBadScale, 1},
        LineCase{"scale_rounding_to_zero", {"-s1e-50", "a", "b"}, kBadScale, 1},
        LineCase{"jpeg_first_with_two_files", {"-j", "a", "b"}, kBadQuality, 0, 3},
        LineCase{"slash_option", {"/s2", "a", "b"}, "", 0, 6},
        LineCase{"slash_path_taken_as_option", {"-s2", "/abs/path", "b"}, kUsage, 1},
        LineCase{"later_scale_overrides", {"-s0", "-s2", "a", "b"}, "", 0, 6},
        LineCase{"later_scale_overrides_good_one", {"-s2", "-s0", "a", "b"}, kBadScale, 1},
        LineCase{"jpeg_without_quality", {"-s1", "-j", "a", "b"}, kBadQuality, 0, 3},
        LineCase{"jpeg_quality_101", {"-j101", "-s1", "a", "b"}, kBadQuality, 0, 3},
        LineCase{"jpeg_quality_beyond_32_bits", {"-j4294967346", "-s1", "a", "b"}, kBadQuality, 0,
                 3},
        LineCase{"jpeg_quality_60", {"-j60", "-s1", "a", "b"}, "", 0, 3},
        LineCase{"bad_quality_then_bad_scale", {"-j0", "-s0", "a", "b"}, kBadQuality + kBadScale,
                 1},
        LineCase{"extra_arguments_ignored", {"-s1", "a", "b", "c"}, "", 0, 3},
        // 3 x 1e10 in single precision is 30000001024.
        LineCase{"output_too_large", {"-s1e10", "a", "b"},
                 "Error, cannot allocate space for 30000001024x20000000000 scaled image\n", 1},
        // The 8-bit image would fit, its 24-bit form not.
        LineCase{"output_24_bit_too_large", {"-s12910", "a", "b"},
                 "Error, cannot allocate space for 38730x25820 scaled image\n", 1},
        LineCase{"output_is_input", {"-s2", "a", "a"}, "Error, output file a is the input file or holds its data\n",
                 1}),
    [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST(TruecolorCommandLine, MissingInputPrintsTheErrorStack) {
    TempDir dir;
    auto r = truecolor(dir, {"-s2", "nothing", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Error, bad dimensions in file: nothing\n", 0), 0u) << r.out;
    // More text must follow the first line, where the error stack is printed; its wording is left
    // open.
    EXPECT_GT(r.out.size(), std::string("Error, bad dimensions in file: nothing\n").size());
    EXPECT_EQ(r.err, "");
}

TEST(TruecolorCommandLine, RefusesAnOutputHoldingTheInputsData) {
    TempDir dir;
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a"), pattern(3, 2, true)));
    // From here the pixels of "a" are in pixels.dat, so using that file as output would overwrite
    // the program's own source data.
    ASSERT_TRUE(nqxtest::make_image_data_external(dir.file("a"), dir.file("pixels.dat")));
    const Bytes before = nqxtest::read_file(dir.file("pixels.dat"));
    auto r = truecolor(dir, {"-s2", "a", "pixels.dat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error, output file pixels.dat is the input file or holds its data\n");
    EXPECT_EQ(nqxtest::read_file(dir.file("pixels.dat")), before);
}

TEST(TruecolorCommandLine, AFullDiskIsAFailure) {
    TempDir dir;
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a"), pattern(3, 2, true)));
    // The scaled image is 60 x 40 x 3 = 7200 bytes, well past 2000, while the input was written
    // before the limit applied. The program is started from the limited child and inherits the
    // limit and the ignored SIGXFSZ. Only an exit status comes back, so the lambda returns 0 or 1;
    // an EXPECT failing in the child would not fail this test.
    int status = nqxtest::with_file_size_limit(2000, [&] {
        auto r = truecolor(dir, {"-s20", "a", "b"});
        // The message has 27 characters, so a size above 28 asks for more text behind it.
        return r.status == 1 && r.out.rfind("Error storing 24-bit image\n", 0) == 0 &&
                       r.out.size() > 28
                   ? 0
                   : 1;
    });
    EXPECT_EQ(status, 0);
}

// ---- Rescaling ------------------------------------------------------------

struct ScaleCase {
    const char *name;
    int32_t width, height;
    bool palette;
    const char *option;  // "" for no -s
    // Must be the same number as in option: the program parses the text, the reference uses this
    // value.
    float factor;
    // Given separately so that reference_expand is itself checked, not just compared with the
    // program.
    int32_t want_width, want_height;
};
void PrintTo(const ScaleCase &c, std::ostream *os) { *os << c.name; }

class TruecolorScale : public testing::TestWithParam<ScaleCase> {};

TEST_P(TruecolorScale, MatchesTheReference) {
    const ScaleCase &c = GetParam();
    TempDir dir;
    IndexedImage in = pattern(c.width, c.height, c.palette);
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("in.nqx"), in));
    std::vector<std::string> args;
    if (*c.option != '\0') args.push_back(c.option);
    args.push_back("in.nqx");
    args.push_back("out.nqx");
    auto r = truecolor(dir, args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.palette ? "" : kGrey);
    auto images = nqxtest::read_rgb(dir.file("out.nqx"));
    ASSERT_EQ(images.size(), 1u);
    RgbImage want = reference_expand(in, *c.option != '\0', c.factor);
    EXPECT_EQ(want.width, c.want_width);
    EXPECT_EQ(want.height, c.want_height);
    EXPECT_EQ(images[0].width, want.width);
    EXPECT_EQ(images[0].height, want.height);
    EXPECT_EQ(images[0].pixels, want.pixels);
}

// The cases cover growing, shrinking, a factor of 1, images one column wide and images with no
// palette. Truncation shows in half_5x5, where 2.5 becomes 2, in wide_shrink, where 3 rows times
// 0.34 become 1, and in no_palette, where 13.5 columns become 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, TruecolorScale,
    testing::Values(ScaleCase{"double_3x2", 3, 2, true, "-s2", 2.0f, 6, 4},
                    ScaleCase{"half_5x5", 5, 5, true, "-s0.5", 0.5f, 2, 2},
                    // 10 x 0.7 is 7 in single precision (6.99... in double).
                    ScaleCase{"point7_10x10", 10, 10, true, "-s0.7", 0.7f, 7, 7},
                    ScaleCase{"times49_2x1", 2, 1, true, "-s49", 49.0f, 98, 49},
                    ScaleCase{"one", 13, 7, true, "-s1", 1.0f, 13, 7},
                    ScaleCase{"one_column_times3", 1, 5, true, "-s3", 3.0f, 3, 15},
                    ScaleCase{"one_column_one", 1, 9, true, "-s1", 1.0f, 1, 9},
                    ScaleCase{"wide_shrink", 300, 3, true, "-s0.34", 0.34f, 102, 1},
                    ScaleCase{"no_scale", 13, 7, true, "", 1.0f, 13, 7},
                    ScaleCase{"no_palette", 9, 4, false, "-s1.5", 1.5f, 13, 6},
                    ScaleCase{"no_palette_no_scale", 9, 4, false, "", 1.0f, 9, 4},
                    // Rows of whole groups of four pixels, none left over.
                    ScaleCase{"double_4x3", 4, 3, true, "-s2", 2.0f, 8, 6},
                    ScaleCase{"no_scale_12x5", 12, 5, true, "", 1.0f, 12, 5},
                    ScaleCase{"double_wide_no_palette", 130, 2, false, "-s2", 2.0f, 260, 4}),
    [](const testing::TestParamInfo<ScaleCase> &info) { return std::string(info.param.name); });

// Checks against literal pixels, independent of reference_expand. Both images have no palette, so
// the three components of an output pixel equal the source value.
TEST(TruecolorScale, KnownBlocksAndSamples) {
    TempDir dir;
    // -s2 on 3 x 2: every pixel fills a 2 x 2 block.
    IndexedImage in{3, 2, {0, 1, 2, 3, 4, 5}, {}};
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("in.nqx"), in));
    ASSERT_EQ(truecolor(dir, {"-s2", "in.nqx", "out.nqx"}).status, 0);
    auto big = nqxtest::read_rgb(dir.file("out.nqx"));
    ASSERT_EQ(big.size(), 1u);
    const Bytes rows[4] = {{0, 0, 1, 1, 2, 2}, {0, 0, 1, 1, 2, 2}, {3, 3, 4, 4, 5, 5},
                           {3, 3, 4, 4, 5, 5}};
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(big[0].pixels[(j * 6 + i) * 3 + 1], rows[j][i]) << i << "," << j;

    // -s0.5 on 5 x 5 keeps (0, 0), (2, 0), (0, 2), (2, 2).
    IndexedImage five{5, 5, {}, {}};
    // Pixel (x, y) holds 10 * (5y + x), at most 240, so its value tells where it came from. The
    // step is 5 / 2 = 2.5, so output columns 0 and 1 take source columns 0 and 2, and source pixel
    // (0, 2) appears as 100.
    for (int k = 0; k < 25; k++) five.pixels.push_back(static_cast<uint8_t>(10 * k));
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("five.nqx"), five));
    ASSERT_EQ(truecolor(dir, {"-s0.5", "five.nqx", "small.nqx"}).status, 0);
    auto small = nqxtest::read_rgb(dir.file("small.nqx"));
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].pixels, (Bytes{0, 0, 0, 20, 20, 20, 100, 100, 100, 120, 120, 120}));
}

TEST(TruecolorScale, ToNothingFails) {
    TempDir dir;
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("in.nqx"), pattern(10, 10, true)));
    // The factor is above 0 and so passes the scale check, but 10 x 0.01 truncates to 0 columns
    // and rows. The failure has a message of its own, and no output file may remain.
    auto r = truecolor(dir, {"-s0.01", "in.nqx", "out.nqx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error scaling image, out of memory or bad dimensions\n");
    EXPECT_FALSE(nqxtest::file_exists(dir.file("out.nqx")));
}

// ---- Round trips ----------------------------------------------------------

TEST(TruecolorRoundTrip, QuantizedImageComesBackAsCubeColours) {
    TempDir dir;
    RgbImage rgb{31, 17, nqxtest::noise(31 * 17 * 3, 99)};
    ASSERT_TRUE(nqxtest::add_rgb(dir.file("rgb.nqx"), rgb));
    // quantize8 gets absolute paths, while truecolor below needs relative ones because it takes a
    // leading '/' for an option.
    ASSERT_EQ(run_program("quantize8", {dir.file("rgb.nqx"), dir.file("r8.nqx")}).status, 0);
    auto r8 = nqxtest::read_indexed(dir.file("r8.nqx"));
    ASSERT_EQ(r8.size(), 1u);
    ASSERT_EQ(truecolor(dir, {"r8.nqx", "back.nqx"}).status, 0);
    auto back = nqxtest::read_rgb(dir.file("back.nqx"));
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].pixels.size(), rgb.pixels.size());
    for (size_t k = 0; k < r8[0].pixels.size(); k++) {
        // Pixel values 2 to 253 stand for a colour cube of 6 x 7 x 6 = 252 entries. Index 100
        // splits into 100 / 42 = 2, 100 / 6 % 7 = 2 and 100 % 6 = 4, giving the levels 102, 85 and
        // 204.
        int index = r8[0].pixels[k] - 2;
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 252);
        const int level[3] = {255 * (index / 42) / 5, 255 * (index / 6 % 7) / 6,
                              255 * (index % 6) / 5};
        for (int c = 0; c < 3; c++) EXPECT_EQ(back[0].pixels[3 * k + c], level[c]) << k;
    }
}

// Peak signal-to-noise ratio in decibels; higher means closer. b must be at least as long as a,
// and a must not be empty. Equal inputs give 99 in place of a division by zero.
double psnr(const Bytes &a, const Bytes &b) {
    double sum = 0;
    for (size_t k = 0; k < a.size(); k++) {
        double d = static_cast<double>(a[k]) - b[k];
        sum += d * d;
    }
    double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(TruecolorRoundTrip, JpegImageDecodesOutsideTheLibrary) {
    TempDir dir;
    // A smooth image, as JPEG is meant for.
    IndexedImage in;
    in.width = 40;
    in.height = 24;
    // The largest index is 39 * 3 + 23 * 4 = 209, so no value wraps in a byte and neighbouring
    // pixels stay close. The palette below is a ramp too, which keeps the colours as smooth as the
    // indices.
    for (int y = 0; y < in.height; y++)
        for (int x = 0; x < in.width; x++) in.pixels.push_back(static_cast<uint8_t>(x * 3 + y * 4));
    for (int p = 0; p < 256; p++)
        for (int c : {p, p / 2 + 40, 255 - p}) in.palette.push_back(static_cast<uint8_t>(c));
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("in.nqx"), in));
    auto r = truecolor(dir, {"-s2", "-j", "in.nqx", "out.nqx"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kBadQuality);
    auto e = run_program("jpegexport", {"out.nqx", "img.#.jpg"}, "", dir.path().string());
    ASSERT_EQ(e.status, 0) << e.out;
    std::vector<std::string> jpegs;
    // The exported file is found by its extension, so the test doesn't depend on what replaces the
    // '#'.
    for (auto &entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".jpg") jpegs.push_back(entry.path().string());
    ASSERT_EQ(jpegs.size(), 1u);
    auto decoded = nqxtest::decode_jpeg(nqxtest::read_file(jpegs[0]));
    ASSERT_TRUE(decoded.ok);
    RgbImage want = reference_expand(in, true, 2.0f);
    EXPECT_EQ(decoded.width, want.width);
    EXPECT_EQ(decoded.height, want.height);
    EXPECT_EQ(decoded.components, 3);
    ASSERT_EQ(decoded.pixels.size(), want.pixels.size());
    // JPEG is lossy, so the pixels are compared by closeness: 30 dB allows a mean squared error of
    // about 65, or roughly 8 steps per component.
    EXPECT_GT(psnr(decoded.pixels, want.pixels), 30.0);
}

}  // namespace
