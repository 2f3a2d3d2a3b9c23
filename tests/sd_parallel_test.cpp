// Chunks leaving the cache together are encoded on several threads: the
// file's bytes are those of a one-thread run, and the data read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mfnqx.h"
#include "sd_fixtures.h"
#include "storage/special.h"
#include "support.h"

namespace {

// 48 chunks of 1 MiB, more than the chunk cache holds, deflated.
std::vector<uint8_t> write_field(const std::string &path, size_t threads) {
    nqx::chunked::set_encode_threads(threads);
    const int32_t dims[2] = {768, 16384}, start[2] = {0, 0};
    std::vector<uint16_t> v(static_cast<size_t>(dims[0]) * dims[1]);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint16_t>((i / 97) ^ (i % 13));
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    int32_t sds = SDcreate(sd, "field", NQX_NT_UINT16, 2, dims);
    nqx_chunk_def def{};
    def.comp.chunk_lengths[0] = 32;
    def.comp.chunk_lengths[1] = 16384;
    def.comp.comp_type = NQX_COMP_DEFLATE;
    def.comp.params.deflate.level = 1;
    EXPECT_EQ(SDsetchunk(sds, &def, NQX_CHUNK | NQX_COMP), 0);
    for (int32_t r = 0; r < dims[0]; r += 64) {
        const int32_t s[2] = {r, 0}, e[2] = {64, dims[1]};
        EXPECT_EQ(SDwritedata(sds, s, nullptr, e, v.data() + static_cast<size_t>(r) * dims[1]), 0);
    }
    EXPECT_EQ(SDendaccess(sds), 0);
    EXPECT_EQ(SDend(sd), 0);
    nqx::chunked::set_encode_threads(0);
    sd = SDstart(path.c_str(), NQX_SD_READ);
    std::vector<uint16_t> back(v.size());
    EXPECT_EQ(SDreaddata(SDselect(sd, 0), start, nullptr, dims, back.data()), 0);
    EXPECT_EQ(back, v);
    SDend(sd);
    return nqxtest::read_file(path);
}

TEST(SdParallelChunks, FourThreadsWriteTheBytesOfOne) {
    nqxtest::TempDir dir;
    auto one = write_field(dir.file("one.nqx"), 1);
    auto four = write_field(dir.file("four.nqx"), 4);
    EXPECT_EQ(one.size(), four.size());
    EXPECT_TRUE(one == four);
}

}  // namespace
