// Damaged image records and streams: every one gives its code, nothing is
// written past the caller's buffer, and the call never crashes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jpeg_fixtures.h"
#include "nqx.h"
#include "nqx_records.h"
#include "support.h"

using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// 128 pixels, or 4 x 2 IMCOMP blocks; the sizes of the damaged elements below are worked out from
// these.
constexpr int kW = 16, kH = 8;
// Fills the buffers before a read; the bytes past the part a call may write must still hold it
// afterwards.
constexpr uint8_t kGuard = 0xEE;

// A negative length counts as 0, so the result is then an empty vector and nothing is read.
Bytes get(int32_t fid, uint16_t tag, uint16_t ref) {
    Bytes b(static_cast<size_t>(std::max(Hlength(fid, tag, ref), 0)));
    if (!b.empty()) Hgetelement(fid, tag, ref, b.data());
    return b;
}
// A failed ASSERT here leaves only this function; the caller goes on, though the test is marked as
// failed.
void put(int32_t fid, uint16_t tag, uint16_t ref, const Bytes &b) {
    ASSERT_EQ(Hputelement(fid, tag, ref, b.data(), static_cast<int32_t>(b.size())),
              static_cast<int32_t>(b.size()));
}
// Rewrites the 300 record through f.
void edit_dims(int32_t fid, uint16_t ref, const std::function<void(nqx_image_dim_record &)> &f) {
    // The record must already exist, since decoding is given no length. Encoding into the same
    // bytes keeps the record's size and the fields f does not touch.
    Bytes b = get(fid, NQX_TAG_IMAGE_DIM, ref);
    nqx_image_dim_record r;
    nqx_decode_image_dim(b.data(), &r);
    f(r);
    nqx_encode_image_dim(&r, b.data());
    put(fid, NQX_TAG_IMAGE_DIM, ref, b);
}

// One way to spoil a well-formed image, with the call that has to notice it and the error it has
// to report.
struct DamageCase {
    const char *name;
    uint16_t code;                                   // how the image is written
    // Runs on the file opened for writing, after the image was stored; ref is the one its records
    // share.
    std::function<void(int32_t fid, uint16_t ref)> damage;
    // When true the test ends after getdims; when false getdims has to succeed and getimage has to
    // fail.
    bool dims_fail;                                  // getdims already refuses it
    nqx_error_t expected;
};

class RasterDamage : public ::testing::TestWithParam<DamageCase> {};

// Stores a good image, spoils it through the record calls, closes the file and reads it back by
// name. The failure must come from the expected call with the expected code, and the guard bytes
// must survive.
TEST_P(RasterDamage, RefusedWithoutOverrun) {
    const DamageCase &c = GetParam();
    TempDir dir;
    const std::string f = dir.file("d.nqx");
    Bytes pal(NQX_PALETTE_BYTES);
    for (size_t i = 0; i < pal.size(); i++) pal[i] = static_cast<uint8_t>(i / 3);
    Bytes img(static_cast<size_t>(kW) * kH);
    for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i * 5);
    // A palette is set for every case because IMCOMP is refused without one and palette_767
    // replaces its record. It is cleared after the write so that it does not carry over into later
    // tests.
    DFR8setpalette(pal.data());
    ASSERT_EQ(DFR8putimage(f.c_str(), img.data(), kW, kH, c.code), 0);
    DFR8setpalette(nullptr);
    const uint16_t ref = DFR8lastref();
    int32_t fid = Hopen(f.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    c.damage(fid, ref);
    ASSERT_EQ(Hclose(fid), 0);

    DFR8restart();
    // No image has a size of -5, so finding it unchanged after a failure shows that nothing was
    // stored.
    int32_t w = -5, h = -5, p = -5;
    int32_t rc = DFR8getdims(f.c_str(), &w, &h, &p);
    if (c.dims_fail) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(HEvalue(1), c.expected) << HEstring(HEvalue(1));
        EXPECT_EQ(w, -5);
        return;
    }
    ASSERT_EQ(rc, 0) << HEstring(HEvalue(1));
    // Sized from what getdims reported, not from kW and kH: for jpeg_other_size that is 17 x 8 =
    // 136 bytes, followed by 64 guard bytes.
    Bytes buf(static_cast<size_t>(w) * h + 64, kGuard), pbuf(NQX_PALETTE_BYTES + 16, kGuard);
    EXPECT_EQ(DFR8getimage(f.c_str(), buf.data(), w, h, pbuf.data()), -1);
    EXPECT_EQ(HEvalue(1), c.expected) << HEstring(HEvalue(1));
    // Only the tail is checked: a decoder may have filled part of the image before it met the
    // damage.
    for (size_t i = static_cast<size_t>(w) * h; i < buf.size(); i++) ASSERT_EQ(buf[i], kGuard) << i;
    for (size_t i = NQX_PALETTE_BYTES; i < pbuf.size(); i++) ASSERT_EQ(pbuf[i], kGuard) << i;
}

// Keeps the first half, so the start of the stream is intact and the data ends early, without its
// end-of-image marker.
void truncate_jpeg(int32_t fid, uint16_t ref) {
    Bytes b = get(fid, NQX_TAG_RASTER_IMAGE, ref);
    b.resize(b.size() / 2);
    put(fid, NQX_TAG_RASTER_IMAGE, ref, b);
}
void corrupt_jpeg(int32_t fid, uint16_t ref) {
    Bytes b = get(fid, NQX_TAG_RASTER_IMAGE, ref);
    // 0xDA is the start-of-scan marker; the damage goes behind it so that the headers stay
    // readable.
    long sos = nqxtest::find_marker(b, 0xDA);
    ASSERT_GT(sos, 0);
    // A restart marker where none is due, in the middle of the scan.
    size_t at = static_cast<size_t>(sos) + (b.size() - static_cast<size_t>(sos)) / 2;
    // Two bytes are overwritten and none added, so the length stays right. With the scan at 600 in
    // a stream of 800 bytes they would be bytes 700 and 701.
    b[at] = 0xFF;
    b[at + 1] = 0xD3;
    put(fid, NQX_TAG_RASTER_IMAGE, ref, b);
}

const auto kNone = NQX_RASTER_COMP_NONE;
const auto kRle = NQX_RASTER_COMP_RLE;
const auto kImcomp = NQX_RASTER_COMP_IMCOMP;
const auto kJpeg = NQX_RASTER_COMP_JPEG;
const auto kDamaged = NQX_E_DAMAGED_ELEMENT;

// Faults in the records are found by getdims, faults in the pixel data only by getimage. The
// IMCOMP case stores 31 bytes where 4 x 2 blocks of 4 bytes need 32. A JPEG that cannot be decoded
// gives NQX_E_CODEC, but one whose size disagrees with the record counts as a damaged element.
INSTANTIATE_TEST_SUITE_P(
    Records, RasterDamage,
    ::testing::Values(
        DamageCase{"width_zero", kNone,
                   [](int32_t fid, uint16_t ref) { edit_dims(fid, ref, [](auto &r) { r.width = 0; }); },
                   true, kDamaged},
        DamageCase{"height_negative", kNone,
                   [](int32_t fid, uint16_t ref) { edit_dims(fid, ref, [](auto &r) { r.height = -1; }); },
                   true, kDamaged},
        DamageCase{"product_over_limit", kNone,
                   [](int32_t fid, uint16_t ref) {
                       // Each side is valid alone, but the product is 2147483648, one more than a
                       // signed 32-bit integer can hold.
                       edit_dims(fid, ref, [](auto &r) { r.width = 65536; r.height = 32768; });
                   },
                   true, kDamaged},
        DamageCase{"components_zero", kNone,
                   [](int32_t fid, uint16_t ref) { edit_dims(fid, ref, [](auto &r) { r.ncomponents = 0; }); },
                   true, kDamaged},
        DamageCase{"dims_record_short", kNone,
                   [](int32_t fid, uint16_t ref) { put(fid, NQX_TAG_IMAGE_DIM, ref, Bytes(19, 1)); }, true,
                   kDamaged},
        DamageCase{"number_type_width", kNone,
                   [](int32_t fid, uint16_t ref) { put(fid, NQX_TAG_NUMBER_TYPE, ref, Bytes{1, 3, 16, 0}); },
                   true, kDamaged},
        DamageCase{"palette_767", kNone,
                   [](int32_t fid, uint16_t ref) { put(fid, NQX_TAG_RASTER_LUT, ref, Bytes(767, 1)); }, true,
                   kDamaged},
        DamageCase{"plain_short", kNone,
                   [](int32_t fid, uint16_t ref) { put(fid, NQX_TAG_RASTER_IMAGE, ref, Bytes(kW * kH - 1, 1)); },
                   false, kDamaged},
        DamageCase{"rle_short", kRle,
                   [](int32_t fid, uint16_t ref) {
                       // The old element has to go first, as a new run-length element is created
                       // under the same tag and ref.
                       ASSERT_EQ(Hdeldd(fid, NQX_TAG_RASTER_IMAGE, ref), 0);
                       int32_t aid = HCcreate(fid, NQX_TAG_RASTER_IMAGE, ref, 0, NQX_COMP_RLE, nullptr);
                       // Written through the coder, so the codes themselves are well formed and
                       // simply decode to 127 bytes instead of 128.
                       Bytes b(kW * kH - 1, 9);
                       ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(b.size()), b.data()), int32_t(b.size()));
                       ASSERT_EQ(Hendaccess(aid), 0);
                   },
                   false, kDamaged},
        DamageCase{"imcomp_size", kImcomp,
                   [](int32_t fid, uint16_t ref) { put(fid, NQX_TAG_RASTER_IMAGE, ref, Bytes(4 * 4 * 2 - 1, 0)); },
                   false, kDamaged},
        DamageCase{"jpeg_other_size", kJpeg,
                   [](int32_t fid, uint16_t ref) { edit_dims(fid, ref, [](auto &r) { r.width = kW + 1; }); },
                   false, kDamaged},
        DamageCase{"jpeg_truncated", kJpeg, truncate_jpeg, false, NQX_E_CODEC},
        DamageCase{"jpeg_corrupt", kJpeg, corrupt_jpeg, false, NQX_E_CODEC},
        DamageCase{"jpeg_empty", kJpeg,
                   [](int32_t fid, uint16_t ref) { put(fid, NQX_TAG_RASTER_IMAGE, ref, Bytes{}); }, false,
                   NQX_E_CODEC}),
    [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

// The arguments of the calls by name are checked before anything is read or
// written.
TEST(RasterArguments, Refused) {
    TempDir dir;
    const std::string f = dir.file("a.nqx");
    Bytes img(4 * 4, 1);
    ASSERT_EQ(DFR8putimage(f.c_str(), img.data(), 4, 4, 0), 0);
    // Taken after the one good write; the comparison further down covers all the refused calls in
    // between.
    const Bytes before = nqxtest::read_file(f);
    DFR8setpalette(nullptr);
    EXPECT_EQ(DFR8addimage(f.c_str(), img.data(), 4, 4, NQX_RASTER_COMP_IMCOMP), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);  // IMCOMP without a palette in force
    EXPECT_EQ(DFR8addimage(f.c_str(), img.data(), 4, 4, 7), -1);
    EXPECT_EQ(DFR8addimage(f.c_str(), img.data(), 0, 4, 0), -1);
    // The buffer holds 16 bytes, so the size has to be refused before any pixel is read.
    EXPECT_EQ(DFR8addimage(f.c_str(), img.data(), 65536, 32768, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_TOO_LARGE);
    EXPECT_EQ(DF24setcompress(NQX_RASTER_COMP_IMCOMP, nullptr), -1);
    nqx_comp_params q{};
    // One above the top of the JPEG quality scale.
    q.jpeg.quality = 101;
    EXPECT_EQ(DFR8setcompress(NQX_RASTER_COMP_JPEG, &q), -1);
    // A ref in use: refused, nothing written.
    EXPECT_EQ(DFR8writeref(f.c_str(), DFR8lastref()), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_EXISTS);
    // Dimensions other than the image's.
    int32_t w, h, p;
    ASSERT_EQ(DFR8getdims(f.c_str(), &w, &h, &p), 0);
    EXPECT_EQ(DFR8getimage(f.c_str(), img.data(), 4, 3, nullptr), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    EXPECT_EQ(nqxtest::read_file(f), before);
    // A palette that is not 768 bytes.
    int32_t fid = Hopen(f.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    Bytes short_pal(700, 3);
    // Stored through the record call, which takes any length, and only after the file was compared
    // with its earlier bytes, since this changes it.
    ASSERT_EQ(Hputelement(fid, NQX_TAG_PALETTE, 77, short_pal.data(), 700), 700);
    Hclose(fid);
    Bytes pbuf(NQX_PALETTE_BYTES + 8, kGuard);
    EXPECT_EQ(DFPgetpal(f.c_str(), pbuf.data()), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
    // Stricter than the damage cases: the whole buffer must be untouched, not only the bytes past
    // the palette.
    for (uint8_t b : pbuf) ASSERT_EQ(b, kGuard);
    DFPrestart();
}

}  // namespace
