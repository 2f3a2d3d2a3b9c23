// The calls by file name: the kept file and how it is revalidated, dropped
// and shared; palettes (DFP); GR images written through GRcreate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nqx.h"
#include "support.h"

using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// Byte i is the low eight bits of 3 * i + seed, so seed 1 starts 1, 4, 7. Two seeds below 256 that
// differ give palettes that differ in every byte, and a mix-up cannot pass.
Bytes pal_of(int seed) {
    Bytes p(NQX_PALETTE_BYTES);
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 3 + seed);
    return p;
}

TEST(RasterNamed, WritesAreOnDiskWhenTheCallReturns) {
    TempDir dir;
    // The copy has a name the library has not seen, so its count must come from the bytes on disk
    // and not from what is kept in memory for a.nqx.
    const std::string f = dir.file("a.nqx"), copy = dir.file("copy.nqx");
    Bytes img(32 * 4, 9);
    ASSERT_EQ(DFR8addimage(f.c_str(), img.data(), 32, 4, NQX_RASTER_COMP_RLE), 0);
    ASSERT_EQ(DFR8addimage(f.c_str(), img.data(), 32, 4, NQX_RASTER_COMP_NONE), 0);
    // The file is still kept open; a copy of its bytes is a whole file.
    nqxtest::write_file(copy, nqxtest::read_file(f));
    EXPECT_EQ(DFR8nimages(copy.c_str()), 2);
}

TEST(RasterNamed, AFileChangedBySomeoneElseIsReadAfresh) {
    TempDir dir;
    const std::string a = dir.file("a.nqx"), b = dir.file("b.nqx");
    Bytes img(8 * 8, 1);
    // b ends up with two images and a with one, so the count alone tells whose contents were read.
    ASSERT_EQ(DFR8putimage(b.c_str(), img.data(), 8, 8, 0), 0);
    ASSERT_EQ(DFR8addimage(b.c_str(), img.data(), 8, 8, 0), 0);
    ASSERT_EQ(DFR8putimage(a.c_str(), img.data(), 8, 8, 0), 0);
    // Makes the library look at a before its bytes change. Without this call the later count would
    // be a first read and would prove nothing about a kept file.
    EXPECT_EQ(DFR8nimages(a.c_str()), 1);
    // Same inode, other contents.
    nqxtest::write_file(a, nqxtest::read_file(b));
    EXPECT_EQ(DFR8nimages(a.c_str()), 2);
    // The same check one level down: an open by identifier must find the new directory too.
    int32_t fid = Hopen(a.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(Hnumber(fid, NQX_TAG_RASTER_GROUP), 2);
    Hclose(fid);
}

TEST(RasterNamed, TheKeptFileIsDroppedBeforeACreate) {
    TempDir dir;
    const std::string f = dir.file("a.nqx");
    Bytes img(4 * 4, 1);
    ASSERT_EQ(DFR8addimage(f.c_str(), img.data(), 4, 4, 0), 0);
    // The call by name above may still hold the file. The create has to succeed all the same, and
    // must leave none of the old images behind.
    int32_t fid = Hopen(f.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1) << HEstring(HEvalue(1));
    Hclose(fid);
    EXPECT_EQ(DFR8nimages(f.c_str()), 0);
    // A new file starts a new walk.
    ASSERT_EQ(DFR8addimage(f.c_str(), img.data(), 4, 4, 0), 0);
    int32_t w, h, p;
    // The walk must find the new image as its first, not go on from a position in the file that
    // was there before.
    EXPECT_EQ(DFR8getdims(f.c_str(), &w, &h, &p), 0);
}

TEST(RasterNamed, AFileHeldOpenSharesItsRecord) {
    TempDir dir;
    const std::string f = dir.file("out.nqx");
    int32_t fid = Hopen(f.c_str(), NQX_ACC_ALL, 0);
    ASSERT_NE(fid, -1);
    // The ref is reserved through the identifier and then handed to the call by name. That works
    // only if both see one record of the file.
    const uint16_t ref = Hnewref(fid);
    ASSERT_NE(ref, 0);
    ASSERT_EQ(DFR8writeref(f.c_str(), ref), 0);
    Bytes img(5 * 3, 2);
    ASSERT_EQ(DFR8addimage(f.c_str(), img.data(), 5, 3, 0), 0);
    EXPECT_EQ(DFR8lastref(), ref);
    // 0 means found: the group written by name is visible through the identifier without a reopen.
    EXPECT_EQ(Hexist(fid, NQX_TAG_RASTER_GROUP, ref), 0);
    // The ref given is used once only.
    ASSERT_EQ(DFR8addimage(f.c_str(), img.data(), 5, 3, 0), 0);
    EXPECT_NE(DFR8lastref(), ref);
    // Refs taken by the calls by name count as used for Hnewref as well, so the two ways of
    // writing cannot collide.
    EXPECT_NE(Hnewref(fid), DFR8lastref());
    ASSERT_EQ(Hclose(fid), 0);
    EXPECT_EQ(DFR8nimages(f.c_str()), 2);
}

TEST(Palettes, WalkPutAddAndImagePalettes) {
    TempDir dir;
    const std::string f = dir.file("p.nqx");
    const Bytes p1 = pal_of(1), p2 = pal_of(2), p3 = pal_of(3);
    // Mode "w" with overwrite 0 starts the file; DFPaddpal then appends to it.
    ASSERT_EQ(DFPputpal(f.c_str(), p1.data(), 0, "w"), 0);
    ASSERT_EQ(DFPaddpal(f.c_str(), p2.data()), 0);
    // Kept so that the second palette can be asked for by ref after the walk is over.
    const uint16_t second = DFPlastref();
    // An image's palette is a palette of the file too.
    DFR8setpalette(p3.data());
    Bytes img(4 * 4, 0);
    ASSERT_EQ(DFR8addimage(f.c_str(), img.data(), 4, 4, 0), 0);
    DFR8setpalette(nullptr);
    EXPECT_EQ(DFPnpals(f.c_str()), 3);
    Bytes got(NQX_PALETTE_BYTES);
    // The walk position belongs to the library and not to this test, so it is set back to the
    // first palette before reading.
    DFPrestart();
    // Palettes come in the order they were written, the one attached to the image last.
    for (const Bytes *want : {&p1, &p2, &p3}) {
        ASSERT_EQ(DFPgetpal(f.c_str(), got.data()), 0);
        EXPECT_EQ(got, *want);
    }
    EXPECT_EQ(DFPgetpal(f.c_str(), got.data()), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NO_MORE);
    // Choosing a ref makes the next DFPgetpal return that palette, even after the walk has run to
    // its end.
    ASSERT_EQ(DFPreadref(f.c_str(), second), 0);
    ASSERT_EQ(DFPgetpal(f.c_str(), got.data()), 0);
    EXPECT_EQ(got, p2);
    EXPECT_EQ(DFPlastref(), second);
    // Overwrite replaces the palette last touched.
    ASSERT_EQ(DFPputpal(f.c_str(), p1.data(), 1, "a"), 0);
    EXPECT_EQ(DFPlastref(), second);
    EXPECT_EQ(DFPnpals(f.c_str()), 3);
    // No palette here has this ref, so the choice itself fails, before any read.
    EXPECT_EQ(DFPreadref(f.c_str(), 60000), -1);
    EXPECT_EQ(DFPputpal(f.c_str(), p1.data(), 0, "r"), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    // Sets the walk back for whatever runs next in this process.
    DFPrestart();
}

TEST(GrCreate, OtherNumberTypesAndComponentCounts) {
    TempDir dir;
    const std::string f = dir.file("g.nqx");
    int32_t fid = Hopen(f.c_str(), NQX_ACC_CREATE, 0);
    int32_t gr = GRstart(fid);
    const int32_t dims[2] = {5, 4};
    int32_t ri = GRcreate(gr, "sixteen", 2, NQX_NT_UINT16, 0, dims);
    ASSERT_NE(ri, -1);
    std::vector<uint16_t> px(5 * 4 * 2);
    // The values run from 1000 to 1039. All differ and none fits in eight bits, so a lost high
    // byte or a swapped component shows.
    for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint16_t>(1000 + i);
    const int32_t start[2] = {0, 0}, stride[2] = {1, 1};
    ASSERT_EQ(GRwriteimage(ri, start, stride, dims, px.data()), 0);
    int32_t lut = GRgetlutid(ri, 0);
    Bytes pal = pal_of(5);
    // A lut of 255 entries and one of 4 components are refused. The refusals must not spoil the
    // valid write of 3 x 256 that follows.
    EXPECT_EQ(GRwritelut(lut, 3, NQX_NT_UINT8, 0, 255, pal.data()), -1);  // only 256 entries
    EXPECT_EQ(GRwritelut(lut, 4, NQX_NT_UINT8, 0, 256, pal.data()), -1);
    ASSERT_EQ(GRwritelut(lut, 3, NQX_NT_UINT8, 0, 256, pal.data()), 0);
    // Ends access before the image is counted and selected again, so the checks below go through a
    // fresh identifier.
    ASSERT_EQ(GRendaccess(ri), 0) << HEstring(HEvalue(1));
    int32_t n = 0, na = 0;
    ASSERT_EQ(GRfileinfo(gr, &n, &na), 0);
    ASSERT_EQ(n, 1);
    ri = GRselect(gr, 0);
    char name[NQX_GR_NAME_MAX + 1];
    int32_t ncomp, nt, il, d[2], attrs;
    ASSERT_EQ(GRgetiminfo(ri, name, &ncomp, &nt, &il, d, &attrs), 0);
    EXPECT_STREQ(name, "sixteen");
    EXPECT_EQ(ncomp, 2);
    EXPECT_EQ(nt, NQX_NT_UINT16);
    // Every other column of rows 1 and 3: (x, y) order.
    const int32_t s2[2] = {0, 1}, st2[2] = {2, 2}, e2[2] = {3, 2};
    std::vector<uint16_t> sub(3 * 2 * 2);
    ASSERT_EQ(GRreadimage(ri, s2, st2, e2, sub.data()), 0);
    // Start (0, 1), stride (2, 2) and edge (3, 2) pick columns 0, 2, 4 of rows 1 and 3. For x = 1,
    // y = 1, c = 0 that is sub[8] against px[(3 * 5 + 2) * 2], element 34 with the value 1034.
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            for (int c = 0; c < 2; c++)
                EXPECT_EQ(sub[static_cast<size_t>((y * 3 + x) * 2 + c)],
                          px[static_cast<size_t>(((1 + 2 * y) * 5 + 2 * x) * 2 + c)]);
    // Three rows from row 1 in steps of 2 would reach row 5, but the last row is 3.
    const int32_t bad_edge[2] = {3, 3};
    EXPECT_EQ(GRreadimage(ri, s2, st2, bad_edge, sub.data()), -1);
    Bytes lb(NQX_PALETTE_BYTES);
    ASSERT_EQ(GRreadlut(GRgetlutid(ri, 0), lb.data()), 0);
    EXPECT_EQ(lb, pal);
    GRendaccess(ri);
    GRend(gr);
    Hclose(fid);
    // Not an 8-bit image: DFR8 and DF24 pass it over.
    EXPECT_EQ(DFR8nimages(f.c_str()), 0);
    EXPECT_EQ(DF24nimages(f.c_str()), 0);
}

}  // namespace

namespace {

// Tells apart three reasons for a failed first step: a valid file without an 8-bit image, a file
// that is not NQX, and no file at all.
TEST(RasterNamed, EndOfWalkCodes) {
    TempDir dir;
    const std::string f = dir.file("only24.nqx"), not_nqx = dir.file("text.nqx");
    Bytes rgb(4 * 4 * 3, 7);
    ASSERT_EQ(DF24putimage(f.c_str(), rgb.data(), 4, 4), 0);
    int32_t w, h, p;
    EXPECT_EQ(DFR8getdims(f.c_str(), &w, &h, &p), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NO_MORE);
    Bytes img(16);
    // Without a DFR8getdims before it, DFR8getimage looks for the next image itself, and must
    // report the same end of the walk.
    EXPECT_EQ(DFR8getimage(f.c_str(), img.data(), 4, 4, nullptr), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NO_MORE);
    nqxtest::write_file(not_nqx, std::string("just text, no images"));
    EXPECT_EQ(DFR8getdims(not_nqx.c_str(), &w, &h, &p), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NOT_NQX);
    EXPECT_EQ(DFR8getdims(dir.file("missing.nqx").c_str(), &w, &h, &p), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_FILE_NOT_FOUND);
}

TEST(RasterNamed, LargeImagesReadWhole) {
    // Above the size from which reads go through the library's small buffer.
    TempDir dir;
    const std::string f = dir.file("big.nqx");
    // Both sides are odd: 2111 * 2053 is 4333883 bytes, so the end of the data does not fall on a
    // round buffer size.
    const int w = 2111, h = 2053;
    Bytes img(static_cast<size_t>(w) * h);
    // The shifted term changes every 2048 bytes: byte 0 is 0 and byte 2048 is 1. A plain i would
    // repeat every 256 bytes and hide a block read twice or in the wrong place.
    for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i ^ (i >> 11));
    for (uint16_t code : {NQX_RASTER_COMP_NONE, NQX_RASTER_COMP_RLE}) {
        ASSERT_EQ(DFR8putimage(f.c_str(), img.data(), w, h, code), 0);
        // Into a buffer that starts off any alignment, with guard bytes after it.
        Bytes buf(img.size() + 3 + 64, 0xEE);
        ASSERT_EQ(DFR8getimage(f.c_str(), buf.data() + 3, w, h, nullptr), 0) << HEstring(HEvalue(1));
        EXPECT_TRUE(std::equal(img.begin(), img.end(), buf.begin() + 3));
        EXPECT_EQ(buf[0], 0xEE);
        // 64 bytes follow the image. One changed byte among them means the read ran past width *
        // height.
        for (size_t i = img.size() + 3; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << i;
    }
}

}  // namespace

namespace {

// Each file's walk stands where it stopped while the kept file changes from
// one call to the next, and sees an image added behind it.
TEST(RasterNamed, WalksKeepTheirPlaceAcrossFiles) {
    TempDir dir;
    const std::string a = dir.file("a.nqx"), b = dir.file("b.nqx");
    // The side serves as image width and as palette seed, so a single number tells where a walk
    // stands: a holds 2, 3, 4 and b holds 6, 7.
    for (int32_t side : {2, 3, 4}) {
        Bytes img(static_cast<size_t>(side * side), 5);
        ASSERT_EQ(DFR8addimage(a.c_str(), img.data(), side, side, 0), 0);
        ASSERT_EQ(DFPaddpal(a.c_str(), pal_of(side).data()), 0);
    }
    for (int32_t side : {6, 7}) {
        Bytes img(static_cast<size_t>(side * side), 6);
        ASSERT_EQ(DFR8addimage(b.c_str(), img.data(), side, side, 0), 0);
        ASSERT_EQ(DFPaddpal(b.c_str(), pal_of(side).data()), 0);
    }
    // Images and palettes have separate walks, each with its own restart.
    DFR8restart();
    DFPrestart();
    // Takes one step of the image walk. -1 stands for a failed step, which no width can equal.
    auto width_of = [](const std::string &f) {
        int32_t w = -1, h = -1, p = -1;
        return DFR8getdims(f.c_str(), &w, &h, &p) == 0 ? w : -1;
    };
    // One step of the palette walk; an empty vector stands for a failed step.
    auto palette_of = [](const std::string &f) {
        Bytes p(NQX_PALETTE_BYTES);
        return DFPgetpal(f.c_str(), p.data()) == 0 ? p : Bytes{};
    };
    // From here the calls alternate between the files and between the two walks. A step in one
    // must not move the others: after width 2 of a, its palette walk still starts at seed 2.
    EXPECT_EQ(width_of(a), 2);
    EXPECT_EQ(palette_of(b), pal_of(6));
    EXPECT_EQ(width_of(b), 6);
    EXPECT_EQ(palette_of(a), pal_of(2));
    EXPECT_EQ(width_of(a), 3);
    EXPECT_EQ(palette_of(a), pal_of(3));
    EXPECT_EQ(width_of(b), 7);
    EXPECT_EQ(width_of(b), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NO_MORE);
    EXPECT_EQ(HEvalue(2), 0) << "the end of the walk is the one entry";
    EXPECT_EQ(width_of(a), 4);
    // Added when the walk of a has returned its last image but has not yet failed. The next step
    // must find the new one, and only the step after that ends.
    Bytes img(9 * 9, 1);
    ASSERT_EQ(DFR8addimage(a.c_str(), img.data(), 9, 9, 0), 0);
    EXPECT_EQ(width_of(a), 9);
    EXPECT_EQ(width_of(a), -1);
    // The palette walk of b goes on at its second entry, although a was read and written in
    // between.
    EXPECT_EQ(palette_of(b), pal_of(7));
    EXPECT_EQ(palette_of(b), Bytes{});
    EXPECT_EQ(HEvalue(1), NQX_E_NO_MORE);
    EXPECT_EQ(HEvalue(2), 0);
}

// Counting walks every image group to the end, which is no failure.
TEST(RasterNamed, CountsLeaveNoErrorBehind) {
    TempDir dir;
    const std::string f = dir.file("n.nqx");
    Bytes img(4 * 4, 3);
    for (int i = 0; i < 3; i++) ASSERT_EQ(DFR8addimage(f.c_str(), img.data(), 4, 4, 0), 0);
    EXPECT_EQ(DFR8nimages(f.c_str()), 3);
    // 0 at depth 1 means the error stack is empty.
    EXPECT_EQ(HEvalue(1), 0);
    int32_t fid = Hopen(f.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    int32_t gr = GRstart(fid);
    ASSERT_NE(gr, -1);
    // Start values that no successful call would leave, so an output that is not set is noticed.
    int32_t images = -1, attrs = -1;
    EXPECT_EQ(GRfileinfo(gr, &images, &attrs), 0);
    EXPECT_EQ(images, 3);
    EXPECT_EQ(HEvalue(1), 0);
    EXPECT_EQ(GRend(gr), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

}  // namespace

// An interface lists its images once and again only when the file changed:
// an image made through it, or through the calls by name on the same file,
// is selectable at once.
TEST(GrSelect, SeesImagesAddedAfterTheFirstListing) {
    TempDir dir;
    const std::string f = dir.file("s.nqx");
    Bytes px(6 * 3, 7);
    ASSERT_EQ(DFR8addimage(f.c_str(), px.data(), 6, 3, NQX_RASTER_COMP_NONE), 0);
    int32_t fid = Hopen(f.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    int32_t gr = GRstart(fid);
    int32_t n = 0, na = 0;
    ASSERT_EQ(GRfileinfo(gr, &n, &na), 0);
    ASSERT_EQ(n, 1);
    int32_t ri = GRselect(gr, 0);
    ASSERT_NE(ri, -1);
    EXPECT_EQ(GRendaccess(ri), 0);
    // Index 1 is refused while the file has one image. This also makes the interface use its first
    // listing before images are added.
    EXPECT_EQ(GRselect(gr, 1), -1);

    const int32_t dims[2] = {4, 2};
    ri = GRcreate(gr, "second", 1, NQX_NT_UINT8, 0, dims);
    ASSERT_NE(ri, -1);
    Bytes second(8, 9);
    const int32_t start[2] = {0, 0}, stride[2] = {1, 1};
    ASSERT_EQ(GRwriteimage(ri, start, stride, dims, second.data()), 0);
    ASSERT_EQ(GRendaccess(ri), 0);
    ASSERT_EQ(GRfileinfo(gr, &n, &na), 0);
    EXPECT_EQ(n, 2);

    ASSERT_EQ(DFR8addimage(f.c_str(), px.data(), 6, 3, NQX_RASTER_COMP_NONE), 0);
    // No GRfileinfo comes between the write by name and this call, so GRselect itself has to
    // notice that the file changed.
    ri = GRselect(gr, 2);
    ASSERT_NE(ri, -1);
    int32_t got_dims[2] = {}, ncomp = 0, nt = 0, il = 0, nattr = 0;
    char name[NQX_GR_NAME_MAX + 1];
    ASSERT_EQ(GRgetiminfo(ri, name, &ncomp, &nt, &il, got_dims, &nattr), 0);
    // 6 x 3 tells this image from the 4 x 2 one at index 1.
    EXPECT_EQ(got_dims[0], 6);
    EXPECT_EQ(got_dims[1], 3);
    EXPECT_EQ(GRendaccess(ri), 0);
    EXPECT_EQ(GRend(gr), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// The records a walk step decoded are not served again once the file changed
// through another identifier: not for an image added, nor for a record
// rewritten in place (which leaves the directory as it was).
TEST(RasterNamed, AnImageAddedBetweenWalkStepsIsSeen) {
    TempDir dir;
    const std::string f = dir.file("w.nqx");
    Bytes px(6 * 3, 7);
    ASSERT_EQ(DFR8addimage(f.c_str(), px.data(), 6, 3, NQX_RASTER_COMP_NONE), 0);
    int32_t w = 0, h = 0, p = 0;
    // One step to the image and one to the end, so the walk has decoded what the file holds before
    // it changes.
    ASSERT_EQ(DFR8getdims(f.c_str(), &w, &h, &p), 0);
    EXPECT_EQ(DFR8getdims(f.c_str(), &w, &h, &p), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NO_MORE);

    int32_t fid = Hopen(f.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    int32_t gr = GRstart(fid);
    const int32_t dims[2] = {4, 2};
    // One component of 8-bit unsigned values, which DFR8 accepts as one of its images.
    int32_t ri = GRcreate(gr, "second", 1, NQX_NT_UINT8, 0, dims);
    ASSERT_NE(ri, -1);
    Bytes second(8, 9);
    const int32_t start[2] = {0, 0}, stride[2] = {1, 1};
    ASSERT_EQ(GRwriteimage(ri, start, stride, dims, second.data()), 0);
    ASSERT_EQ(GRendaccess(ri), 0);
    ASSERT_EQ(GRend(gr), 0);

    // There is no DFR8restart here: a walk that had ended goes on when an image appears behind it.
    ASSERT_EQ(DFR8getdims(f.c_str(), &w, &h, &p), 0) << HEstring(HEvalue(1));
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    Bytes got(8);
    // After DFR8getdims this reads the image just announced and does not step to another.
    ASSERT_EQ(DFR8getimage(f.c_str(), got.data(), 4, 2, nullptr), 0);
    EXPECT_EQ(got, second);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(RasterNamed, ARecordRewrittenInPlaceIsSeenByTheNextStep) {
    TempDir dir;
    const std::string f = dir.file("r.nqx");
    Bytes px(8 * 8);
    for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(DFR8addimage(f.c_str(), px.data(), 8, 8, NQX_RASTER_COMP_NONE), 0);
    const uint16_t ref = DFR8lastref();
    int32_t w = 0, h = 0, p = 0;
    ASSERT_EQ(DFR8getdims(f.c_str(), &w, &h, &p), 0);
    ASSERT_EQ(w, 8);

    // The dimension record, now 16 wide and 4 high: the same length, so it is
    // updated in place; and in the same clock tick, as far as the file's
    // times tell.
    struct stat before;
    // Keeps the file's times from before the change, to be put back after it.
    ASSERT_EQ(::stat(f.c_str(), &before), 0);
    int32_t fid = Hopen(f.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    const int32_t size = 20;  // width, height, number type, components, interlace, compression
    ASSERT_EQ(Hlength(fid, NQX_TAG_IMAGE_DIM, ref), size);
    // Only width and height are rewritten. 16 * 4 is 64 like 8 * 8, so the stored pixels still fit
    // the record.
    const Bytes wide = {0, 0, 0, 16, 0, 0, 0, 4};
    int32_t aid = Hstartwrite(fid, NQX_TAG_IMAGE_DIM, ref, size);
    ASSERT_NE(aid, -1) << HEstring(HEvalue(1));
    ASSERT_EQ(Hwrite(aid, 8, wide.data()), 8);
    ASSERT_EQ(Hendaccess(aid), 0);
    // Puts back access and modification time, in the order utimensat expects. The file's size and
    // times then give no sign of the change.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

    Bytes got(8 * 8);
    // The walk stands at an image announced as 8 x 8. The call is refused because the record is
    // decoded again and now says 16 x 4; the old record would have let it pass.
    EXPECT_EQ(DFR8getimage(f.c_str(), got.data(), 8, 8, nullptr), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    DFR8restart();
    ASSERT_EQ(DFR8getdims(f.c_str(), &w, &h, &p), 0);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 4);
    // The same 64 bytes in the same order, only cut into other rows.
    ASSERT_EQ(DFR8getimage(f.c_str(), got.data(), 16, 4, nullptr), 0);
    EXPECT_EQ(got, px);
    EXPECT_EQ(Hclose(fid), 0);
}
