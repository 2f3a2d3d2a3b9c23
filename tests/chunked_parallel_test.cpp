// Chunks stored together are encoded on worker threads: whatever the thread
// count, the file holds the same bytes and a failure is reported with the
// same error stack as on one thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "nqx.h"
#include "special_fixtures.h"
#include "storage/special.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kTag = 4100;

// Chooses the thread count for one test, and restores the default.
struct Threads {
    explicit Threads(size_t n) { nqx::chunked::set_encode_threads(n); }
    ~Threads() { nqx::chunked::set_encode_threads(0); }
};

// Values that compress a little, different in every chunk.
Bytes field(size_t n, uint32_t seed) {
    Bytes v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<uint8_t>((i / 64) % 200 + (i % 16 == 0 ? (x >> 24) & 7 : 0));
    }
    return v;
}

struct Case {
    const char *name;
    nqx_chunk_layout layout;
    // How the data reach the element: Hwrite in pieces of this many bytes, or
    // (0) whole chunks through HMCwritechunk, every other one first.
    int32_t piece;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

nqx_chunk_layout jpeg_layout() {
    auto l = nqxtest::chunk_layout(1, {4096, 2048}, {256, 256}, NQX_COMP_JPEG);
    l.comp_params.jpeg.quality = 90;
    l.comp_params.jpeg.force_baseline = 1;
    l.comp_params.jpeg.rows = 256;
    l.comp_params.jpeg.columns = 256;
    return l;
}

const Case kCases[] = {
    // 48 chunks of 1 MiB: more than the cache holds, so chunks leave it while
    // the data arrive, and again later when the first ones are rewritten.
    {"DeflateThroughTheCache", nqxtest::chunk_layout(4, {384, 32768}, {8, 32768}, NQX_COMP_DEFLATE, 1), 3 << 20 | 12345},
    {"DeflateWholeChunks", nqxtest::chunk_layout(4, {384, 32768}, {8, 32768}, NQX_COMP_DEFLATE, 1), 0},
    // 128 chunks of 64 KiB that all stay cached: stored together at the end.
    {"JpegAtTheEnd", jpeg_layout(), 1 << 20},
};

Bytes write_file(const std::string &path, const Case &c, size_t threads) {
    Threads t(threads);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HMCcreate(fid, kTag, 1, &c.layout);
    EXPECT_NE(aid, -1);
    int64_t length = c.layout.value_size;
    for (int i = 0; i < c.layout.rank; i++) length *= c.layout.dims[i];
    Bytes data = field(static_cast<size_t>(length), 7);
    if (c.piece > 0) {
        for (int32_t at = 0; at < length; at += c.piece) {
            int32_t n = static_cast<int32_t>(std::min<int64_t>(c.piece, length - at));
            EXPECT_EQ(Hwrite(aid, n, data.data() + at), n);
        }
        // The first chunks again, with other values: they are stored anew.
        EXPECT_EQ(Hseek(aid, 0, NQX_SEEK_SET), 0);
        Bytes again = field(static_cast<size_t>(c.piece), 8);
        EXPECT_EQ(Hwrite(aid, c.piece, again.data()), c.piece);
    } else {
        size_t chunk = static_cast<size_t>(c.layout.value_size) * static_cast<size_t>(c.layout.chunk_dims[0]) *
                       static_cast<size_t>(c.layout.chunk_dims[1]);
        int32_t rows = c.layout.dims[0] / c.layout.chunk_dims[0];
        for (int pass = 0; pass < 2; pass++)
            for (int32_t r = pass; r < rows; r += 2) {
                int32_t origin[2] = {r, 0};
                EXPECT_EQ(HMCwritechunk(aid, origin, data.data() + chunk * static_cast<size_t>(r)), 0);
            }
    }
    EXPECT_EQ(Hendaccess(aid), 0);
    EXPECT_EQ(Hclose(fid), 0);
    return nqxtest::read_file(path);
}

class ChunkedParallel : public ::testing::TestWithParam<Case> {};

TEST_P(ChunkedParallel, FourThreadsWriteTheBytesOfOne) {
    nqxtest::TempDir dir;
    Bytes one = write_file(dir.file("one.nqx"), GetParam(), 1);
    Bytes four = write_file(dir.file("four.nqx"), GetParam(), 4);
    EXPECT_EQ(one.size(), four.size());
    EXPECT_TRUE(one == four) << "the files differ";
    // And what was written reads back (through the default thread count).
    int32_t fid = Hopen(dir.file("four.nqx").c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, kTag, 1);
    Bytes back = nqxtest::read_in_pieces(aid, 1 << 20);
    Hendaccess(aid);
    Hclose(fid);
    Bytes want = field(back.size(), 7);
    const Case &c = GetParam();
    if (c.piece > 0) {
        Bytes again = field(static_cast<size_t>(c.piece), 8);
        std::copy(again.begin(), again.end(), want.begin());
    }
    if (c.layout.comp_type == NQX_COMP_JPEG) {
        ASSERT_EQ(back.size(), want.size());
        int worst = 0;
        for (size_t i = 0; i < back.size(); i++) worst = std::max(worst, std::abs(back[i] - want[i]));
        EXPECT_LE(worst, 40);  // lossy, but the image's own
    } else {
        EXPECT_TRUE(back == want);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChunkedParallel, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The whole error stack as text.
std::string error_stack() {
    std::FILE *f = std::tmpfile();
    HEprint(f, 0);
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    size_t got = std::fread(text.data(), 1, text.size(), f);
    text.resize(got);
    std::fclose(f);
    return text;
}

// The header's JPEG rows patched to differ from the chunks' rows: every
// chunk fails to encode, on whichever thread, with the codec's own code.
TEST(ChunkedParallelErrors, AFailingChunkIsReportedAsOnOneThread) {
    nqxtest::TempDir dir;
    auto run = [&](size_t threads, std::string *stack) {
        Threads t(threads);
        std::string path = dir.file("e" + std::to_string(threads) + ".nqx");
        auto l = jpeg_layout();
        l.dims[0] = 1024;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        EXPECT_EQ(Hendaccess(HMCcreate(fid, kTag, 1, &l)), 0);
        EXPECT_EQ(Hclose(fid), 0);
        nqxtest::patch_header(path, kTag, 1, 14 + 8 * 2 + 4 + 8, nqxtest::be32(255));
        fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
        int32_t aid = Hstartwrite(fid, kTag, 1, 0);
        Bytes data = field(1024 * 2048, 3);
        EXPECT_EQ(Hwrite(aid, static_cast<int32_t>(data.size()), data.data()), static_cast<int32_t>(data.size()));
        EXPECT_EQ(Hendaccess(aid), -1);
        *stack = error_stack();
        EXPECT_EQ(HEvalue(1), NQX_E_CODEC_LENGTH) << *stack;
        Hclose(fid);
        return nqxtest::read_file(path);
    };
    std::string stack1, stack4;
    Bytes one = run(1, &stack1);
    Bytes four = run(4, &stack4);
    EXPECT_EQ(stack1, stack4);
    EXPECT_NE(stack1.find("NQX error 55"), std::string::npos) << stack1;
    EXPECT_TRUE(one == four);
}

}  // namespace
