// The walks of DFR8, DF24 and GR over one fixture file that holds, in order:
// an 8-bit image with a palette, a 24-bit image, an 8-bit image without one,
// and a grey and a colour JPEG stored by jpegimport.  Each case is a sequence
// of calls with the image each one must give (or the end of the walk).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jpeg_fixtures.h"
#include "nqx.h"
#include "support.h"

using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// An image's index in kImages also serves as its position in the file, its slot in refs_ and its
// pixel seed, so the order here must match the order in which Fixture writes. The jpeg flag turns
// off the pixel comparison; palette is the flag that DFR8getdims and GR must report.
struct FixtureImage {
    int w, h, ncomp;
    bool palette;
    bool jpeg;
};
// Distinct widths tell the images apart.
const FixtureImage kImages[] = {
    {10, 6, 1, true, false},   // 0: 8-bit with palette
    {12, 7, 3, false, false},  // 1: 24-bit
    {14, 8, 1, false, false},  // 2: 8-bit without palette
    {16, 9, 1, false, true},   // 3: grey JPEG (jpegimport)
    {18, 10, 3, false, true},  // 4: colour JPEG (jpegimport)
};
// Not a valid index into kImages, so it must be tested for before the table is read.
constexpr int kEnd = -1;

// Byte i is (i * 7 + seed) mod 256, so the same position differs between seeds: with seed 2, byte
// 40 is 282 mod 256 = 26.
Bytes pixels(int w, int h, int ncomp, int seed) {
    Bytes b(static_cast<size_t>(w) * h * ncomp);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// Counts down from 255 to 0 and starts again: byte 255 is 0 and byte 256 is 255.
Bytes palette() {
    Bytes p(NQX_PALETTE_BYTES);
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(255 - i % 256);
    return p;
}

// Builds the file anew for each test. The constructor checks with EXPECT because gtest's ASSERT
// macros contain a return and can't be used in a constructor.
class Fixture {
public:
    Fixture() {
        const std::string f = file();
        const Bytes pal = palette();
        // The palette set here goes with the image added next; the call with nullptr after it
        // keeps image 2 from getting one.
        DFR8setpalette(pal.data());
        EXPECT_EQ(DFR8addimage(f.c_str(), pixels(10, 6, 1, 0).data(), 10, 6, NQX_RASTER_COMP_NONE), 0);
        refs_.push_back(DFR8lastref());
        DFR8setpalette(nullptr);
        EXPECT_EQ(DF24addimage(f.c_str(), pixels(12, 7, 3, 1).data(), 12, 7), 0);
        refs_.push_back(0);  // found below
        EXPECT_EQ(DFR8addimage(f.c_str(), pixels(14, 8, 1, 2).data(), 14, 8, NQX_RASTER_COMP_RLE), 0);
        refs_.push_back(DFR8lastref());
        // Each round overwrites in.jpg and appends to the same fix.nqx, so grey must be imported
        // before colour.
        for (int i : {3, 4}) {
            nqxtest::JpegOptions o;
            o.width = kImages[i].w;
            o.height = kImages[i].h;
            o.components = kImages[i].ncomp;
            nqxtest::write_file(dir_.file("in.jpg"), nqxtest::make_jpeg(o));
            auto r = nqxtest::run_program("jpegimport", {"in.jpg", "fix.nqx"}, "", dir_.path().string());
            EXPECT_EQ(r.status, 0) << r.out;
            refs_.push_back(0);
        }
        // The refs of the groups, in directory order.
        int32_t fid = Hopen(f.c_str(), NQX_ACC_READ, 0);
        // This pass overwrites the slots pushed above, zeros included. It needs all five to exist
        // already, since a group beyond refs_.size() is skipped.
        int32_t aid = Hstartread(fid, NQX_TAG_RASTER_GROUP, NQX_WILDCARD);
        for (size_t i = 0; aid != -1; i++) {
            uint16_t ref = 0;
            Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (i < refs_.size()) refs_[i] = ref;
            if (Hnextread(aid, NQX_TAG_RASTER_GROUP, NQX_WILDCARD, NQX_SEEK_CUR) != 0) break;
        }
        Hendaccess(aid);
        Hclose(fid);
        // The target is relative, so it resolves in the link's own directory and both names reach
        // one file.
        EXPECT_EQ(::symlink("fix.nqx", link().c_str()), 0);
        // The walk position lives in the library, not in a handle, so without these calls a case
        // could start where earlier calls left off.
        DFR8restart();
        DF24restart();
    }
    std::string file() const { return dir_.file("fix.nqx"); }
    std::string link() const { return dir_.file("other_name.nqx"); }
    // Takes an index from 0 to 4, never kEnd.
    uint16_t ref(int image) const { return refs_[static_cast<size_t>(image)]; }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    std::vector<uint16_t> refs_;
};

// Ops ending in 24 drive the DF24 walk; the others, kRestart included, act on DFR8.
enum class Op { kGetdims, kGetimage, kReadref, kRestart, kGetdims24, kGetimage24 };
struct Step {
    Op op;
    int image;      // the image expected (kEnd: the end of the walk); for kReadref the ref's image
    // Uses the symlink's name for this call, to show that a change of name does not restart the
    // walk.
    bool by_link = false;
};
// The name becomes part of the gtest test name, so it must be unique and hold only letters, digits
// and underscores.
struct WalkCase {
    const char *name;
    std::vector<Step> steps;
};

class RasterWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(RasterWalk, Sequence) {
    Fixture fx;
    int n = 0;
    for (const Step &s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        const std::string name = s.by_link ? fx.link() : fx.file();
        const char *f = name.c_str();
        // -7 matches no expected value, so a call that leaves extra unset is noticed.
        int32_t w = 0, h = 0, extra = -7;
        int32_t rc = 0;
        switch (s.op) {
        // The continue belongs to the for loop, so these two ops skip the checks after the switch.
        case Op::kRestart: ASSERT_EQ(DFR8restart(), 0); continue;
        case Op::kReadref: ASSERT_EQ(DFR8readref(f, fx.ref(s.image)), 0); continue;
        case Op::kGetdims: rc = DFR8getdims(f, &w, &h, &extra); break;
        case Op::kGetdims24: rc = DF24getdims(f, &w, &h, &extra); break;
        case Op::kGetimage:
        case Op::kGetimage24: {
            // kEnd has no table entry, so image 0 lends its size for a call that is expected to
            // fail.
            const FixtureImage &im = kImages[s.image == kEnd ? 0 : s.image];
            Bytes buf(static_cast<size_t>(im.w) * im.h * im.ncomp + 8, 0xEE);
            rc = s.op == Op::kGetimage ? DFR8getimage(f, buf.data(), im.w, im.h, nullptr)
                                       : DF24getimage(f, buf.data(), im.w, im.h);
            // The getimage calls return no size, so the table's values are filled in and the size
            // checks below pass trivially for them.
            w = im.w;
            h = im.h;
            if (rc == 0 && !im.jpeg) {
                // Drops the 8 extra bytes so that the lengths agree: image 2 has 120 bytes, cut to
                // 14 * 8 = 112.
                buf.resize(buf.size() - 8);
                EXPECT_EQ(buf, pixels(im.w, im.h, im.ncomp, s.image));
            }
            break;
        }
        }
        if (s.image == kEnd) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(HEvalue(1), NQX_E_NO_MORE);
            continue;
        }
        // Stops the case at the first failure, as each later step depends on the position this one
        // leaves.
        ASSERT_EQ(rc, 0) << HEstring(HEvalue(1));
        EXPECT_EQ(w, kImages[s.image].w);
        EXPECT_EQ(h, kImages[s.image].h);
        if (s.op == Op::kGetdims) {
            EXPECT_EQ(extra, kImages[s.image].palette ? 1 : 0);
        }
        if (s.op == Op::kGetdims24) {
            EXPECT_EQ(extra, 0);
        }
        // For getimage on the grey JPEG, whose pixels are not compared, the ref is what shows
        // which image was read.
        if (s.op == Op::kGetdims || s.op == Op::kGetimage) {
            EXPECT_EQ(DFR8lastref(), fx.ref(s.image));
        }
    }
}

using O = Op;
// DFR8 must visit images 0, 2 and 3, and DF24 images 1 and 4. A getimage after getdims reads the
// image just described, while a repeated getdims or getimage moves on. The image given with
// kRestart is ignored.
INSTANTIATE_TEST_SUITE_P(
    Fixture, RasterWalk,
    ::testing::Values(
        WalkCase{"getdims_x4", {{O::kGetdims, 0}, {O::kGetdims, 2}, {O::kGetdims, 3}, {O::kGetdims, kEnd}}},
        WalkCase{"getimage_x4",
                 {{O::kGetimage, 0}, {O::kGetimage, 2}, {O::kGetimage, 3}, {O::kGetimage, kEnd}}},
        WalkCase{"getdims_getimage_getimage", {{O::kGetdims, 0}, {O::kGetimage, 0}, {O::kGetimage, 2}}},
        WalkCase{"readref_then_getdims",
                 {{O::kReadref, 2}, {O::kGetdims, 2}, {O::kGetdims, 3}, {O::kGetdims, kEnd}}},
        WalkCase{"restart", {{O::kGetdims, 0}, {O::kGetdims, 2}, {O::kRestart, 0}, {O::kGetdims, 0}}},
        WalkCase{"two_names_one_file",
                 {{O::kGetdims, 0}, {O::kGetdims, 2, true}, {O::kGetimage, 2}, {O::kGetdims, 3, true}}},
        WalkCase{"df24_getdims_x3", {{O::kGetdims24, 1}, {O::kGetdims24, 4}, {O::kGetdims24, kEnd}}},
        WalkCase{"df24_getimage", {{O::kGetimage24, 1}, {O::kGetimage24, 4}, {O::kGetimage24, kEnd}}},
        WalkCase{"walks_are_separate", {{O::kGetdims24, 1}, {O::kGetdims, 0}, {O::kGetdims24, 4}}}),
    [](const ::testing::TestParamInfo<WalkCase> &i) { return std::string(i.param.name); });

// Unlike the two walks, GR must list all five images, in file order and with names numbered from
// 0.
TEST(RasterWalkGr, ComponentCountsAndNames) {
    Fixture fx;
    int32_t fid = Hopen(fx.file().c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    int32_t gr = GRstart(fid);
    int32_t n = 0, attrs = -1;
    ASSERT_EQ(GRfileinfo(gr, &n, &attrs), 0);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(attrs, 0);
    for (int i = 0; i < n; i++) {
        int32_t ri = GRselect(gr, i);
        char name[NQX_GR_NAME_MAX + 1];
        int32_t ncomp = 0, nt = 0, il = -1, dims[2] = {0, 0}, na = -1;
        ASSERT_EQ(GRgetiminfo(ri, name, &ncomp, &nt, &il, dims, &na), 0);
        EXPECT_EQ(ncomp, kImages[i].ncomp);
        EXPECT_EQ(dims[0], kImages[i].w);
        EXPECT_EQ(dims[1], kImages[i].h);
        EXPECT_EQ(std::string(name), "Raster Image #" + std::to_string(i));
        int32_t lut = GRgetlutid(ri, 0);
        EXPECT_EQ(lut != -1, kImages[i].palette);
        if (lut != -1) {
            int32_t lc = 0, lnt = 0, lil = -1, le = 0;
            ASSERT_EQ(GRgetlutinfo(lut, &lc, &lnt, &lil, &le), 0);
            EXPECT_EQ(lc, 3);
            EXPECT_EQ(lnt, NQX_NT_UINT8);
            EXPECT_EQ(lil, 0);
            EXPECT_EQ(le, 256);
            Bytes lb(NQX_PALETTE_BYTES);
            ASSERT_EQ(GRreadlut(lut, lb.data()), 0);
            EXPECT_EQ(lb, palette());
        }
        Bytes buf(static_cast<size_t>(dims[0]) * dims[1] * ncomp);
        // Start 0 and stride 1 with dims as the count select the whole image.
        const int32_t start[2] = {0, 0}, stride[2] = {1, 1};
        ASSERT_EQ(GRreadimage(ri, start, stride, dims, buf.data()), 0) << HEstring(HEvalue(1));
        if (!kImages[i].jpeg) {
            EXPECT_EQ(buf, pixels(dims[0], dims[1], ncomp, i));
        }
        // Closing runs from the inside out: image, then GR interface, then file.
        EXPECT_EQ(GRendaccess(ri), 0);
    }
    EXPECT_EQ(GRend(gr), 0);
    Hclose(fid);
}

}  // namespace
