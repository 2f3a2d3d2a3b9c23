// A read of the input that fails is a failure: with any one read failing, a
// program either fails or gives exactly what a sound run gives; it never
// passes over the failure as damage, nor takes it for "nothing there".
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "faults.h"
#include "mfnqx.h"
#include "nqx.h"
#include "raster_fixtures.h"
#include "support.h"

using namespace nqxtest;

namespace {

// One program run: make_input fills the scratch directory, and args name files relative to it.
struct ReadFaultCase {
    const char *name;
    std::function<void(const TempDir &)> make_input;
    std::string program;
    std::vector<std::string> args;  // run in the scratch directory
    std::string output;             // a file the program writes, or empty
};

// Found by GoogleTest through the argument's namespace; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const ReadFaultCase &c, std::ostream *os) { *os << c.name; }

class ReadFault : public ::testing::TestWithParam<ReadFaultCase> {};

// A sound run gives the number of reads and the reference results. Then the program runs once for
// each read, with that one failing: 12 reads mean 12 more runs.
TEST_P(ReadFault, FailsOrGivesTheSoundResult) {
    const ReadFaultCase &c = GetParam();
    TempDir dir;
    c.make_input(dir);
    RunOptions o;
    o.cwd = dir.path().string();
    const std::string out = c.output.empty() ? "" : dir.file(c.output);
    RunResult good;
    // Does two jobs: counts the reads of the sound run and keeps its status and text in good.
    const int64_t n = count_calls(c.program, c.args, reads(), o, &good);
    ASSERT_EQ(good.status, 0) << good.out << good.err;
    // With no reads counted the loop below would not run and the test would pass without checking
    // anything.
    ASSERT_GT(n, 0);
    const std::vector<uint8_t> good_output = out.empty() ? std::vector<uint8_t>{} : read_file(out);
    for (int64_t at = 1; at <= n; at++) {
        SCOPED_TRACE("read " + std::to_string(at) + " of " + std::to_string(n) + " fails");
        // Removes the output of the run before, which could otherwise be taken for the output of
        // this one.
        if (!out.empty()) std::filesystem::remove(out);
        Fault f;
        f.calls = reads();
        f.at = at;
        RunResult r = run_program_with_fault(c.program, c.args, f, o);
        // Ending by a signal is not an accepted way to fail.
        ASSERT_EQ(r.signal, 0) << r.out << r.err;
        // A reported failure is one of the two accepted outcomes; only a run that claims success
        // is compared.
        if (r.status != 0) continue;
        EXPECT_EQ(r.out, good.out) << r.err;
        if (!out.empty()) {
            EXPECT_EQ(read_file(out), good_output) << "a run that succeeded wrote another output";
        }
    }
}

// The seed makes the two images of one file differ, so mixing them up shows in the output.
IndexedImage image(uint32_t seed, bool palette) {
    IndexedImage im;
    im.width = 24;
    im.height = 16;
    im.pixels = noise(static_cast<size_t>(im.width) * im.height, seed);
    if (palette) im.palette = rainbow_palette();
    return im;
}

// Both calls add to the same file: first an RLE image with a palette, then one stored with code 0.
void two_images(const TempDir &dir) {
    ASSERT_TRUE(add_indexed(dir.file("in.nqx"), image(1, true), NQX_RASTER_COMP_RLE));
    ASSERT_TRUE(add_indexed(dir.file("in.nqx"), image(2, true), 0));
}

// An 8 x 12 dataset in 4 x 6 chunks, so two by two chunks, each deflated.
void chunked_dataset(const TempDir &dir) {
    const std::string path = dir.file("in.nqx");
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    ASSERT_NE(sd, -1);
    const int32_t dims[2] = {8, 12};
    int32_t sds = SDcreate(sd, "d", NQX_NT_INT16, 2, dims);
    ASSERT_NE(sds, -1);
    nqx_chunk_def def{};
    def.comp.chunk_lengths[0] = 4;
    def.comp.chunk_lengths[1] = 6;
    def.comp.comp_type = NQX_COMP_DEFLATE;
    def.comp.params.words[0] = 6;
    ASSERT_EQ(SDsetchunk(sds, &def, NQX_CHUNK | NQX_COMP), 0) << HEstring(HEvalue(1));
    std::vector<int16_t> values(8 * 12, 3);
    const int32_t start[2] = {0, 0};
    ASSERT_EQ(SDwritedata(sds, start, nullptr, dims, values.data()), 0);
    ASSERT_EQ(SDendaccess(sds), 0);
    ASSERT_EQ(SDend(sd), 0);
}

// Argument order differs: imgsqueeze takes its output first and the input after -c. The chunkprobe
// cases name no output file, so only their printed text is compared.
INSTANTIATE_TEST_SUITE_P(
    Programs, ReadFault,
    ::testing::Values(
        ReadFaultCase{"gifexport", two_images, "gifexport", {"in.nqx", "out.gif"}, "out.gif"},
        ReadFaultCase{"imgstack", two_images, "imgstack", {"in.nqx", "-o", "out.nqx"}, "out.nqx"},
        ReadFaultCase{"imgsqueeze", two_images, "imgsqueeze", {"out.nqx", "-c", "in.nqx"}, "out.nqx"},
        ReadFaultCase{"truecolor", two_images, "truecolor", {"in.nqx", "out.nqx"}, "out.nqx"},
        ReadFaultCase{"chunkprobe_inspect", chunked_dataset, "chunkprobe", {"in.nqx", "d"}, ""},
        ReadFaultCase{"chunkprobe_list", chunked_dataset, "chunkprobe", {"in.nqx"}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
