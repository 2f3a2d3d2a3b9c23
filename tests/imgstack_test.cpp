// imgstack: the stack read back through DFSD and through the dataset
// library against the source pixels, the command-line forms, and the
// failures (each with its exact output).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "mfnqx.h"
#include "nqx.h"
#include "nqx_records.h"
#include "sd_fixtures.h"
#include "support.h"

namespace {

using nqxtest::run_program;

const std::string kBadLine = "Bad command line. \n\n\t\t imgstack infile{ infile} -o outfile\n";
// Every failing run in these tests ends its output with this line, while a successful run prints
// only the total.
const std::string kEnd = "end of imgstack.\n";

// The width is widened to 64 bits before the multiplication, so the product cannot overflow a
// 32-bit int.
std::vector<uint8_t> image(int32_t w, int32_t h, uint32_t seed) {
    return nqxtest::sd_pattern(int64_t{w} * h, 1, seed);
}

// A palette is 256 colours of three bytes each, 768 bytes in all.
std::vector<uint8_t> palette(uint32_t seed) { return nqxtest::sd_pattern(768, 1, seed); }

// Writes images of the given widths (all of height h) to a new file; the
// pixels of all of them, one after another.
std::vector<uint8_t> write_images(const std::string &path, const std::vector<int32_t> &widths, int32_t h,
                                  uint32_t seed, const std::vector<uint8_t> *pal = nullptr) {
    std::vector<uint8_t> all;
    // The palette is a setting of the library that applies to the images written after it. It is
    // set even when there is none, and cleared again at the end, so that one file's palette cannot
    // end up in the next.
    EXPECT_EQ(DFR8setpalette(pal ? pal->data() : nullptr), 0);
    for (size_t i = 0; i < widths.size(); i++) {
        // Image i uses seed + i, so callers keep their seeds further apart than the number of
        // images. Seeds 10 and 20 with two and three images use 10 to 11 and 20 to 22.
        auto img = image(widths[i], h, seed + static_cast<uint32_t>(i));
        // The first image is put, which starts the file, and the others are added to it; putting
        // each one would not build up a sequence.
        EXPECT_EQ(i == 0 ? DFR8putimage(path.c_str(), img.data(), widths[i], h, NQX_RASTER_COMP_NONE)
                         : DFR8addimage(path.c_str(), img.data(), widths[i], h, NQX_RASTER_COMP_NONE),
                  0)
            << HEstring(HEvalue(1));
        all.insert(all.end(), img.begin(), img.end());
    }
    DFR8setpalette(nullptr);
    return all;
}

std::string total(int n) { return "Total number of images: " + std::to_string(n) + ".\n"; }

// The stack as DFSD and the dataset library read it; both must agree.
std::vector<uint8_t> read_stack(const std::string &path, const std::vector<int32_t> &want_dims) {
    // DFSD remembers its place in a file between calls, so it is reset to make the read start at
    // the first dataset.
    DFSDrestart();
    int32_t rank = 0, dims[3] = {};
    EXPECT_EQ(DFSDgetdims(path.c_str(), &rank, dims, 3), 0) << HEstring(HEvalue(1));
    // Building the vector from rank entries checks the rank and the sizes in one comparison.
    EXPECT_EQ(std::vector<int32_t>(dims, dims + rank), want_dims);
    int32_t nt = 0;
    EXPECT_EQ(DFSDgetNT(&nt), 0);
    EXPECT_EQ(nt, NQX_NT_UINT8);
    std::vector<uint8_t> by_dfsd(static_cast<size_t>(nqxtest::sd_product(want_dims)));
    EXPECT_EQ(DFSDgetdata(path.c_str(), rank, dims, by_dfsd.data()), 0) << HEstring(HEvalue(1));

    int32_t sd = SDstart(path.c_str(), NQX_SD_READ);
    EXPECT_NE(sd, -1);
    // Index 0 is the first dataset of the file, the same one that DFSD has just read.
    int32_t sds = SDselect(sd, 0);
    EXPECT_NE(sds, -1);
    auto by_sd = nqxtest::sd_read_whole(sds, want_dims, 1);
    SDendaccess(sds);
    SDend(sd);
    EXPECT_EQ(by_sd, by_dfsd);
    return by_dfsd;
}

TEST(Imgstack, TwoFilesStackInArgumentOrderWithTheFirstPalette) {
    nqxtest::TempDir dir;
    auto pa = palette(1), pb = palette(2);
    auto a = write_images(dir.file("a.nqx"), {64, 64}, 32, 10, &pa);
    auto b = write_images(dir.file("b.nqx"), {64, 64, 64}, 32, 20, &pb);
    auto r = run_program("imgstack", {"a.nqx", "b.nqx", "-o", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, total(5));
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    // The dimensions are images, height and width: 2 + 3 = 5 images of 32 rows by 64 columns. As
    // the image number varies slowest, the expected data is simply the two files' pixels one after
    // the other.
    EXPECT_EQ(read_stack(dir.file("out.nqx"), {5, 32, 64}), want);
    std::vector<uint8_t> got(768);
    DFPrestart();
    ASSERT_EQ(DFPgetpal(dir.file("out.nqx").c_str(), got.data()), 0);
    EXPECT_EQ(got, pa);
    // The second file's palette differs, so a count of 1 shows that it was left out and not stored
    // beside the first.
    EXPECT_EQ(DFPnpals(dir.file("out.nqx").c_str()), 1);
}

TEST(Imgstack, AnyDashArgumentStandsForTheOutputOptionAndAFileNamedTwiceGivesItsImagesTwice) {
    nqxtest::TempDir dir;
    auto a = write_images(dir.file("a.nqx"), {16, 16}, 8, 30);
    // The -x stands where -o normally would and must work the same. Two images read twice make a
    // total of 4.
    auto r = run_program("imgstack", {"a.nqx", "a.nqx", "-x", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, total(4));
    std::vector<uint8_t> want = a;
    want.insert(want.end(), a.begin(), a.end());
    EXPECT_EQ(read_stack(dir.file("out.nqx"), {4, 8, 16}), want);
    // Without a palette in the input, none in the output.
    EXPECT_EQ(DFPnpals(dir.file("out.nqx").c_str()), 0);
}

struct LineCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
};

// GoogleTest finds this function through the namespace of LineCase and uses it to print the
// parameter, so a failure shows the case's name and not a dump of its bytes.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class ImgstackCommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ImgstackCommandLine, EndsWithItsMessageAndWritesNothing) {
    const auto &c = GetParam();
    nqxtest::TempDir dir;
    write_images(dir.file("a.nqx"), {64, 64}, 32, 40);
    // One image is 65 wide and the other 64, so the mismatch lies inside b.nqx and also against
    // a.nqx.
    write_images(dir.file("b.nqx"), {64, 65}, 32, 50);
    write_images(dir.file("c.nqx"), {64, 64, 64}, 32, 60);
    auto r = run_program("imgstack", c.args, "", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(nqxtest::file_exists(dir.file("out.nqx")));
}

// A total of 5 is the 2 images of a.nqx and the 3 of c.nqx: the inputs are counted before the
// command line is found to lack an output. With a single argument, or with sizes that differ, the
// run ends before any total is printed. The case names become test names, so they may contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImgstackCommandLine,
    ::testing::Values(
        LineCase{"too_few_arguments", {"a.nqx"}, "Usage imgstack infile{ infile} -o outfile.\n" + kEnd},
        LineCase{"no_dash", {"a.nqx", "c.nqx", "out.nqx"}, total(5) + kBadLine + kEnd},
        LineCase{"nothing_after_the_dash", {"a.nqx", "c.nqx", "-o"}, total(5) + kBadLine + kEnd},
        LineCase{"no_input_before_the_dash", {"-o", "out.nqx", "extra"}, total(0) + kBadLine + kEnd},
        LineCase{"an_image_65_wide", {"a.nqx", "b.nqx", "-o", "out.nqx"}, "Inconsistent dims: b.nqx .\n" + kEnd}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Imgstack, InputsWithoutImagesOrNotNqxPrintTheErrorStack) {
    nqxtest::TempDir dir;
    nqxtest::write_file(dir.file("text.nqx"), std::string("plain text, not a file of ours\n"));
    // Creating a file and closing it at once gives a valid NQX file without images, a different
    // failure from the text file and the absent one.
    int32_t fid = Hopen(dir.file("empty.nqx").c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hclose(fid), 0);
    for (const char *in : {"text.nqx", "empty.nqx", "absent.nqx"}) {
        SCOPED_TRACE(in);
        auto r = run_program("imgstack", {in, "-o", "out.nqx"}, "", dir.path().string());
        EXPECT_EQ(r.status, 1);
        // No total is printed here. The details go to the error stream, which is only required not
        // to be empty.
        EXPECT_EQ(r.out, kEnd);
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(nqxtest::file_exists(dir.file("out.nqx")));
    }
}

TEST(Imgstack, AnOutputThatIsAnInputOrNotNqxIsLeftUntouched) {
    nqxtest::TempDir dir;
    write_images(dir.file("a.nqx"), {8}, 8, 70);
    auto before = nqxtest::read_file(dir.file("a.nqx"));
    // The ./ makes the two names differ as text although they mean the same file, so a plain
    // comparison of the arguments would miss it.
    auto r = run_program("imgstack", {"a.nqx", "-o", "./a.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, total(1) + "Output file is an input file: ./a.nqx\n" + kEnd);
    EXPECT_EQ(nqxtest::read_file(dir.file("a.nqx")), before);

    const std::string text = "someone else's file\n";
    nqxtest::write_file(dir.file("other.txt"), text);
    // An existing file of another format must be refused and not replaced, even though the inputs
    // are fine and have been counted.
    r = run_program("imgstack", {"a.nqx", "-o", "other.txt"}, "", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, total(1) + kEnd);
    EXPECT_FALSE(r.err.empty());
    auto after = nqxtest::read_file(dir.file("other.txt"));
    EXPECT_EQ(std::string(after.begin(), after.end()), text);
}

// Three images whose records claim 40000 × 40000 pixels each (their pixels
// an external element over a sparse file): 4.8e9 bytes in all, past the
// format's limit, which a 32-bit product would wrap into a small buffer.
TEST(Imgstack, AStackPastTheLimitIsNotEnoughSpace) {
    nqxtest::TempDir dir;
    auto path = dir.file("big.nqx");
    write_images(path, {1, 1, 1}, 1, 80);
    auto sparse = dir.file("pixels.raw");
    {
        FILE *f = std::fopen(sparse.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Writing one byte at the last offset gives the file its full length of 40000 * 40000 =
        // 1600000000 bytes, and the gap before it need not take up disk space.
        ASSERT_EQ(std::fseek(f, 1600000000L - 1, SEEK_SET), 0);
        std::fputc(0, f);
        std::fclose(f);
    }
    DFR8restart();
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    int32_t aid = Hstartread(fid, NQX_TAG_IMAGE_DIM, NQX_WILDCARD);
    // The refs are collected first and the walk is ended before the records are changed, so the
    // directory is not altered under a running walk.
    std::vector<uint16_t> refs;
    do {
        uint16_t ref = 0;
        Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
        refs.push_back(ref);
    } while (Hnextread(aid, NQX_TAG_IMAGE_DIM, NQX_WILDCARD, NQX_SEEK_CUR) == 0);
    Hendaccess(aid);
    ASSERT_EQ(refs.size(), 3u);
    for (uint16_t ref : refs) {
        uint8_t rec[NQX_IMAGE_DIM_RECORD_SIZE];
        ASSERT_EQ(Hgetelement(fid, NQX_TAG_IMAGE_DIM, ref, rec), NQX_IMAGE_DIM_RECORD_SIZE);
        nqx_image_dim_record d;
        nqx_decode_image_dim(rec, &d);
        // One image of 1.6e9 bytes still fits in a signed 32-bit length, but three do not:
        // 4800000000 would wrap to 505032704 in 32 bits.
        d.width = d.height = 40000;
        nqx_encode_image_dim(&d, rec);
        ASSERT_EQ(Hputelement(fid, NQX_TAG_IMAGE_DIM, ref, rec, sizeof rec), NQX_IMAGE_DIM_RECORD_SIZE);
        // The one-pixel data is removed first, so that the external element can take its place
        // under the same tag and ref. All three images share the one sparse file.
        ASSERT_EQ(Hdeldd(fid, NQX_TAG_RASTER_IMAGE, ref), 0);
        int32_t x = HXcreate(fid, NQX_TAG_RASTER_IMAGE, ref, sparse.c_str(), 0, 1600000000);
        ASSERT_NE(x, -1) << HEstring(HEvalue(1));
        ASSERT_EQ(Hendaccess(x), 0);
    }
    ASSERT_EQ(Hclose(fid), 0);
    auto r = run_program("imgstack", {"big.nqx", "-o", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 1);
    // The total comes first, so the three images passed the checks on the inputs and it is the
    // size of the stack that ends the run.
    EXPECT_EQ(r.out, total(3) + "Not enough space. \n\n\n" + kEnd) << r.err;
    EXPECT_FALSE(nqxtest::file_exists(dir.file("out.nqx")));
}

}  // namespace
