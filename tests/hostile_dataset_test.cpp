// Damaged dataset data: plain data shorter than its dataset is damage for
// every reader (the missing part is not zeros), longer data stays readable,
// and a failing read leaves the caller's buffer untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "element_fixtures.h"
#include "mfnqx.h"
#include "nqx.h"
#include "sd_fixtures.h"
#include "support.h"

using namespace nqxtest;
using Bytes = std::vector<uint8_t>;

namespace {

const std::vector<int32_t> kDims = {6, 7};
constexpr int32_t kType = NQX_NT_INT16;
constexpr uint8_t kGuard = 0xEE;
const int64_t kBytes = 6 * 7 * 2;

// A file with one plain dataset "d" and the ref of its data element.
uint16_t make_plain(const std::string &path, Bytes *values) {
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    EXPECT_NE(sd, -1);
    int32_t sds = SDcreate(sd, "d", kType, 2, kDims.data());
    EXPECT_NE(sds, -1);
    *values = sd_pattern(sd_product(kDims), 2, 5);
    const int32_t start[2] = {0, 0};
    EXPECT_EQ(SDwritedata(sds, start, nullptr, kDims.data(), values->data()), 0);
    EXPECT_EQ(SDendaccess(sds), 0);
    EXPECT_EQ(SDend(sd), 0);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    auto data = walk(fid, NQX_TAG_SD_DATA, NQX_WILDCARD);
    Hclose(fid);
    EXPECT_EQ(data.size(), 1u);
    return data.empty() ? 0 : data[0].ref;
}

// How the values are read into buf (room for them all): 0 or -1.
using Reader = std::function<int32_t(const std::string &path, uint8_t *buf)>;

int32_t read_sd(const std::string &path, uint8_t *buf) {
    int32_t sd = SDstart(path.c_str(), NQX_SD_READ);
    int32_t sds = SDselect(sd, SDnametoindex(sd, "d"));
    const int32_t start[2] = {0, 0};
    int32_t rc = SDreaddata(sds, start, nullptr, kDims.data(), buf);
    nqx_error_t e = HEvalue(1);
    SDendaccess(sds);
    SDend(sd);
    if (rc != 0) HEpush(e, "read_sd", __FILE__, __LINE__);  // the read's code, for the test
    return rc;
}

int32_t read_dfsd(const std::string &path, uint8_t *buf) {
    DFSDrestart();
    int32_t rank = 0, dims[2] = {0, 0};
    if (DFSDgetdims(path.c_str(), &rank, dims, 2) != 0) return -2;
    return DFSDgetdata(path.c_str(), rank, dims, buf);
}

struct LengthCase {
    const char *name;
    int32_t delta;  // added to the data element's length
    Reader read;
};

void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.name; }

class PlainDataLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PlainDataLength, ShorterIsDamageLongerReads) {
    const LengthCase &c = GetParam();
    TempDir dir;
    const std::string f = dir.file("d.nqx");
    Bytes values;
    const uint16_t ref = make_plain(f, &values);
    ASSERT_TRUE(set_dd_length(f, NQX_TAG_SD_DATA, ref, static_cast<int32_t>(kBytes + c.delta)));
    if (c.delta > 0) {  // room at the end, so that the longer element stays inside the file
        Bytes b = read_file(f);
        b.resize(b.size() + static_cast<size_t>(c.delta) + 64, 0);
        write_file(f, b);
    }
    Bytes buf(static_cast<size_t>(kBytes) + 32, kGuard);
    if (c.delta < 0) {
        EXPECT_EQ(c.read(f, buf.data()), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_DAMAGED_DATASET) << HEstring(HEvalue(1));
        for (size_t i = 0; i < buf.size(); i++) ASSERT_EQ(buf[i], kGuard) << "byte " << i;
        return;
    }
    ASSERT_EQ(c.read(f, buf.data()), 0) << HEstring(HEvalue(1));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + kBytes), values);
    for (size_t i = static_cast<size_t>(kBytes); i < buf.size(); i++) ASSERT_EQ(buf[i], kGuard) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, PlainDataLength,
    ::testing::Values(LengthCase{"sd_short_by_one_value", -2, read_sd},
                      LengthCase{"sd_short_by_one_byte", -1, read_sd},
                      LengthCase{"sd_empty", -kBytes, read_sd},
                      LengthCase{"sd_longer", 4, read_sd},
                      LengthCase{"dfsd_short_by_one_value", -2, read_dfsd},
                      LengthCase{"dfsd_short_by_one_byte", -1, read_dfsd},
                      LengthCase{"dfsd_empty", -kBytes, read_dfsd},
                      LengthCase{"dfsd_longer", 4, read_dfsd}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PlainDataLength, ChunkprobeReportsShortDataAsAFailure) {
    TempDir dir;
    const std::string f = dir.file("d.nqx");
    Bytes values;
    const uint16_t ref = make_plain(f, &values);
    auto good = run_program("chunkprobe", {f, "d"});
    ASSERT_EQ(good.status, 0) << good.out << good.err;
    ASSERT_TRUE(set_dd_length(f, NQX_TAG_SD_DATA, ref, static_cast<int32_t>(kBytes - 2)));
    auto r = run_program("chunkprobe", {f, "d"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
}

// A description (or file attribute) record may be up to 64 MiB long; one
// whose DD claims that much in a small file is damage found before the
// memory is taken, so even a reader short of memory fails cleanly.
TEST(HostileRecordLength, DescriptionClaimingMoreThanTheFileIsDamage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#else
    TempDir dir;
    const std::string f = dir.file("d.nqx");
    Bytes values;
    make_plain(f, &values);
    int32_t fid = Hopen(f.c_str(), NQX_ACC_READ, 0);
    auto desc = walk(fid, NQX_TAG_SD_DESC, NQX_WILDCARD);
    Hclose(fid);
    ASSERT_EQ(desc.size(), 1u);
    ASSERT_TRUE(set_dd_length(f, NQX_TAG_SD_DESC, desc[0].ref, 64 << 20));
    RunOptions o;
    o.memory_limit = int64_t{40} << 20;  // the program needs far less; the claim far more
    for (const std::vector<std::string> &args : {std::vector<std::string>{f}, {f, "d"}}) {
        RunResult r = run_program_with("chunkprobe", args, o);
        EXPECT_EQ(r.signal, 0) << r.out << r.err;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
    }
#endif
}

}  // namespace

// ---- External data: unwritten values read as 0, a file cut short is damage ----

namespace {

struct ExternalCase {
    const char *name;
    // Writes some values through sds into `expect` (the values as they must
    // read back; the rest stays 0).
    std::function<void(int32_t sds, std::vector<int16_t> &expect)> write;
};

void PrintTo(const ExternalCase &c, std::ostream *os) { *os << c.name; }

class ExternalData : public ::testing::TestWithParam<ExternalCase> {};

std::vector<int16_t> read_all(int32_t sds, int32_t *rc) {
    std::vector<int16_t> got(static_cast<size_t>(sd_product(kDims)), -1);
    const int32_t start[2] = {0, 0};
    *rc = SDreaddata(sds, start, nullptr, kDims.data(), got.data());
    return got;
}

TEST_P(ExternalData, UnwrittenValuesReadAsZero) {
    const ExternalCase &c = GetParam();
    TempDir dir;
    const std::string f = dir.file("d.nqx"), ext = dir.file("d.ext");
    std::vector<int16_t> expect(static_cast<size_t>(sd_product(kDims)), 0);
    int32_t sd = SDstart(f.c_str(), NQX_SD_CREATE);
    int32_t sds = SDcreate(sd, "d", kType, 2, kDims.data());
    ASSERT_EQ(SDsetexternalfile(sds, ext.c_str(), 16), 0) << HEstring(HEvalue(1));
    c.write(sds, expect);
    int32_t rc = -1;
    EXPECT_EQ(read_all(sds, &rc), expect);
    EXPECT_EQ(rc, 0) << HEstring(HEvalue(1));
    ASSERT_EQ(SDendaccess(sds), 0);
    ASSERT_EQ(SDend(sd), 0);

    // And so it stays in a later run; until someone cuts the file short.
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut);
        if (cut) std::filesystem::resize_file(ext, 16 + kBytes - 1);
        sd = SDstart(f.c_str(), NQX_SD_READ);
        sds = SDselect(sd, 0);
        std::vector<int16_t> got = read_all(sds, &rc);
        if (cut) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(HEvalue(1), NQX_E_EXTERNAL) << HEstring(HEvalue(1));
        } else {
            EXPECT_EQ(rc, 0) << HEstring(HEvalue(1));
            EXPECT_EQ(got, expect);
        }
        SDendaccess(sds);
        SDend(sd);
    }
}

void write_slab(int32_t sds, std::vector<int16_t> &expect, std::vector<int32_t> start,
                std::vector<int32_t> stride, std::vector<int32_t> edge) {
    std::vector<int16_t> v(static_cast<size_t>(edge[0]) * edge[1]);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<int16_t>(100 + i);
    ASSERT_EQ(SDwritedata(sds, start.data(), stride.data(), edge.data(), v.data()), 0) << HEstring(HEvalue(1));
    size_t k = 0;
    for (int32_t i = 0; i < edge[0]; i++)
        for (int32_t j = 0; j < edge[1]; j++) {
            const int32_t r = start[0] + i * stride[0], col = start[1] + j * stride[1];
            expect[static_cast<size_t>(r * kDims[1] + col)] = v[k++];
        }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ExternalData,
    ::testing::Values(
        ExternalCase{"nothing_written", [](int32_t, std::vector<int16_t> &) {}},
        ExternalCase{"first_row", [](int32_t sds, auto &e) { write_slab(sds, e, {0, 0}, {1, 1}, {1, 7}); }},
        ExternalCase{"middle_block", [](int32_t sds, auto &e) { write_slab(sds, e, {2, 2}, {1, 1}, {2, 3}); }},
        ExternalCase{"strided", [](int32_t sds, auto &e) { write_slab(sds, e, {1, 0}, {2, 3}, {3, 3}); }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// ---- A chunk the file claims to be large, read short of memory ----------------

namespace {

TEST(HostileChunk, CompactorShortOfMemoryFailsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#else
    TempDir dir;
    const std::string f = dir.file("c.nqx");
    int32_t sd = SDstart(f.c_str(), NQX_SD_CREATE);
    const int32_t dims[2] = {8192, 8192};
    int32_t sds = SDcreate(sd, "d", NQX_NT_UINT8, 2, dims);
    nqx_chunk_def def{};
    def.chunk_lengths[0] = 8192;  // one chunk of 64 MiB, never written
    def.chunk_lengths[1] = 8192;
    ASSERT_EQ(SDsetchunk(sds, &def, NQX_CHUNK), 0) << HEstring(HEvalue(1));
    ASSERT_EQ(SDendaccess(sds), 0);
    ASSERT_EQ(SDend(sd), 0);
    RunOptions o;
    o.memory_limit = int64_t{40} << 20;
    o.cwd = dir.path().string();
    RunResult r = run_program_with("compactor", {"c.nqx", "out.nqx"}, o);
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    EXPECT_NE(r.status, 0) << r.out << r.err;  // it could not copy the data
#endif
}

}  // namespace
