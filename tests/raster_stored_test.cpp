// DFR8getcompress tells how an 8-bit image is stored; DFR8addstored copies a
// JPEG or IMCOMP image as stored and refuses the other codes, writing nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "element_fixtures.h"
#include "jpeg_fixtures.h"
#include "nqx.h"
#include "raster_fixtures.h"
#include "support.h"

using namespace nqxtest;

namespace {

// Leaves the palette empty, so a test that needs one adds it. The cast to size_t comes before the
// multiplication, which is then not done in 32 bits.
IndexedImage grey_image(int32_t width, int32_t height, uint32_t seed) {
    IndexedImage im;
    im.width = width;
    im.height = height;
    im.pixels = noise(static_cast<size_t>(width) * height, seed);
    return im;
}

// Each pass stores one image under one code, reads the code back, then tries the stored copy into
// a second file that already holds an image.
TEST(RasterStored, EachCodeIsToldAndOnlyCodedImagesAreCopiedAsStored) {
    const uint16_t codes[] = {NQX_RASTER_COMP_NONE, NQX_RASTER_COMP_RLE, NQX_RASTER_COMP_IMCOMP,
                              NQX_RASTER_COMP_JPEG};
    for (uint16_t code : codes) {
        SCOPED_TRACE(code);
        TempDir dir;
        const std::string from = dir.file("from.nqx"), to = dir.file("to.nqx");
        IndexedImage im = grey_image(20, 12, 3);
        im.palette = rainbow_palette();
        ASSERT_EQ(DFR8setcompress(NQX_RASTER_COMP_JPEG, nullptr), 0);
        ASSERT_TRUE(add_indexed(from, im, code));
        // Taken at once, because the next add_indexed, into the other file, changes what
        // DFR8lastref gives.
        const uint16_t ref = DFR8lastref();
        EXPECT_EQ(DFR8getcompress(from.c_str(), ref), code);
        ASSERT_TRUE(add_indexed(to, im, NQX_RASTER_COMP_NONE));
        // Snapshot of the target before the copy; a refused copy must leave these bytes as they
        // are.
        const auto before = read_file(to);
        const bool coded = code == NQX_RASTER_COMP_IMCOMP || code == NQX_RASTER_COMP_JPEG;
        // Chooses the reference number of the next image, so the copy can be found as 77 below.
        ASSERT_EQ(DFR8writeref(to.c_str(), 77), 0);
        EXPECT_EQ(DFR8addstored(to.c_str(), from.c_str(), ref), coded ? 0 : -1);
        if (!coded) {
            EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
            EXPECT_EQ(read_file(to), before);
            continue;
        }
        EXPECT_EQ(DFR8lastref(), 77);
        EXPECT_EQ(DFR8getcompress(to.c_str(), 77), code);
        auto a = read_indexed(from), b = read_indexed(to);
        ASSERT_EQ(a.size(), 1u);
        // The uncoded image added first, then the copy at index 1.
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(b[1].pixels, a[0].pixels);
        EXPECT_EQ(b[1].palette, a[0].palette);
        int32_t fa = Hopen(from.c_str(), NQX_ACC_READ, 0), fb = Hopen(to.c_str(), NQX_ACC_READ, 0);
        // Equal pixels could also come from decoding and encoding again; equal element bytes show
        // the stream itself was copied.
        EXPECT_EQ(read_element(fb, NQX_TAG_RASTER_IMAGE, 77), read_element(fa, NQX_TAG_RASTER_IMAGE, ref));
        Hclose(fa);
        Hclose(fb);
    }
}

TEST(RasterStored, MissingAndDamagedImagesFail) {
    TempDir dir;
    const std::string from = dir.file("from.nqx"), to = dir.file("to.nqx");
    const IndexedImage im = grey_image(16, 16, 4);
    ASSERT_TRUE(add_indexed(from, im, NQX_RASTER_COMP_JPEG));
    const uint16_t ref = DFR8lastref();
    // The file holds one image, so no image has this number.
    EXPECT_EQ(DFR8getcompress(from.c_str(), ref + 50), -1);
    EXPECT_EQ(DFR8addstored(to.c_str(), from.c_str(), ref + 50), -1);
    // A stream cut short does not decode: it is not copied.
    int32_t fid = Hopen(from.c_str(), NQX_ACC_RDWR, 0);
    std::vector<uint8_t> s = read_element(fid, NQX_TAG_RASTER_IMAGE, ref);
    ASSERT_GT(s.size(), 100u);
    s.resize(s.size() / 2);
    // Puts the shortened stream back under the same tag and number, so the image is still found
    // but its data end halfway.
    ASSERT_EQ(Hputelement(fid, NQX_TAG_RASTER_IMAGE, ref, s.data(), static_cast<int32_t>(s.size())),
              static_cast<int32_t>(s.size()));
    ASSERT_EQ(Hclose(fid), 0);
    EXPECT_EQ(DFR8addstored(to.c_str(), from.c_str(), ref), -1);
    EXPECT_EQ(DFR8nimages(to.c_str()), -1) << "nothing was created";
}

}  // namespace
