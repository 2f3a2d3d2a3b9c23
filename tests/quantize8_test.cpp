// quantize8: the 8-bit image and palette it writes are compared with a plain
// rendering of the colour cube and the truncating Floyd-Steinberg diffusion,
// written here independently of the program's table-driven form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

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

// Compared byte for byte with standard error in the cases with a wrong number of arguments, which
// also exit with 1 where the other failures exit with 255.
const std::string kUsage = "usage: quantize8 nqx24_file nqx8_file\n";

// What the reference computes for one image: one palette index per pixel, row after row, and the
// palette in planes. The program's file holds the palette as RGB triples, so interleave() has to
// convert before the two are compared.
struct Quantized {
    Bytes pixels;
    Bytes planar;  // 768 bytes: reds, greens, blues
};

// The cube and the diffusion, spelled out: levels (255 * i) / 5 and
// (255 * i) / 6, entry 2 + 42 ri + 6 gi + bi; every share (e * w) / 16 in
// signed integer division; row y + 1 loaded before row y is processed.
Quantized reference_quantize(int32_t w, int32_t h, const Bytes &rgb) {
    Quantized q;
    q.pixels.assign(static_cast<size_t>(w) * h, 0);
    // The zero fill is part of the result: the cube has 6 * 7 * 6 = 252 entries at 2 to 253, so
    // entries 0, 1, 254 and 255 keep this black.
    q.planar.assign(768, 0);
    for (int ri = 0; ri < 6; ri++)
        for (int gi = 0; gi < 7; gi++)
            for (int bi = 0; bi < 6; bi++) {
                // Blue varies fastest and red slowest. The last entry is 2 + 42 * 5 + 6 * 6 + 5 =
                // 253, which is white.
                int j = 2 + 42 * ri + 6 * gi + bi;
                q.planar[j] = static_cast<uint8_t>((255 * ri) / 5);
                // Green has seven levels, rounded down: 0, 42, 85, 127, 170, 212, 255. Red and
                // blue step by exactly 51.
                q.planar[256 + j] = static_cast<uint8_t>((255 * gi) / 6);
                q.planar[512 + j] = static_cast<uint8_t>((255 * bi) / 5);
            }
    // Two rows are enough because errors reach only the current row and the one below. Row y lives
    // in buf[y % 2], in 32-bit values since a sample plus its errors can pass 255.
    std::vector<int32_t> buf[2] = {std::vector<int32_t>(3 * static_cast<size_t>(w)),
                                   std::vector<int32_t>(3 * static_cast<size_t>(w))};
    // Every value is overwritten, so nothing remains of the row that used this buffer two rows
    // earlier.
    auto load = [&](int32_t y, std::vector<int32_t> &row) {
        for (int32_t k = 0; k < 3 * w; k++) row[k] = rgb[(static_cast<size_t>(y) * w * 3) + k];
    };
    // Works from left to right and changes cur as it goes: pixel x is quantized only after the
    // shares from the row above and from pixel x - 1 have been added.
    auto process = [&](int32_t y, std::vector<int32_t> &cur, std::vector<int32_t> *next) {
        for (int32_t x = 0; x < w; x++) {
            // The samples are not clamped. In a row 254, 254 the first red takes level 204 and
            // leaves 50, so the second becomes 254 + (50 * 7) / 16 = 275, which still falls in
            // level 5.
            int32_t R = cur[3 * x], G = cur[3 * x + 1], B = cur[3 * x + 2];
            int32_t ri = (5 * R) / 255, gi = (6 * G) / 255, bi = (5 * B) / 255;
            if (ri > 5) ri = 5;
            if (gi > 6) gi = 6;
            if (bi > 5) bi = 5;
            int32_t index = 42 * ri + 6 * gi + bi + 2;
            q.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(index);
            // The error is taken from the unclamped sample against the rounded palette level, so a
            // red of 275 passes on 20 even though it is shown as 255.
            int32_t e[3] = {R - q.planar[index], G - q.planar[256 + index],
                            B - q.planar[512 + index]};
            for (int c = 0; c < 3; c++) {
                // Each share is cut to an integer on its own and the loss is not made up: an error
                // of 50 gives 21, 9, 15 and 3, which is 48. A share that would fall outside the
                // image is dropped, not given to another neighbour.
                if (x < w - 1) cur[3 * (x + 1) + c] += (e[c] * 7) / 16;
                if (next == nullptr) continue;
                if (x > 0) (*next)[3 * (x - 1) + c] += (e[c] * 3) / 16;
                (*next)[3 * x + c] += (e[c] * 5) / 16;
                if (x < w - 1) (*next)[3 * (x + 1) + c] += (e[c] * 1) / 16;
            }
        }
    };
    load(0, buf[0]);
    for (int32_t y = 0; y <= h - 2; y++) {
        // Loading after process() would wipe out the shares that row y has just added to row y +
        // 1.
        load(y + 1, buf[(y + 1) % 2]);
        process(y, buf[y % 2], &buf[(y + 1) % 2]);
    }
    // The last row has nothing below it and passes errors only to the right. With h = 1 the loop
    // above does not run, and this call handles the row loaded first.
    process(h - 1, buf[(h - 1) % 2], nullptr);
    return q;
}

// Turns the three planes into triples: the green of entry 253 moves from byte 256 + 253 = 509 to
// byte 3 * 253 + 1 = 760.
Bytes interleave(const Bytes &planar) {
    Bytes pal(768);
    for (int j = 0; j < 256; j++)
        for (int c = 0; c < 3; c++) pal[3 * j + c] = planar[256 * c + j];
    return pal;
}

// The image the program wrote, after a run that must succeed.
IndexedImage quantize_file(const TempDir &dir, const RgbImage &in) {
    const std::string src = dir.file("in24.nqx"), dst = dir.file("out8.nqx");
    // EXPECT is used throughout because ASSERT cannot be used in a function that returns a value;
    // a failed check is recorded and the function carries on.
    EXPECT_TRUE(nqxtest::add_rgb(src, in));
    auto r = run_program("quantize8", {src, dst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    auto images = nqxtest::read_indexed(dst);
    EXPECT_EQ(images.size(), 1u);
    // An empty image stands in when none was read, so the caller's comparisons fail instead of
    // indexing an empty vector.
    return images.empty() ? IndexedImage{} : images[0];
}

// Checks the reference itself against values worked out by hand; the program is not run here.
TEST(Quantize8Reference, MatchesTheWorkedExamples) {
    // White maps to 253, black to 2, with nothing diffused into them.
    EXPECT_EQ(reference_quantize(1, 1, {255, 255, 255}).pixels[0], 253);
    EXPECT_EQ(reference_quantize(1, 1, {0, 0, 0}).pixels[0], 2);
    // (50, 41, 50) in the middle of a row gives index 2 and passes
    // (21, 17, 21) to the right: with (0, 0, 0) beside it the right pixel
    // becomes (21, 17, 21) + (0, 0, 0) = index 2 as well, and a right pixel
    // of (90, 70, 90) becomes (111, 87, 111) = levels (2, 2, 2).
    auto q = reference_quantize(3, 1, {0, 0, 0, 50, 41, 50, 90, 70, 90});
    EXPECT_EQ(q.pixels[1], 2);
    // This is index 100. Without diffusion (90, 70, 90) would have levels (1, 1, 1) and index 51,
    // so the check fails if the share to the right is lost.
    EXPECT_EQ(q.pixels[2], 2 + 42 * 2 + 6 * 2 + 2);
}

struct NoiseCase {
    const char *name;
    int32_t width, height;
    uint8_t low, high;
};
// GoogleTest calls this to show the parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const NoiseCase &c, std::ostream *os) { *os << c.name; }

class Quantize8Pixels : public testing::TestWithParam<NoiseCase> {};

TEST_P(Quantize8Pixels, MatchTheReferenceAndTheCube) {
    const NoiseCase &c = GetParam();
    TempDir dir;
    RgbImage in;
    in.width = c.width;
    in.height = c.height;
    // The second argument depends on the size alone, so a case gets the same one on every run
    // while the sizes in the list get different ones.
    in.pixels = nqxtest::noise(static_cast<size_t>(c.width) * c.height * 3,
                               static_cast<uint32_t>(c.width * 131 + c.height), c.low, c.high);
    IndexedImage out = quantize_file(dir, in);
    Quantized want = reference_quantize(c.width, c.height, in.pixels);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, c.height);
    EXPECT_EQ(out.pixels, want.pixels);
    // Must hold before the loop below, which reads up to byte 3 * 255 + 2 = 767.
    ASSERT_EQ(out.palette.size(), 768u);
    EXPECT_EQ(out.palette, interleave(want.planar));
    for (int j : {0, 1, 254, 255})
        for (int k = 0; k < 3; k++) EXPECT_EQ(out.palette[3 * j + k], 0) << "entry " << j;
}

// The thin shapes isolate the shares: one column passes errors only downwards, one row only to the
// right, and a single pixel nowhere. Values from 230 to 255 let sums pass the top level.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Quantize8Pixels,
    testing::Values(NoiseCase{"noise_257x129", 257, 129, 0, 255},
                    NoiseCase{"one_pixel", 1, 1, 0, 255},
                    NoiseCase{"one_column", 1, 37, 0, 255},
                    NoiseCase{"one_row", 37, 1, 0, 255},
                    NoiseCase{"two_by_two", 2, 2, 0, 255},
                    NoiseCase{"near_white", 64, 33, 230, 255},
                    NoiseCase{"dark", 40, 9, 0, 60}),
    [](const testing::TestParamInfo<NoiseCase> &info) { return std::string(info.param.name); });

TEST(Quantize8, ReplacesAnExistingOutputFile) {
    TempDir dir;
    IndexedImage old;
    old.width = 3;
    old.height = 3;
    old.pixels = Bytes(9, 7);
    // The old image sits under the name quantize_file() writes to. If the program added to the
    // file instead of replacing it, the count of one image checked there would fail.
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("out8.nqx"), old));
    RgbImage in{2, 1, {255, 255, 255, 0, 0, 0}};
    IndexedImage out = quantize_file(dir, in);
    EXPECT_EQ(out.pixels, (Bytes{253, 2}));
}

// The input's pixels are moved to pixels.dat, which is then named as the output. Replacing it
// would destroy the input although the two names on the command line differ.
TEST(Quantize8, RefusesAnOutputHoldingTheInputsData) {
    TempDir dir;
    RgbImage in{3, 2, nqxtest::noise(18, 4)};
    ASSERT_TRUE(nqxtest::add_rgb(dir.file("in.nqx"), in));
    ASSERT_TRUE(nqxtest::make_image_data_external(dir.file("in.nqx"), dir.file("pixels.dat")));
    const Bytes before = nqxtest::read_file(dir.file("pixels.dat"));
    auto r = run_program("quantize8", {"in.nqx", "pixels.dat"}, "", dir.path().string());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "error: pixels.dat is the input file or holds its data, refusing to replace it\n");
    EXPECT_EQ(nqxtest::read_file(dir.file("pixels.dat")), before);
    // The same input quantizes as usual into another file.
    auto ok = run_program("quantize8", {"in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(ok.status, 0) << ok.err;
    auto images = nqxtest::read_indexed(dir.file("out.nqx"));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].pixels, reference_quantize(3, 2, in.pixels).pixels);
}

// The input alone has 64 * 64 * 3 = 12288 bytes of pixels, so it has to be written before the
// limit applies.
TEST(Quantize8, AFullDiskIsAFailure) {
    TempDir dir;
    RgbImage in{64, 64, nqxtest::noise(64 * 64 * 3, 8)};
    ASSERT_TRUE(nqxtest::add_rgb(dir.file("in.nqx"), in));
    // The 4096 pixels cannot be written under a limit of 2000 bytes.
    int status = nqxtest::with_file_size_limit(2000, [&] {
        auto r = run_program("quantize8", {"in.nqx", "out.nqx"}, "", dir.path().string());
        // The three conditions are joined before the ?: is applied, so 0 means that all of them
        // held.
        return r.status == 255 && !r.err.empty() && r.out.empty() ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

struct FailureCase {
    const char *name;
    std::vector<std::string> args;  // "IN" is a file with a 24-bit image,
                                    // "R8" one with only an 8-bit image,
                                    // "TEXT" a text file
    std::string err;                // exact standard error, unless empty
    // 1 for a wrong number of arguments, 255 for a run that fails later.
    int status;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Quantize8Failures : public testing::TestWithParam<FailureCase> {};

TEST_P(Quantize8Failures, ReportOnStandardError) {
    const FailureCase &c = GetParam();
    TempDir dir;
    RgbImage in{2, 2, nqxtest::noise(12, 5)};
    ASSERT_TRUE(nqxtest::add_rgb(dir.file("IN"), in));
    IndexedImage r8{2, 2, {1, 2, 3, 4}, {}};
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("R8"), r8));
    nqxtest::write_file(dir.file("TEXT"), std::string("not an NQX file\n"));
    // A hard link is the same file under another name, so comparing the two paths as text would
    // not reveal that the output is the input.
    ASSERT_EQ(::link(dir.file("IN").c_str(), dir.file("INLINK").c_str()), 0);
    const Bytes before = nqxtest::read_file(dir.file("IN"));

    auto r = run_program("quantize8", c.args, "", dir.path().string());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // Only output_cannot_be_written leaves err empty; there any message will do, but there must be
    // one.
    if (!c.err.empty())
        EXPECT_EQ(r.err, c.err);
    else
        EXPECT_NE(r.err, "");
    // A refused or failed run must leave the input's bytes as they were, above all when the output
    // names the same file.
    EXPECT_EQ(nqxtest::read_file(dir.file("IN")), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quantize8Failures,
    testing::Values(
        FailureCase{"no_arguments", {}, kUsage, 1},
        FailureCase{"one_argument", {"IN"}, kUsage, 1},
        FailureCase{"three_arguments", {"IN", "a", "b"}, kUsage, 1},
        FailureCase{"not_nqx",
                    {"TEXT", "out"},
                    "error: TEXT is not an NQX file or it does not contain a R24 image\n",
                    255},
        FailureCase{"no_24_bit_image",
                    {"R8", "out"},
                    "error: R8 is not an NQX file or it does not contain a R24 image\n",
                    255},
        FailureCase{"output_is_input",
                    {"IN", "IN"},
                    "error: IN is the input file or holds its data, refusing to replace it\n",
                    255},
        FailureCase{"output_is_a_link_to_input",
                    {"IN", "INLINK"},
                    "error: INLINK is the input file or holds its data, refusing to replace it\n",
                    255},
        FailureCase{"output_cannot_be_written", {"IN", "missing/dir/out"}, "", 255}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

}  // namespace
