// elemlist -s on compressed and chunked elements, and on a special element of
// a kind the library does not know (made by hand): whole outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nqx.h"
#include "special_fixtures.h"
#include "support.h"

namespace {

// Builds one file with five compressed and three chunked elements, lets the library close it, then
// overwrites header bytes in place so that three elements carry codes the program has no words
// for. Each test makes its own copy, runs the program in that directory under one special tag, and
// compares exit status, output and error text. The tag to filter by is the special form, which is
// the base tag plus 16384: 7001 + 16384 = 23385.
constexpr uint16_t kCompTag = 7001;   // special form 23385
constexpr uint16_t kChunkTag = 7002;  // special form 23386

using nqxtest::patch_header;

std::string make_file(const nqxtest::TempDir &dir) {
    std::string path = dir.file("s.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    std::vector<uint8_t> data(1000, 'q');
    uint16_t ref = 1;
    // Refs 1 to 5 follow the order of this list, so moving a type also changes which element the
    // patches below hit.
    for (int32_t type : {NQX_COMP_RLE, NQX_COMP_SKPHUFF, NQX_COMP_DEFLATE, NQX_COMP_RLE, NQX_COMP_RLE}) {
        int32_t aid = HCcreate(fid, kCompTag, ref++, NQX_MODEL_STANDARD, type, nullptr);
        Hwrite(aid, 1000, data.data());
        Hendaccess(aid);
    }
    // The whole element is 4 * 10 * 20 * 30 = 24000 bytes, and one chunk is 4 * 2 * 5 * 7 = 280.
    auto l = nqxtest::chunk_layout(4, {10, 20, 30}, {2, 5, 7});
    Hendaccess(HMCcreate(fid, kChunkTag, 1, &l));
    // Without dimensions both products are empty, which leaves the 4 bytes of a single item for
    // the length and for the chunk.
    l.rank = 0;
    Hendaccess(HMCcreate(fid, kChunkTag, 2, &l));
    Hendaccess(HMCcreate(fid, kChunkTag, 3, &l));
    Hclose(fid);
    // Refs 4 and 5 are changed in different fields, so each must list one unknown word beside one
    // that is still right.
    patch_header(path, kCompTag, 4, 10, {0, 0, 0, 7});     // compression type 7
    patch_header(path, kCompTag, 5, 6, {0, 0, 0, 1});      // modeling type 1
    patch_header(path, kChunkTag, 3, 0, {0, 4});           // kind 4
    return path;
}

TEST(ElemlistSpecial, CompressedElements) {
    nqxtest::TempDir dir;
    make_file(dir);
    auto r = nqxtest::run_program("elemlist", {"-s", "-t", "23385", "s.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
        "s.nqx:\n"
        "File library version: Major= 1, Minor=0, Release=0\n"
        "String=NQX storage library 1.0.0\n"
        "\n"
        "Unknown Tag                   : (tag 23385)\n"
        "\tRef no      1\t    1000 bytes\n"
        "\tCompressed Element: compression type: Run-Length  modeling type Standard\n"
        "\tRef no      2\t    1000 bytes\n"
        "\tCompressed Element: compression type: Skipping Huffman  modeling type Standard\n"
        "\tRef no      3\t    1000 bytes\n"
        "\tCompressed Element: compression type: Deflated  modeling type Standard\n"
        "\tRef no      4\t    1000 bytes\n"
        "\tCompressed Element: compression type: Unknown  modeling type Standard\n"
        "\tRef no      5\t    1000 bytes\n"
        "\tCompressed Element: compression type: Run-Length  modeling type Unknown\n"
        "\n"
        "Empty (tag 1): 15 slots\n"
        "\n");
}

TEST(ElemlistSpecial, ChunkedAndUnknownKinds) {
    nqxtest::TempDir dir;
    make_file(dir);
    auto r = nqxtest::run_program("elemlist", {"-s", "-t", "23386", "s.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The 15 empty slots belong to the whole file: both tests expect the same count under
    // different tag filters.
    EXPECT_EQ(r.out,
        "s.nqx:\n"
        "File library version: Major= 1, Minor=0, Release=0\n"
        "String=NQX storage library 1.0.0\n"
        "\n"
        "Unknown Tag                   : (tag 23386)\n"
        "\tRef no      1\t   24000 bytes\n"
        "\tChunked Element: \n"
        " \tlogical size: 280\n"
        " \tnumber of dimensions: 3 \n"
        "\tarray of chunk lengths for each dimension:\t 2\t 5\t 7\n"
        "\tRef no      2\t       4 bytes\n"
        "\tChunked Element: \n"
        " \tlogical size: 4\n"
        " \tnumber of dimensions: 0 \n"
        "\tarray of chunk lengths for each dimension:\n"
        "\tRef no      3\t       4 bytes\n"
        "\tDo not understand special element type 4\n"
        "\n"
        "Empty (tag 1): 15 slots\n"
        "\n");
}

}  // namespace
