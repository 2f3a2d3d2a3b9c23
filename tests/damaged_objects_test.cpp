// Damaged objects found by fuzzing the object readers and special elements:
// each file is laid out by hand, byte by byte, and every reader over it must
// fail with an error on the stack (or succeed within its buffers), never crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "element_fixtures.h"
#include "nqx.h"
#include "support.h"

using namespace nqxtest;

namespace {

// A DD of a plain element with a negative length: the length query, the
// inquiry and the object readers built on them fail with the element named
// damaged, instead of passing the length on as if it were one.
TEST(DamagedObjects, NegativePlainLengthIsDamage) {
    struct Case {
        const char *what;
        uint16_t tag;
        int32_t length;
    };
    const Case cases[] = {
        {"group", NQX_TAG_RASTER_GROUP, -4},
        {"vgroup", NQX_TAG_VGROUP, -1},
        {"vdata header", NQX_TAG_VDATA_HEADER, -65536},
        {"file label", NQX_TAG_FILE_LABEL, INT32_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto path = dir.file("n.nqx");
        std::vector<RawDD> block = {RawDD{c.tag, 1, 40, c.length}};
        auto bytes = raw_directory({block});
        bytes.resize(64, 0);
        write_file(path, bytes);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        ASSERT_NE(fid, -1);
        EXPECT_EQ(Hlength(fid, c.tag, 1), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
        int32_t aid = Hstartread(fid, c.tag, 1);
        ASSERT_NE(aid, -1);
        int32_t length = 0;
        EXPECT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
        uint8_t buf[16];
        EXPECT_EQ(Hread(aid, sizeof buf, buf), -1);
        EXPECT_EQ(Hendaccess(aid), 0);
        EXPECT_EQ(DFdiread(fid, c.tag, 1), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
        EXPECT_EQ(Vattach(fid, 1, "r"), -1);
        EXPECT_NE(HEvalue(1), 0);
        EXPECT_EQ(VSattach(fid, 1, "r"), -1);
        EXPECT_NE(HEvalue(1), 0);
        char text[32];
        if (c.tag == NQX_TAG_FILE_LABEL) {
            EXPECT_EQ(DFANgetfidlen(fid, 1), -1);
            EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_ELEMENT);
            EXPECT_EQ(DFANgetfid(fid, text, sizeof text, 1), -1);
            EXPECT_NE(HEvalue(1), 0);
        }
        EXPECT_EQ(Hclose(fid), 0);
    }
}

}  // namespace
