// chunkprobe: its output byte for byte for each storage a dataset can have,
// the list of names, and the failures with their exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "mfnqx.h"
#include "sd_fixtures.h"
#include "support.h"

namespace {

using nqxtest::run_program;

// Runs the chunkprobe program on files made through the library and compares its standard output
// and exit status with fixed text. make_dataset writes a dataset with the storage that with()
// describes, and the program is then started inside the temporary directory, so its arguments and
// messages hold plain file names. Two parameterized suites cover the kinds of storage and the
// failures. The remaining tests build files of their own, two of them through the imgstack
// program, and some look at the element under the dataset with the H calls.
const std::string kUsage =
    "chunkprobe file_name <sds_name>\n"
    "    file_name   NQX File\n"
    "    sds_name    SDS name (if no name, a list of all names is printed)\n";

// The defaults describe plain storage: not chunked, not compressed, parameters zeroed.
struct Storage {
    bool chunked = false;
    int32_t comp_type = NQX_COMP_NONE;
    nqx_comp_params params{};
};

// A file with one dataset "d" of 10 × 20 values of the type, with that
// storage, every value written.
void make_dataset(const std::string &path, const Storage &s, int32_t type = NQX_NT_INT16,
                  std::vector<int32_t> dims = {10, 20}) {
    // The ASSERTs in here return from this helper alone; the calling test goes on, and its program
    // run then fails as well.
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    ASSERT_NE(sd, -1);
    int32_t sds = SDcreate(sd, "d", type, static_cast<int32_t>(dims.size()), dims.data());
    ASSERT_NE(sds, -1);
    if (s.chunked) {
        nqx_chunk_def def{};
        // Just two chunk lengths are set, so chunked storage needs a dataset of two dimensions. 10
        // x 20 values split into four chunks of 5 x 10.
        def.comp.chunk_lengths[0] = 5;
        def.comp.chunk_lengths[1] = 10;
        def.comp.comp_type = s.comp_type;
        def.comp.params = s.params;
        // The flag for compression is added just when a type is given; the type and its parameters
        // travel inside def.
        ASSERT_EQ(SDsetchunk(sds, &def, s.comp_type ? NQX_CHUNK | NQX_COMP : NQX_CHUNK), 0)
            << HEstring(HEvalue(1));
    } else if (s.comp_type != NQX_COMP_NONE) {
        ASSERT_EQ(SDsetcompress(sds, s.comp_type, &s.params), 0) << HEstring(HEvalue(1));
    }
    auto values = nqxtest::sd_pattern(nqxtest::sd_product(dims), nqxtest::sd_value_size(type), 3);
    // Clears the upper half of each byte, which leaves values 0..15.
    for (auto &v : values) v &= 0x0f;  // compressible
    std::vector<int32_t> start(dims.size(), 0);
    // The storage has been chosen above, before this first write, so the values are stored in that
    // form from the start. The null stride writes every value.
    ASSERT_EQ(SDwritedata(sds, start.data(), nullptr, dims.data(), values.data()), 0) << HEstring(HEvalue(1));
    ASSERT_EQ(SDendaccess(sds), 0);
    ASSERT_EQ(SDend(sd), 0);
}

// The meaning of the two words depends on the codec: for deflate the first is the level, for
// skipping Huffman the skipping factor, for JPEG the quality. szip has its pixels per block in the
// second.
Storage with(bool chunked, int32_t type, int32_t word0 = 0, int32_t word1 = 0) {
    Storage s;
    s.chunked = chunked;
    s.comp_type = type;
    s.params.words[0] = word0;
    s.params.words[1] = word1;
    return s;
}

struct ProbeCase {
    const char *name;
    Storage storage;
    // The complete standard output expected, trailing spaces included.
    std::string out;
};

// GoogleTest finds this by argument type and shows the case name in messages; without it, it would
// dump the bytes of the struct.
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class ChunkprobeInspect : public ::testing::TestWithParam<ProbeCase> {};

// Status and text are checked separately, so a failing run also shows what the program wrote to
// standard error.
TEST_P(ChunkprobeInspect, PrintsTheStorageOfTheDataset) {
    const auto &c = GetParam();
    nqxtest::TempDir dir;
    make_dataset(dir.file("f.nqx"), c.storage);
    auto r = run_program("chunkprobe", {"f.nqx", "d"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
}

// Common to the datasets with make_dataset's default size. Each length is followed by a space,
// hence the one before the bracket.
const std::string kDims = "dimensions:  [10 20 ]\n";

// Each case differs in what follows the dimensions: chunk lengths appear just for chunked storage,
// and a parameter line just for codecs that have one to show. The case names become test names, so
// they are limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Storages, ChunkprobeInspect,
    ::testing::Values(
        ProbeCase{"plain", with(false, NQX_COMP_NONE), kDims + "chunk flags:  NQX_NONE \ncompression type:  NONE \n"},
        ProbeCase{"rle_unchunked", with(false, NQX_COMP_RLE),
                  kDims + "chunk flags:  NQX_NONE \ncompression type:  RLE \n"},
        ProbeCase{"deflate_unchunked", with(false, NQX_COMP_DEFLATE, 3),
                  kDims + "chunk flags:  NQX_NONE \ncompression type:  GZIP \nlevel:  3 \n"},
        ProbeCase{"chunked", with(true, NQX_COMP_NONE),
                  kDims + "chunk flags:  NQX_CHUNK \nchunk dimension:  [5 10 ]\ncompression type:  NONE \n"},
        ProbeCase{"chunked_deflate_6", with(true, NQX_COMP_DEFLATE, 6),
                  kDims +
                      "chunk flags:  NQX_CHUNK | NQX_COMP \nchunk dimension:  [5 10 ]\n"
                      "compression type:  GZIP \nlevel:  6 \n"},
        ProbeCase{"chunked_skphuff_4", with(true, NQX_COMP_SKPHUFF, 4),
                  kDims +
                      "chunk flags:  NQX_CHUNK | NQX_COMP \nchunk dimension:  [5 10 ]\n"
                      "compression type:  HUFF \nskipping factor:  4 \n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Five images of 64 x 32 pixels become one dataset of 5 x 32 x 64: the image number comes first,
// then rows, then columns.
TEST(Chunkprobe, TheStackOfImgstackIsPlainAndUnnamed) {
    nqxtest::TempDir dir;
    std::vector<uint8_t> img(64 * 32, 7);
    ASSERT_EQ(DFR8putimage(dir.file("a.nqx").c_str(), img.data(), 64, 32, NQX_RASTER_COMP_NONE), 0);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(DFR8addimage(dir.file("a.nqx").c_str(), img.data(), 64, 32, NQX_RASTER_COMP_NONE), 0);
    auto s = run_program("imgstack", {"a.nqx", "-o", "out.nqx"}, "", dir.path().string());
    ASSERT_EQ(s.status, 0) << s.out;
    int32_t sd = SDstart(dir.file("out.nqx").c_str(), NQX_SD_READ);
    char name[NQX_SD_NAME_MAX + 1];
    // The test gives the dataset no name of its own, so it asks the library what name it reports
    // and expects the program to list and accept exactly that.
    ASSERT_EQ(SDgetinfo(SDselect(sd, 0), name, nullptr, nullptr, nullptr, nullptr), 0);
    SDend(sd);
    auto r = run_program("chunkprobe", {"out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "List of sds:\n    " + std::string(name) + "\n");
    r = run_program("chunkprobe", {"out.nqx", name}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dimensions:  [5 32 64 ]\nchunk flags:  NQX_NONE \ncompression type:  NONE \n");
}

// Builds a file with a dimension scale and a scalar next to ordinary datasets, then looks at both
// forms of the program's output.
TEST(Chunkprobe, ListModeLeavesCoordinateVariablesOutAndRankZeroPrintsEmptyBrackets) {
    nqxtest::TempDir dir;
    auto path = dir.file("l.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    const int32_t dims[1] = {3};
    int32_t a = SDcreate(sd, "alpha", NQX_NT_FLOAT32, 1, dims);
    const float scale[3] = {1, 2, 3};
    // The dimension is named before its scale is set, so the coordinate variable that holds the
    // scale can be found as "x" below.
    ASSERT_EQ(SDsetdimname(SDgetdimid(a, 0), "x"), 0);
    ASSERT_EQ(SDsetdimscale(SDgetdimid(a, 0), 3, NQX_NT_FLOAT32, scale), 0);
    int32_t s = SDcreate(sd, "scalar", NQX_NT_INT32, 0, nullptr);
    const int32_t v = -1;
    ASSERT_EQ(SDwritedata(s, nullptr, nullptr, nullptr, &v), 0);
    ASSERT_NE(SDcreate(sd, "beta", NQX_NT_UINT8, 1, dims), -1);
    SDend(sd);
    auto r = run_program("chunkprobe", {"l.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    // The names appear in order of creation, and "x" is not among them although it was created
    // before "scalar".
    EXPECT_EQ(r.out, "List of sds:\n    alpha\n    scalar\n    beta\n");
    r = run_program("chunkprobe", {"l.nqx", "scalar"}, "", dir.path().string());
    // The space belongs to each printed length, so with no lengths nothing stands between the
    // brackets.
    EXPECT_EQ(r.out, "dimensions:  []\nchunk flags:  NQX_NONE \ncompression type:  NONE \n");
    // The coordinate variable can still be inspected by its name.
    r = run_program("chunkprobe", {"l.nqx", "x"}, "", dir.path().string());
    EXPECT_EQ(r.out, "dimensions:  [3 ]\nchunk flags:  NQX_NONE \ncompression type:  NONE \n");
}

// A compression type the library does not know, patched into the header of
// the data element: only the error line, status 1.
TEST(Chunkprobe, AnUnknownCompressionTypeIsAnInputError) {
    nqxtest::TempDir dir;
    auto path = dir.file("u.nqx");
    make_dataset(path, with(false, NQX_COMP_RLE));
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    // The file holds a single dataset, so the wildcard ref can find no other data element.
    int32_t aid = Hstartread(fid, NQX_TAG_SD_DATA, NQX_WILDCARD);
    int32_t offset = -1;
    int16_t special = 0;
    // For a special element the offset leads to its header, which is where the type is changed.
    ASSERT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, nullptr, &offset, nullptr, nullptr, &special), 0);
    ASSERT_EQ(special, NQX_SPECIAL_COMPRESSED);
    Hendaccess(aid);
    Hclose(fid);
    auto bytes = nqxtest::read_file(path);
    // Header: kind (2 bytes), length (4), model (4), then the type (4).
    ASSERT_EQ(bytes[static_cast<size_t>(offset) + 13], NQX_COMP_RLE);
    bytes[static_cast<size_t>(offset) + 13] = 9;
    nqxtest::write_file(path, bytes);
    auto r = run_program("chunkprobe", {"u.nqx", "d"}, "", dir.path().string());
    EXPECT_EQ(r.status, 1);
    // Dimensions and flags are printed before the type is looked at, so they still precede the
    // error, which goes to standard output too.
    EXPECT_EQ(r.out, kDims + "chunk flags:  NQX_NONE \nInput Error in compression type\n");
}

// One command line with the exit status and the exact output it must give.
struct FailCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class ChunkprobeFailures : public ::testing::TestWithParam<FailCase> {};

// Both files exist for every case, and the arguments alone decide which one is used; "absent.nqx"
// is never created.
TEST_P(ChunkprobeFailures, PrintTheirMessage) {
    const auto &c = GetParam();
    nqxtest::TempDir dir;
    make_dataset(dir.file("f.nqx"), with(false, NQX_COMP_NONE));
    int32_t fid = Hopen(dir.file("empty.nqx").c_str(), NQX_ACC_CREATE, 0);
    Hclose(fid);
    auto r = run_program("chunkprobe", c.args, "", dir.path().string());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
}

// A file without datasets is no failure: listing it prints the heading alone and returns 0. The
// wrong number of arguments prints the usage text to standard output with status 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkprobeFailures,
    ::testing::Values(FailCase{"no_arguments", {}, 1, kUsage},
                      FailCase{"three_arguments", {"f.nqx", "d", "e"}, 1, kUsage},
                      FailCase{"empty_file", {"empty.nqx"}, 0, "List of sds:\n"},
                      FailCase{"absent_name", {"f.nqx", "nope"}, 1, "Error: cannot open sds <nope>\n"},
                      FailCase{"absent_file_list", {"absent.nqx"}, 1, "Error: cannot open file <absent.nqx>\n"},
                      FailCase{"absent_file_inspect", {"absent.nqx", "d"}, 1,
                               "Error: cannot open file <absent.nqx>\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// imgstack, chunkprobe, externalize, chunkprobe again: the report does not
// change, the data now live in the external file and read back the same.
TEST(Chunkprobe, RoundTripThroughExternalize) {
    nqxtest::TempDir dir;
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 3; i++) {
        // Each image gets its own seed, so images stored in the wrong order would not compare
        // equal.
        auto img = nqxtest::sd_pattern(40 * 24, 1, static_cast<uint32_t>(100 + i));
        ASSERT_EQ(DFR8addimage(dir.file("in.nqx").c_str(), img.data(), 40, 24, NQX_RASTER_COMP_NONE), 0);
        pixels.insert(pixels.end(), img.begin(), img.end());
    }
    ASSERT_EQ(run_program("imgstack", {"in.nqx", "-o", "out.nqx"}, "", dir.path().string()).status, 0);
    int32_t sd = SDstart(dir.file("out.nqx").c_str(), NQX_SD_READ);
    char name[NQX_SD_NAME_MAX + 1];
    ASSERT_EQ(SDgetinfo(SDselect(sd, 0), name, nullptr, nullptr, nullptr, nullptr), 0);
    SDend(sd);
    auto before = run_program("chunkprobe", {"out.nqx", name}, "", dir.path().string());
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, "dimensions:  [3 24 40 ]\nchunk flags:  NQX_NONE \ncompression type:  NONE \n");
    auto x = run_program("externalize", {"-d", "data.dat", "out.nqx"}, "", dir.path().string());
    ASSERT_EQ(x.status, 0) << x.err;
    // The external file holds the pixels of the three images one after another and nothing else: 3
    // * 24 * 40 = 2880 bytes.
    EXPECT_EQ(nqxtest::read_file(dir.file("data.dat")), pixels);
    auto after = run_program("chunkprobe", {"out.nqx", name}, "", dir.path().string());
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, before.out);
    sd = SDstart(dir.file("out.nqx").c_str(), NQX_SD_READ);
    int32_t sds = SDselect(sd, 0);
    EXPECT_EQ(nqxtest::sd_read_whole(sds, {3, 24, 40}, 1), pixels);
    SDend(sd);
    int32_t fid = Hopen(dir.file("out.nqx").c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, NQX_TAG_SD_DATA, NQX_WILDCARD);
    int16_t special = 0;
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &special);
    // Equal values alone would not show that anything moved; the kind of the element does.
    EXPECT_EQ(special, NQX_SPECIAL_EXTERNAL);
    Hendaccess(aid);
    Hclose(fid);
}

// szip and n-bit, codecs of the compressed and chunked kinds.
TEST(ChunkprobeNewCodecs, SzipAndNbit) {
    nqxtest::TempDir dir;
    Storage szip = with(true, NQX_COMP_SZIP, NQX_SZIP_NN, 8);
    make_dataset(dir.file("s.nqx"), szip);
    auto r = run_program("chunkprobe", {"s.nqx", "d"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kDims + "chunk flags:  NQX_CHUNK | NQX_COMP \nchunk dimension:  [5 10 ]\n"
                             "compression type:  SZIP \npixels per block:  8 \n");
    Storage nbit = with(false, NQX_COMP_NBIT);
    // These parameters are set by field name, since with() fills just the two general words.
    nbit.params.nbit.start_bit = 3;
    nbit.params.nbit.bit_count = 4;
    make_dataset(dir.file("n.nqx"), nbit);
    r = run_program("chunkprobe", {"n.nqx", "d"}, "", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kDims + "chunk flags:  NQX_NONE \nInput Error in compression type\n");
}

// JPEG (type 7).
TEST(ChunkprobeJpegCodec, QualityFactor) {
    nqxtest::TempDir dir;
    make_dataset(dir.file("j.nqx"), with(false, NQX_COMP_JPEG, 80, 1), NQX_NT_UINT8);
    auto r = run_program("chunkprobe", {"j.nqx", "d"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kDims + "chunk flags:  NQX_NONE \ncompression type:  JPEG \nquality factor:  80 \n");
}

}  // namespace
