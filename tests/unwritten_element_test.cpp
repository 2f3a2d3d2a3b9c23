// An element made by a write access that ends without a write still exists,
// with the length its Hstartwrite declared, after the file is closed.
#include <gtest/gtest.h>

#include <vector>

#include "nqx.h"
#include "support.h"

TEST(UnwrittenElement, ExistsWithItsDeclaredLengthAfterTheClose) {
    nqxtest::TempDir dir;
    const std::string path = dir.file("e.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    int32_t aid = Hstartwrite(fid, 600, 1, 0);
    ASSERT_NE(aid, -1);
    EXPECT_EQ(Hendaccess(aid), 0);
    aid = Hstartwrite(fid, 600, 2, 100);
    ASSERT_NE(aid, -1);
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hputelement(fid, 600, 3, nullptr, 0), 0);
    ASSERT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(Hlength(fid, 600, 1), 0);
    EXPECT_EQ(Hlength(fid, 600, 2), 100);
    EXPECT_EQ(Hlength(fid, 600, 3), 0);
    std::vector<uint8_t> data(100, 0xAA);
    EXPECT_EQ(Hgetelement(fid, 600, 2, data.data()), 100);
    EXPECT_EQ(data, std::vector<uint8_t>(100, 0));  // reserved bytes read as zeros
    EXPECT_EQ(Hnumber(fid, 600), 3);
    EXPECT_EQ(Hclose(fid), 0);
}
