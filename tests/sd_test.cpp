// The dataset library: round trips of every number type and rank, hyperslabs
// against a reference written from the definition, storage kinds, strings,
// attributes, coordinate variables, names and identifiers.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "mfnqx.h"
#include "nqx_sd_records.h"
#include "sd_fixtures.h"
#include "support.h"

namespace {

using nqxtest::sd_pattern;
using nqxtest::sd_product;
using nqxtest::sd_read_whole;
using nqxtest::sd_value_size;

// The number types that the round trip runs through, each with every shape below.
const int32_t kTypes[] = {NQX_NT_UCHAR8, NQX_NT_CHAR8,  NQX_NT_INT8,   NQX_NT_UINT8,   NQX_NT_INT16,
                          NQX_NT_UINT16, NQX_NT_INT32,  NQX_NT_UINT32, NQX_NT_FLOAT32, NQX_NT_FLOAT64};

// Ranks 0 to 4, one shape for each; the empty list is a single value without dimensions. Test
// names are built from the rank, so a second shape of the same rank would make two names clash.
const std::vector<int32_t> kShapes[] = {{}, {7}, {5, 3}, {2, 3, 4}, {3, 1, 2, 5}};

// The shape is an index into kShapes, not a rank.
struct RoundTripCase {
    int32_t type;
    size_t shape;
};

void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << "type " << c.type << ", shape " << c.shape; }

class SdRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Writes a dataset, reopens the file to compare description and values, then reads the raw data
// element through the lower-level interface to check the byte order on disk.
TEST_P(SdRoundTrip, ValuesComeBackAndAreStoredBigEndian) {
    const auto &c = GetParam();
    const auto &dims = kShapes[c.shape];
    int32_t size = sd_value_size(c.type);
    // The type is the seed, so types of equal size do not share one pattern.
    auto data = sd_pattern(sd_product(dims), size, static_cast<uint32_t>(c.type));
    nqxtest::TempDir dir;
    auto path = dir.file("rt.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    ASSERT_NE(sd, -1);
    int32_t sds = SDcreate(sd, "values", c.type, static_cast<int32_t>(dims.size()), dims.data());
    ASSERT_NE(sds, -1) << HEstring(HEvalue(1));
    std::vector<int32_t> start(dims.size(), 0);
    // A dataset of rank 0 has no start or edge, so null is passed for both.
    ASSERT_EQ(SDwritedata(sds, dims.empty() ? nullptr : start.data(), nullptr,
                          dims.empty() ? nullptr : dims.data(), data.data()),
              0)
        << HEstring(HEvalue(1));
    ASSERT_EQ(SDendaccess(sds), 0);
    ASSERT_EQ(SDend(sd), 0);

    sd = SDstart(path.c_str(), NQX_SD_READ);
    ASSERT_NE(sd, -1);
    sds = SDselect(sd, 0);
    ASSERT_NE(sds, -1);
    // One byte more than the longest name, for the terminator.
    char name[NQX_SD_NAME_MAX + 1];
    int32_t rank = -1, nt = 0, nattrs = -1;
    int32_t got_dims[NQX_MAX_RANK] = {};
    ASSERT_EQ(SDgetinfo(sds, name, &rank, got_dims, &nt, &nattrs), 0);
    EXPECT_STREQ(name, "values");
    EXPECT_EQ(rank, static_cast<int32_t>(dims.size()));
    // Compares only the first rank entries; the rest of got_dims is not part of the answer.
    EXPECT_EQ(std::vector<int32_t>(got_dims, got_dims + rank), dims);
    EXPECT_EQ(nt, c.type);
    EXPECT_EQ(nattrs, 0);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(SDreaddata(sds, dims.empty() ? nullptr : start.data(), nullptr, dims.empty() ? nullptr : dims.data(),
                         back.data()),
              0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(SDendaccess(sds), 0);
    ASSERT_EQ(SDend(sd), 0);

    // The data element holds each value big-endian.
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    // Any reference number will do, as the file holds a single dataset.
    int32_t aid = Hstartread(fid, NQX_TAG_SD_DATA, NQX_WILDCARD);
    ASSERT_NE(aid, -1);
    std::vector<uint8_t> stored(data.size());
    ASSERT_EQ(Hread(aid, static_cast<int32_t>(stored.size()), stored.data()), static_cast<int32_t>(stored.size()));
    Hendaccess(aid);
    Hclose(fid);
    for (size_t v = 0; v < data.size(); v += static_cast<size_t>(size))
        for (int32_t b = 0; b < size; b++) {
            // Index in memory of the byte that belongs at place b in the file. For a 4-byte value
            // on a little-endian machine, stored byte 0 is memory byte 3 and stored byte 3 is
            // memory byte 0; on a big-endian machine the two orders agree.
            size_t native = std::endian::native == std::endian::little ? v + static_cast<size_t>(size - 1 - b)
                                                                        : v + static_cast<size_t>(b);
            ASSERT_EQ(stored[v + static_cast<size_t>(b)], data[native]) << "value " << v / size;
        }
}

// Pairs every type with every shape: 10 types and 5 shapes give 50 cases.
std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> v;
    for (int32_t t : kTypes)
        for (size_t s = 0; s < std::size(kShapes); s++) v.push_back({t, s});
    return v;
}

INSTANTIATE_TEST_SUITE_P(EveryTypeAndRank, SdRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto &info) {
                             // Joins type number and rank with an underscore, since GoogleTest
                             // takes only letters, digits and underscores here and needs each name
                             // once.
                             return "type" + std::to_string(info.param.type) + "_rank" +
                                    std::to_string(kShapes[info.param.shape].size());
                         });

// ---- Storage kinds and hyperslabs ---------------------------------------------

struct StorageCase {
    // A way of storing the data. param goes into the codec's first parameter word and is 0 for the
    // kinds that have nothing to set.
    const char *name;
    bool chunked;
    int32_t comp_type;
    int32_t param;
};

// Four codings, each on the whole dataset and again on chunks, so that a fault in chunking can be
// told from one in the codec.
const StorageCase kStorage[] = {
    {"plain", false, NQX_COMP_NONE, 0},         {"rle", false, NQX_COMP_RLE, 0},
    {"skphuff", false, NQX_COMP_SKPHUFF, 2},    {"deflate", false, NQX_COMP_DEFLATE, 6},
    {"chunked", true, NQX_COMP_NONE, 0},        {"chunked_rle", true, NQX_COMP_RLE, 0},
    {"chunked_skphuff", true, NQX_COMP_SKPHUFF, 2}, {"chunked_deflate", true, NQX_COMP_DEFLATE, 6},
};

// Sets the storage of a new dataset of shape {12, 10} of 16-bit values.
void set_storage(int32_t sds, const StorageCase &c) {
    if (c.chunked) {
        nqx_chunk_def def{};
        // Chunks of 5 x 4 do not divide 12 x 10 evenly: the rows split into 5, 5 and 2 and the
        // columns into 4, 4 and 2, so partly filled chunks at the edges are covered.
        def.comp.chunk_lengths[0] = 5;
        def.comp.chunk_lengths[1] = 4;
        def.comp.comp_type = c.comp_type;
        def.comp.params.words[0] = c.param;
        // The compression flag is given only with a codec. A failing ASSERT leaves this function
        // alone; the calling test records the failure and goes on.
        ASSERT_EQ(SDsetchunk(sds, &def, c.comp_type ? NQX_CHUNK | NQX_COMP : NQX_CHUNK), 0)
            << HEstring(HEvalue(1));
    } else if (c.comp_type != NQX_COMP_NONE) {
        nqx_comp_params p{};
        p.words[0] = c.param;
        ASSERT_EQ(SDsetcompress(sds, c.comp_type, &p), 0) << HEstring(HEvalue(1));
    }
}

void PrintTo(const StorageCase &c, std::ostream *os) { *os << c.name; }

class SdStorage : public ::testing::TestWithParam<StorageCase> {};

// Applies each write both to the dataset and to an in-memory model through the reference slab
// function, then compares the reopened file with the model, first whole and then by strided reads.
TEST_P(SdStorage, HyperslabsMatchTheReferenceAndTheStorageIsReported) {
    const auto &c = GetParam();
    const std::vector<int32_t> dims = {12, 10};
    const int32_t size = 2;
    nqxtest::TempDir dir;
    auto path = dir.file("s.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    int32_t sds = SDcreate(sd, "slabs", NQX_NT_INT16, 2, dims.data());
    ASSERT_NE(sds, -1);
    set_storage(sds, c);
    // Starts as zeros; the first write covers everything, so no comparison depends on what
    // unwritten values read as.
    std::vector<uint8_t> model(static_cast<size_t>(sd_product(dims) * size), 0);
    struct Slab {
        std::vector<int32_t> start, stride, edge;
    };
    // Later slabs overwrite parts of earlier ones, so their order matters. The second starts at
    // row 1, column 2 with strides 3 and 2 and edges 4 and 4: it touches rows 1, 4, 7, 10 and
    // columns 2, 4, 6, 8. The last covers rows 4 to 6 and columns 3 to 7, which crosses the chunk
    // borders at row 5 and column 4.
    const Slab writes[] = {
        {{0, 0}, {1, 1}, {12, 10}},  // everything
        {{1, 2}, {3, 2}, {4, 4}},    // strided in both
        {{11, 0}, {1, 1}, {1, 10}},  // the last row
        {{0, 9}, {2, 1}, {6, 1}},    // a strided column
        {{4, 3}, {1, 1}, {3, 5}},    // a block across chunks
    };
    uint32_t seed = 7;
    for (const auto &w : writes) {
        // A new seed for each slab, so a value left over from an earlier write does not pass for
        // the new one.
        auto slab = sd_pattern(sd_product(w.edge), size, seed++);
        // The final true copies the slab into the model; the reads below pass false to take a slab
        // out of it.
        nqxtest::sd_reference_slab(model, dims, size, w.start, w.stride, w.edge, slab, true);
        ASSERT_EQ(SDwritedata(sds, w.start.data(), w.stride.data(), w.edge.data(), slab.data()), 0)
            << HEstring(HEvalue(1));
    }
    ASSERT_EQ(SDendaccess(sds), 0);
    ASSERT_EQ(SDend(sd), 0);

    sd = SDstart(path.c_str(), NQX_SD_READ);
    sds = SDselect(sd, 0);
    ASSERT_NE(sds, -1);
    EXPECT_EQ(sd_read_whole(sds, dims, size), model);
    // The first reads rows 2, 6, 10 and columns 1, 4, 7. The second, with strides 11 and 9, reads
    // just the four corners. The third is a single value at row 5, column 5.
    const Slab reads[] = {{{2, 1}, {4, 3}, {3, 3}}, {{0, 0}, {11, 9}, {2, 2}}, {{5, 5}, {1, 1}, {1, 1}}};
    for (const auto &r : reads) {
        std::vector<uint8_t> want, got(static_cast<size_t>(sd_product(r.edge) * size));
        nqxtest::sd_reference_slab(model, dims, size, r.start, r.stride, r.edge, want, false);
        ASSERT_EQ(SDreaddata(sds, r.start.data(), r.stride.data(), r.edge.data(), got.data()), 0);
        EXPECT_EQ(got, want);
    }
    nqx_chunk_def def{};
    int32_t flags = -1;
    // Works for data that are not chunked too: it succeeds and reports NQX_NONE, which is checked
    // below.
    ASSERT_EQ(SDgetchunkinfo(sds, &def, &flags), 0);
    int32_t type = -1;
    nqx_comp_params p{};
    ASSERT_EQ(SDgetcompinfo(sds, &type, &p), 0);
    EXPECT_EQ(type, c.comp_type);
    // Only these two codecs have a parameter set in the table.
    if (c.comp_type == NQX_COMP_SKPHUFF || c.comp_type == NQX_COMP_DEFLATE) {
        EXPECT_EQ(p.words[0], c.param);
    }
    if (c.chunked) {
        EXPECT_EQ(flags, c.comp_type ? NQX_CHUNK | NQX_COMP : NQX_CHUNK);
        // The lengths were set through def.comp, with or without a codec, and are reported through
        // def.chunk_lengths.
        EXPECT_EQ(def.chunk_lengths[0], 5);
        EXPECT_EQ(def.chunk_lengths[1], 4);
    } else {
        EXPECT_EQ(flags, NQX_NONE);
    }
    SDendaccess(sds);
    SDend(sd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SdStorage, ::testing::ValuesIn(kStorage),
                         [](const auto &info) { return std::string(info.param.name); });

// Changes the storage while the dataset is empty, writes, and shows that the same calls are then
// refused. A second, untouched dataset serves for the bad arguments.
TEST(SdStorageRules, StorageIsChosenBeforeTheFirstWriteOnly) {
    nqxtest::TempDir dir;
    auto path = dir.file("w.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    const int32_t dims[2] = {4, 4};
    int32_t sds = SDcreate(sd, "d", NQX_NT_UINT8, 2, dims);
    nqx_comp_params p{};
    p.deflate.level = 1;
    // A choice may be changed while nothing is written.
    ASSERT_EQ(SDsetcompress(sds, NQX_COMP_DEFLATE, &p), 0);
    nqx_chunk_def def{};
    def.chunk_lengths[0] = 2;
    def.chunk_lengths[1] = 2;
    // Replaces the deflate choice just made with plain chunks.
    ASSERT_EQ(SDsetchunk(sds, &def, NQX_CHUNK), 0) << HEstring(HEvalue(1));
    int32_t empty = -1;
    // Choosing the storage does not count as writing: the dataset is still empty here and stops
    // being so only after SDwritedata.
    ASSERT_EQ(SDcheckempty(sds, &empty), 0);
    EXPECT_EQ(empty, 1);
    uint8_t v[16] = {1, 2, 3};
    const int32_t start[2] = {0, 0};
    ASSERT_EQ(SDwritedata(sds, start, nullptr, dims, v), 0);
    ASSERT_EQ(SDcheckempty(sds, &empty), 0);
    EXPECT_EQ(empty, 0);
    // The arguments are the ones accepted above, so the refusal comes from the written data alone.
    EXPECT_EQ(SDsetcompress(sds, NQX_COMP_DEFLATE, &p), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_DATA_WRITTEN);
    EXPECT_EQ(SDsetchunk(sds, &def, NQX_CHUNK), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_DATA_WRITTEN);
    // Unknown types and bad flags are refused before anything changes.
    int32_t sds2 = SDcreate(sd, "e", NQX_NT_UINT8, 2, dims);
    // The parameters are valid for deflate; only the type, 6, is unknown.
    EXPECT_EQ(SDsetcompress(sds2, 6, &p), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    EXPECT_EQ(SDsetchunk(sds2, &def, 4), -1);
    // A chunk length of 0 is refused even with valid flags and a valid second length.
    def.chunk_lengths[0] = 0;
    EXPECT_EQ(SDsetchunk(sds2, &def, NQX_CHUNK), -1);
    // A chunk call on data that are not chunked.
    uint8_t chunk[4];
    const int32_t origin[2] = {0, 0};
    // The refused calls left this dataset without chunks, so there is no chunk to read.
    EXPECT_EQ(SDreadchunk(sds2, origin, chunk), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NOT_CHUNKED);
    SDend(sd);
}

// Writes one chunk directly, then reads it back both as part of the whole dataset and as a chunk.
TEST(SdStorageRules, WholeChunksGoInAndComeOutInMachineOrder) {
    nqxtest::TempDir dir;
    auto path = dir.file("c.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    const int32_t dims[2] = {4, 6};
    int32_t sds = SDcreate(sd, "c", NQX_NT_INT32, 2, dims);
    nqx_chunk_def def{};
    def.chunk_lengths[0] = 2;
    def.chunk_lengths[1] = 3;
    ASSERT_EQ(SDsetchunk(sds, &def, NQX_CHUNK), 0);
    // On success the call returns the new cache limit, not 0.
    EXPECT_EQ(SDsetchunkcache(sds, 3, 0), 3);
    int32_t chunk[6] = {1, -2, 3, 400000, 5, -6};
    // The origin counts chunks, not values: chunk (1, 1) of 2 x 3 chunks begins at row 1 * 2 = 2,
    // column 1 * 3 = 3.
    const int32_t origin[2] = {1, 1};  // rows 2-3, columns 3-5
    ASSERT_EQ(SDwritechunk(sds, origin, chunk), 0) << HEstring(HEvalue(1));
    int32_t all[24] = {};
    const int32_t start[2] = {0, 0};
    ASSERT_EQ(SDreaddata(sds, start, nullptr, dims, all), 0);
    // The chunk's six values lie row by row, so its first lands at row 2, column 3 of the 4 x 6
    // array and its last at row 3, column 5.
    EXPECT_EQ(all[2 * 6 + 3], 1);
    EXPECT_EQ(all[2 * 6 + 4], -2);
    EXPECT_EQ(all[3 * 6 + 5], -6);
    // This value belongs to a chunk that was never written and reads as zero.
    EXPECT_EQ(all[0], 0);
    int32_t back[6] = {};
    ASSERT_EQ(SDreadchunk(sds, origin, back), 0);
    EXPECT_EQ(std::memcmp(back, chunk, sizeof chunk), 0);
    SDend(sd);
}

// Dataset a gets its external file while still empty; b is written first, and its data then move
// out of the main file.
TEST(SdStorageRules, ExternalDataBeforeTheFirstWriteAndMovedFromPlainData) {
    nqxtest::TempDir dir;
    auto path = dir.file("x.nqx");
    auto ext1 = dir.file("x1.dat"), ext2 = dir.file("x2.dat");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    const int32_t dims[1] = {4};
    int32_t a = SDcreate(sd, "a", NQX_NT_UINT16, 1, dims);
    ASSERT_EQ(SDsetexternalfile(a, ext1.c_str(), 0), 0) << HEstring(HEvalue(1));
    const uint16_t va[4] = {1, 2, 0x0304, 0xfffe};
    const int32_t start[1] = {0};
    ASSERT_EQ(SDwritedata(a, start, nullptr, dims, va), 0);
    int32_t b = SDcreate(sd, "b", NQX_NT_UINT8, 1, dims);
    const uint8_t vb[4] = {9, 8, 7, 6};
    ASSERT_EQ(SDwritedata(b, start, nullptr, dims, vb), 0);
    // Allowed after a write, unlike a change of compression or chunking. The offset of 3 leaves
    // three bytes in front of the data.
    ASSERT_EQ(SDsetexternalfile(b, ext2.c_str(), 3), 0) << HEstring(HEvalue(1));
    SDend(sd);
    // External data are big-endian as well: 0x0304 is stored as 3, 4 and 0xfffe as 0xff, 0xfe.
    EXPECT_EQ(nqxtest::read_file(ext1), (std::vector<uint8_t>{0, 1, 0, 2, 3, 4, 0xff, 0xfe}));
    auto x2 = nqxtest::read_file(ext2);
    // Three bytes of offset and four values make 7; what the first three hold is not checked.
    ASSERT_EQ(x2.size(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(x2.begin() + 3, x2.end()), (std::vector<uint8_t>{9, 8, 7, 6}));
    sd = SDstart(path.c_str(), NQX_SD_READ);
    uint8_t back[4];
    // Index 1 is b, the second dataset created. Its values must be found through the main file
    // although they now lie in x2.dat.
    int32_t sb = SDselect(sd, 1);
    ASSERT_EQ(SDreaddata(sb, start, nullptr, dims, back), 0);
    EXPECT_EQ(std::memcmp(back, vb, 4), 0);
    SDend(sd);
}

// ---- Strings, attributes, dimensions ---------------------------------------------

TEST(SdDescription, StringsAttributesAndDimensionsSurviveReopening) {
    // Sets descriptions on a dataset, on the file and on a dimension, closes the file, and checks
    // each of them after reopening.
    nqxtest::TempDir dir;
    auto path = dir.file("d.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    const int32_t dims[2] = {3, 2};
    int32_t sds = SDcreate(sd, "temperature", NQX_NT_FLOAT32, 2, dims);
    ASSERT_EQ(SDsetdatastrs(sds, "Temperature", "K", "%.2f", "cartesian"), 0);
    ASSERT_EQ(SDsetdatastrs(sds, nullptr, "kelvin", nullptr, nullptr), 0);  // null keeps
    const float range[2] = {-1.5f, 300.25f};
    ASSERT_EQ(SDsetattr(sds, "valid_range", NQX_NT_FLOAT32, 2, range), 0);
    ASSERT_EQ(SDsetattr(sds, "note", NQX_NT_CHAR8, 5, "hello"), 0);
    ASSERT_EQ(SDsetattr(sds, "note", NQX_NT_CHAR8, 3, "bye"), 0);  // replaces
    ASSERT_EQ(SDsetattr(sd, "history", NQX_NT_CHAR8, 7, "created"), 0);
    int32_t dim0 = SDgetdimid(sds, 0);
    ASSERT_NE(dim0, -1);
    EXPECT_EQ(SDidtype(dim0), NQX_SD_ID_DIMENSION);
    ASSERT_EQ(SDsetdimname(dim0, "latitude"), 0);
    ASSERT_EQ(SDsetdimstrs(dim0, "Latitude", "degrees", "%d"), 0);
    const int16_t step = 5;
    ASSERT_EQ(SDsetattr(dim0, "step", NQX_NT_INT16, 1, &step), 0);
    const double lat[3] = {10.0, 20.5, -30.0};
    // Gives the dimension three coordinate values, one for each row, in a number type of its own.
    // They are stored as a further dataset, which is why two are counted after reopening.
    ASSERT_EQ(SDsetdimscale(dim0, 3, NQX_NT_FLOAT64, lat), 0) << HEstring(HEvalue(1));
    SDend(sd);

    sd = SDstart(path.c_str(), NQX_SD_READ);
    int32_t n = -1, nfile = -1;
    ASSERT_EQ(SDfileinfo(sd, &n, &nfile), 0);
    EXPECT_EQ(n, 2);  // the dataset and the scale of its first dimension
    EXPECT_EQ(nfile, 1);
    // Looked up by name, because the scale is a dataset in the same file and has an index too.
    sds = SDselect(sd, SDnametoindex(sd, "temperature"));
    ASSERT_NE(sds, -1);
    EXPECT_EQ(SDiscoordvar(sds), 0);
    char l[32], u[32], f[32], c[32];
    // Shows the effect of both calls that set strings: the unit is the new one and the other three
    // are those of the first call.
    ASSERT_EQ(SDgetdatastrs(sds, l, u, f, c, 32), 0);
    EXPECT_STREQ(l, "Temperature");
    EXPECT_STREQ(u, "kelvin");
    EXPECT_STREQ(f, "%.2f");
    EXPECT_STREQ(c, "cartesian");
    // The length counts the terminator, so 4 leaves room for three characters. Strings that are
    // not wanted are passed as null.
    ASSERT_EQ(SDgetdatastrs(sds, l, nullptr, nullptr, nullptr, 4), 0);
    EXPECT_STREQ(l, "Tem");  // bounded by len
    int32_t idx = SDfindattr(sds, "note");
    // Replacing the attribute kept its place: valid_range is 0 and note is still 1. Its count of 3
    // below is that of the new value.
    ASSERT_EQ(idx, 1);
    char aname[NQX_SD_NAME_MAX + 1];
    int32_t ant = 0, acount = 0;
    ASSERT_EQ(SDattrinfo(sds, idx, aname, &ant, &acount), 0);
    EXPECT_STREQ(aname, "note");
    EXPECT_EQ(ant, NQX_NT_CHAR8);
    EXPECT_EQ(acount, 3);
    // An attribute holds just its characters, here 3 without a terminator; the zeroed fourth byte
    // ends the string for the comparison.
    char text[4] = {};
    ASSERT_EQ(SDreadattr(sds, idx, text), 0);
    EXPECT_STREQ(text, "bye");
    float r2[2];
    ASSERT_EQ(SDreadattr(sds, SDfindattr(sds, "valid_range"), r2), 0);
    EXPECT_EQ(r2[0], -1.5f);
    EXPECT_EQ(r2[1], 300.25f);
    EXPECT_EQ(SDfindattr(sds, "absent"), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NO_ATTRIBUTE);
    // Seven characters and a zero byte, as for the text above.
    char hist[8] = {};
    ASSERT_EQ(SDreadattr(sd, SDfindattr(sd, "history"), hist), 0);
    EXPECT_STREQ(hist, "created");

    dim0 = SDgetdimid(sds, 0);
    int32_t size = 0, dnt = -1, dattrs = -1;
    char dname[NQX_SD_NAME_MAX + 1];
    // The number type reported for a dimension is that of its scale. The attribute count of 1 is
    // the step; label, unit and format are not counted.
    ASSERT_EQ(SDdiminfo(dim0, dname, &size, &dnt, &dattrs), 0);
    EXPECT_STREQ(dname, "latitude");
    EXPECT_EQ(size, 3);
    EXPECT_EQ(dnt, NQX_NT_FLOAT64);
    EXPECT_EQ(dattrs, 1);
    ASSERT_EQ(SDgetdimstrs(dim0, l, u, f, 32), 0);
    EXPECT_STREQ(u, "degrees");
    double lat2[3];
    ASSERT_EQ(SDgetdimscale(dim0, lat2), 0);
    EXPECT_EQ(std::memcmp(lat, lat2, sizeof lat), 0);
    int32_t dim1 = SDgetdimid(sds, 1);
    // A dimension that was never named gets a name from its index, and its number type is 0
    // because it has no scale.
    ASSERT_EQ(SDdiminfo(dim1, dname, &size, &dnt, nullptr), 0);
    EXPECT_STREQ(dname, "dim_1");  // unnamed
    EXPECT_EQ(dnt, 0);
    EXPECT_EQ(SDgetdimscale(dim1, lat2), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NO_SCALE);

    // The scale is a coordinate variable named after its dimension.
    int32_t indices[4] = {}, types[4] = {};
    // Returns how many variables bear the name, here only the scale.
    ASSERT_EQ(SDnametoindices(sd, "latitude", indices, types, 4), 1);
    EXPECT_EQ(types[0], NQX_SD_VAR_COORD);
    int32_t coord = SDselect(sd, indices[0]);
    EXPECT_NE(SDiscoordvar(coord), 0);
    SDend(sd);
}

// Covers duplicate and empty names, buffers that are too short, and the limits on name length,
// size and slabs.
TEST(SdNames, LookupsByNameIdentifiersAndLimits) {
    nqxtest::TempDir dir;
    auto path = dir.file("n.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    const int32_t dims[1] = {2};
    // Names need not be unique, and an empty one is accepted; that dataset, the fourth, is looked
    // at below.
    for (const char *n : {"a", "b", "a", ""}) ASSERT_NE(SDcreate(sd, n, NQX_NT_INT8, 1, dims), -1);
    EXPECT_EQ(SDnametoindex(sd, "a"), 0);  // the lowest of duplicates
    EXPECT_EQ(SDnametoindex(sd, "b"), 1);
    EXPECT_EQ(SDnametoindex(sd, "zz"), -1);
    int32_t count = -1;
    ASSERT_EQ(SDgetnumvars_byname(sd, "a", &count), 0);
    EXPECT_EQ(count, 2);
    int32_t idx[1];
    // Two datasets match, but the array holds one entry, and the call returns the number of
    // entries filled.
    EXPECT_EQ(SDnametoindices(sd, "a", idx, nullptr, 1), 1);  // bounded by max_vars
    int32_t s3 = SDselect(sd, 3);
    char name[NQX_SD_NAME_MAX + 1];
    ASSERT_EQ(SDgetinfo(s3, name, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(name).rfind("dataset_", 0), 0u);  // derived from the ref
    // The derived name works in lookups just like a given one.
    EXPECT_EQ(SDnametoindex(sd, name), 3);
    int32_t len = -1;
    ASSERT_EQ(SDgetnamelen(s3, &len), 0);
    EXPECT_EQ(len, static_cast<int32_t>(std::strlen(name)));
    ASSERT_EQ(SDgetnamelen(sd, &len), 0);
    EXPECT_EQ(len, static_cast<int32_t>(path.size()));
    char fname[8];
    // Returns the length of the whole path although only 7 characters and a terminator fit into
    // the buffer, so a caller can tell that the name was cut.
    EXPECT_EQ(SDgetfilename(sd, fname, sizeof fname), static_cast<int32_t>(path.size()));
    EXPECT_EQ(std::string(fname), path.substr(0, 7));
    EXPECT_EQ(SDidtype(sd), NQX_SD_ID_FILE);
    EXPECT_EQ(SDidtype(s3), NQX_SD_ID_DATASET);
    EXPECT_EQ(SDidtype(12345), NQX_SD_ID_INVALID);
    // One character over the limit.
    std::string long_name(NQX_SD_NAME_MAX + 1, 'x');
    EXPECT_EQ(SDcreate(sd, long_name.c_str(), NQX_NT_INT8, 1, dims), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NAME_TOO_LONG);
    // 2048 * 1024 * 1024 is 2147483648 bytes, one more than a signed 32-bit size can hold.
    const int32_t huge[3] = {2048, 1024, 1024};
    EXPECT_EQ(SDcreate(sd, "huge", NQX_NT_UINT8, 3, huge), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_TOO_LARGE);
    // Begins at 1 and takes 2 values from a dimension of 2, so it would need index 2, one past the
    // end.
    int32_t bad_slab_start[1] = {1}, bad_slab_edge[1] = {2};
    uint8_t buf[2];
    EXPECT_EQ(SDreaddata(s3, bad_slab_start, nullptr, bad_slab_edge, buf), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_SLAB);
    SDend(sd);
    // Read access refuses writing.
    sd = SDstart(path.c_str(), NQX_SD_READ);
    int32_t s0 = SDselect(sd, 0);
    const int32_t start[1] = {0};
    // The slab is a valid one; the write is refused because the file was opened for reading.
    EXPECT_EQ(SDwritedata(s0, start, nullptr, dims, buf), -1);
    EXPECT_EQ(SDcreate(sd, "c", NQX_NT_INT8, 1, dims), -1);
    SDend(sd);
}

// The open-file limit belongs to the whole process, so the test puts the old value back before it
// goes on to foreign files.
TEST(SdFiles, OpenFileLimitAndForeignFiles) {
    nqxtest::TempDir dir;
    int32_t cur = 0, sys = 0;
    ASSERT_EQ(SDget_maxopenfiles(&cur, &sys), 0);
    EXPECT_GE(sys, cur);
    EXPECT_GE(cur, 1);
    auto path = dir.file("f.nqx");
    int32_t a = SDstart(path.c_str(), NQX_SD_CREATE);
    int32_t b = SDstart(path.c_str(), NQX_SD_READ);
    ASSERT_NE(a, -1);
    ASSERT_NE(b, -1);
    // The same path opened twice counts as two. The exact number also requires that no other test
    // in the process has left a file open.
    EXPECT_EQ(SDget_numopenfiles(), 2);
    EXPECT_EQ(SDreset_maxopenfiles(1), -1);  // below the number open
    // A limit equal to the number open is allowed and leaves no room for a third, so the next
    // SDstart fails.
    EXPECT_EQ(SDreset_maxopenfiles(2), 2);
    EXPECT_EQ(SDstart(path.c_str(), NQX_SD_READ), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_TOO_MANY_FILES);
    // Asking for 0 gives the largest limit the system allows.
    EXPECT_EQ(SDreset_maxopenfiles(0), sys);
    SDend(b);
    SDend(a);
    // Without this, tests that run later in the same process would have the changed limit.
    EXPECT_EQ(SDreset_maxopenfiles(cur), cur);
    // A file that is not ours is neither opened for writing nor replaced.
    auto foreign = dir.file("foreign.txt");
    nqxtest::write_file(foreign, std::string("not a dataset file"));
    EXPECT_EQ(SDstart(foreign.c_str(), NQX_SD_WRITE), -1);
    EXPECT_EQ(SDstart(foreign.c_str(), NQX_SD_CREATE), -1);
    // The literal's array includes its terminating zero, which was not written to the file; hence
    // the - 1.
    EXPECT_EQ(nqxtest::read_file(foreign), std::vector<uint8_t>(std::begin("not a dataset file"),
                                                                std::end("not a dataset file") - 1));
    EXPECT_EQ(SDstart(dir.file("absent.nqx").c_str(), NQX_SD_READ), -1);
}

}  // namespace

namespace {

// ---- The codecs of types 2 and 5 through SD -----------------------------------

struct NewCodecCase {
    // Like StorageCase, but with a number type and a full set of parameters, which these codecs
    // need.
    const char *name;
    bool chunked;
    int32_t type;
    int32_t number_type;
    nqx_comp_params params;
};

// Sets only the option mask and the block size. The pixel size and scanline length stay 0 here and
// are filled in from the dataset, as the test below checks.
nqx_comp_params szip_params(int32_t options, int32_t ppb) {
    nqx_comp_params p{};
    p.szip.options_mask = options;
    p.szip.pixels_per_block = ppb;
    return p;
}

void PrintTo(const NewCodecCase &c, std::ostream *os) { *os << c.name; }

class SdNewCodecs : public ::testing::TestWithParam<NewCodecCase> {};

// Values that the codec keeps exactly: n-bit keeps 6 low bits (signed values
// of -32 to 31 through sign extension), szip is lossless.
TEST_P(SdNewCodecs, ValuesComeBackWithAndWithoutChunking) {
    // Writes values that the codec can hold, reopens the file, and checks both the values and the
    // parameters the library completed.
    const auto &c = GetParam();
    const std::vector<int32_t> dims = {12, 10};
    int32_t size = sd_value_size(c.number_type);
    auto data = sd_pattern(sd_product(dims), size, 11);
    if (c.type == NQX_COMP_NBIT) {
        for (size_t v = 0; v < data.size(); v += static_cast<size_t>(size)) {
            // Maps a pattern byte into the range of a signed 6-bit field: 200 % 64 is 8, and 8 -
            // 32 gives -24. A value outside -32 to 31 would lose its upper bits and not come back.
            int32_t x = static_cast<int32_t>(data[v] % 64) - 32;
            // Copies size bytes out of a 4-byte integer, so an n-bit case here must use a 4-byte
            // number type.
            std::memcpy(&data[v], &x, static_cast<size_t>(size));  // an int32 in machine order
        }
    }
    nqxtest::TempDir dir;
    auto path = dir.file("n.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    int32_t sds = SDcreate(sd, "d", c.number_type, 2, dims.data());
    if (c.chunked) {
        nqx_chunk_def def{};
        def.comp.chunk_lengths[0] = 4;
        // Chunks span the full row of 10, which keeps the scanline length at 10 with and without
        // chunks.
        def.comp.chunk_lengths[1] = 10;
        def.comp.comp_type = c.type;
        def.comp.params = c.params;
        ASSERT_EQ(SDsetchunk(sds, &def, NQX_CHUNK | NQX_COMP), 0) << HEstring(HEvalue(1));
    } else {
        ASSERT_EQ(SDsetcompress(sds, c.type, &c.params), 0) << HEstring(HEvalue(1));
    }
    const int32_t start[2] = {0, 0};
    ASSERT_EQ(SDwritedata(sds, start, nullptr, dims.data(), data.data()), 0) << HEstring(HEvalue(1));
    SDend(sd);
    sd = SDstart(path.c_str(), NQX_SD_READ);
    sds = SDselect(sd, 0);
    EXPECT_EQ(sd_read_whole(sds, dims, size), data);
    int32_t type = -1;
    nqx_comp_params p{};
    ASSERT_EQ(SDgetcompinfo(sds, &type, &p), 0);
    EXPECT_EQ(type, c.type);
    if (c.type == NQX_COMP_NBIT) {
        EXPECT_EQ(p.nbit.value_size, size);  // filled in from the data
    }
    if (c.type == NQX_COMP_SZIP) {
        // Derived from the number type: 16 for uint16 and 32 for int32.
        EXPECT_EQ(p.szip.bits_per_pixel, 8 * size);
        EXPECT_EQ(p.szip.pixels_per_scanline, 10);
    }
    SDend(sd);
}

// The n-bit cases leave the size to the library, keep six bits from bit 5 down to bit 0, and turn
// sign extension on; without it a stored -24 would come back as 40.
INSTANTIATE_TEST_SUITE_P(
    Types, SdNewCodecs,
    ::testing::Values(NewCodecCase{"nbit_int32", false, NQX_COMP_NBIT, NQX_NT_INT32, nqxtest::sd_nbit(0, 5, 6, 1)},
                      NewCodecCase{"nbit_int32_chunked", true, NQX_COMP_NBIT, NQX_NT_INT32, nqxtest::sd_nbit(0, 5, 6, 1)},
                      NewCodecCase{"szip_uint16", false, NQX_COMP_SZIP, NQX_NT_UINT16, szip_params(NQX_SZIP_NN, 8)},
                      NewCodecCase{"szip_int32_chunked", true, NQX_COMP_SZIP, NQX_NT_INT32, szip_params(NQX_SZIP_EC, 16)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SdNewCodecsRules, SzipParametersAreCheckedBeforeTheCodecRuns) {
    nqxtest::TempDir dir;
    auto path = dir.file("z.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    const int32_t dims[2] = {4, 4};
    int32_t sds = SDcreate(sd, "d", NQX_NT_INT16, 2, dims);
    // Szip wants an even number of pixels in a block, at most 32: 0 is no block, 3 is odd, and 34
    // is even but too large.
    for (int32_t ppb : {0, 3, 34}) {
        nqx_comp_params p = szip_params(NQX_SZIP_NN, ppb);
        EXPECT_EQ(SDsetcompress(sds, NQX_COMP_SZIP, &p), -1) << ppb;
    }
    SDend(sd);
}

}  // namespace
