// A raster write that fails part way: no group ever names a missing element,
// the call reports the failure, and with a passing fault what it wrote is
// removed again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "families/named_file.h"
#include "nqx.h"
#include "support.h"
#include "write_faults.h"

using nqxtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t kRef = 99;

// The file as the disk has it: a copy, opened afresh.
struct OnDisk {
    // Starts at -1, so a failed open reaches the test as -1 and the ASSERT there stops it before
    // any lookup uses the id.
    int32_t fid = -1;
    OnDisk(const TempDir &dir, const std::string &path) {
        // The library may still hold the file open by name. Dropping it closes it first, and that
        // close can write, so a copy taken earlier could miss those bytes.
        nqx::named::drop();
        const std::string copy = dir.file("copy.nqx");
        nqxtest::write_file(copy, nqxtest::read_file(path));
        fid = Hopen(copy.c_str(), NQX_ACC_READ, 0);
    }
    ~OnDisk() { Hclose(fid); }
};

// The parameter is the compression code handed to the image write, so the whole sweep over failing
// writes runs once per code.
class RasterWriteFault : public ::testing::TestWithParam<uint16_t> {};

// Moves the failing write forward by one each round until the add meets no refusal. Each round
// builds a file with one good image, adds a second under faults, then inspects a fresh copy of the
// result.
TEST_P(RasterWriteFault, NoGroupNamesAMissingElement) {
    const uint16_t code = GetParam();
    TempDir dir;
    const std::string f = dir.file("w.nqx");
    Bytes pal(NQX_PALETTE_BYTES, 40), img(20 * 12);
    for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i % 7);
    // With one error the writes after it pass, so the cleanup can do its work. With errors from a
    // point on, the cleanup's own writes fail too, and only the weaker promises are checked.
    for (bool once : {true, false}) {
        for (int skip = 0;; skip++) {
            const std::string what = std::string(once ? "one error" : "errors from") + " at write " +
                                     std::to_string(skip + 1);
            DFR8setpalette(pal.data());
            // Starts the file over with one image, so a round never sees leftovers of the last one
            // and a complete add gives exactly two groups.
            ASSERT_EQ(DFR8putimage(f.c_str(), img.data(), 20, 12, NQX_RASTER_COMP_NONE), 0);
            // Fixes the ref of the image added next, so the checks below can look for its elements
            // by number.
            ASSERT_EQ(DFR8writeref(f.c_str(), kRef), 0);
            bool ok;
            int refused;
            {
                // Lives only in this block: the faults must be gone before OnDisk writes its copy.
                nqxtest::WriteFaults faults(skip, once);
                ok = DFR8addimage(f.c_str(), img.data(), 20, 12, code) == 0;
                // Read before the drop, so the count covers the add alone.
                refused = faults.refused();
                nqx::named::drop();  // the close writes too, under the same faults
            }
            DFR8setpalette(nullptr);
            OnDisk disk(dir, f);
            ASSERT_NE(disk.fid, -1) << what;
            // Every member of every group exists.
            int32_t aid = Hstartread(disk.fid, NQX_TAG_RASTER_GROUP, NQX_WILDCARD);
            int groups = 0;
            while (aid != -1) {
                uint16_t ref = 0;
                Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
                int32_t g = DFdiread(disk.fid, NQX_TAG_RASTER_GROUP, ref);
                uint16_t t, r;
                while (g != -1 && DFdiget(g, &t, &r) == 0) EXPECT_EQ(Hexist(disk.fid, t, r), 0) << what;
                groups++;
                if (Hnextread(aid, NQX_TAG_RASTER_GROUP, NQX_WILDCARD, NQX_SEEK_CUR) != 0) break;
            }
            Hendaccess(aid);
            // The add made no more than skip writes, so none was refused. This is the sweep's
            // normal end: the call must have succeeded, and both images must have a group.
            if (refused == 0) {
                EXPECT_TRUE(ok) << what;
                EXPECT_EQ(groups, 2) << what;
                break;
            }
            if (!ok) {
                EXPECT_EQ(Hexist(disk.fid, NQX_TAG_RASTER_GROUP, kRef), -1) << what;
                if (once) {
                    // Removed again: nothing of the image is left.
                    for (uint16_t tag : {NQX_TAG_NUMBER_TYPE, NQX_TAG_IMAGE_DIM, NQX_TAG_RASTER_IMAGE,
                                         NQX_TAG_RASTER_LUT, NQX_TAG_PALETTE, NQX_TAG_JPEG_GREY})
                        EXPECT_EQ(Hexist(disk.fid, tag, kRef), -1) << what << ", tag " << tag;
                }
            }
            // Bounds the sweep, so a refusal count that never reaches zero fails the test instead
            // of looping forever.
            ASSERT_LT(skip, 100) << "the write never ends";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, RasterWriteFault,
                         ::testing::Values(NQX_RASTER_COMP_NONE, NQX_RASTER_COMP_RLE, NQX_RASTER_COMP_IMCOMP,
                                           NQX_RASTER_COMP_JPEG),
                         [](const ::testing::TestParamInfo<uint16_t> &i) {
                             switch (i.param) {
                             case NQX_RASTER_COMP_NONE: return std::string("none");
                             case NQX_RASTER_COMP_RLE: return std::string("rle");
                             case NQX_RASTER_COMP_IMCOMP: return std::string("imcomp");
                             default: return std::string("jpeg");
                             }
                         });

}  // namespace
