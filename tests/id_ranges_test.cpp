// Identifiers from a caller can be any 32-bit number: every translation to a
// table slot checks the range before doing arithmetic on the number, so the
// extremes are refused as bad identifiers (under the sanitizer preset an
// overflow would end the run).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mfnqx.h"
#include "nqx.h"
#include "nqx_sd_records.h"
#include "support.h"

namespace {

const int32_t kExtremes[] = {INT32_MIN, INT32_MIN + 1, INT32_MIN + (1 << 20), -(1 << 23), -1,
                             0,         1,             1 << 30,              INT32_MAX - 1, INT32_MAX};

TEST(IdRanges, PaletteIdentifiersAtTheExtremesAreBadIds) {
    nqxtest::TempDir dir;
    const std::string f = dir.file("g.nqx");
    int32_t fid = Hopen(f.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    int32_t gr = GRstart(fid);
    ASSERT_NE(gr, -1);
    // One image in use, so that a wrapped number could land on its slot.
    const int32_t dims[2] = {4, 3};
    int32_t ri = GRcreate(gr, "one", 1, NQX_NT_UINT8, 0, dims);
    ASSERT_NE(ri, -1);
    int32_t lut = GRgetlutid(ri, 0);
    ASSERT_NE(lut, -1);
    std::vector<uint8_t> pal(NQX_PALETTE_BYTES, 7);
    ASSERT_EQ(GRwritelut(lut, 3, NQX_NT_UINT8, 0, 256, pal.data()), 0);
    for (int32_t id : kExtremes) {
        SCOPED_TRACE(id);
        int32_t ncomp, nt, il, n;
        HEclear();
        EXPECT_EQ(GRgetlutinfo(id, &ncomp, &nt, &il, &n), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_BAD_ID);
        HEclear();
        EXPECT_EQ(GRreadlut(id, pal.data()), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_BAD_ID);
        HEclear();
        EXPECT_EQ(GRwritelut(id, 3, NQX_NT_UINT8, 0, 256, pal.data()), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_BAD_ID);
        HEclear();
        EXPECT_EQ(GRgetlutid(id, 0), -1);
    }
    EXPECT_EQ(GRreadlut(lut, pal.data()), 0);
    EXPECT_EQ(GRendaccess(ri), 0);
    EXPECT_EQ(GRend(gr), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST(IdRanges, DatasetAndDimensionIdentifiersAtTheExtremesAreRefused) {
    nqxtest::TempDir dir;
    int32_t sd = SDstart(dir.file("s.nqx").c_str(), NQX_SD_CREATE);
    ASSERT_NE(sd, -1);
    const int32_t dims[2] = {3, 2};
    int32_t sds = SDcreate(sd, "d", NQX_NT_INT16, 2, dims);
    ASSERT_NE(sds, -1);
    ASSERT_NE(SDgetdimid(sds, 1), -1);
    for (int32_t id : kExtremes) {
        SCOPED_TRACE(id);
        char name[NQX_SD_MAX_NAME + 1];
        int32_t size, nt, na, rank;
        int32_t d[NQX_MAX_RANK];
        EXPECT_EQ(SDdiminfo(id, name, &size, &nt, &na), -1);
        EXPECT_EQ(SDsetdimname(id, "x"), -1);
        EXPECT_EQ(SDgetinfo(id, name, &rank, d, &nt, &na), -1);
        EXPECT_EQ(SDgetdimid(id, 0), -1);
        EXPECT_EQ(SDendaccess(id), -1);
        EXPECT_EQ(Hendaccess(id), -1);
        EXPECT_EQ(Vattach(id, -1, "r"), -1);
    }
    EXPECT_EQ(SDendaccess(sds), 0);
    EXPECT_EQ(SDend(sd), 0);
}

}  // namespace
