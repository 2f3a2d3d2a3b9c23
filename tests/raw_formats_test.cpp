// The pieces of the raster programs that need no library: name templates,
// the planar raw palette file, and the colour tables of GIF frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gif_palette.h"
#include "nqx.h"
#include "progsupport.h"
#include "raster_fixtures.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nqxtest::ramp_palette;

// One row of the table: n replaces runs of '#', x runs of '@' and y runs of '%'. The label also
// becomes the test's name.
struct TemplateCase {
    const char *label;
    std::string tmpl;
    std::int32_t n, x, y;
    std::string expected;  // empty: refused
};

void PrintTo(const TemplateCase &c, std::ostream *os) { *os << c.label; }

class Template : public testing::TestWithParam<TemplateCase> {};

TEST_P(Template, Expands) {
    const TemplateCase &c = GetParam();
    // One byte more than the longest accepted name, for the terminator. It is left uninitialised
    // on purpose of the check below: a refusal must still write an empty string.
    char name[nqxprog::kMaxExpandedName + 1];
    bool ok = nqxprog::expand_template(c.tmpl.c_str(), c.n, c.x, c.y, name);
    EXPECT_EQ(ok, !c.expected.empty());
    EXPECT_EQ(std::string(name), c.expected);
}

// A run gives its number at least three digits, or as many as the run is long if that is more:
// "####" with 12 gives 0012, "#" with 123456 keeps all six digits. The limit applies to the
// result, not the template: 252 letters and "#" make 255 and pass, 253 letters make 256 and are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Template,
    testing::Values(
        TemplateCase{"Default", "img#-@.%", 1, 640, 480, "img001-640.480"},
        TemplateCase{"SmallDimsPadded", "img#-@.%", 2, 20, 10, "img002-020.010"},
        TemplateCase{"Palette", "pal#", 3, 1, 768, "pal003"},
        TemplateCase{"PaletteDims", "p@%", 3, 1, 768, "p001768"},
        TemplateCase{"LongRunAddsZeros", "x####", 12, 0, 0, "x0012"},
        TemplateCase{"FiveHashes", "dump_#####.raw", 1, 0, 0, "dump_00001.raw"},
        TemplateCase{"BigDimsKeepAllDigits", "@x%", 1, 1024, 12345, "1024x12345"},
        TemplateCase{"RunShorterThanNumber", "#", 123456, 0, 0, "123456"},
        TemplateCase{"AdjacentRunsOfDifferentKinds", "#@%#", 7, 8, 9, "007008009007"},
        TemplateCase{"NoSpecialCharacters", "same.raw", 5, 1, 2, "same.raw"},
        TemplateCase{"Exactly255", std::string(252, 'a') + "#", 1, 0, 0,
                     std::string(252, 'a') + "001"},
        TemplateCase{"Over255ByExpansion", std::string(253, 'a') + "#", 1, 0, 0, ""},
        TemplateCase{"Over255ByRun", "#" + std::string(300, '#'), 1, 0, 0, ""},
        TemplateCase{"Over255Plain", std::string(256, 'a'), 1, 0, 0, ""}),
    [](const testing::TestParamInfo<TemplateCase> &info) { return std::string(info.param.label); });

TEST(Template, EmptyTemplateGivesEmptyName) {
    // The table above marks refusals by an empty name; an empty template is
    // the one accepted template with an empty expansion.
    char name[nqxprog::kMaxExpandedName + 1] = "x";
    // The buffer starts as "x", so an empty string afterwards shows that the call wrote the
    // terminator itself.
    EXPECT_TRUE(nqxprog::expand_template("", 1, 1, 1, name));
    EXPECT_STREQ(name, "");
}

// The planar form expected for ramp_palette(): 256 reds rising from 0, 256 greens falling from
// 255, then 256 blues left at zero.
Bytes ramp_planar() {
    Bytes planar(768, 0);
    for (int i = 0; i < 256; i++) {
        planar[i] = static_cast<std::uint8_t>(i);
        planar[256 + i] = static_cast<std::uint8_t>(255 - i);
    }
    return planar;
}

// Entry i has its bytes at 3i, 3i+1 and 3i+2 when interleaved, and at i, 256+i and 512+i when
// planar. Each direction is compared with a separately built table, so two matching mistakes
// cannot cancel out.
TEST(RawPalette, PlanarLayoutBothWays) {
    Bytes planar(768), rgb(768);
    nqxprog::interleaved_to_planar(ramp_palette().data(), planar.data());
    EXPECT_EQ(planar, ramp_planar());
    nqxprog::planar_to_interleaved(planar.data(), rgb.data());
    EXPECT_EQ(rgb, ramp_palette());
}

TEST(RawPalette, FileRoundTripAndBinaryBytes) {
    nqxtest::TempDir dir;
    std::string path = dir.file("pal.raw");
    Bytes rgb = ramp_palette();
    // Bytes 3 and 4 are the red and green of entry 1, so in the file they land at offsets 1 and
    // 257, as patched into the expected bytes below.
    rgb[3] = 13;  // line-end bytes pass unchanged
    rgb[4] = 26;
    ASSERT_EQ(nqxprog::write_raw_palette(path.c_str(), rgb.data()), nqxprog::PaletteWrite::ok);
    Bytes expected = ramp_planar();
    expected[1] = 13;
    expected[257] = 26;
    EXPECT_EQ(nqxtest::read_file(path), expected);
    // Filled with 0xAA so that a byte the reader leaves untouched shows up in the comparison.
    Bytes back(768, 0xAA);
    ASSERT_EQ(nqxprog::read_raw_palette(path.c_str(), back.data()), nqxprog::PaletteRead::ok);
    EXPECT_EQ(back, rgb);
}

TEST(RawPalette, ShortFileIsFilledWithZeros) {
    nqxtest::TempDir dir;
    std::string path = dir.file("short.raw");
    // 300 bytes: the red plane and 44 greens.
    Bytes planar(300);
    // The cast wraps: offset 255 holds 0, and offset 256, the first green, holds 1.
    for (int i = 0; i < 300; i++) planar[i] = static_cast<std::uint8_t>(i + 1);
    nqxtest::write_file(path, planar);
    Bytes rgb(768, 0xAA);
    // A file that ends early counts as success; only a failed open or a read error gives another
    // status.
    ASSERT_EQ(nqxprog::read_raw_palette(path.c_str(), rgb.data()), nqxprog::PaletteRead::ok);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(rgb[3 * i], static_cast<std::uint8_t>(i + 1)) << i;
        // The file holds 300 - 256 = 44 greens, so entries 0 to 43 have one, the last being 300
        // mod 256 = 44. Later greens and all blues must be zero, not the old 0xAA.
        EXPECT_EQ(rgb[3 * i + 1], i < 44 ? static_cast<std::uint8_t>(257 + i) : 0) << i;
        EXPECT_EQ(rgb[3 * i + 2], 0) << i;
    }
}

TEST(RawPalette, Failures) {
    nqxtest::TempDir dir;
    Bytes rgb(768, 0);
    EXPECT_EQ(nqxprog::read_raw_palette(dir.file("missing").c_str(), rgb.data()),
              nqxprog::PaletteRead::open_failed);
    // A directory opens for reading and fails at the first read.
    EXPECT_EQ(nqxprog::read_raw_palette(dir.path().c_str(), rgb.data()),
              nqxprog::PaletteRead::read_failed);
    // The parent directories do not exist, so opening for writing fails before any byte is
    // written.
    EXPECT_EQ(nqxprog::write_raw_palette(dir.file("no/such/dir").c_str(), rgb.data()),
              nqxprog::PaletteWrite::open_failed);
    // Not every system has this device, so the check runs only where it exists.
    if (nqxtest::file_exists("/dev/full")) {
        // The stream buffers all 768 bytes; the full device refuses them at
        // the close.
        nqxprog::PaletteWrite w = nqxprog::write_raw_palette("/dev/full", rgb.data());
        // Either status is accepted, because it depends on the stream's buffering whether the
        // error appears at the write or at the close.
        EXPECT_TRUE(w == nqxprog::PaletteWrite::write_failed || w == nqxprog::PaletteWrite::close_failed);
    }
}

// A palette in which entry j has colour (j % distinct), spread over the bytes.
Bytes palette_of(int distinct) {
    // distinct may be 1 to 256. The red byte alone tells the colours apart, so it does not matter
    // that c * 7 wraps past 255.
    Bytes rgb(768);
    for (int j = 0; j < 256; j++) {
        int c = j % distinct;
        rgb[3 * j] = static_cast<std::uint8_t>(c);
        rgb[3 * j + 1] = static_cast<std::uint8_t>(c * 7);
        rgb[3 * j + 2] = static_cast<std::uint8_t>(255 - c);
    }
    return rgb;
}

// With no palette there are no colours to compare, so pixels pass through unchanged and all 256
// indexes count as used.
TEST(GifColours, WithoutPaletteTheMapIsTheIdentity) {
    nqxgif::ColourReduction r = nqxgif::reduce_palette(nullptr);
    EXPECT_EQ(r.count, 256);
    EXPECT_EQ(r.b, 8);
    for (int p = 0; p < 256; p++) EXPECT_EQ(r.map[p], p);
}

TEST(GifColours, EqualColoursShareTheFirstIndex) {
    // The red byte differs in every entry, so all 256 colours are distinct until entry 9 is
    // changed.
    Bytes rgb(768, 0);
    for (int j = 0; j < 256; j++) {
        rgb[3 * j] = static_cast<std::uint8_t>(j);
        rgb[3 * j + 1] = 100;
    }
    // Entry 9 repeats entry 5.
    rgb[27] = 5;
    // Entry 9 now equals entry 5, which leaves 255 colours. That still needs 8 bits, since 7 bits
    // reach only 128.
    nqxgif::ColourReduction r = nqxgif::reduce_palette(rgb.data());
    EXPECT_EQ(r.count, 255);
    EXPECT_EQ(r.b, 8);
    for (int j = 0; j < 9; j++) EXPECT_EQ(r.map[j], j);
    EXPECT_EQ(r.map[9], 5);
    // Entry 9 takes no place of its own, so each later entry moves down by one: 10 maps to 9, and
    // 255 to 254.
    for (int j = 10; j < 256; j++) EXPECT_EQ(r.map[j], j - 1);
    EXPECT_EQ(r.table[3 * 9], 10);  // distinct colour 9 is entry 10
    // The table keeps its full 768 bytes; the places after the last distinct colour must be zero.
    for (int k = 3 * 255; k < 768; k++) EXPECT_EQ(r.table[k], 0) << k;
}

// The exponent b is the smallest with 2^b at least the count, but never below 1: 5 colours need 3,
// 128 need 7, 129 need 8, and a single colour still gets 1.
TEST(GifColours, DistinctCountGivesExponent) {
    const std::pair<int, int> cases[] = {{1, 1}, {2, 1},   {3, 2},   {4, 2},   {5, 3},
                                         {8, 3}, {9, 4},   {64, 6},  {65, 7},  {128, 7},
                                         {129, 8}, {255, 8}, {256, 8}};
    for (auto [distinct, b] : cases) {
        Bytes rgb = palette_of(distinct);
        nqxgif::ColourReduction r = nqxgif::reduce_palette(rgb.data());
        EXPECT_EQ(r.count, distinct);
        EXPECT_EQ(r.b, b) << distinct;
        // Colours are numbered by first appearance, so entry j maps to j % distinct: with 3
        // colours, entry 4 maps to 1.
        for (int j = 0; j < 256; j++) ASSERT_EQ(r.map[j], j % distinct) << distinct << " " << j;
        for (int c = 0; c < distinct; c++) {
            EXPECT_EQ(r.table[3 * c], c);
            EXPECT_EQ(r.table[3 * c + 1], static_cast<std::uint8_t>(c * 7));
            EXPECT_EQ(r.table[3 * c + 2], 255 - c);
        }
        for (int k = 3 * distinct; k < 768; k++) ASSERT_EQ(r.table[k], 0) << distinct;
    }
}

TEST(GifColours, PaletteShapes) {
    // The four arguments of palette_bytes and its expected answer, where -1 means the shape is
    // refused.
    struct Shape {
        std::int32_t ncomp, type, interlace, entries;
        std::int64_t bytes;
    };
    // An accepted shape gives components times entries, as in 4 * 300 = 1200. Character and signed
    // 8-bit types pass, and so does the native flag. Wider types, interlace 1, zero or two
    // components, and entry counts below 1 or above 65536 are refused. The row with 0x7FFFFFFF
    // entries has a product too large for 32 bits and must give -1, not a wrapped size.
    const Shape shapes[] = {
        {3, NQX_NT_UINT8, 0, 256, 768},
        {3, NQX_NT_UCHAR8, 0, 256, 768},
        {1, NQX_NT_INT8, 0, 16, 16},
        {4, NQX_NT_CHAR8, 0, 300, 1200},
        {3, NQX_NT_NATIVE | NQX_NT_UINT8, 0, 2, 6},
        {2, NQX_NT_UINT8, 0, 256, -1},
        {0, NQX_NT_UINT8, 0, 256, -1},
        {3, NQX_NT_UINT16, 0, 256, -1},
        {3, NQX_NT_FLOAT32, 0, 256, -1},
        {3, NQX_NT_UINT8, 1, 256, -1},
        {3, NQX_NT_UINT8, 0, 0, -1},
        {3, NQX_NT_UINT8, 0, -5, -1},
        {1000, NQX_NT_UINT8, 0, 0x7FFFFFFF, -1},
        {NQX_GR_MAX_COMPONENTS, NQX_NT_UINT8, 0, 65536, NQX_GR_MAX_COMPONENTS * 65536},
        {NQX_GR_MAX_COMPONENTS + 1, NQX_NT_UINT8, 0, 256, -1},
        {3, NQX_NT_UINT8, 0, 65537, -1},
    };
    for (const Shape &s : shapes)
        EXPECT_EQ(nqxgif::palette_bytes(s.ncomp, s.type, s.interlace, s.entries), s.bytes)
            << s.ncomp << " " << s.type << " " << s.interlace << " " << s.entries;
}

TEST(GifColours, PalettesOfOtherSizesAreCutOrPaddedWithBlack) {
    // Sixteen grey entries.
    Bytes grey(16);
    // Runs from 1 to 241, so no grey is zero and none can be mistaken for the black padding.
    for (int j = 0; j < 16; j++) grey[j] = static_cast<std::uint8_t>(j * 16 + 1);
    Bytes rgb(768, 0xAA);
    // The single component is copied to red, green and blue; entries 16 to 255 become black over
    // the 0xAA fill.
    nqxgif::palette_to_rgb(grey.data(), 1, 16, rgb.data());
    for (int j = 0; j < 256; j++)
        for (int c = 0; c < 3; c++) ASSERT_EQ(rgb[3 * j + c], j < 16 ? j * 16 + 1 : 0) << j;
    // 300 entries of four components: the first 256, their first three.
    Bytes wide(1200);
    // Neighbouring bytes differ, so taking the fourth component or stepping by three instead of
    // four would show.
    for (int k = 0; k < 1200; k++) wide[k] = static_cast<std::uint8_t>(k * 31 + 7);
    nqxgif::palette_to_rgb(wide.data(), 4, 300, rgb.data());
    for (int j = 0; j < 256; j++)
        for (int c = 0; c < 3; c++) ASSERT_EQ(rgb[3 * j + c], wide[4 * j + c]) << j;
}

}  // namespace
