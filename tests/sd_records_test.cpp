// The dataset layout: known answers for each record, the decoders' refusals,
// DFSD and SD reading each other's datasets, and damaged datasets failing
// alone while the rest of the file stays readable.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "mfnqx.h"
#include "nqx_sd_records.h"
#include "sd_fixtures.h"
#include "special_fixtures.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the element's stored bytes, or an empty vector if its length is zero or negative. It
// opens the file itself, so callers end their SD session first to have everything on disk.
Bytes element(const std::string &path, uint16_t tag, uint16_t ref) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1);
    int32_t len = Hlength(fid, tag, ref);
    Bytes b(static_cast<size_t>(std::max(len, 0)));
    if (len > 0) {
        EXPECT_EQ(Hgetelement(fid, tag, ref, b.data()), len);
    }
    Hclose(fid);
    return b;
}

// Finds the first element with this tag in the file. The ref stays 0 if the search finds nothing.
uint16_t first_ref(const std::string &path, uint16_t tag) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, tag, NQX_WILDCARD);
    uint16_t ref = 0;
    Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
    Hendaccess(aid);
    Hclose(fid);
    return ref;
}

// Encodes a record, compares it byte by byte, decodes it again, then feeds the decoder malformed
// records and the writer a buffer that is too small.
TEST(SdRecords, DimensionRecordKnownAnswerAndRefusals) {
    nqx_sd_dims_record d{};
    d.version = NQX_SD_RECORD_VERSION;
    d.rank = 2;
    d.dims[0] = 3;
    d.dims[1] = 70000;
    // Two bytes of version, two of rank and four for each dimension: 12 bytes for rank 2.
    Bytes out(nqx_sd_dims_size(2));
    nqx_sd_writer w = nqx_sd_writer_init(out.data(), out.size());
    nqx_sd_put_dims(&w, &d);
    EXPECT_FALSE(w.overflow);
    // Numbers are stored high byte first: 70000 is 0x00011170, hence 0, 1, 0x11, 0x70. A size
    // above 65535 makes the upper half of the field matter.
    EXPECT_EQ(out, (Bytes{0, 1, 0, 2, 0, 0, 0, 3, 0, 1, 0x11, 0x70}));
    nqx_sd_dims_record back{};
    ASSERT_EQ(nqx_sd_decode_dims(out.data(), out.size(), &back), 0);
    EXPECT_EQ(back.dims[1], 70000);
    struct Bad {
        const char *what;
        Bytes bytes;
    };
    // The length must match the rank exactly: rank 1 needs 8 bytes, so both 6 and 9 are refused.
    // In the negative case the top bit of the size is set.
    const Bad bad[] = {
        {"version 2", {0, 2, 0, 1, 0, 0, 0, 3}},
        {"rank 33", {0, 1, 0, 33}},
        {"size 0", {0, 1, 0, 1, 0, 0, 0, 0}},
        {"negative size", {0, 1, 0, 1, 0x80, 0, 0, 0}},
        {"a byte too many", {0, 1, 0, 1, 0, 0, 0, 3, 0}},
        {"short", {0, 1, 0, 1, 0, 0}},
        {"empty", {}},
    };
    // The data() of an empty vector may be null, so the decoder has to check the length before it
    // reads.
    for (const auto &b : bad) EXPECT_EQ(nqx_sd_decode_dims(b.bytes.data(), b.bytes.size(), &back), -1) << b.what;
    // The writer never runs past its buffer.
    Bytes small(5);
    // Five bytes hold the version, the rank and one byte of the first dimension, so the writer has
    // to stop in the middle of a record and raise its flag.
    w = nqx_sd_writer_init(small.data(), small.size());
    nqx_sd_put_dims(&w, &d);
    EXPECT_TRUE(w.overflow);
}

// Writes one small dataset through SD and compares each of its elements with bytes worked out by
// hand, which pins the layout independently of the library's own decoders.
TEST(SdRecords, WhatTheLibraryWritesKnownAnswers) {
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    const int32_t dims[1] = {2};
    int32_t sds = SDcreate(sd, "t", NQX_NT_INT16, 1, dims);
    ASSERT_EQ(SDsetdatastrs(sds, "L", nullptr, nullptr, nullptr), 0);
    int32_t dim = SDgetdimid(sds, 0);
    ASSERT_EQ(SDsetdimname(dim, "x"), 0);
    // 258 is 0x0102, so its stored bytes 1, 2 reveal the byte order. The uint8 attribute below has
    // the same two value bytes but a count of 2.
    const int16_t s = 258;
    ASSERT_EQ(SDsetattr(dim, "s", NQX_NT_INT16, 1, &s), 0);
    const uint8_t a[2] = {1, 2};
    ASSERT_EQ(SDsetattr(sds, "a", NQX_NT_UINT8, 2, a), 0);
    const int16_t v[2] = {-2, 0x1234};
    const int32_t start[1] = {0};
    ASSERT_EQ(SDwritedata(sds, start, nullptr, dims, v), 0);
    // Ends the session before the checks, which open the file separately and need the records
    // written.
    SDend(sd);
    // All of the dataset's elements carry the ref of its group, so this one number finds each of
    // them.
    uint16_t ref = first_ref(path, NQX_TAG_SD_GROUP);
    uint8_t r0 = static_cast<uint8_t>(ref >> 8), r1 = static_cast<uint8_t>(ref);
    // Four members, each a two-byte tag and a two-byte ref: dimensions, number type, data and
    // description.
    EXPECT_EQ(element(path, NQX_TAG_SD_GROUP, ref),
              (Bytes{0x02, 0xbd, r0, r1, 0x00, 0x6a, r0, r1, 0x02, 0xbe, r0, r1, 0x02, 0xbf, r0, r1}));
    EXPECT_EQ(element(path, NQX_TAG_SD_DIMS, ref), (Bytes{0, 1, 0, 1, 0, 0, 0, 2}));
    // The second byte is the type code, 22 for int16, and the third is its width in bits.
    EXPECT_EQ(element(path, NQX_TAG_NUMBER_TYPE, ref), (Bytes{1, 22, 16, 0}));
    // Data is stored high byte first whatever the machine uses: -2 becomes 0xff, 0xfe.
    EXPECT_EQ(element(path, NQX_TAG_SD_DATA, ref), (Bytes{0xff, 0xfe, 0x12, 0x34}));
    // A string is a two-byte length and its characters, so an unset one is just 0, 0. An attribute
    // list starts with its count; each attribute is a name, a two-byte type, a four-byte value
    // count and the values.
    EXPECT_EQ(element(path, NQX_TAG_SD_DESC, ref),
              (Bytes{0, 1, 0, 0,                           // version, flags
                     0, 1, 't', 0, 1, 'L', 0, 0, 0, 0, 0, 0,  // name, label, unit, format, coordsys
                     0, 1,                                  // rank
                     0, 1, 'x', 0, 0, 0, 0, 0, 0, 0, 0,     // dimension 0: name, strings, no scale
                     0, 1, 0, 1, 's', 0, 22, 0, 0, 0, 1, 0x01, 0x02,       // its attribute
                     0, 1, 0, 1, 'a', 0, 21, 0, 0, 0, 2, 0x01, 0x02}));   // the dataset's
}

// Takes one file through both interfaces: DFSD creates a dataset, SD reads it, describes it and
// adds a second, then DFSD walks over both.
TEST(SdRecords, DfsdAndSdReadEachOther) {
    nqxtest::TempDir dir;
    auto path = dir.file("m.nqx");
    // The type is a setting that the following DFSD calls use, not an argument of the write, so
    // each test that writes through DFSD sets it first.
    ASSERT_EQ(DFSDsetNT(NQX_NT_FLOAT32), 0);
    const int32_t dims[2] = {2, 3};
    const float f[6] = {1, 2, 3, 4, 5, 6.5f};
    ASSERT_EQ(DFSDadddata(path.c_str(), 2, dims, f), 0) << HEstring(HEvalue(1));
    // DFSD's group lists exactly the dimension record, the type and the data.
    uint16_t ref = first_ref(path, NQX_TAG_SD_GROUP);
    uint8_t r0 = static_cast<uint8_t>(ref >> 8), r1 = static_cast<uint8_t>(ref);
    EXPECT_EQ(element(path, NQX_TAG_SD_GROUP, ref), (Bytes{0x02, 0xbd, r0, r1, 0x00, 0x6a, r0, r1, 0x02, 0xbe, r0, r1}));

    int32_t sd = SDstart(path.c_str(), NQX_SD_WRITE);
    ASSERT_NE(sd, -1);
    int32_t sds = SDselect(sd, 0);
    char name[NQX_SD_NAME_MAX + 1];
    int32_t rank = 0, got[NQX_MAX_RANK], nt = 0;
    ASSERT_EQ(SDgetinfo(sds, name, &rank, got, &nt, nullptr), 0);
    // DFSD stores no description and so no name; SD makes one up from the group's ref.
    EXPECT_EQ(std::string(name), "dataset_" + std::to_string(ref));
    EXPECT_EQ(nt, NQX_NT_FLOAT32);
    auto back = nqxtest::sd_read_whole(sds, {2, 3}, 4);
    EXPECT_EQ(std::memcmp(back.data(), f, sizeof f), 0);
    // A description added later is listed in the group.
    ASSERT_EQ(SDsetattr(sds, "k", NQX_NT_INT8, 1, "\x05"), 0);
    const int32_t d1[1] = {4};
    int32_t s2 = SDcreate(sd, "second", NQX_NT_UINT16, 1, d1);
    const uint16_t u[4] = {1, 2, 3, 65535};
    const int32_t start[1] = {0};
    ASSERT_EQ(SDwritedata(s2, start, nullptr, d1, u), 0);
    // The attribute and the second dataset must be in the file before DFSD opens it by path.
    SDend(sd);

    // Puts the DFSD walk back at the start. Each DFSDgetdims below then moves one dataset on: rank
    // 2, rank 1, then the end.
    DFSDrestart();
    int32_t r = 0, dd[4] = {};
    ASSERT_EQ(DFSDgetdims(path.c_str(), &r, dd, 4), 0) << HEstring(HEvalue(1));
    EXPECT_EQ(r, 2);
    ASSERT_EQ(DFSDgetdims(path.c_str(), &r, dd, 4), 0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(dd[0], 4);
    uint16_t ub[4] = {};
    // Reads the dataset that the last DFSDgetdims stopped at, here the second one.
    ASSERT_EQ(DFSDgetdata(path.c_str(), 1, dd, ub), 0);
    EXPECT_EQ(std::memcmp(ub, u, sizeof u), 0);
    // Running out of datasets is also reported as -1; the error code tells it from a real failure.
    EXPECT_EQ(DFSDgetdims(path.c_str(), &r, dd, 4), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NO_MORE);
    sd = SDstart(path.c_str(), NQX_SD_READ);
    // SDfindattr returns an index, so 0 means the attribute was found in first place.
    EXPECT_EQ(SDfindattr(SDselect(sd, 0), "k"), 0);
    SDend(sd);
}

// A second write to the same path adds a dataset. A file of another format is refused by both
// write calls, and its bytes must be the same afterwards.
TEST(SdRecords, DfsdAppendsAndNeverTouchesAForeignFile) {
    nqxtest::TempDir dir;
    auto path = dir.file("a.nqx");
    ASSERT_EQ(DFSDsetNT(NQX_NT_UINT8), 0);
    const int32_t dims[1] = {3};
    const uint8_t v[3] = {1, 2, 3};
    ASSERT_EQ(DFSDadddata(path.c_str(), 1, dims, v), 0);
    ASSERT_EQ(DFSDadddata(path.c_str(), 1, dims, v), 0);
    int32_t sd = SDstart(path.c_str(), NQX_SD_READ);
    int32_t n = 0;
    ASSERT_EQ(SDfileinfo(sd, &n, nullptr), 0);
    EXPECT_EQ(n, 2);
    SDend(sd);
    auto foreign = dir.file("f.txt");
    nqxtest::write_file(foreign, std::string("hello"));
    EXPECT_EQ(DFSDadddata(foreign.c_str(), 1, dims, v), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NOT_NQX);
    EXPECT_EQ(DFSDputdata(foreign.c_str(), 1, dims, v), -1);
    EXPECT_EQ(nqxtest::read_file(foreign), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // An unknown type code and a dimension of size zero are both refused.
    EXPECT_EQ(DFSDsetNT(99), -1);
    const int32_t zero[1] = {0};
    EXPECT_EQ(DFSDadddata(path.c_str(), 1, zero, v), -1);
}

// ---- Damaged datasets ---------------------------------------------------------

// A file of three datasets "a", "b", "c" of 4 × 6 int16 values, the middle
// one with the given storage; the values of each.
struct ThreeDatasets {
    // What make_three leaves behind: values[i] are the expected bytes of dataset i. The external
    // path is always set, but only the external storage kind puts the middle dataset's data there.
    std::string path;
    std::vector<Bytes> values;
    std::string external;
};

ThreeDatasets make_three(const nqxtest::TempDir &dir, int32_t middle_storage) {
    ThreeDatasets t;
    t.path = dir.file("three.nqx");
    t.external = dir.file("ext.dat");
    int32_t sd = SDstart(t.path.c_str(), NQX_SD_CREATE);
    const int32_t dims[2] = {4, 6};
    for (int i = 0; i < 3; i++) {
        const char name[2] = {static_cast<char>('a' + i), 0};
        int32_t sds = SDcreate(sd, name, NQX_NT_INT16, 2, dims);
        // The storage is chosen before the first write, so the values go straight into it. Any
        // other kind passed in leaves the dataset plain.
        if (i == 1) {
            if (middle_storage == NQX_SPECIAL_CHUNKED) {
                nqx_chunk_def def{};
                // Chunks of 2 × 3 split the 4 × 6 dataset into four.
                def.comp.chunk_lengths[0] = 2;
                def.comp.chunk_lengths[1] = 3;
                def.comp.comp_type = NQX_COMP_DEFLATE;
                def.comp.params.deflate.level = 6;
                EXPECT_EQ(SDsetchunk(sds, &def, NQX_CHUNK | NQX_COMP), 0);
            } else if (middle_storage == NQX_SPECIAL_COMPRESSED) {
                nqx_comp_params p{};
                p.deflate.level = 6;
                EXPECT_EQ(SDsetcompress(sds, NQX_COMP_DEFLATE, &p), 0);
            } else if (middle_storage == NQX_SPECIAL_EXTERNAL) {
                EXPECT_EQ(SDsetexternalfile(sds, t.external.c_str(), 0), 0);
            }
        }
        // The last argument differs for each dataset, so reading the wrong neighbour would not go
        // unnoticed.
        t.values.push_back(nqxtest::sd_pattern(24, 2, static_cast<uint32_t>(i + 1)));
        const int32_t start[2] = {0, 0};
        EXPECT_EQ(SDwritedata(sds, start, nullptr, dims, t.values.back().data()), 0);
        SDendaccess(sds);
    }
    SDend(sd);
    return t;
}

// Puts new content in place of a whole element, which may change its length. The ASSERTs leave
// only this helper, so the calling test carries on after a failure here.
void replace(const std::string &path, uint16_t tag, uint16_t ref, const Bytes &b) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_EQ(Hputelement(fid, tag, ref, b.data(), static_cast<int32_t>(b.size())), static_cast<int32_t>(b.size()));
    ASSERT_EQ(Hclose(fid), 0);
}

// Steps to the second group in the file and returns its ref. That is dataset "b" because the three
// groups are found in the order they were created.
uint16_t middle_ref(const std::string &path) {
    int32_t sd = SDstart(path.c_str(), NQX_SD_READ);
    char name[NQX_SD_NAME_MAX + 1];
    SDgetinfo(SDselect(sd, 1), name, nullptr, nullptr, nullptr, nullptr);
    SDend(sd);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, NQX_TAG_SD_GROUP, NQX_WILDCARD);
    uint16_t ref = 0;
    Hnextread(aid, NQX_TAG_SD_GROUP, NQX_WILDCARD, NQX_SEEK_CUR);
    Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
    Hendaccess(aid);
    Hclose(fid);
    return ref;
}

// One way to break the middle dataset. The storage goes to make_three, and apply gets the closed
// file with the ref of the middle dataset, which all its elements share.
struct Damage {
    const char *name;
    int32_t storage;
    bool fails_on_select;  // else the data read fails
    std::function<void(const ThreeDatasets &, uint16_t)> apply;
};

// Changes one byte of the raw file, which reaches a special element's header without going through
// the library. The chunked case patches offset 13, the low byte of the rank field at 10 to 13, and
// turns rank 2 into 1. An offset past the end throws.
void patch_byte(const std::string &path, int64_t at, uint8_t value) {
    auto bytes = nqxtest::read_file(path);
    bytes.at(static_cast<size_t>(at)) = value;
    nqxtest::write_file(path, bytes);
}

// Damage to the dimensions, type, description or group shows when the dataset is selected. Damage
// to the storage shows only when data is read. Most rows break a single rule: the wrong width
// keeps int16's code 22 but says 8 bits, and the truncated description announces a name of 9 bytes
// and holds one.
const Damage kDamages[] = {
    {"dimension_rank_40", NQX_SPECIAL_NONE, true,
     [](const ThreeDatasets &t, uint16_t r) { replace(t.path, NQX_TAG_SD_DIMS, r, Bytes{0, 1, 0, 40}); }},
    {"dimensions_past_the_limit", NQX_SPECIAL_NONE, true,
     [](const ThreeDatasets &t, uint16_t r) {
         // Each size is valid alone, but 2147483647 * 2 elements of two bytes are far more than a
         // signed 32-bit length can express.
         replace(t.path, NQX_TAG_SD_DIMS, r, Bytes{0, 1, 0, 2, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 2});
     }},
    {"number_type_unknown", NQX_SPECIAL_NONE, true,
     [](const ThreeDatasets &t, uint16_t r) { replace(t.path, NQX_TAG_NUMBER_TYPE, r, Bytes{1, 99, 8, 0}); }},
    {"number_type_width", NQX_SPECIAL_NONE, true,
     [](const ThreeDatasets &t, uint16_t r) { replace(t.path, NQX_TAG_NUMBER_TYPE, r, Bytes{1, 22, 8, 0}); }},
    {"description_truncated", NQX_SPECIAL_NONE, true,
     [](const ThreeDatasets &t, uint16_t r) { replace(t.path, NQX_TAG_SD_DESC, r, Bytes{0, 1, 0, 0, 0, 9, 'b'}); }},
    {"description_name_too_long", NQX_SPECIAL_NONE, true,
     [](const ThreeDatasets &t, uint16_t r) {
         // All 256 characters follow, so the record is refused for the length of the name and not
         // for ending early.
         Bytes b{0, 1, 0, 0, 1, 0};  // a name of 256 bytes
         b.resize(b.size() + 256, 'n');
         replace(t.path, NQX_TAG_SD_DESC, r, b);
     }},
    {"group_without_dimensions", NQX_SPECIAL_NONE, true,
     [](const ThreeDatasets &t, uint16_t r) {
         // Lists only the number type and the data. The dimension element still exists, but the
         // group no longer names it.
         uint8_t r0 = static_cast<uint8_t>(r >> 8), r1 = static_cast<uint8_t>(r);
         replace(t.path, NQX_TAG_SD_GROUP, r, Bytes{0x00, 0x6a, r0, r1, 0x02, 0xbe, r0, r1});
     }},
    {"group_odd_length", NQX_SPECIAL_NONE, true,
     [](const ThreeDatasets &t, uint16_t r) { replace(t.path, NQX_TAG_SD_GROUP, r, Bytes{0x02, 0xbd, 0}); }},
    {"chunked_header_rank", NQX_SPECIAL_CHUNKED, false,
     [](const ThreeDatasets &t, uint16_t r) {
         // Header: kind (2), length (4), value size (4), rank (4).
         patch_byte(t.path, nqxtest::header_offset(t.path, NQX_TAG_SD_DATA, r) + 13, 1);
     }},
    {"compressed_stream", NQX_SPECIAL_COMPRESSED, false,
     [](const ThreeDatasets &t, uint16_t r) {
         // The ref of the stream element, the header's last field (offset 38).
         int32_t at = nqxtest::header_offset(t.path, NQX_TAG_SD_DATA, r);
         // The high byte comes first, so this turns the ref into 0x7f00 or more, which names no
         // stream element in this small file.
         patch_byte(t.path, at + 38, 0x7f);
     }},
    {"external_file_missing", NQX_SPECIAL_EXTERNAL, false,
     [](const ThreeDatasets &t, uint16_t) { std::remove(t.external.c_str()); }},
};

// Makes googletest print the row's name when a case fails instead of the raw bytes of the struct.
void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class SdDamaged : public ::testing::TestWithParam<Damage> {};

// Breaks the middle of three datasets and checks through SD, the chunkprobe program and DFSD that
// the ones on either side still read correctly.
TEST_P(SdDamaged, FailsAloneWhileTheOthersStayReadable) {
    const auto &c = GetParam();
    nqxtest::TempDir dir;
    auto t = make_three(dir, c.storage);
    // Taken before the damage, while all three groups are still intact.
    uint16_t ref = middle_ref(t.path);
    c.apply(t, ref);
    int32_t sd = SDstart(t.path.c_str(), NQX_SD_READ);
    ASSERT_NE(sd, -1);
    int32_t n = 0;
    ASSERT_EQ(SDfileinfo(sd, &n, nullptr), 0);
    // The damaged dataset still counts, so the ones after it keep their indexes.
    ASSERT_EQ(n, 3);
    int32_t bad = SDselect(sd, 1);
    if (c.fails_on_select) {
        EXPECT_EQ(bad, -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_DATASET);
    } else {
        // The records that describe the dataset are intact here, so selecting it works and the
        // read has to report the error.
        ASSERT_NE(bad, -1);
        // 4 * 6 values of two bytes each.
        std::vector<uint8_t> buf(48);
        const int32_t start[2] = {0, 0}, edge[2] = {4, 6};
        EXPECT_EQ(SDreaddata(bad, start, nullptr, edge, buf.data()), -1);
        EXPECT_NE(HEvalue(1), NQX_E_NONE) << "a clear code";
        SDendaccess(bad);
    }
    for (int i : {0, 2}) {
        int32_t sds = SDselect(sd, i);
        ASSERT_NE(sds, -1) << i;
        EXPECT_EQ(nqxtest::sd_read_whole(sds, {4, 6}, 2), t.values[static_cast<size_t>(i)]) << i;
        SDendaccess(sds);
    }
    // The search by name has to get past the damaged dataset at index 1 and still return 2, not 1.
    EXPECT_EQ(SDnametoindex(sd, "c"), 2);
    SDend(sd);
    // chunkprobe lists what it can read, and says the list is incomplete.
    auto r = nqxtest::run_program("chunkprobe", {t.path});
    // Only damage seen on selection keeps a name off the list. The listing shows the two good
    // datasets, and the exit status of 1 marks it as incomplete.
    if (c.fails_on_select) {
        EXPECT_EQ(r.out, "List of sds:\n    a\n    c\n");
        EXPECT_EQ(r.status, 1);
    }
    // The DFSD walk passes over it too.
    DFSDrestart();
    int32_t rank = 0, dims[NQX_MAX_RANK];
    EXPECT_EQ(DFSDgetdims(t.path.c_str(), &rank, dims, NQX_MAX_RANK), 0);
    // Kept for later, because whether this call should fail depends on the kind of damage.
    int32_t second = DFSDgetdims(t.path.c_str(), &rank, dims, NQX_MAX_RANK);
    // DFSD reads no description: a damaged one costs it nothing.
    bool dfsd_sees = c.fails_on_select && std::string(c.name).rfind("description", 0) != 0;
    // True for damage to the dimensions, type or group. The test leaves the second result open for
    // the description and storage cases.
    if (dfsd_sees) {
        EXPECT_EQ(second, -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_DATASET);
    }
    // The walk must have moved past the second dataset even if that call failed; otherwise it
    // would meet the same error again and never reach "c".
    EXPECT_EQ(DFSDgetdims(t.path.c_str(), &rank, dims, NQX_MAX_RANK), 0);
    std::vector<uint8_t> third(48);
    EXPECT_EQ(DFSDgetdata(t.path.c_str(), rank, dims, third.data()), 0);
    // Comparing the values proves that the walk reached "c" and not one of the others, which have
    // the same shape.
    EXPECT_EQ(third, t.values[2]);
}

INSTANTIATE_TEST_SUITE_P(Damages, SdDamaged, ::testing::ValuesIn(kDamages),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
