// Known answers for the image layout the raster calls write: the exact
// bytes of every record, the order of the elements in the directory, and how
// each compression code shows in the 300 record and in element 303.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "nqx.h"
#include "support.h"

using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// A missing element comes back as the two bytes DE AD, so a comparison fails with a value that
// shows the cause. An element of length 0 gives an empty vector and is not read.
Bytes element(int32_t fid, uint16_t tag, uint16_t ref) {
    int32_t n = Hlength(fid, tag, ref);
    if (n < 0) return {0xDE, 0xAD};
    Bytes b(static_cast<size_t>(n));
    if (n > 0) {
        EXPECT_EQ(Hgetelement(fid, tag, ref, b.data()), n);
    }
    return b;
}

// (tag, ref) of every element in directory order, the version element aside.
std::vector<std::pair<uint16_t, uint16_t>> directory(int32_t fid) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    int32_t aid = Hstartread(fid, NQX_WILDCARD, NQX_WILDCARD);
    while (aid != -1) {
        uint16_t tag = 0, ref = 0;
        Hinquire(aid, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
        // The version and null tags are compared as they stand, the special data tag after
        // NQX_BASE_TAG.
        if (tag != NQX_TAG_VERSION && tag != NQX_TAG_NULL && NQX_BASE_TAG(tag) != NQX_TAG_SPECIAL_DATA)
            out.emplace_back(tag, ref);
        // The one access id moves along the directory, so a single Hendaccess after the loop
        // releases it.
        if (Hnextread(aid, NQX_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR) != 0) break;
    }
    Hendaccess(aid);
    return out;
}

// High byte first: 300 is 0x012C and becomes 01 2C.
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(RasterLayout, PlainImageWithPalette) {
    TempDir dir;
    const std::string f = dir.file("k.nqx");
    Bytes pal(NQX_PALETTE_BYTES);
    for (size_t i = 0; i < pal.size(); i++) pal[i] = static_cast<uint8_t>(i % 251);
    const Bytes img = {1, 2, 3, 4, 5, 6};  // 3 x 2
    // The palette stays set for later writes in this process until a null pointer clears it, hence
    // the second call right after the image.
    DFR8setpalette(pal.data());
    ASSERT_EQ(DFR8putimage(f.c_str(), img.data(), 3, 2, NQX_RASTER_COMP_NONE), 0);
    DFR8setpalette(nullptr);
    const uint16_t r = DFR8lastref();
    int32_t fid = Hopen(f.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(element(fid, NQX_TAG_NUMBER_TYPE, r), (Bytes{1, 3, 8, 0}));
    // Twenty bytes: width 3 and height 2 in four bytes each, tag 106 (0x6A) with ref r for the
    // number type, one component, interlace 0, and a zero tag and ref because nothing is
    // compressed.
    EXPECT_EQ(element(fid, NQX_TAG_IMAGE_DIM, r),
              cat({{0, 0, 0, 3, 0, 0, 0, 2, 0x00, 0x6A}, be16(r), {0, 1, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(element(fid, NQX_TAG_RASTER_IMAGE, r), img);
    EXPECT_EQ(element(fid, NQX_TAG_RASTER_LUT, r), pal);
    EXPECT_EQ(element(fid, NQX_TAG_PALETTE, r), pal);
    // The group lists the tag and ref of its members: 0x012C is 300, 0x012F is 303, 0x012D is 301.
    EXPECT_EQ(element(fid, NQX_TAG_RASTER_GROUP, r),
              cat({{0x01, 0x2C}, be16(r), {0x01, 0x2F}, be16(r), {0x01, 0x2D}, be16(r)}));
    // One palette's bytes under two DDs.
    int32_t a = Hstartread(fid, NQX_TAG_RASTER_LUT, r), b = Hstartread(fid, NQX_TAG_PALETTE, r);
    // Unequal start values, so two inquiries that set nothing cannot pass for one shared offset.
    int32_t oa = -1, ob = -2;
    Hinquire(a, nullptr, nullptr, nullptr, nullptr, &oa, nullptr, nullptr, nullptr);
    Hinquire(b, nullptr, nullptr, nullptr, nullptr, &ob, nullptr, nullptr, nullptr);
    EXPECT_EQ(oa, ob);
    Hendaccess(a);
    Hendaccess(b);
    using TR = std::pair<uint16_t, uint16_t>;
    EXPECT_EQ(directory(fid), (std::vector<TR>{{106, r}, {300, r}, {303, r}, {301, r}, {201, r}, {306, r}}));
    Hclose(fid);
}

struct CodeCase {
    // Becomes the suffix of the test's name, so it keeps to letters and digits.
    const char *name;
    uint16_t code;
    uint16_t comp_tag;       // in the 300 record
    int16_t special;         // of 303
    int32_t data_length;     // logical length of 303, -1: not checked
};

class RasterLayoutCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(RasterLayoutCodes, Record300AndData) {
    const CodeCase &c = GetParam();
    TempDir dir;
    const std::string f = dir.file("c.nqx");
    Bytes pal(NQX_PALETTE_BYTES, 0);
    // Entry 1 is white, entry 0 stays black.
    pal[3] = pal[4] = pal[5] = 255;
    Bytes img(6 * 5, 0);
    // The width is even, so the ones fall in columns 0, 2 and 4 of each row.
    for (size_t i = 0; i < img.size(); i += 2) img[i] = 1;
    DFR8setpalette(pal.data());
    ASSERT_EQ(DFR8putimage(f.c_str(), img.data(), 6, 5, c.code), 0);
    DFR8setpalette(nullptr);
    const uint16_t r = DFR8lastref();
    int32_t fid = Hopen(f.c_str(), NQX_ACC_READ, 0);
    Bytes dim = element(fid, NQX_TAG_IMAGE_DIM, r);
    ASSERT_EQ(dim.size(), 20u);
    // The last four bytes are the compression tag and ref. The ref is the image's own where a tag
    // is set, else both are zero. RLE leaves them zero and shows in the special code of 303
    // instead.
    EXPECT_EQ(Bytes(dim.begin() + 16, dim.end()), cat({be16(c.comp_tag), be16(c.comp_tag ? r : 0)}));
    int32_t aid = Hstartread(fid, NQX_TAG_RASTER_IMAGE, r);
    int32_t length = -1;
    int16_t special = -1;
    Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, &special);
    EXPECT_EQ(special, c.special);
    if (c.data_length >= 0) {
        EXPECT_EQ(length, c.data_length);
    }
    if (c.special == NQX_SPECIAL_COMPRESSED) {
        nqx_special_info info{};
        ASSERT_EQ(HDget_special_info(aid, &info), 0);
        EXPECT_EQ(info.comp_type, NQX_COMP_RLE);
        free(info.cdims);
    }
    Hendaccess(aid);
    // IMCOMP stores four bytes per 4 x 4 block: 16 bitmap bits and two palette indices. 6 x 5
    // pixels fill up to 2 x 2 blocks, hence the 16 bytes in the table.
    if (c.code == NQX_RASTER_COMP_IMCOMP) {
        // Columns 0, 2, 4 white, the others black: bitmap 1010 per row in the
        // left blocks; the right blocks hold columns 4, 5, 5, 5 (1000); the
        // lower blocks hold row 4 four times.  High white (1), low black (0).
        const Bytes want = {0xAA, 0xAA, 1, 0, 0x88, 0x88, 1, 0, 0xAA, 0xAA, 1, 0, 0x88, 0x88, 1, 0};
        EXPECT_EQ(element(fid, NQX_TAG_RASTER_IMAGE, r), want);
    }
    if (c.code == NQX_RASTER_COMP_JPEG) {
        // Length 0 and not a negative one: the element exists but holds no bytes.
        EXPECT_EQ(Hlength(fid, NQX_TAG_JPEG_GREY, r), 0);
    }
    Hclose(fid);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RasterLayoutCodes,
    ::testing::Values(CodeCase{"none", NQX_RASTER_COMP_NONE, 0, 0, 30},
                      CodeCase{"rle", NQX_RASTER_COMP_RLE, 0, NQX_SPECIAL_COMPRESSED, 30},
                      CodeCase{"imcomp", NQX_RASTER_COMP_IMCOMP, 12, 0, 16},
                      CodeCase{"jpeg", NQX_RASTER_COMP_JPEG, NQX_TAG_JPEG_GREY, 0, -1}),
    [](const ::testing::TestParamInfo<CodeCase> &i) { return std::string(i.param.name); });

}  // namespace
