// Large elements start at a multiple of 64 KiB so that copies through
// page-sized buffers run at full speed; small ones are packed.
#include <gtest/gtest.h>

#include <vector>

#include "nqx.h"
#include "support.h"

// Elements are written one after another, and `end` keeps the offset just past the latest one, so
// each new start is judged against it. The first element has nothing before it, so its offset goes
// unchecked.
TEST(ElementAlignment, LargeDeclaredElementsStartAligned) {
    nqxtest::TempDir dir;
    const std::string path = dir.file("a.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    struct Case {
        uint16_t ref;
        int32_t length;
        bool aligned;
    };
    // Sizes one byte below 1 MiB and exactly 1 MiB bracket the threshold. The 7 bytes after an
    // aligned element show that packing resumes there.
    const Case cases[] = {{1, 100, false}, {2, (1 << 20) - 1, false}, {3, 1 << 20, true},
                          {4, 7, false}, {5, 3 << 20, true}};
    int32_t end = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ref);
        std::vector<uint8_t> data(static_cast<size_t>(c.length), static_cast<uint8_t>(c.ref));
        int32_t aid = Hstartwrite(fid, 701, c.ref, c.length);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hwrite(aid, c.length, data.data()), c.length);
        int32_t offset = -1;
        Hinquire(aid, nullptr, nullptr, nullptr, nullptr, &offset, nullptr, nullptr, nullptr);
        ASSERT_EQ(Hendaccess(aid), 0);
        if (c.aligned) {
            EXPECT_EQ(offset % 65536, 0);
            // The start must be the first multiple at or past `end`: for an end of 70000, 131072
            // passes and 196608 does not.
            EXPECT_LT(offset - end, 65536);
        } else if (end > 0) {
            EXPECT_EQ(offset, end);  // packed right after the element before
        }
        end = offset + c.length;
    }
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    for (const auto &c : cases) {
        std::vector<uint8_t> back(static_cast<size_t>(c.length));
        EXPECT_EQ(Hgetelement(fid, 701, c.ref, back.data()), c.length);
        EXPECT_EQ(back, std::vector<uint8_t>(back.size(), static_cast<uint8_t>(c.ref)));
    }
    Hclose(fid);
}
