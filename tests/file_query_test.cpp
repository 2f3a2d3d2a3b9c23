// What the families ask of a file beyond the public calls: the identity,
// name and status of the file behind an identifier, whether a ref is taken,
// and a walk that keeps its place in directory order between accesses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/file_query.h"
#include "nqx.h"
#include "support.h"

using namespace nqxtest;

namespace {

constexpr uint16_t kTag = 700;

// A file made and closed (so that it is at its name), then open for writing.
int32_t made_and_opened(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    if (fid == -1 || Hclose(fid) != 0) return -1;
    return Hopen(path.c_str(), NQX_ACC_RDWR, 0);
}

// Members initialise in declaration order: the directory must exist before path is formed, and
// path before fid is opened. The destructor body closes fid before dir is destroyed. A test that
// reopens the file stores the new identifier in fid, so that one is closed here.
struct Opened {
    TempDir dir;
    std::string path = dir.file("q.nqx");
    int32_t fid = made_and_opened(path);
    ~Opened() { Hclose(fid); }
};

// A failed ASSERT here returns from this helper only; the calling test runs on.
void put(int32_t fid, uint16_t tag, uint16_t ref) {
    const uint8_t b[2] = {1, 2};
    ASSERT_EQ(Hputelement(fid, tag, ref, b, 2), 2);
}

// Uses EXPECT because ASSERT needs a void function; if the inquiry fails, the result stays 0.
uint16_t ref_of(int32_t aid) {
    uint16_t ref = 0;
    EXPECT_EQ(Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    return ref;
}

TEST(FileQuery, StatusAndPathNameTheFileBehindTheIdentifier) {
    Opened f;
    ASSERT_NE(f.fid, -1);
    put(f.fid, kTag, 3);
    struct stat by_id {}, by_name {};
    ASSERT_TRUE(nqx::file_status(f.fid, &by_id));
    ASSERT_EQ(::stat(f.path.c_str(), &by_name), 0);
    // Device and inode together identify a file, so this holds however the path is spelled.
    EXPECT_EQ(by_id.st_dev, by_name.st_dev);
    EXPECT_EQ(by_id.st_ino, by_name.st_ino);
    EXPECT_EQ(nqx::file_path(f.fid), f.path);

    EXPECT_FALSE(nqx::file_status(-1, &by_id));
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_FILE_ID);
    EXPECT_EQ(nqx::file_path(-1), "");
}

TEST(FileQuery, RefInUseUnderAnyTag) {
    Opened f;
    ASSERT_NE(f.fid, -1);
    put(f.fid, kTag, 9);
    EXPECT_TRUE(nqx::ref_in_use(f.fid, 9));
    EXPECT_FALSE(nqx::ref_in_use(f.fid, 10));
    ASSERT_EQ(Hdeldd(f.fid, kTag, 9), 0);
    EXPECT_FALSE(nqx::ref_in_use(f.fid, 9));
    EXPECT_FALSE(nqx::ref_in_use(-1, 9));
}

TEST(FileQuery, AWalkContinuesFromItsPlace) {
    Opened f;
    ASSERT_NE(f.fid, -1);
    // The refs are deliberately out of numeric order, so a walk sorted by ref would give 1, 5, 8
    // and fail. The element under kTag + 1 must not turn up.
    for (uint16_t ref : {5, 1, 8}) put(f.fid, kTag, ref);
    put(f.fid, kTag + 1, 2);
    std::vector<uint16_t> seen;
    int64_t place = 0;
    for (;;) {
        int32_t aid = nqx::start_read_from(f.fid, kTag, NQX_WILDCARD, place);
        if (aid == -1) break;
        seen.push_back(ref_of(aid));
        int64_t at = nqx::access_place(aid);
        ASSERT_GE(at, place);
        // The start place is inclusive, so one is added to get past the element just seen; without
        // it the loop would find the same element again.
        place = at + 1;
        ASSERT_EQ(Hendaccess(aid), 0);
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{5, 1, 8}));
    EXPECT_EQ(HEvalue(1), 0) << "the end of a walk is no failure";
    // The low 32 bits of this place are zero: cut to 32 bits it would become 0 and find ref 5.
    EXPECT_EQ(nqx::start_read_from(f.fid, kTag, NQX_WILDCARD, int64_t{1} << 40), -1);
    EXPECT_EQ(nqx::access_place(-1), -1);
    EXPECT_EQ(nqx::start_read_from(-1, kTag, 0, 0), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_FILE_ID);
}

TEST(FileQuery, PlacesHoldAcrossAReopen) {
    Opened f;
    ASSERT_NE(f.fid, -1);
    for (uint16_t ref : {4, 6, 7}) put(f.fid, kTag, ref);
    int32_t aid = Hstartread(f.fid, kTag, 6);
    ASSERT_NE(aid, -1);
    const int64_t place = nqx::access_place(aid);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(f.fid), 0);
    f.fid = Hopen(f.path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(f.fid, -1);
    // Starting at the saved place gives ref 6 itself, not the element after it.
    aid = nqx::start_read_from(f.fid, kTag, NQX_WILDCARD, place);
    ASSERT_NE(aid, -1);
    EXPECT_EQ(ref_of(aid), 6);
    ASSERT_EQ(Hnextread(aid, kTag, NQX_WILDCARD, NQX_SEEK_CUR), 0);
    EXPECT_EQ(ref_of(aid), 7);
    ASSERT_EQ(Hendaccess(aid), 0);
}

}  // namespace
