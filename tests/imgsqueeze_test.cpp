// imgsqueeze: images, palettes and annotations copied to new refs under the
// compression of the option before each input, read back through the
// library, elemlist and (for JPEG) libjpeg-turbo.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg_fixtures.h"
#include "nqx.h"
#include "nqx_records.h"
#include "raster_fixtures.h"
#include "support.h"
#include "write_faults.h"

using nqxtest::IndexedImage;
using nqxtest::run_program;
using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// The usage text is compared with the program's whole output, so every space and line break
// counts. The name comes in as a parameter because the program prints the one it was started
// under.
std::string usage(const std::string &name) {
    return name + ",  version: 1.3   date: October 15, 1994\n"
           "  This utility will read in raster-8 images from an\n"
           "  NQX file and create a new NQX containing the\n"
           "  images in a compressed format.  Images will be\n"
           "  appended to outfile, if it exists.\n\n"
           "Usage:\n"
           " imgsqueeze outfile {[-c],[-r],[-i],[-j<quality>]} imagefile ...\n"
           "                 {[-c],[-r],[-i],[-j<quality>]} imagefile\n"
           "         -r: Store without compression (default)\n"
           "         -c: Store using RLE compression\n"
           "         -i: Store using IMCOMP compression (requires a palette in the NQX file)\n"
           "         -j<quality>: Store using JPEG compression\n"
           "            with a quality factor from 1-100, 75 default\n";
}
// The warning goes to standard output and ends the option's handling, not the run: the files after
// it are still coded, at quality 75. The line break after "between" is part of the expected text.
const std::string kBadQuality =
    "Bad JPEG quality setting, should be between\n1 and 100, using default value of 75\n";

// The seed makes the noise of each image its own, so a pixel comparison also shows which image was
// copied and in what order. Without a palette im.palette stays empty, the same state the tests
// look for when they read an image back.
IndexedImage image(int32_t w, int32_t h, uint32_t seed, bool palette) {
    IndexedImage im;
    im.width = w;
    im.height = h;
    im.pixels = nqxtest::noise(static_cast<size_t>(w) * h, seed);
    if (palette) im.palette = nqxtest::rainbow_palette();
    return im;
}

// A smooth image for the JPEG cases.
IndexedImage smooth(int32_t w, int32_t h, bool palette) {
    IndexedImage im;
    im.width = w;
    im.height = h;
    // The ramp grows by 4 across and 2 down and must stay below 256: the largest image made here,
    // 48 by 32, ends at 47 * 4 + 31 * 2 = 250. A larger size would wrap to 0 and put a sharp edge
    // in the picture, which JPEG may not keep within the tolerance of the quality test.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) im.pixels.push_back(static_cast<uint8_t>(x * 4 + y * 2));
    if (palette) im.palette = nqxtest::rainbow_palette();
    return im;
}

// The refs of the file's 8-bit images, in walk order.
std::vector<uint16_t> image_refs(const std::string &path) {
    std::vector<uint16_t> refs;
    // The library keeps its place in the file between DFR8 calls. The restart here makes the walk
    // begin at the first image whatever was read before, and the one after the loop leaves no
    // half-done walk to a later reader.
    DFR8restart();
    int32_t w, h, p;
    while (DFR8getdims(path.c_str(), &w, &h, &p) == 0) refs.push_back(DFR8lastref());
    DFR8restart();
    return refs;
}

// Whether the data element of the image at `ref` is a compressed element.
bool stored_compressed(const std::string &path, uint16_t ref) {
    // RLE gives back the same pixels as plain storage, so reading the image cannot show how it was
    // stored; the element's special information can.
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1);
    int32_t aid = Hstartread(fid, NQX_TAG_RASTER_IMAGE, ref);
    EXPECT_NE(aid, -1);
    nqx_special_info info;
    std::memset(&info, 0, sizeof info);
    // The return value is tested first: when the call gives -1 the element counts as not
    // compressed and info.key is not consulted. Another kind of special element, such as external
    // data, has a different key and also gives false.
    bool compressed = HDget_special_info(aid, &info) != -1 && info.key == NQX_SPECIAL_COMPRESSED;
    Hendaccess(aid);
    Hclose(fid);
    return compressed;
}

bool has_element(const std::string &path, uint16_t tag, uint16_t ref) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1);
    // A length of 0 counts as present; a negative result is taken as no such element.
    bool found = Hlength(fid, tag, ref) >= 0;
    Hclose(fid);
    return found;
}

// The data of every element of a tag, in directory order.
std::vector<std::string> elements_of(const std::string &path, uint16_t tag) {
    std::vector<std::string> out;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1);
    // With no element of the tag the start gives -1, the loop is skipped and the result is an
    // empty list, which the comparisons treat as a plain mismatch.
    int32_t aid = Hstartread(fid, tag, NQX_WILDCARD);
    while (aid != -1) {
        int32_t length = 0;
        Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, nullptr);
        std::string data(static_cast<size_t>(length), '\0');
        // An empty element is not read but still adds an empty string, so an empty label keeps its
        // place in the list.
        if (length > 0) {
            EXPECT_EQ(Hread(aid, length, data.data()), length);
        }
        out.push_back(data);
        // The same access id moves from match to match, and a nonzero result ends the walk. The id
        // is still open at that point, so it is ended once, after the loop.
        if (Hnextread(aid, tag, NQX_WILDCARD, NQX_SEEK_CUR) != 0) break;
    }
    if (aid != -1) Hendaccess(aid);
    Hclose(fid);
    return out;
}

// An annotation element's data: the target's tag and ref (big-endian), then
// the text.
std::string annotation_bytes(uint16_t ref, const std::string &text) {
    // The header is built byte by byte, high byte first, so the host's byte order plays no part: a
    // ref of 258 gives the bytes 1 and 2. The casts keep values above 127 as the same bit pattern
    // in a char.
    std::string b;
    b.push_back(static_cast<char>(NQX_TAG_RASTER_GROUP >> 8));
    b.push_back(static_cast<char>(NQX_TAG_RASTER_GROUP & 0xff));
    b.push_back(static_cast<char>(ref >> 8));
    b.push_back(static_cast<char>(ref & 0xff));
    return b + text;
}

// Elements are added in the order of the vectors, which elements_of later expects to find again.
// Labels go in as C strings and end at the first zero byte, while descriptions carry their length.
// A failed ASSERT leaves this helper and not the test that called it.
void add_file_annotations(const std::string &path, const std::vector<std::string> &labels,
                          const std::vector<std::string> &descs) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_ALL, 0);
    ASSERT_NE(fid, -1);
    for (auto &l : labels) ASSERT_EQ(DFANaddfid(fid, l.c_str()), 0);
    for (auto &d : descs)
        ASSERT_EQ(DFANaddfds(fid, d.data(), static_cast<int32_t>(d.size())), 0);
    ASSERT_EQ(Hclose(fid), 0);
}

// A failed run leaves no new output behind; into an output that existed, the
// images copied before the failure stay.  Makes that output (empty).
void expect_no_output_then_make_it(const TempDir &dir) {
    // The check has to come before the creation below. Tests call this between two equal runs: the
    // first shows that a new output is removed, the second, now appending to an existing file,
    // shows what was copied before the failure.
    EXPECT_FALSE(nqxtest::file_exists(dir.file("out.nqx"))) << "a failed run left a new output";
    int32_t fid = Hopen(dir.file("out.nqx").c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hclose(fid), 0);
}

// The program runs inside the temporary directory, so tests can pass short relative names and find
// those same names, unchanged, in its messages.
nqxtest::RunResult squeeze(const TempDir &dir, const std::vector<std::string> &args) {
    return run_program("imgsqueeze", args, "", dir.path().string());
}

// The luminance quantization table of a JPEG stream, and the one libjpeg
// makes for a quality.
std::vector<unsigned> stream_table(const Bytes &jpeg) {
    // The standard error manager ends the process on a fatal libjpeg error, so the stream must be
    // one that decodes; the caller checks that with decode_jpeg first. The memory source reads the
    // caller's bytes in place, so they have to outlive the decompressor.
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    std::vector<unsigned> t;
    // The header pass already loads the tables, so no pixels are decoded. A stream without table 0
    // gives an empty vector, which cannot equal the 64 entries of quality_table.
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK && d.quant_tbl_ptrs[0] != nullptr)
        for (int k = 0; k < DCTSIZE2; k++) t.push_back(d.quant_tbl_ptrs[0]->quantval[k]);
    jpeg_destroy_decompress(&d);
    return t;
}
std::vector<unsigned> quality_table(int quality) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // The colour space has to be set before jpeg_set_defaults, which reads it, and the quality
    // after, because the defaults install tables of their own. No image is compressed: the tables
    // are filled in as soon as the quality is set.
    c.in_color_space = JCS_GRAYSCALE;
    c.input_components = 1;
    jpeg_set_defaults(&c);
    // TRUE holds the entries to the baseline limit of 255, which matters at low qualities.
    jpeg_set_quality(&c, quality, TRUE);
    std::vector<unsigned> t;
    for (int k = 0; k < DCTSIZE2; k++) t.push_back(c.quant_tbl_ptrs[0]->quantval[k]);
    jpeg_destroy_compress(&c);
    return t;
}

// The one JPEG stream jpegexport gives for the output file.
Bytes exported_stream(const TempDir &dir, const std::string &nqx) {
    // The exporter fills in the # of the name, so the file is looked up by its extension instead
    // of by a guessed number. The directory must hold no other .jpg file, or the count below
    // fails.
    auto e = run_program("jpegexport", {nqx, "img.#.jpg"}, "", dir.path().string());
    EXPECT_EQ(e.status, 0) << e.out;
    std::vector<std::string> jpegs;
    for (auto &entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".jpg") jpegs.push_back(entry.path().string());
    EXPECT_EQ(jpegs.size(), 1u);
    return jpegs.empty() ? Bytes{} : nqxtest::read_file(jpegs[0]);
}

TEST(Imgsqueeze, UsageNamesTheProgram) {
    TempDir dir;
    // An output name without any input is a usage error, found before the output is created.
    auto r = squeeze(dir, {"out.nqx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage("imgsqueeze"));
    EXPECT_FALSE(nqxtest::file_exists(dir.file("out.nqx")));
    // The name as typed, directory part included.
    for (std::string argv0 : {"/some/where/squeezer", "./imgsqueeze", "bin/sq"}) {
        auto s = run_program("imgsqueeze", {"out.nqx"}, "", dir.path().string(), argv0);
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.out, usage(argv0));
    }
}

TEST(Imgsqueeze, OptionsApplyToTheFilesAfterThem) {
    TempDir dir;
    const IndexedImage a1 = image(17, 9, 1, true), a2 = image(5, 3, 2, false),
                       b1 = image(8, 8, 3, true);
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), a1));
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), a2));
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("b.nqx"), b1));
    // The arguments cover three rules at once: -c holds for both images of a.nqx, the unknown -x
    // is reported without failing the run, and the last -c has no file after it and changes
    // nothing. The -r before b.nqx switches compression off again.
    auto r = squeeze(dir, {"out.nqx", "-c", "a.nqx", "-x", "-r", "b.nqx", "-c"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Illegal option: -x, skipping....\n");
    EXPECT_EQ(r.err, "");
    auto images = nqxtest::read_indexed(dir.file("out.nqx"));
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].pixels, a1.pixels);
    EXPECT_EQ(images[0].palette, a1.palette);
    EXPECT_EQ(images[1].pixels, a2.pixels);
    // A palette-less image after one with a palette has none.
    EXPECT_TRUE(images[1].palette.empty());
    EXPECT_EQ(images[2].pixels, b1.pixels);
    EXPECT_EQ(images[2].palette, b1.palette);
    // The refs come in the same order as the images above, so refs[0] and refs[1] are the two
    // images of a.nqx and refs[2] the one of b.nqx.
    auto refs = image_refs(dir.file("out.nqx"));
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_TRUE(stored_compressed(dir.file("out.nqx"), refs[0]));
    EXPECT_TRUE(stored_compressed(dir.file("out.nqx"), refs[1]));
    EXPECT_FALSE(stored_compressed(dir.file("out.nqx"), refs[2]));
}

TEST(Imgsqueeze, AppendsAndCopiesAFileNamedTwiceTwice) {
    TempDir dir;
    const IndexedImage old = image(4, 4, 7, false), a1 = image(6, 2, 8, true);
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("out.nqx"), old));
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), a1));
    // No option stands before the first a.nqx, so that copy is stored plain and can be compared
    // exactly; the second goes through IMCOMP. The image already in the output stays in front,
    // which makes three.
    auto r = squeeze(dir, {"out.nqx", "a.nqx", "-i", "a.nqx"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto images = nqxtest::read_indexed(dir.file("out.nqx"));
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].pixels, old.pixels);
    EXPECT_EQ(images[1].pixels, a1.pixels);
    // IMCOMP is lossy: only the size is sure.
    EXPECT_EQ(images[2].width, 6);
    EXPECT_EQ(images[2].height, 2);
    EXPECT_EQ(images[2].palette, a1.palette);
}

TEST(Imgsqueeze, ImcompStopsAtTheFirstImageWithoutPalette) {
    TempDir dir;
    // The image without a palette sits between two that have one, so the result tells apart
    // stopping at it (one image in the output) from skipping it (two).
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), image(8, 4, 1, true)));
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), image(8, 4, 2, false)));
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), image(8, 4, 3, true)));
    auto r = squeeze(dir, {"out.nqx", "-i", "a.nqx"});
    EXPECT_EQ(r.status, 1);
    expect_no_output_then_make_it(dir);
    r = squeeze(dir, {"out.nqx", "-i", "a.nqx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Couldn't find palette for IMCOMP compression\n");
    auto images = nqxtest::read_indexed(dir.file("out.nqx"));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].palette, nqxtest::rainbow_palette());
}

TEST(Imgsqueeze, RefusesAnOutputThatIsAnInput) {
    TempDir dir;
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), image(8, 4, 1, true)));
    // A hard link gives one file two names, so comparing names would not reveal that output and
    // input are the same file.
    ASSERT_EQ(::link(dir.file("a.nqx").c_str(), dir.file("same.nqx").c_str()), 0);
    const Bytes before = nqxtest::read_file(dir.file("a.nqx"));
    // In the second list b.nqx does not exist, yet the output error is the whole message expected:
    // the output is checked against all inputs before any input is reported as missing.
    for (auto args : {std::vector<std::string>{"a.nqx", "-r", "a.nqx"},
                      std::vector<std::string>{"same.nqx", "b.nqx", "a.nqx"}}) {
        auto r = squeeze(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Error opening output file: " + args[0] + "\n");
        EXPECT_EQ(nqxtest::read_file(dir.file("a.nqx")), before);
    }
}

TEST(Imgsqueeze, RefusesAnOutputHoldingAnInputsData) {
    TempDir dir;
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), image(8, 4, 1, true)));
    // The pixels of a.nqx now live in pixels.dat, a file the command line names just as the
    // output. Writing there would destroy the data about to be copied, so the program has to look
    // beyond the names of its inputs.
    ASSERT_TRUE(nqxtest::make_image_data_external(dir.file("a.nqx"), dir.file("pixels.dat")));
    const Bytes before = nqxtest::read_file(dir.file("pixels.dat"));
    auto r = squeeze(dir, {"pixels.dat", "a.nqx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error opening output file: pixels.dat\n");
    EXPECT_EQ(nqxtest::read_file(dir.file("pixels.dat")), before);
}

TEST(Imgsqueeze, SkipsAnInputThatCannotBeOpenedAndFails) {
    TempDir dir;
    const IndexedImage a1 = image(3, 3, 1, false);
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), a1));
    nqxtest::write_file(dir.file("text"), std::string("plain text, not an NQX file\n"));
    // Both bad inputs come before the good one, so the copy of a.nqx shows that the run went on
    // after each of them.
    auto r = squeeze(dir, {"out.nqx", "missing.nqx", "text", "a.nqx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Error opening input file: missing.nqx, skipping to next file\n"
              "Error opening input file: text, skipping to next file\n");
    // Although the status is 1, the new output stays here: skipping an input does not end the run,
    // unlike the read, write and palette failures, which remove an output they created.
    auto images = nqxtest::read_indexed(dir.file("out.nqx"));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].pixels, a1.pixels);
}

TEST(Imgsqueeze, AnAnnotationThatCannotBeCopiedIsReportedAndTheRunSucceeds) {
    TempDir dir;
    const std::string a = dir.file("a.nqx");
    const IndexedImage a1 = image(4, 3, 1, true);
    ASSERT_TRUE(nqxtest::add_indexed(a, a1));
    // Each kind gets two entries, and the second of each must still arrive after the first could
    // not be read.
    add_file_annotations(a, {"lost label", "kept label"}, {"lost description", "kept description"});
    // The first label and description become external data that is then
    // removed: their lengths are known, their texts cannot be read.
    for (auto [tag, external] : {std::pair{NQX_TAG_FILE_LABEL, "gone1.dat"}, std::pair{NQX_TAG_FILE_DESC, "gone2.dat"}}) {
        ASSERT_TRUE(nqxtest::make_first_external(a, tag, dir.file(external)));
        ASSERT_EQ(std::remove(dir.file(external).c_str()), 0);
    }
    auto r = squeeze(dir, {"out.nqx", "-c", "a.nqx"});
    EXPECT_EQ(r.status, 0);
    // One message for the label and one for the description; the text is the same for both kinds.
    EXPECT_EQ(r.out,
              "Error reading file annotation from file:a.nqx, continuing\n"
              "Error reading file annotation from file:a.nqx, continuing\n");
    auto images = nqxtest::read_indexed(dir.file("out.nqx"));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].pixels, a1.pixels);
    EXPECT_EQ(elements_of(dir.file("out.nqx"), NQX_TAG_FILE_LABEL), (std::vector<std::string>{"kept label"}));
    EXPECT_EQ(elements_of(dir.file("out.nqx"), NQX_TAG_FILE_DESC),
              (std::vector<std::string>{"kept description"}));
}

TEST(Imgsqueeze, AWalkEndingInDamageIsAReadError) {
    TempDir dir;
    const std::string a = dir.file("a.nqx");
    const IndexedImage a1 = image(3, 3, 1, false);
    ASSERT_TRUE(nqxtest::add_indexed(a, a1));
    ASSERT_TRUE(nqxtest::add_indexed(a, image(3, 3, 2, false)));
    // The refs are taken while the file is still whole: after the damage the walk would stop
    // before reaching the second image.
    auto refs = image_refs(a);
    ASSERT_EQ(refs.size(), 2u);
    // The second image's dimension record gets a width of 0.
    int32_t fid = Hopen(a.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    uint8_t record[NQX_IMAGE_DIM_RECORD_SIZE];
    ASSERT_EQ(Hgetelement(fid, NQX_TAG_IMAGE_DIM, refs[1], record), NQX_IMAGE_DIM_RECORD_SIZE);
    // The width fills the first four bytes of the record, and zero is the same in either byte
    // order. The record keeps its size, so nothing but this value changes.
    std::memset(record, 0, 4);
    ASSERT_EQ(Hputelement(fid, NQX_TAG_IMAGE_DIM, refs[1], record, NQX_IMAGE_DIM_RECORD_SIZE),
              NQX_IMAGE_DIM_RECORD_SIZE);
    ASSERT_EQ(Hclose(fid), 0);

    // The first image reads well and the second does not. A program that took every failed step of
    // the walk for the end of the file would report success with one image missing.
    auto r = squeeze(dir, {"out.nqx", "a.nqx"});
    EXPECT_EQ(r.status, 1);
    expect_no_output_then_make_it(dir);
    r = squeeze(dir, {"out.nqx", "a.nqx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error reading image from file a.nqx\n");
    auto images = nqxtest::read_indexed(dir.file("out.nqx"));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].pixels, a1.pixels);
}

TEST(Imgsqueeze, AFullDiskEndsTheRun) {
    TempDir dir;
    // Stored plain, the images take 256 and 4096 bytes of pixels. With the limit of 3000 the first
    // fits and the second cannot, whatever the file's own records add.
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), image(16, 16, 1, false)));
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), image(64, 64, 2, false)));
    auto run = [&] {
        return nqxtest::with_file_size_limit(3000, [&] {
            auto r = squeeze(dir, {"out.nqx", "a.nqx"});
            // Status and message are folded into one number, 0 when both are as expected, because
            // that number is what run() hands back for comparison.
            return r.status == 1 && r.out == "Error writing image to file out.nqx\n" ? 0 : 1;
        });
    };
    EXPECT_EQ(run(), 0);
    expect_no_output_then_make_it(dir);
    EXPECT_EQ(run(), 0);
    // The first image, written before the disk filled, is whole.
    auto images = nqxtest::read_indexed(dir.file("out.nqx"));
    ASSERT_EQ(images.size(), 1u);
    // A width of 16 tells that the image kept is the first one, since the second is 64 wide.
    EXPECT_EQ(images[0].width, 16);
}

TEST(Imgsqueeze, OutputThatCannotBeOpened) {
    TempDir dir;
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), image(3, 3, 1, false)));
    auto r = squeeze(dir, {"no/such/dir/out.nqx", "a.nqx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error opening output file: no/such/dir/out.nqx\n");
}

TEST(Imgsqueeze, AnnotationsFollowTheirImagesByteForByte) {
    TempDir dir;
    const std::string a = dir.file("a.nqx");
    ASSERT_TRUE(nqxtest::add_indexed(a, image(4, 4, 1, true)));
    ASSERT_TRUE(nqxtest::add_indexed(a, image(4, 4, 2, true)));
    ASSERT_TRUE(nqxtest::add_indexed(a, image(4, 4, 3, false)));
    auto in_refs = image_refs(a);
    ASSERT_EQ(in_refs.size(), 3u);
    const std::string desc = "first line\nsecond line, and a longer description";
    // The first image gets a label and a description, the second nothing and the third a
    // description alone, so an annotation that slipped to a neighbouring image would show.
    ASSERT_EQ(DFANputlabel(a.c_str(), NQX_TAG_RASTER_GROUP, in_refs[0], "HELLO"), 0);
    ASSERT_EQ(DFANputdesc(a.c_str(), NQX_TAG_RASTER_GROUP, in_refs[0], desc.data(),
                          static_cast<int32_t>(desc.size())),
              0);
    ASSERT_EQ(DFANputdesc(a.c_str(), NQX_TAG_RASTER_GROUP, in_refs[2], "D", 1), 0);
    // The empty label checks that a text of length 0 is copied and not dropped.
    add_file_annotations(a, {"HELLO", "", "a longer file label"}, {"file description", "x"});
    // An image of the output whose ref the input's first image has already,
    // so that the copies cannot keep their refs.
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("out.nqx"), image(2, 2, 9, false)));

    auto r = squeeze(dir, {"out.nqx", "-c", "a.nqx"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    const std::string out = dir.file("out.nqx");
    auto refs = image_refs(out);
    ASSERT_EQ(refs.size(), 4u);
    // refs[0] is the image the output had before; the three copies follow it in input order.
    for (size_t k = 1; k < 4; k++) EXPECT_NE(refs[k], refs[0]);

    EXPECT_EQ(elements_of(out, NQX_TAG_FILE_LABEL),
              (std::vector<std::string>{"HELLO", "", "a longer file label"}));
    EXPECT_EQ(elements_of(out, NQX_TAG_FILE_DESC),
              (std::vector<std::string>{"file description", "x"}));
    // The first four bytes of an annotation name its image, so they must carry the new ref while
    // the text stays as it was. Copying the element unchanged would leave it pointing at a ref of
    // the input file.
    EXPECT_EQ(elements_of(out, NQX_TAG_LABEL),
              (std::vector<std::string>{annotation_bytes(refs[1], "HELLO")}));
    EXPECT_EQ(elements_of(out, NQX_TAG_DESC),
              (std::vector<std::string>{annotation_bytes(refs[1], desc),
                                        annotation_bytes(refs[3], "D")}));

    // A second reader, separate from the byte comparison above, has to find the annotations under
    // their images, with the line break inside the description kept.
    auto listing = run_program("elemlist", {"-v", "-t", "306", out});
    ASSERT_EQ(listing.status, 0) << listing.out;
    EXPECT_NE(listing.out.find("\t  Label: HELLO\n"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("\t  Description: first line\nsecond line"), std::string::npos)
        << listing.out;
    EXPECT_NE(listing.out.find("\t  Description: D\n"), std::string::npos) << listing.out;
}

TEST(Imgsqueeze, JpegQualities) {
    struct Case {
        std::string option;
        int quality;
        bool warned;
    };
    // A bare -j warns as well as an out-of-range number. 4294967346 is 2^32 + 50: cut to 32 bits
    // it would pass for a valid 50, so the warning and the quality 75 show that the full number is
    // checked.
    for (const Case &c : {Case{"-j", 75, true}, Case{"-j50", 50, false},
                          Case{"-j101", 75, true}, Case{"-j4294967346", 75, true}}) {
        SCOPED_TRACE(c.option);
        TempDir dir;
        const IndexedImage in = smooth(48, 32, false);
        ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), in));
        auto r = squeeze(dir, {"out.nqx", c.option, "a.nqx"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, c.warned ? kBadQuality : "");
        EXPECT_EQ(r.err, "");
        auto refs = image_refs(dir.file("out.nqx"));
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_TRUE(has_element(dir.file("out.nqx"), NQX_TAG_JPEG_GREY, refs[0]));
        Bytes stream = exported_stream(dir, "out.nqx");
        auto decoded = nqxtest::decode_jpeg(stream);
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.width, 48);
        EXPECT_EQ(decoded.height, 32);
        EXPECT_EQ(decoded.components, 1);
        // The tables depend on the quality alone, so equal tables prove which quality was used;
        // the pixel tolerance below would accept more than one.
        EXPECT_EQ(stream_table(stream), quality_table(c.quality));
        auto back = nqxtest::read_indexed(dir.file("out.nqx"));
        ASSERT_EQ(back.size(), 1u);
        for (size_t k = 0; k < in.pixels.size(); k++)
            ASSERT_NEAR(back[0].pixels[k], in.pixels[k], 8) << k;
    }
}

// Two palette images give one warning for the run, on standard error, so standard output stays
// empty. The palettes themselves are still copied.
TEST(Imgsqueeze, JpegOfPaletteImagesWarnsOnce) {
    TempDir dir;
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), smooth(16, 16, true)));
    ASSERT_TRUE(nqxtest::add_indexed(dir.file("a.nqx"), smooth(16, 8, true)));
    auto r = squeeze(dir, {"out.nqx", "-j80", "a.nqx"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Warning: JPEG compression does not keep the palette indexes of images with a "
              "palette\n");
    auto back = nqxtest::read_indexed(dir.file("out.nqx"));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].palette, nqxtest::rainbow_palette());
}

}  // namespace

namespace {

// The stored data (303) of the file's only image.
Bytes stored_image_data(const std::string &path) {
    auto refs = image_refs(path);
    EXPECT_EQ(refs.size(), 1u) << path;
    // Leaving here keeps refs[0] from being read from an empty vector; the empty result then fails
    // the caller's comparison.
    if (refs.size() != 1) return {};
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    // A missing element has a negative length, which as a size_t would ask for an enormous buffer;
    // it is raised to 0 first.
    Bytes out(static_cast<size_t>(std::max(Hlength(fid, NQX_TAG_RASTER_IMAGE, refs[0]), 0)));
    EXPECT_EQ(Hgetelement(fid, NQX_TAG_RASTER_IMAGE, refs[0], out.data()), static_cast<int32_t>(out.size()));
    Hclose(fid);
    return out;
}

// An image already coded with the lossy code chosen is copied with its coded
// data as stored, copy after copy: its JPEG stream (judged by libjpeg-turbo
// against the pixels read) or IMCOMP blocks stay byte for byte, whatever
// quality is asked; decoding and coding again would drift.
TEST(Imgsqueeze, CodedImagesKeepTheirDataCopyAfterCopy) {
    struct Case {
        const char *option;
        uint16_t stored_code;
        bool palette;
    };
    for (const Case &c : {Case{"-j50", NQX_RASTER_COMP_JPEG, false}, Case{"-j90", NQX_RASTER_COMP_JPEG, false},
                          Case{"-j50", NQX_RASTER_COMP_JPEG, true}, Case{"-i", NQX_RASTER_COMP_IMCOMP, true}}) {
        SCOPED_TRACE(std::string(c.option) + (c.palette ? " with a palette" : ""));
        TempDir dir;
        IndexedImage in = smooth(40, 24, c.palette);
        // The multiplication scatters the index over the bits that are kept, for example 19 for k
        // = 1, and breaks up the smooth ramp. Without this noise the lossy codes might return the
        // pixels unchanged, and the check below that the coding is lossy would fail.
        for (size_t k = 0; k < in.pixels.size(); k++) in.pixels[k] ^= static_cast<uint8_t>((k * 2654435761u) >> 27);
        nqx_comp_params q50{};
        q50.jpeg.quality = 50;
        q50.jpeg.force_baseline = 1;
        // The stored stream is made at quality 50. The -j50 cases then ask for the same quality
        // and the -j90 case for another one, and in both the bytes must stay.
        ASSERT_EQ(DFR8setcompress(NQX_RASTER_COMP_JPEG, &q50), 0);
        ASSERT_TRUE(nqxtest::add_indexed(dir.file("p0.nqx"), in, c.stored_code));
        const Bytes stored = stored_image_data(dir.file("p0.nqx"));
        const auto first = nqxtest::read_indexed(dir.file("p0.nqx"));
        ASSERT_EQ(first.size(), 1u);
        ASSERT_NE(first[0].pixels, in.pixels) << "the coding is lossy";
        if (c.stored_code == NQX_RASTER_COMP_JPEG) {
            // The element's raw bytes are given to libjpeg-turbo as they are, so this also shows
            // that the stored data is a complete JPEG stream and that both decoders agree on its
            // pixels.
            auto judged = nqxtest::decode_jpeg(stored);
            ASSERT_TRUE(judged.ok);
            EXPECT_EQ(judged.pixels, first[0].pixels);
        }
        // Each pass copies the previous output, p0 to p1, p1 to p2, p2 to p3, but is compared with
        // p0, so small changes cannot add up unnoticed.
        for (int pass = 1; pass <= 3; pass++) {
            SCOPED_TRACE(pass);
            const std::string from = "p" + std::to_string(pass - 1) + ".nqx", to = "p" + std::to_string(pass) + ".nqx";
            auto r = squeeze(dir, {to, c.option, from});
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(stored_image_data(dir.file(to)), stored);
            auto now = nqxtest::read_indexed(dir.file(to));
            ASSERT_EQ(now.size(), 1u);
            EXPECT_EQ(now[0].pixels, first[0].pixels);
            EXPECT_EQ(now[0].palette, first[0].palette);
        }
    }
}

}  // namespace
