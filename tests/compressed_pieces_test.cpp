// A compressed (not chunked) dataset written in pieces, in any order, ends
// as one stream: the file holds no superseded streams, and its size follows
// the data, not the number of pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "element_fixtures.h"
#include "mfnqx.h"
#include "nqx.h"
#include "support.h"

using namespace nqxtest;

namespace {

// One byte per value, so the dataset is 200 * 1024 = 204,800 bytes before compression.
constexpr int32_t kRows = 200, kCols = 1024;

// Row r: a slowly changing pattern that deflate packs well.
std::vector<uint8_t> row(int32_t r) {
    std::vector<uint8_t> v(kCols);
    // Column 130 of row 1 gives 7 + 2 = 9. The sum wraps at 256, so row 37 starts with 259 & 0xFF
    // = 3. Since 7 is odd, no two of the 200 rows start with the same value, and a row stored in
    // the wrong place is noticed.
    for (int32_t c = 0; c < kCols; c++) v[static_cast<size_t>(c)] = static_cast<uint8_t>((r * 7 + c / 64) & 0xFF);
    return v;
}

struct PiecesCase {
    const char *name;
    // Writes the dataset's values through sds.
    std::function<void(int32_t sds)> write;
};

// GoogleTest finds this overload by argument type and prints the name instead of the bytes of the
// struct.
void PrintTo(const PiecesCase &c, std::ostream *os) { *os << c.name; }

// Writes one full row as a 1 by kCols slab starting at {r, 0}, so the order of calls alone decides
// the order in which pieces arrive.
void write_row(int32_t sds, int32_t r) {
    const int32_t start[2] = {r, 0}, edge[2] = {1, kCols};
    auto v = row(r);
    ASSERT_EQ(SDwritedata(sds, start, nullptr, edge, v.data()), 0) << HEstring(HEvalue(1));
}

// Joins the rows in order and writes them in a single call. This is also how the reference file
// for the size check is made.
void write_whole(int32_t sds) {
    std::vector<uint8_t> all;
    for (int32_t r = 0; r < kRows; r++) {
        auto v = row(r);
        all.insert(all.end(), v.begin(), v.end());
    }
    const int32_t start[2] = {0, 0}, edge[2] = {kRows, kCols};
    ASSERT_EQ(SDwritedata(sds, start, nullptr, edge, all.data()), 0) << HEstring(HEvalue(1));
}

class CompressedPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(CompressedPieces, EndAsOneStream) {
    const PiecesCase &c = GetParam();
    TempDir dir;
    const std::string f = dir.file("c.nqx"), ref_file = dir.file("whole.nqx");
    // Both files go through the same steps and differ just in the write function. Compression is
    // set before the first value is written, and the dataset and file are closed before anything
    // is checked.
    auto make = [](const std::string &path, const std::function<void(int32_t)> &write) {
        int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
        ASSERT_NE(sd, -1);
        const int32_t dims[2] = {kRows, kCols};
        int32_t sds = SDcreate(sd, "d", NQX_NT_UINT8, 2, dims);
        ASSERT_NE(sds, -1);
        nqx_comp_params p{};
        p.words[0] = 6;
        ASSERT_EQ(SDsetcompress(sds, NQX_COMP_DEFLATE, &p), 0) << HEstring(HEvalue(1));
        write(sds);
        ASSERT_EQ(SDendaccess(sds), 0) << HEstring(HEvalue(1));
        ASSERT_EQ(SDend(sd), 0);
    };
    // The yardstick for the size: the same values, written once.
    make(ref_file, write_whole);
    make(f, c.write);

    // The values.
    int32_t sd = SDstart(f.c_str(), NQX_SD_READ);
    int32_t sds = SDselect(sd, 0);
    std::vector<uint8_t> got(static_cast<size_t>(kRows) * kCols);
    const int32_t start[2] = {0, 0}, edge[2] = {kRows, kCols};
    ASSERT_EQ(SDreaddata(sds, start, nullptr, edge, got.data()), 0) << HEstring(HEvalue(1));
    // Comparing row by row names the first wrong row in the failure message.
    for (int32_t r = 0; r < kRows; r++)
        ASSERT_EQ(std::vector<uint8_t>(got.begin() + r * kCols, got.begin() + (r + 1) * kCols), row(r)) << r;
    SDendaccess(sds);
    SDend(sd);

    // One stream, and a file of about the size the whole write gives.
    int32_t fid = Hopen(f.c_str(), NQX_ACC_READ, 0);
    // A stream left behind by an earlier piece would still have its DD and raise this count above
    // one.
    EXPECT_EQ(walk(fid, NQX_TAG_SPECIAL_DATA, NQX_WILDCARD).size(), 1u);
    Hclose(fid);
    const auto size = std::filesystem::file_size(f), whole = std::filesystem::file_size(ref_file);
    // The count above cannot see space that no DD names any more; the size can. The 128 bytes of
    // slack leave room for small extras, such as the attribute that one case adds and the
    // reference file lacks.
    EXPECT_LE(size, whole + 128) << "whole write: " << whole;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, CompressedPieces,
    ::testing::Values(
        PiecesCase{"rows_in_order", [](int32_t sds) { for (int32_t r = 0; r < kRows; r++) write_row(sds, r); }},
        PiecesCase{"rows_last_to_first",
                   [](int32_t sds) { for (int32_t r = kRows - 1; r >= 0; r--) write_row(sds, r); }},
        PiecesCase{"odd_rows_then_even",
                   [](int32_t sds) {
                       // Row 0 is missing during the whole first pass, and each later even row
                       // falls beside rows already written.
                       for (int32_t r = 1; r < kRows; r += 2) write_row(sds, r);
                       for (int32_t r = 0; r < kRows; r += 2) write_row(sds, r);
                   }},
        PiecesCase{"whole_then_attribute",
                   [](int32_t sds) {
                       // The attribute is set while the dataset is still open, after its values
                       // are complete, and must not cause a second stream.
                       write_whole(sds);
                       const int32_t v = 7;
                       ASSERT_EQ(SDsetattr(sds, "a", NQX_NT_INT32, 1, &v), 0) << HEstring(HEvalue(1));
                   }},
        PiecesCase{"rows_read_back_between",
                   [](int32_t sds) {
                       // Each read comes while the lower rows are still unwritten. It must return
                       // the row just written, and the switching between writing and reading must
                       // still end in one stream.
                       for (int32_t r = kRows - 1; r >= 0; r--) {
                           write_row(sds, r);
                           std::vector<uint8_t> back(kCols);
                           const int32_t start[2] = {r, 0}, edge[2] = {1, kCols};
                           ASSERT_EQ(SDreaddata(sds, start, nullptr, edge, back.data()), 0);
                           ASSERT_EQ(back, row(r));
                       }
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
