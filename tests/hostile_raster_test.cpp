// Hostile and damaged image records: a length the file cannot hold never
// makes a reader allocate it (the programs run short of memory on purpose),
// a failing read leaves the caller's buffer untouched, and a record that
// names a missing element is damage.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "element_fixtures.h"
#include "nqx.h"
#include "nqx_records.h"
#include "raster_fixtures.h"
#include "support.h"

using namespace nqxtest;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int32_t kW = 40, kH = 24;
constexpr uint8_t kGuard = 0xEE;
constexpr int32_t kHugeLength = 0x7FFFFFFF;
// Room for the programs and the library, but not for a 2^31 - 1 byte buffer.
constexpr int64_t kMemoryLimit = int64_t{3} << 29;

void set_length(const std::string &path, uint16_t tag, uint16_t ref, int32_t length) {
    ASSERT_TRUE(set_dd_length(path, tag, ref, length)) << tag << "/" << ref;
}

// The ref of the file's only 8-bit or 24-bit image.
uint16_t image_ref(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1);
    uint16_t ref = 0;
    int32_t aid = Hstartread(fid, NQX_TAG_RASTER_GROUP, NQX_WILDCARD);
    EXPECT_NE(aid, -1);
    Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
    Hendaccess(aid);
    Hclose(fid);
    return ref;
}

IndexedImage sample_indexed() {
    IndexedImage im;
    im.width = kW;
    im.height = kH;
    im.pixels = noise(static_cast<size_t>(kW) * kH, 7);
    im.palette = rainbow_palette();
    return im;
}

// ---- Lengths the file cannot hold, through each program --------------------------

enum class Kind { indexed, rgb };

struct HostileCase {
    const char *name;
    Kind kind;
    uint16_t compress;  // of the 8-bit image
    uint16_t tag;       // whose DD claims 2^31 - 1 bytes
    // The program and its arguments, given the input and a scratch output.
    std::function<std::pair<std::string, std::vector<std::string>>(const std::string &, const std::string &)> run;
    bool fails;  // the program's status is a failure (gifexport passes over damage)
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileLength : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileLength, ProgramFailsCleanlyShortOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#else
    const HostileCase &c = GetParam();
    TempDir dir;
    const std::string in = dir.file("in.nqx"), out = dir.file("out.nqx");
    if (c.kind == Kind::indexed) {
        ASSERT_TRUE(add_indexed(in, sample_indexed(), c.compress));
    } else {
        RgbImage im;
        im.width = kW;
        im.height = kH;
        im.pixels = noise(static_cast<size_t>(kW) * kH * 3, 3);
        ASSERT_TRUE(add_rgb(in, im));
    }
    set_length(in, c.tag, image_ref(in), kHugeLength);
    auto [program, args] = c.run(in, out);
    RunOptions o;
    o.memory_limit = kMemoryLimit;
    o.cwd = dir.path().string();
    RunResult r = run_program_with(program, args, o);
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_NE(r.status, 134) << r.out << r.err;
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    if (c.fails) {
        EXPECT_NE(r.status, 0) << r.out << r.err;
    }
#endif
}

using Args = std::pair<std::string, std::vector<std::string>>;
Args rasterdump(const std::string &in, const std::string &) { return {"rasterdump", {in, "-r"}}; }
Args gifexport(const std::string &in, const std::string &out) { return {"gifexport", {in, out + ".gif"}}; }
Args truecolor(const std::string &in, const std::string &out) { return {"truecolor", {in, out}}; }
Args imgsqueeze(const std::string &in, const std::string &out) { return {"imgsqueeze", {out, "-r", in}}; }
Args imgstack(const std::string &in, const std::string &out) { return {"imgstack", {in, "-o", out}}; }
Args quantize8(const std::string &in, const std::string &out) { return {"quantize8", {in, out}}; }

constexpr uint16_t kGroup = NQX_TAG_RASTER_GROUP, kData = NQX_TAG_RASTER_IMAGE;
constexpr uint16_t kJpeg = NQX_RASTER_COMP_JPEG;

INSTANTIATE_TEST_SUITE_P(
    Programs, HostileLength,
    ::testing::Values(
        HostileCase{"rasterdump_group", Kind::indexed, 0, kGroup, rasterdump, true},
        HostileCase{"gifexport_group", Kind::indexed, 0, kGroup, gifexport, false},
        HostileCase{"truecolor_group", Kind::indexed, 0, kGroup, truecolor, true},
        HostileCase{"imgsqueeze_group", Kind::indexed, 0, kGroup, imgsqueeze, true},
        HostileCase{"imgstack_group", Kind::indexed, 0, kGroup, imgstack, true},
        HostileCase{"quantize8_group", Kind::rgb, 0, kGroup, quantize8, true},
        HostileCase{"rasterdump_jpeg_data", Kind::indexed, kJpeg, kData, rasterdump, true},
        HostileCase{"gifexport_jpeg_data", Kind::indexed, kJpeg, kData, gifexport, false},
        HostileCase{"truecolor_jpeg_data", Kind::indexed, kJpeg, kData, truecolor, true},
        HostileCase{"imgsqueeze_jpeg_data", Kind::indexed, kJpeg, kData, imgsqueeze, true},
        HostileCase{"imgstack_jpeg_data", Kind::indexed, kJpeg, kData, imgstack, true},
        HostileCase{"quantize8_rgb_data", Kind::rgb, 0, kData, quantize8, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Failing reads leave the caller's buffer untouched ------------------------------

// The internal storage (tag 20) of the file's one compressed element, cut to
// half its length: the stream ends early.
void cut_stream(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    auto entries = walk(fid, NQX_TAG_SPECIAL_DATA, NQX_WILDCARD);
    Hclose(fid);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_GT(entries[0].length, 4);
    set_length(path, NQX_TAG_SPECIAL_DATA, entries[0].ref, entries[0].length / 2);
}

// The JPEG stream of the file's image, cut short of its last rows.
void cut_jpeg(const std::string &path) {
    const uint16_t ref = image_ref(path);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    Bytes b(static_cast<size_t>(Hlength(fid, NQX_TAG_RASTER_IMAGE, ref)));
    ASSERT_EQ(Hgetelement(fid, NQX_TAG_RASTER_IMAGE, ref, b.data()), static_cast<int32_t>(b.size()));
    b.resize(b.size() * 9 / 10);
    ASSERT_EQ(Hputelement(fid, NQX_TAG_RASTER_IMAGE, ref, b.data(), static_cast<int32_t>(b.size())),
              static_cast<int32_t>(b.size()));
    ASSERT_EQ(Hclose(fid), 0);
}

void remove_data(const std::string &path) {
    const uint16_t ref = image_ref(path);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hdeldd(fid, NQX_TAG_RASTER_IMAGE, ref), 0);
    ASSERT_EQ(Hclose(fid), 0);
}

// How the image is read: into `buf`, which has room for the whole image.
using Reader = std::function<int32_t(const std::string &path, uint8_t *buf)>;

int32_t read_dfr8(const std::string &path, uint8_t *buf) {
    DFR8restart();
    int32_t w = 0, h = 0, p = 0;
    if (DFR8getdims(path.c_str(), &w, &h, &p) != 0) return -2;
    return DFR8getimage(path.c_str(), buf, w, h, nullptr);
}

int32_t read_gr(const std::string &path, uint8_t *buf, bool whole) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    int32_t gr = GRstart(fid);
    int32_t ri = GRselect(gr, 0);
    if (ri == -1) return -2;
    const int32_t start[2] = {0, 0}, stride[2] = {1, 1};
    const int32_t edge[2] = {whole ? kW : kW - 1, kH};
    int32_t rc = GRreadimage(ri, start, stride, edge, buf);
    nqx_error_t e = HEvalue(1);
    GRendaccess(ri);
    GRend(gr);
    Hclose(fid);
    HEpush(e, "read_gr", __FILE__, __LINE__);  // the code of the read, for the test
    return rc;
}

struct FailingRead {
    const char *name;
    uint16_t compress;
    std::function<void(const std::string &)> damage;
    Reader read;
    nqx_error_t expected;
};

void PrintTo(const FailingRead &c, std::ostream *os) { *os << c.name; }

class FailingImageRead : public ::testing::TestWithParam<FailingRead> {};

TEST_P(FailingImageRead, LeavesTheBufferAlone) {
    const FailingRead &c = GetParam();
    TempDir dir;
    const std::string f = dir.file("d.nqx");
    ASSERT_TRUE(add_indexed(f, sample_indexed(), c.compress));
    c.damage(f);
    Bytes buf(static_cast<size_t>(kW) * kH + 64, kGuard);
    EXPECT_EQ(c.read(f, buf.data()), -1);
    EXPECT_EQ(HEvalue(1), c.expected) << HEstring(HEvalue(1));
    for (size_t i = 0; i < buf.size(); i++) ASSERT_EQ(buf[i], kGuard) << "byte " << i;
}

constexpr uint16_t kRle = NQX_RASTER_COMP_RLE;

INSTANTIATE_TEST_SUITE_P(
    Damage, FailingImageRead,
    ::testing::Values(
        FailingRead{"rle_stream_ends_early_dfr8", kRle, cut_stream, read_dfr8, NQX_E_CODEC},
        FailingRead{"rle_stream_ends_early_gr", kRle, cut_stream,
                    [](const std::string &p, uint8_t *b) { return read_gr(p, b, true); }, NQX_E_CODEC},
        FailingRead{"rle_stream_ends_early_gr_part", kRle, cut_stream,
                    [](const std::string &p, uint8_t *b) { return read_gr(p, b, false); }, NQX_E_CODEC},
        FailingRead{"jpeg_stream_ends_early_dfr8", kJpeg, cut_jpeg, read_dfr8, NQX_E_CODEC},
        FailingRead{"jpeg_stream_ends_early_gr", kJpeg, cut_jpeg,
                    [](const std::string &p, uint8_t *b) { return read_gr(p, b, true); }, NQX_E_CODEC},
        FailingRead{"missing_data_dfr8", 0, remove_data, read_dfr8, NQX_E_DAMAGED_ELEMENT},
        FailingRead{"missing_rle_data_dfr8", kRle, remove_data, read_dfr8, NQX_E_DAMAGED_ELEMENT},
        FailingRead{"missing_jpeg_data_dfr8", kJpeg, remove_data, read_dfr8, NQX_E_DAMAGED_ELEMENT},
        FailingRead{"missing_data_gr", 0, remove_data,
                    [](const std::string &p, uint8_t *b) { return read_gr(p, b, true); },
                    NQX_E_DAMAGED_ELEMENT}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Dimensions the image data cannot hold ----------------------------------------

// A 300 record claiming an image of nearly 2^31 bytes over a 303 of a few
// hundred: reading part of it through GR (which needs the whole image in
// memory) is damage found before that memory is taken.  Run in a child short
// of memory, where taking it first would fail.
TEST(HostileDims, PartOfAnImageLargerThanItsDataIsDamage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#else
    TempDir dir;
    const std::string f = dir.file("d.nqx");
    ASSERT_TRUE(add_indexed(f, sample_indexed(), 0));
    const uint16_t ref = image_ref(f);
    int32_t fid = Hopen(f.c_str(), NQX_ACC_RDWR, 0);
    uint8_t b[NQX_IMAGE_DIM_RECORD_SIZE];
    ASSERT_EQ(Hgetelement(fid, NQX_TAG_IMAGE_DIM, ref, b), NQX_IMAGE_DIM_RECORD_SIZE);
    nqx_image_dim_record r;
    nqx_decode_image_dim(b, &r);
    r.width = 46000;
    r.height = 46000;  // 2,116,000,000 bytes: under the limit of one element
    nqx_encode_image_dim(&r, b);
    ASSERT_EQ(Hputelement(fid, NQX_TAG_IMAGE_DIM, ref, b, sizeof b), static_cast<int32_t>(sizeof b));
    ASSERT_EQ(Hclose(fid), 0);

    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(kMemoryLimit);
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        int32_t id = Hopen(f.c_str(), NQX_ACC_READ, 0);
        int32_t ri = GRselect(GRstart(id), 0);
        uint8_t part[100];
        const int32_t start[2] = {0, 0}, stride[2] = {1, 1}, edge[2] = {10, 10};
        int32_t rc = GRreadimage(ri, start, stride, edge, part);
        _exit(rc == -1 && HEvalue(1) == NQX_E_DAMAGED_ELEMENT ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
#endif
}

}  // namespace
