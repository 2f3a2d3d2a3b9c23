// A program never writes over its NQX input or a file the input keeps data
// in: every program with an output of its own, given as that output the
// input itself, one of its external data files, a hard link, a symbolic link
// or a ./ name of either, refuses with its own open-failure message and exit
// status before the output is created or truncated.  Every file in the
// directory is byte for byte as before, and no file appears but those the
// program wrote for the images before the refused one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "jpeg_fixtures.h"
#include "nqx.h"
#include "raster_fixtures.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nqxtest::TempDir;

// Pattern bytes that lie before the data kept at an offset in a shared file.
constexpr int32_t kPaletteOffset = 100;
constexpr int32_t kJpegOffset = 50;

// Makes the element (tag, ref) external in `external` at `offset`.
void make_external(const std::string &nqx, uint16_t tag, uint16_t ref, const std::string &external,
                   int32_t offset) {
    int32_t fid = Hopen(nqx.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    int32_t length = Hlength(fid, tag, ref);
    ASSERT_GT(length, 0);
    int32_t xid = HXcreate(fid, tag, ref, external.c_str(), offset, length);
    ASSERT_NE(xid, -1) << HEstring(HEvalue(1));
    ASSERT_EQ(Hendaccess(xid), 0);
    ASSERT_EQ(Hclose(fid), 0);
}

// The refs of a tag in file order.
std::vector<uint16_t> refs_of(const std::string &nqx, uint16_t tag) {
    std::vector<uint16_t> refs;
    int32_t fid = Hopen(nqx.c_str(), NQX_ACC_READ, 0);
    int32_t aid = fid == -1 ? -1 : Hstartread(fid, tag, NQX_WILDCARD);
    for (int32_t more = aid == -1 ? -1 : 0; more == 0; more = Hnextread(aid, tag, NQX_WILDCARD, NQX_SEEK_CUR)) {
        uint16_t ref = 0;
        Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
        refs.push_back(ref);
    }
    if (aid != -1) Hendaccess(aid);
    if (fid != -1) Hclose(fid);
    return refs;
}

// in.nqx: two 8-bit images of 4 x 3 with palettes, the pixels of both in ext.dat
// (at 0 and after the first), the first palette in shared.dat at offset 100.
void make_raster_input(const TempDir &dir) {
    const std::string in = dir.file("in.nqx");
    nqxtest::IndexedImage one{4, 3, nqxtest::noise(12, 1), nqxtest::rainbow_palette()};
    nqxtest::IndexedImage two{4, 3, nqxtest::noise(12, 2), nqxtest::ramp_palette()};
    ASSERT_TRUE(nqxtest::add_indexed(in, one));
    ASSERT_TRUE(nqxtest::add_indexed(in, two));
    const auto images = refs_of(in, NQX_TAG_RASTER_IMAGE);
    ASSERT_EQ(images.size(), 2u);
    make_external(in, NQX_TAG_RASTER_IMAGE, images[0], dir.file("ext.dat"), 0);
    make_external(in, NQX_TAG_RASTER_IMAGE, images[1], dir.file("ext.dat"), 12);
    nqxtest::write_file(dir.file("shared.dat"), nqxtest::noise(kPaletteOffset, 3));
    const auto palettes = refs_of(in, NQX_TAG_PALETTE);
    ASSERT_FALSE(palettes.empty());
    make_external(in, NQX_TAG_PALETTE, palettes[0], dir.file("shared.dat"), kPaletteOffset);
}

// pic.nqx: two JPEG images stored whole, the first stream in pic.dat, the
// second in pic2.dat at offset 50.
void make_jpeg_input(const TempDir &dir) {
    const std::string pic = dir.file("pic.nqx");
    for (int i = 0; i < 2; i++) {
        nqxtest::JpegOptions o;
        o.width = 16 + 8 * i;
        nqxtest::write_file(dir.file("in.jpg"), nqxtest::make_jpeg(o));
        auto r = nqxtest::run_program("jpegimport", {"in.jpg", "pic.nqx"}, "", dir.path().string());
        ASSERT_EQ(r.status, 0) << r.out;
    }
    std::filesystem::remove(dir.file("in.jpg"));
    const auto streams = refs_of(pic, NQX_TAG_RASTER_IMAGE);
    ASSERT_EQ(streams.size(), 2u);
    make_external(pic, NQX_TAG_RASTER_IMAGE, streams[0], dir.file("pic.dat"), 0);
    nqxtest::write_file(dir.file("pic2.dat"), nqxtest::noise(kJpegOffset, 4));
    make_external(pic, NQX_TAG_RASTER_IMAGE, streams[1], dir.file("pic2.dat"), kJpegOffset);
}

// What the output names: the input, its first or second external file, and
// the ways to reach them under another name.
struct OutputKind {
    const char *label;
    int target;        // 0 the NQX input, 1 its first external file, 2 its second
    const char *made;  // "" the name itself, "./" that name, "hard" or "sym" a link to it
};

const OutputKind kOutputs[] = {
    {"input", 0, ""},         {"input_dot", 0, "./"},   {"input_hard_link", 0, "hard"},
    {"input_symlink", 0, "sym"}, {"data", 1, ""},       {"data_dot", 1, "./"},
    {"data_hard_link", 1, "hard"}, {"data_symlink", 1, "sym"}, {"data2", 2, ""},
    {"data2_symlink", 2, "sym"},
};

struct ProgramCase {
    const char *label;
    const char *program;
    bool jpeg_input;                // pic.nqx, else in.nqx
    std::vector<std::string> args;  // IN and OUT stand for the input and the output
    std::string stdin_text;         // OUT stands for the output
    bool on_stderr;                 // the message goes to standard error
    std::string said_for_input;     // the whole message for an output that is the input
    std::string said_for_data;      // ... that is an external file (empty: the same)
    bool prefix;                    // the message begins with the text given
    int status;
    std::vector<std::string> created;  // files written before the refusal
};

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.label; }
void PrintTo(const OutputKind &k, std::ostream *os) { *os << k.label; }

std::string replaced(std::string text, const std::string &in, const std::string &out) {
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"OUT", out}, {"IN", in}})
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

std::map<std::string, Bytes> snapshot(const TempDir &dir) {
    std::map<std::string, Bytes> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (!entry.is_directory())
            files[std::filesystem::relative(entry.path(), dir.path()).string()] =
                nqxtest::read_file(entry.path().string());
    return files;
}

const std::string kRasterdumpRefused = "Unable to open file. Exiting...\n";

const ProgramCase kPrograms[] = {
    {"gifexport", "gifexport", false, {"IN", "OUT"}, "", false, "Error opening gif file for output. Aborting.\n", "",
     false, 255, {}},
    {"rasterdump_image", "rasterdump", false, {"IN", "-r", "OUT", "-p", "pal#"}, "", false, kRasterdumpRefused, "",
     false, 1, {}},
    {"rasterdump_palette", "rasterdump", false, {"IN", "-r", "img#", "-p", "OUT"}, "", false, kRasterdumpRefused, "",
     false, 1, {"img001"}},
    {"rasterdump_asked_image", "rasterdump", false, {"IN", "-i"}, "OUT\n", false,
     "This is image 1.\nWhat template would you like?\n" + kRasterdumpRefused, "", false, 1, {}},
    {"rasterdump_asked_palette", "rasterdump", false, {"IN", "-i", "-r", "img#"}, "OUT\n", false,
     "This is palette 1.\nWhat template would you like?\n" + kRasterdumpRefused, "", false, 1, {"img001"}},
    {"palexport", "palexport", false, {"IN", "OUT"}, "", false, "Error opening raw palette file OUT\n", "", false, 1, {}},
    {"jpegexport", "jpegexport", true, {"IN", "OUT"}, "", false, "error opening JFIF output file\n", "", false, 1, {}},
    {"imgstack", "imgstack", false, {"IN", "-o", "OUT"}, "", false,
     "Total number of images: 2.\nOutput file is an input file: OUT\nend of imgstack.\n",
     "Total number of images: 2.\nOutput file OUT holds the data of input file IN\nend of imgstack.\n", false, 1,
     {}},
    {"truecolor", "truecolor", false, {"IN", "OUT"}, "", false, "Error, output file OUT is the input file or holds its data\n",
     "", false, 1, {}},
    {"imgsqueeze", "imgsqueeze", false, {"OUT", "IN"}, "", false, "Error opening output file: OUT\n", "", false, 1, {}},
    {"compactor", "compactor", false, {"IN", "OUT"}, "", true, "compactor: need 2 unique file names\n",
     "compactor: OUT is the external file ", true, 1, {}},
};

class OutputRefusal : public testing::TestWithParam<std::tuple<ProgramCase, OutputKind>> {};

TEST_P(OutputRefusal, LeavesTheInputAndItsDataAsTheyWere) {
    const auto &[c, kind] = GetParam();
    TempDir dir;
    if (c.jpeg_input) {
        ASSERT_NO_FATAL_FAILURE(make_jpeg_input(dir));
    } else {
        ASSERT_NO_FATAL_FAILURE(make_raster_input(dir));
    }
    const std::string in = c.jpeg_input ? "pic.nqx" : "in.nqx";
    const std::string targets[] = {in, c.jpeg_input ? "pic.dat" : "ext.dat",
                                   c.jpeg_input ? "pic2.dat" : "shared.dat"};
    const std::string &target = targets[kind.target];
    std::string out = target;
    if (std::string(kind.made) == "./") out = "./" + target;
    if (std::string(kind.made) == "hard") {
        out = "hard." + target;
        ASSERT_EQ(::link(dir.file(target).c_str(), dir.file(out).c_str()), 0);
    }
    if (std::string(kind.made) == "sym") {
        out = "sym." + target;
        ASSERT_EQ(::symlink(target.c_str(), dir.file(out).c_str()), 0);
    }
    const auto before = snapshot(dir);

    std::vector<std::string> args;
    for (const auto &a : c.args) args.push_back(replaced(a, in, out));
    auto r = nqxtest::run_program(c.program, args, replaced(c.stdin_text, in, out), dir.path().string());

    const std::string &said = kind.target != 0 && !c.said_for_data.empty() ? c.said_for_data : c.said_for_input;
    const std::string expected = replaced(said, in, out);
    const std::string &got = c.on_stderr ? r.err : r.out;
    if (c.prefix) {
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    } else {
        EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(r.status, c.status) << r.out << r.err;

    auto after = snapshot(dir);
    for (const auto &name : c.created) {
        EXPECT_EQ(after.count(name), 1u) << name;
        after.erase(name);
    }
    ASSERT_EQ(after.size(), before.size());
    for (const auto &[name, bytes] : before) {
        ASSERT_EQ(after.count(name), 1u) << name << " is gone";
        EXPECT_EQ(after[name], bytes) << name << " changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, OutputRefusal,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kOutputs)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::get<1>(info.param).label;
                         });

// An external file that is itself an NQX file: imgstack would add its
// dataset to it, changing the file that holds the input's pixels.
TEST(ImgstackOutput, AnNqxFileHoldingAnInputsDataIsRefused) {
    TempDir dir;
    const std::string in = dir.file("in.nqx"), other = dir.file("other.nqx");
    nqxtest::IndexedImage image{4, 3, nqxtest::noise(12, 5), {}};
    // other.nqx first: the raster calls keep the file they used last open,
    // and the library writes no external data into a file it holds open.
    ASSERT_TRUE(nqxtest::add_indexed(other, image));
    ASSERT_TRUE(nqxtest::add_indexed(in, image));
    // The pixels go after other.nqx's last byte.
    const auto refs = refs_of(in, NQX_TAG_RASTER_IMAGE);
    ASSERT_EQ(refs.size(), 1u);
    const auto end = static_cast<int32_t>(nqxtest::read_file(other).size());
    ASSERT_NO_FATAL_FAILURE(make_external(in, NQX_TAG_RASTER_IMAGE, refs[0], other, end));
    const auto before = snapshot(dir);
    auto r = nqxtest::run_program("imgstack", {"in.nqx", "-o", "other.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.out,
              "Total number of images: 1.\nOutput file other.nqx holds the data of input file in.nqx\n"
              "end of imgstack.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(snapshot(dir), before);
    const auto back = nqxtest::read_indexed(in);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].pixels, image.pixels);
}

// A relative external path is found beside the input when the program runs
// elsewhere: that file is refused as well.
TEST(OutputRefusalBeside, ARelativeExternalPathIsFoundBesideTheInput) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    const std::string in = dir.file("sub/in.nqx");
    nqxtest::IndexedImage image{4, 3, nqxtest::noise(12, 6), nqxtest::rainbow_palette()};
    ASSERT_TRUE(nqxtest::add_indexed(in, image));
    const auto refs = refs_of(in, NQX_TAG_RASTER_IMAGE);
    ASSERT_EQ(refs.size(), 1u);
    // Stored as "ext.dat", written while the current directory is sub.
    {
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.file("sub"));
        make_external("in.nqx", NQX_TAG_RASTER_IMAGE, refs[0], "ext.dat", 0);
        std::filesystem::current_path(cwd);
    }
    const auto before = snapshot(dir);
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"gifexport", "sub/in.nqx", "sub/ext.dat"}, "Error opening gif file for output. Aborting.\n"},
        {{"rasterdump", "sub/in.nqx", "-r", "sub/ext.dat"}, "Unable to open file. Exiting...\n"},
        {{"palexport", "sub/in.nqx", "sub/ext.dat"}, "Error opening raw palette file sub/ext.dat\n"},
    };
    for (const auto &[command, said] : runs) {
        SCOPED_TRACE(command[0]);
        auto r = nqxtest::run_program(command[0], {command.begin() + 1, command.end()}, "", dir.path().string());
        EXPECT_EQ(r.out, said);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(snapshot(dir), before);
    }
    EXPECT_EQ(nqxtest::read_indexed(in).at(0).pixels, image.pixels);
}

}  // namespace
