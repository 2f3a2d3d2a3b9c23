// rasterdump, rawimport, palexport and palimport run as programs: usage texts,
// messages and exit statuses, name templates, interactive answers, refusals
// that leave every file as it was, and round trips through the raw files.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "nqx.h"
#include "raster_fixtures.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nqxtest::ramp_palette;
using nqxtest::read_file;
using nqxtest::run_program;
using nqxtest::TempDir;
using nqxtest::write_file;

// One 8-bit image as the tests handle it: width * height palette indices in pixels, and a palette
// of 768 interleaved bytes (RGB RGB ...) as the library takes it. The programs' raw palette files
// are planar instead, so a palette goes through planar_of before it is compared with one of them.
struct Image {
    std::int32_t width, height;
    Bytes pixels;
    Bytes palette;  // empty: none
    // image() leaves this at its default, so the fixtures it builds are stored uncompressed.
    std::uint16_t compress = NQX_RASTER_COMP_NONE;
};

// Reproducible filler bytes: the same n and seed give the same bytes on every run, so a test can
// call this again for its expected value instead of keeping a copy. A shorter pattern is the start
// of a longer one with the same seed. The arithmetic is unsigned and wraps by definition.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto &v : b) {
        s = s * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of a generator modulo a power of two repeat
        // after very few steps.
        v = static_cast<std::uint8_t>(s >> 16);
    }
    return b;
}

// The planar raw file of an interleaved palette, written out from the layout
// (256 reds, 256 greens, 256 blues).
Bytes planar_of(const Bytes &rgb) {
    // Component c of entry i moves from 3 * i + c to 256 * c + i: the green of entry 1 goes from
    // byte 4 to byte 257. The argument must hold all 768 bytes, as nothing here checks its size.
    Bytes p(768);
    for (int i = 0; i < 256; i++)
        for (int c = 0; c < 3; c++) p[256 * c + i] = rgb[3 * i + c];
    return p;
}

// The palette takes seed + 100 so that its bytes differ from the pixels of the small seeds used in
// these tests. The width is widened to size_t before the multiplication, which keeps the product
// out of 32-bit arithmetic.
Image image(std::int32_t w, std::int32_t h, unsigned seed, bool with_palette) {
    Image im{w, h, pattern(static_cast<std::size_t>(w) * h, seed), {}};
    if (with_palette) im.palette = pattern(768, seed + 100);
    return im;
}

// Appends the images in order. The ASSERT macros return from the function they stand in, which
// must therefore be void; a failure here is recorded but does not stop the calling test.
void add_images(const std::string &path, const std::vector<Image> &images) {
    for (const Image &im : images) {
        // The palette is library state that applies to the image added next, so it is set for each
        // image, with null for none. Without the null, an image lacking a palette would be stored
        // with that of the image before it.
        ASSERT_EQ(DFR8setpalette(im.palette.empty() ? nullptr : im.palette.data()), 0);
        ASSERT_EQ(DFR8addimage(path.c_str(), im.pixels.data(), im.width, im.height, im.compress), 0)
            << HEstring(HEvalue(1));
    }
    // Leaves no palette in force for later tests that write images in this same process.
    DFR8setpalette(nullptr);
}

// Every regular file of a directory with its bytes.
std::map<std::string, Bytes> files_of(const TempDir &dir) {
    // Being keyed by name, two of these maps compare equal only if both the set of file names and
    // every byte agree, so one comparison also finds files that are extra or absent.
    // Subdirectories are passed over.
    std::map<std::string, Bytes> out;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path().string());
    return out;
}

// The images of a file as the library reads them back.
std::vector<Image> read_images(const std::string &path) {
    std::vector<Image> out;
    // Reading must begin at the first image whatever an earlier test read; after this each
    // DFR8getdims call moves on to the next image.
    DFR8restart();
    std::int32_t w = 0, h = 0, has_pal = 0;
    while (DFR8getdims(path.c_str(), &w, &h, &has_pal) == 0) {
        Image im{w, h, Bytes(static_cast<std::size_t>(w) * h), Bytes(768)};
        EXPECT_EQ(DFR8getimage(path.c_str(), im.pixels.data(), w, h, im.palette.data()), 0);
        // The palette buffer is passed in any case, so its content means nothing when has_pal is
        // 0. Clearing it gives the form that Image uses for no palette, and callers can compare
        // with an empty vector.
        if (!has_pal) im.palette.clear();
        out.push_back(std::move(im));
    }
    // The loop stops at any failure of DFR8getdims. This tells the normal end of the images from
    // an error that would otherwise just look like a shorter list.
    EXPECT_EQ(HEvalue(1), NQX_E_NO_MORE);
    return out;
}

// cmp exits with 0 only for identical files, with 1 for a difference and with a higher status for
// trouble, so a file that does not exist counts as unequal.
bool cmp(const std::string &a, const std::string &b) {
    return run_program("/usr/bin/cmp", {"-s", a, b}).status == 0;
}

// ---------------------------------------------------------------------------
// rasterdump

const char kRasterdumpHelp[] =
    "rasterdump,  version: 1.1   date: July 1, 1992\n"
    "\tThis utility extracts all raster-8 images and/or\n"
    "\tpalettes from an NQX file and stores them in two sets of\n"
    "\tfiles containing only images and palettes, respectively.\n"
    "Usage:\n"
    "rasterdump nqx_file [-i] [-v] [-r image_file] [-p pal_file]\n"
    "\t-i: interactive (specify filenames interactively)\n"
    "\t-v: verbose (provide descriptive messages)\n"
    "\tImages and palettes are placed in the specified files\n"
    "\tThe names of these files may contain special characters\n"
    "\t\twhich will be replaced by numbers:\n"
    "\t #    replace with image or palette number\n"
    "\t @    replace with x dim of image\n"
    "\t %    replace with y dim of image\n"
    "\tIf not specified, image filename defaults to img#-@.%\n"
    "\tIf not specified, palette filename defaults to pal.#\n\n";

// The one message for several causes: names that are too long, answers that run out, paths that
// cannot be created and outputs that are the input file.
const char kOpenFailed[] = "Unable to open file. Exiting...\n";

// Three images: with a palette, without, with another palette and a width of
// four digits.
class Rasterdump : public testing::Test {
protected:
    // The middle image has no palette, so the tests can tell whether palettes are numbered by
    // their image or counted on their own. The bytes of the finished file are kept before any
    // program runs, as the reference for outputs().
    void SetUp() override {
        nqx = dir.file("in.nqx");
        images = {image(4, 3, 1, true), image(2, 2, 2, false), image(1024, 2, 3, true)};
        add_images(nqx, images);
        original = read_file(nqx);
    }
    // Runs in the temporary directory with a relative input name, so relative output names land
    // there too, where outputs() looks for them.
    nqxtest::RunResult dump(const std::vector<std::string> &options, const std::string &input = "") {
        std::vector<std::string> args = {"in.nqx"};
        args.insert(args.end(), options.begin(), options.end());
        return run_program("rasterdump", args, input, dir.path().string());
    }
    // The files a run leaves besides the NQX file, which must be unchanged.
    std::map<std::string, Bytes> outputs() {
        auto f = files_of(dir);
        // If the file were gone, the subscript would insert an empty entry, and the test would
        // fail on the comparison instead of crashing.
        EXPECT_EQ(f["in.nqx"], original);
        f.erase("in.nqx");
        return f;
    }
    TempDir dir;
    std::string nqx;
    std::vector<Image> images;
    Bytes original;
};

TEST(RasterdumpHelp, NoArgumentPrintsHelp) {
    auto r = run_program("rasterdump", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kRasterdumpHelp);
    EXPECT_EQ(r.err, "");
    // Without argv[0] the program names itself.
    auto bare = nqxtest::run_program_argv("rasterdump", {});
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.out, kRasterdumpHelp);
}

TEST_F(Rasterdump, DefaultTemplates) {
    auto r = dump({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Numbers are padded to at least three digits and never cut: width 4 gives 004, while 1024
    // keeps its four digits. Palettes carry the number of their image, so there is a pal003 but no
    // pal002.
    std::map<std::string, Bytes> expected = {
        {"img001-004.003", images[0].pixels}, {"pal001", planar_of(images[0].palette)},
        {"img002-002.002", images[1].pixels}, {"img003-1024.002", images[2].pixels},
        {"pal003", planar_of(images[2].palette)}};
    EXPECT_EQ(outputs(), expected);
}

TEST_F(Rasterdump, VerboseMessages) {
    // "-verbose" counts as -v: only the second character is judged.
    auto r = dump({"-verbose"});
    EXPECT_EQ(r.status, 0);
    // The announcement already says whether a palette follows, which is why image 2 has a shorter
    // first line and no palette line. The expected text also fixes the order: image file first,
    // then palette file.
    EXPECT_EQ(r.out,
              "Getting image and palette 1.\nImage dimensions : 4 * 3\n"
              "Writing into image file : img001-004.003\nWriting into palette file : pal001\n"
              "Getting image 2.\nImage dimensions : 2 * 2\n"
              "Writing into image file : img002-002.002\n"
              "Getting image and palette 3.\nImage dimensions : 1024 * 2\n"
              "Writing into image file : img003-1024.002\nWriting into palette file : pal003\n");
}

// One row of the template table. names must have exactly five entries in the order given, because
// the test indexes them without a check.
struct TemplateRun {
    const char *label;
    std::vector<std::string> options;
    std::vector<std::string> names;  // image 1, palette 1, image 2, image 3, palette 3
    std::string out;
};

// The test framework finds this by argument type when it prints a parameter. Without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const TemplateRun &t, std::ostream *os) { *os << t.label; }

// Rasterdump already derives from testing::Test, so the parameter comes from the interface class;
// TestWithParam would bring in a second Test base.
class RasterdumpTemplates : public Rasterdump, public testing::WithParamInterface<TemplateRun> {};

TEST_P(RasterdumpTemplates, Names) {
    const TemplateRun &t = GetParam();
    auto r = dump(t.options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, t.out);
    // Later files of one name overwrite earlier ones.
    std::map<std::string, Bytes> expected;
    // The assignments follow the order in which the program writes. With the names same and pal
    // the map ends with two entries, the pixels of image 3 and the palette of image 3, just what
    // repeated overwriting leaves on disk.
    expected[t.names[0]] = images[0].pixels;
    expected[t.names[1]] = planar_of(images[0].palette);
    expected[t.names[2]] = images[1].pixels;
    expected[t.names[3]] = images[2].pixels;
    expected[t.names[4]] = planar_of(images[2].palette);
    EXPECT_EQ(outputs(), expected);
}

// A run of one special character sets the field width, with three as the minimum: ##### gives
// 00001 and a single # gives 001. For image 1, #@@@@@% joins 001, 00004 and 003 into 00100004003.
// In a palette template @ stands for 1 and % for 768, hence p001.001.768. The word after -r is
// taken as a template even if it begins with a dash.
INSTANTIATE_TEST_SUITE_P(
    Table, RasterdumpTemplates,
    testing::Values(
        TemplateRun{"BothGiven", {"-r", "dump_#####.raw", "-p", "p#.@.%"},
                    {"dump_00001.raw", "p001.001.768", "dump_00002.raw", "dump_00003.raw", "p003.001.768"}, ""},
        TemplateRun{"GivenInAnyOrder", {"-p", "c#", "-r", "#@@@@@%"},
                    {"00100004003", "c001", "00200002002", "00301024002", "c003"}, ""},
        TemplateRun{"NoSpecialCharactersOverwrite", {"-r", "same", "-p", "pal"},
                    {"same", "pal", "same", "same", "pal"}, ""},
        TemplateRun{"TemplateLooksLikeAnOption", {"-r", "-v"},
                    {"-v", "pal001", "-v", "-v", "pal003"}, ""},
        TemplateRun{"ImageOptionLastKeepsDefault", {"-p", "q#", "-r"},
                    {"img001-004.003", "q001", "img002-002.002", "img003-1024.002", "q003"}, ""},
        TemplateRun{"PaletteOptionLastKeepsDefault", {"-r", "i#", "-p"},
                    {"i001", "pal001", "i002", "i003", "pal003"}, ""},
        TemplateRun{"IllegalArgumentsSkipped", {"-x", "foo", "-"},
                    {"img001-004.003", "pal001", "img002-002.002", "img003-1024.002", "pal003"},
                    "Illegal option: -x, skipping...\nIllegal option: foo, skipping...\n"
                    "Illegal option: -, skipping...\n"}),
    [](const testing::TestParamInfo<TemplateRun> &info) { return std::string(info.param.label); });

TEST_F(Rasterdump, InteractiveAsksForEveryFile) {
    // Answers are separated by any blanks, not by lines, so this input holds five: a#, p-@-%, b,
    // c.raw and p3. Each is expanded like a template from the command line, with 001 and 768 as
    // the dimensions of a palette.
    auto r = dump({"-i"}, "a#\n  p-@-%  b\tc.raw\np3\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "This is image 1.\nWhat template would you like?\n"
              "This is palette 1.\nWhat template would you like?\n"
              "This is image 2.\nWhat template would you like?\n"
              "This is image 3.\nWhat template would you like?\n"
              "This is palette 3.\nWhat template would you like?\n");
    std::map<std::string, Bytes> expected = {
        {"a001", images[0].pixels}, {"p-001-768", planar_of(images[0].palette)},
        {"b", images[1].pixels}, {"c.raw", images[2].pixels}, {"p3", planar_of(images[2].palette)}};
    EXPECT_EQ(outputs(), expected);
}

TEST_F(Rasterdump, InteractiveWithImageTemplateAsksForPalettesOnly) {
    // An image template on the command line settles the image names even with -i, so only the two
    // palettes consume an answer. Each palette prompt comes after the image file of the same
    // number has been written.
    auto r = dump({"-r", "i#", "-i", "-v"}, "x\ny\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Getting image and palette 1.\nImage dimensions : 4 * 3\n"
              "Writing into image file : i001\n"
              "This is palette 1.\nWhat template would you like?\n"
              "Writing into palette file : x\n"
              "Getting image 2.\nImage dimensions : 2 * 2\n"
              "Writing into image file : i002\n"
              "Getting image and palette 3.\nImage dimensions : 1024 * 2\n"
              "Writing into image file : i003\n"
              "This is palette 3.\nWhat template would you like?\n"
              "Writing into palette file : y\n");
    EXPECT_EQ(outputs().size(), 5u);
}

// A missing or overlong answer ends the run with status 1, and files written before that point
// stay. The limit is 255 characters: 255 are accepted below, 256 are refused.
TEST_F(Rasterdump, InteractiveAnswersThatEndTheRun) {
    std::string longest(255, 'n');
    struct Case {
        std::string input;
        std::size_t files;  // written before the run ends
    };
    const Case cases[] = {
        {"", 0},                                    // end of input at once
        {"a#\n", 1},                                // end of input at the palette
        {"   \n\t ", 0},                            // only blanks
        {std::string(256, 'n') + "\n", 0},          // one character too many
        {"a#\n" + std::string(300, 'm'), 1},        // too long, at end of input
    };
    // Each case gets its own directory with a copy of the input, since some cases leave a file
    // that would spoil the count of the next.
    for (const Case &c : cases) {
        TempDir d;
        std::filesystem::copy_file(nqx, d.file("in.nqx"));
        auto r = run_program("rasterdump", {"in.nqx", "-i"}, c.input, d.path().string());
        EXPECT_EQ(r.status, 1) << c.input;
        // The message must directly follow a prompt, which shows that the program failed on the
        // answer and not at some earlier step.
        EXPECT_TRUE(r.out.ends_with("What template would you like?\n" + std::string(kOpenFailed))) << r.out;
        // The extra one is the copied in.nqx.
        EXPECT_EQ(files_of(d).size(), c.files + 1) << c.input;
    }
    // 255 characters are a whole answer.
    auto r = dump({"-i", "-p", "p#"}, longest + "\nb\nc\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir.file(longest)), images[0].pixels);
}

// The prompt must reach a reader that answers only once it has seen it: a
// pipe is fully buffered unless the program flushes.
TEST_F(Rasterdump, PromptIsFlushedBeforeTheAnswerIsRead) {
    // The test writes answers to in[1] and reads prompts from out[0]; the child gets the other two
    // ends as standard input and output.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // Worked out before the fork, which leaves the child nothing but plain system calls before it
    // becomes the program.
    const std::string exe = nqxtest::program_path("rasterdump");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // After dup2 the child needs none of the four originals. If it kept in[1], it would hold a
        // write end of its own input and could never see the end of it.
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        // _exit is used instead of exit so that the child does not flush output buffers copied
        // from the test process or run its exit handlers. The statuses 126 and 127 differ from the
        // 0 that is expected below.
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        execl(exe.c_str(), "rasterdump", "in.nqx", "-i", "-r", "i#", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent gives up the child's ends. Were out[1] still open here, read would not return 0
    // after the child exits and the loop below would run into its time limit.
    close(in[0]);
    close(out[1]);
    // A failed assertion leaves early: the child is not left waiting.
    struct Reaper {
        pid_t pid;
        int fds[2];
        int status = 0;
        bool reaped = false;
        // Runs on every way out of the test. It closes the parent's descriptors, then kills and
        // collects a child that has not been waited for, so neither a stuck program nor a zombie
        // remains. A descriptor set to -1 makes close fail without effect.
        ~Reaper() {
            for (int fd : fds) close(fd);
            if (!reaped) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
    } child{pid, {in[1], out[0]}};
    std::string seen;
    const std::string prompt = "What template would you like?\n";
    int answered = 0;
    char buf[4096];
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        // The limit is 20000 milliseconds. When the child exits, poll also reports the closed pipe
        // as ready, and the read that follows returns 0 and ends the loop.
        int ready = poll(&p, 1, 20000);
        ASSERT_GT(ready, 0) << "no prompt within 20 s; seen: " << seen;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        // One answer per prompt seen, each written only after its prompt.
        std::size_t prompts = 0;
        // The whole text is searched again after each read, because one read may bring half a
        // prompt or several at once.
        for (std::size_t at = seen.find(prompt); at != std::string::npos; at = seen.find(prompt, at + 1)) prompts++;
        // answered is the number of prompts already served, so only new ones get an answer. The
        // answers are q1, q2 and so on, numbered by prompt and not by image.
        while (answered < static_cast<int>(prompts)) {
            std::string answer = "q" + std::to_string(++answered) + "\n";
            ASSERT_EQ(write(in[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        }
    }
    close(in[1]);
    // The input pipe has just been closed by hand; without this mark the destructor would close
    // the same number again, which might by then belong to another file.
    child.fds[0] = -1;
    waitpid(pid, &child.status, 0);
    // Set only after waitpid has collected the child: from then on its process number may be
    // reused, and the destructor must not send a signal to it.
    child.reaped = true;
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    // Only images 1 and 3 have palettes, and -r settles the image names, so there are two prompts
    // and q2 holds the palette of image 3.
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(read_file(dir.file("q1")), planar_of(images[0].palette));
    EXPECT_EQ(read_file(dir.file("q2")), planar_of(images[2].palette));
}

TEST_F(Rasterdump, RefusalsLeaveTheFilesAsTheyWere) {
    struct Case {
        const char *label;
        std::vector<std::string> options;
        std::string out;
    };
    // The limit applies to the expanded name. 250 letters and six # make 256 characters. 253
    // letters and one @ are only 254 as typed, but @ becomes 001 in a palette name and the result
    // is 256 as well.
    const Case cases[] = {
        // An expansion past 255 characters: refused before anything is created.
        {"long image name", {"-r", std::string(250, 'x') + "######"}, kOpenFailed},
        // Ending with the palette message after the first image file.
        {"long palette name", {"-r", "ok", "-p", std::string(253, 'x') + "@"}, kOpenFailed},
        // The NQX file itself, by its name or another path to it.
        {"image is the input", {"-r", "in.nqx"}, kOpenFailed},
        {"palette is the input", {"-r", "ok", "-p", "./in.nqx"}, kOpenFailed},
        {"missing directory", {"-r", "no/such/dir#"}, kOpenFailed},
    };
    for (const Case &c : cases) {
        auto r = dump(c.options);
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_EQ(r.out, c.out) << c.label;
        auto left = outputs();
        // The label decides what is expected: one that contains the word palette stands for a run
        // that has already written image 1 as ok. Keep this in mind when naming a new case.
        if (std::string(c.label).find("palette") != std::string::npos) {
            ASSERT_EQ(left.size(), 1u) << c.label;
            EXPECT_EQ(left["ok"], images[0].pixels);
            // The next case expects to find only the input file.
            std::filesystem::remove(dir.file("ok"));
        } else {
            EXPECT_TRUE(left.empty()) << c.label;
        }
    }
    // A link to the input is the input too.
    std::filesystem::create_hard_link(nqx, dir.file("other"));
    auto r = dump({"-r", "other"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kOpenFailed);
    EXPECT_EQ(read_file(nqx), original);
}

TEST_F(Rasterdump, WriteAndCloseFailures) {
    // Writing to this device fails with a full disk error, which gives a repeatable write failure
    // on systems that have it.
    if (!nqxtest::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // A small image stays in the stream's buffer until the close; the wide
    // one fails at the write.  Palette messages have no line end.
    TempDir d;
    std::string small = d.file("small.nqx"), wide = d.file("wide.nqx");
    // The small image is 12 bytes and the wide one 1024 * 64 = 65536, far more than a usual stream
    // buffer.
    add_images(small, {image(4, 3, 1, true)});
    add_images(wide, {image(1024, 64, 1, false)});
    struct Case {
        std::string file;
        std::vector<std::string> options;
        std::string out;
    };
    // In the last case the image goes to an ordinary file, so the run gets as far as the palette.
    // Its 768 bytes also fit the buffer and fail only at the close.
    const Case cases[] = {
        {small, {"-r", "/dev/full"}, "Unable to close file. Exiting...\n"},
        {wide, {"-r", "/dev/full"}, "Unable to write to file. Exiting...\n"},
        {small, {"-r", d.file("i"), "-p", "/dev/full"}, "Unable to close file. Exiting..."},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {c.file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = run_program("rasterdump", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(RasterdumpEnd, ExitStatusFollowsTheErrorCode) {
    TempDir d;
    write_file(d.file("text"), std::string("not an NQX file at all"));
    // A file with a 24-bit image only: no 8-bit image is a normal end.
    Bytes rgb = pattern(3 * 5 * 4, 9);
    ASSERT_EQ(DF24addimage(d.file("rgb.nqx").c_str(), rgb.data(), 5, 4), 0);
    struct Case {
        std::string file;
        int status;
    };
    // A missing file and one in another format are failures, while a valid file that merely has no
    // 8-bit image is not. Without -v the exit status is the only sign of the difference.
    const Case cases[] = {{"missing.nqx", 1}, {"text", 1}, {"rgb.nqx", 0}};
    for (const Case &c : cases) {
        auto quiet = run_program("rasterdump", {c.file}, "", d.path().string());
        EXPECT_EQ(quiet.status, c.status) << c.file;
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, "");
        // Verbose: the error stack on standard error at an abnormal end.
        auto loud = run_program("rasterdump", {c.file, "-v"}, "", d.path().string());
        EXPECT_EQ(loud.status, c.status);
        // Ties the two together: there is text on standard error exactly when the status is not 0.
        EXPECT_EQ(loud.err.empty(), c.status == 0) << loud.err;
    }
    // These are text and rgb.nqx, written above.
    EXPECT_EQ(files_of(d).size(), 2u);  // nothing created
}

TEST(RasterdumpEnd, DamagedImageEndsTheRunWithOne) {
    TempDir d;
    std::string path = d.file("bad.nqx");
    add_images(path, {image(4, 3, 1, false), image(8, 8, 2, false), image(3, 3, 3, false)});
    // The second image's data loses its last byte.
    DFR8restart();
    std::int32_t w, h, p;
    ASSERT_EQ(DFR8getdims(path.c_str(), &w, &h, &p), 0);
    ASSERT_EQ(DFR8getdims(path.c_str(), &w, &h, &p), 0);
    // DFR8getdims has been called twice, so the last reference is that of the 8 * 8 image, the one
    // to be damaged.
    std::uint16_t ref = DFR8lastref();
    DFR8restart();
    std::int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    Bytes data(64);
    // The image was stored uncompressed, so its element has 8 * 8 = 64 bytes.
    ASSERT_EQ(Hgetelement(fid, NQX_TAG_RASTER_IMAGE, ref, data.data()), 64);
    ASSERT_EQ(Hdeldd(fid, NQX_TAG_RASTER_IMAGE, ref), 0);
    // The data goes back under the same tag and reference but with 63 bytes, so the image is still
    // found and only its length disagrees with its dimensions.
    ASSERT_EQ(Hputelement(fid, NQX_TAG_RASTER_IMAGE, ref, data.data(), 63), 63);
    // Closed before the program runs, so that the damaged file is complete on disk.
    ASSERT_EQ(Hclose(fid), 0);
    auto r = run_program("rasterdump", {"bad.nqx", "-v"}, "", d.path().string());
    EXPECT_EQ(r.status, 1);
    // The damage may be found when the image is announced or when it is read.
    EXPECT_TRUE(r.out.starts_with("Getting image 1.\nImage dimensions : 4 * 3\n"
                                  "Writing into image file : img001-004.003\n")) << r.out;
    EXPECT_EQ(r.out.find("Writing into image file : img002"), std::string::npos) << r.out;
    EXPECT_NE(r.err, "");
    // image(4, 3, 1, false) filled its pixels with the same call, 12 bytes from seed 1. What was
    // extracted before the damage stays whole.
    EXPECT_EQ(read_file(d.file("img001-004.003")), pattern(12, 1));
    EXPECT_FALSE(nqxtest::file_exists(d.file("img002-008.008")));
}

// ---------------------------------------------------------------------------
// rawimport

const char kRawimportUsage[] =
    "rawimport,  version: 1.1   date: July 1, 1992\n"
    "   This utility converts one or more raw raster-8 images to\n"
    "   NQX RIS8 format and writes them to an NQX file.\n\n"
    "Usage:\n"
    "  rawimport xdim ydim outfile [-p palfile] {[-r],[-c],[-i]} imagefile\n"
    "\t\t\t\t... [-p palfile] {[-r],[-c],[-i]} imagefile ...\n"
    "  -r: Store without compression (default)\n"
    "  -c: Store using RLE compression\n"
    "  -i: Store using IMCOMP compression\n\n"
    "* rawimport can take any number of images and palettes\n"
    "* Compression, palette, apply to all subsequent images.\n"
    "* All images are assumed to be the same dimensions.\n\n";

// Printed when -i applies to an image and no palette has been named before it on the command line.
const char kImcompWithoutPalette[] =
    "Illegal options.  If imcomp compression (-i) chosen, you must supply a palette.\n"
    "Program aborted.\n";

TEST(Rawimport, UsageAndDimensions) {
    // Both dimensions and an output name are the least that gets past the usage text.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"4"}, {"4", "2"}}) {
        auto r = run_program("rawimport", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kRawimportUsage);
    }
    EXPECT_EQ(nqxtest::run_program_argv("rawimport", {}).out, kRawimportUsage);
    TempDir d;
    write_file(d.file("img.raw"), Bytes(8, 1));
    // Read as atoi reads them; beyond 32 bits is no value.
    const std::pair<const char *, const char *> dims[] = {
        {"0", "2"}, {"4", "abc"}, {"-4", "2"}, {"4294967300", "2"}, {"4", "2147483648"}};
    for (auto [x, y] : dims) {
        auto r = run_program("rawimport", {x, y, "out.nqx", "img.raw"}, "", d.path().string());
        EXPECT_EQ(r.status, 1) << x << " " << y;
        EXPECT_EQ(r.out, "Must specify xdim and ydim\n");
    }
    EXPECT_FALSE(nqxtest::file_exists(d.file("out.nqx")));
}

TEST(Rawimport, StoresImagesWithPalettesAndCompressions) {
    TempDir d;
    Bytes a = pattern(8, 1), b = pattern(8, 2);
    // Two colours per 4 x 4 block decode exactly after IMCOMP.
    Bytes two(8);
    // Positions 0, 3 and 6 hold index 7 and the others 200. IMCOMP is lossy in general, so
    // arbitrary pattern bytes could not be compared for equality here.
    for (int i = 0; i < 8; i++) two[i] = (i % 3 == 0) ? 7 : 200;
    Bytes pal = ramp_palette();
    write_file(d.file("a.raw"), a);
    write_file(d.file("b.raw"), b);
    write_file(d.file("two.raw"), two);
    write_file(d.file("pal.raw"), planar_of(pal));
    // " 4" and "2x" read as atoi reads them; -c right after -p makes the next
    // file an image again; an option after the last file changes nothing.
    auto r = run_program("rawimport",
                         {" 4", "2x", "out.nqx", "a.raw", "-c", "b.raw", "-p", "pal.raw", "-i",
                          "two.raw", "-r", "a.raw", "-q", "-p", "-c", "b.raw", "-r"},
                         "", d.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Illegal option: -q, skipping....\n");
    EXPECT_EQ(r.err, "");
    auto got = read_images(d.file("out.nqx"));
    ASSERT_EQ(got.size(), 5u);
    const Bytes *expected_pixels[] = {&a, &b, &two, &a, &b};
    for (std::size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].width, 4);
        EXPECT_EQ(got[i].height, 2);
        EXPECT_EQ(got[i].pixels, *expected_pixels[i]) << i;
        // The first two images precede the palette on the command line and must have none.
        EXPECT_EQ(got[i].palette, i < 2 ? Bytes{} : pal) << i;
    }
}

TEST(Rawimport, RefusalsAndFailures) {
    TempDir d;
    write_file(d.file("img.raw"), pattern(8, 1));
    write_file(d.file("empty.raw"), Bytes{});
    write_file(d.file("row.raw"), Bytes(3, 1));
    write_file(d.file("pal.raw"), planar_of(ramp_palette()));
    add_images(d.file("base.nqx"), {image(4, 2, 5, false)});
    std::filesystem::create_directory(d.file("dir"));
    struct Case {
        const char *label;
        std::vector<std::string> args;
        std::string out;
    };
    // In the 4 * 2 cases a row is 4 bytes, so the 3 bytes of row.raw do not fill one. 65536 *
    // 32768 is 2^31, one past the limit, and is refused from the dimensions alone, before the 8
    // bytes of img.raw could matter. The last case is the only one that changes base.nqx and must
    // stay last.
    const Case cases[] = {
        {"imcomp before palette", {"4", "2", "base.nqx", "-i", "img.raw"}, kImcompWithoutPalette},
        {"missing palette", {"4", "2", "base.nqx", "-p", "nopal", "img.raw"}, " Error opening palette file nopal\n"},
        {"palette is a directory", {"4", "2", "base.nqx", "-p", "dir", "img.raw"}, " Error opening palette file dir\n"},
        {"palette is the output", {"4", "2", "base.nqx", "-p", "base.nqx", "img.raw"},
         " Error opening palette file base.nqx\n"},
        {"missing image", {"4", "2", "base.nqx", "noimg"}, "Error opening image file\n"},
        {"image is the output", {"4", "2", "base.nqx", "./base.nqx"}, "Error opening image file\n"},
        {"image is a directory", {"4", "2", "base.nqx", "dir"}, "Cannot read image file\n"},
        {"empty image", {"4", "2", "base.nqx", "empty.raw"}, "Cannot read image file\n"},
        {"less than a row", {"4", "2", "base.nqx", "row.raw"}, "Cannot read image file\n"},
        {"size beyond 2^31 - 1", {"65536", "32768", "base.nqx", "img.raw"}, "Not enough memory to convert image\n"},
        // A palette was named, then -c made the next file an image: IMCOMP is
        // allowed, but no palette is in force, and the library refuses.
        {"imcomp without palette in force", {"4", "2", "base.nqx", "-p", "-c", "img.raw", "-i", "img.raw"},
         " Error: " + std::to_string(NQX_E_BAD_ARGS) + ", in writing image base.nqx\n"},
    };
    // Read once for all cases, which works only while no case before the last one changes the
    // file.
    const Bytes base = read_file(d.file("base.nqx"));
    for (const Case &c : cases) {
        auto r = run_program("rawimport", c.args, "", d.path().string());
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_EQ(r.out, c.out) << c.label;
        if (std::string(c.label) == "imcomp without palette in force") {
            // The image before the refusal is stored.
            EXPECT_EQ(read_images(d.file("base.nqx")).size(), 2u);
        } else {
            EXPECT_EQ(read_file(d.file("base.nqx")), base) << c.label;
        }
    }
    // Makes sure the file is absent beforehand, so that the check after the run shows the refusal
    // came before the output was created.
    EXPECT_FALSE(nqxtest::file_exists(d.file("new.nqx")));
    auto r = run_program("rawimport", {"4", "2", "new.nqx", "-i", "img.raw"}, "", d.path().string());
    EXPECT_EQ(r.out, kImcompWithoutPalette);
    EXPECT_FALSE(nqxtest::file_exists(d.file("new.nqx")));
}

TEST(Rawimport, ShortFilesAreFilledWithZeros) {
    TempDir d;
    // One whole row and two bytes of the second: the partial row keeps them.
    write_file(d.file("img.raw"), Bytes{1, 2, 3, 4, 5, 6});
    // One byte more than 4 * 3 = 12: the first 12 are used and the last is ignored with a warning.
    write_file(d.file("long.raw"), Bytes(13, 7));
    // 300 bytes are the 256 reds and the first 44 greens. The remaining greens and all blues
    // become 0, and no warning is given for a palette.
    write_file(d.file("pal.raw"), Bytes(300, 9));
    // A wrong length is not an error: the status stays 0, and the warnings go to standard error
    // while standard output remains empty.
    auto r = run_program("rawimport", {"4", "3", "out.nqx", "-p", "pal.raw", "img.raw", "long.raw"}, "",
                         d.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Warning: image file img.raw is shorter than xdim * ydim = 12 bytes\n"
              "Warning: image file long.raw is longer than xdim * ydim = 12 bytes\n");
    auto got = read_images(d.file("out.nqx"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pixels, (Bytes{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[1].pixels, Bytes(12, 7));
    Bytes pal(768, 0);
    for (int i = 0; i < 256; i++) pal[3 * i] = 9;      // the red plane
    for (int i = 0; i < 44; i++) pal[3 * i + 1] = 9;   // 44 greens
    EXPECT_EQ(got[0].palette, pal);
}

TEST(Rawimport, RoundTripThroughRasterdump) {
    TempDir d;
    // Neither dimension is a multiple of 4 or of 8, so a row padded to such a boundary on the way
    // would show up in the comparison.
    const std::int32_t w = 37, h = 11;
    Bytes a = pattern(static_cast<std::size_t>(w) * h, 4), b = pattern(static_cast<std::size_t>(w) * h, 5);
    write_file(d.file("a.raw"), a);
    write_file(d.file("b.raw"), b);
    // These random bytes serve as a planar file directly, so no planar_of is needed: what goes in
    // must come out in the same order.
    write_file(d.file("p.raw"), pattern(768, 6));
    auto r = run_program("rawimport", {"37", "11", "rt.nqx", "-p", "p.raw", "a.raw", "-c", "b.raw"}, "",
                         d.path().string());
    ASSERT_EQ(r.status, 0) << r.out;
    auto dump = run_program("rasterdump", {"rt.nqx", "-r", "out#.raw", "-p", "outpal#.raw"}, "", d.path().string());
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_TRUE(cmp(d.file("a.raw"), d.file("out001.raw")));
    EXPECT_TRUE(cmp(d.file("b.raw"), d.file("out002.raw")));
    EXPECT_TRUE(cmp(d.file("p.raw"), d.file("outpal001.raw")));
    // The one -p applies to both images, so each of them is dumped with the same palette.
    EXPECT_TRUE(cmp(d.file("p.raw"), d.file("outpal002.raw")));
}

// ---------------------------------------------------------------------------
// palexport and palimport

const char kPalexportUsage[] =
    "Usage:\n"
    "   palexport nqxfile rawpalfile \n\n"
    "palexport,  version: 1.1   date: July 1, 1992\n\n"
    "   This utility converts a palette from an NQX file \n"
    "   to a raw palette in a raw palette file.\n\n"
    "   The outgoing palette will have 768 bytes: First \n"
    "   256 red values, then 256 greens, then 256 blues.\n\n";

const char kPalimportUsage[] =
    "Usage:\n"
    "   palimport rawpalfile nqxfile \n\n"
    "palimport,  version: 1.1   date: July 1, 1992\n\n"
    "\tThis utility converts a raw palette to nqx format \n\n"
    "\tThe incoming palette is assumed to have 768 bytes:\n"
    "\t256 red values, 256 greens, and 256 blues.\n\n"
    "\tThe palette in the NQX file will have the RGB values\n"
    "\tinterlaced: RGB RGB ... (standard NQX format).\n\n";

TEST(Palettes, Usage) {
    for (auto [program, usage] : {std::pair{"palexport", kPalexportUsage}, std::pair{"palimport", kPalimportUsage}}) {
        // Exactly two arguments are accepted, and both fewer and more bring up the usage text.
        for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"a"}, {"a", "b", "c"}}) {
            auto r = run_program(program, args);
            EXPECT_EQ(r.status, 1) << program;
            EXPECT_EQ(r.out, usage) << program;
        }
        EXPECT_EQ(nqxtest::run_program_argv(program, {}).out, usage);
    }
}

// The usage texts print the command name as typed, directory part and all,
// where their lines hold the name; the lines that spell the name out stay.
TEST(RasterPrograms, UsageTextsNameTheCommandAsTyped) {
    struct Case {
        const char *program;
        std::vector<std::string> args;
        std::string text;
        // Each piece includes what follows the name, so that the search cannot stop at a line
        // where the name is fixed text, such as the rasterdump nqx_file line of the help.
        std::vector<std::string> named;  // the pieces of text that start with the name
    };
    const Case cases[] = {
        {"rasterdump", {}, kRasterdumpHelp, {"rasterdump,  version"}},
        {"rawimport", {"4"}, kRawimportUsage, {"rawimport,  version", "rawimport xdim"}},
        {"palexport", {}, kPalexportUsage, {"palexport nqxfile", "palexport,  version"}},
        {"palimport", {"a"}, kPalimportUsage, {"palimport rawpalfile", "palimport,  version"}},
    };
    for (const auto &c : cases) {
        // A full path, a command with another base name and a relative one. The last two do not
        // contain the program's own name, so the text can only have come from argv[0].
        for (std::string argv0 : {"/some/where/" + std::string(c.program), std::string("./bin/x"), std::string("../p")}) {
            SCOPED_TRACE(std::string(c.program) + " as " + argv0);
            std::string want = c.text;
            size_t named = 0;
            for (const std::string &piece : c.named) {
                size_t at = want.find(piece);
                ASSERT_NE(at, std::string::npos);
                // Only the name at the start of the piece is exchanged. The rest of the text
                // stays, and the next piece can still be found in it.
                want.replace(at, std::strlen(c.program), argv0);
                named++;
            }
            ASSERT_EQ(named, c.named.size());
            // The program to run is still chosen by c.program; argv0 changes only the name that it
            // is told.
            auto r = run_program(c.program, c.args, "", "", argv0);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, want);
        }
    }
}

TEST(Palettes, RoundTripKeepsEveryByte) {
    TempDir d;
    // Entry i is (i, 255 - i, 0); entry 1 holds the bytes 13 and 26.
    Bytes pal = ramp_palette();
    pal[3] = 13;
    pal[4] = 26;
    write_file(d.file("in.raw"), planar_of(pal));
    auto imp = run_program("palimport", {"in.raw", "p.nqx"}, "", d.path().string());
    EXPECT_EQ(imp.status, 0);
    EXPECT_EQ(imp.out, "");
    // A second palette: palexport writes the first only.
    write_file(d.file("second.raw"), pattern(768, 3));
    ASSERT_EQ(run_program("palimport", {"second.raw", "p.nqx"}, "", d.path().string()).status, 0);
    // Makes the next DFPgetpal start from the first palette of the file.
    DFPrestart();
    Bytes stored(768);
    ASSERT_EQ(DFPgetpal(d.file("p.nqx").c_str(), stored.data()), 0);
    EXPECT_EQ(stored, pal);
    // The second import added a palette and did not replace the first one.
    EXPECT_EQ(DFPnpals(d.file("p.nqx").c_str()), 2);
    auto exp = run_program("palexport", {"p.nqx", "out.raw"}, "", d.path().string());
    EXPECT_EQ(exp.status, 0);
    EXPECT_EQ(exp.out, "");
    EXPECT_TRUE(cmp(d.file("in.raw"), d.file("out.raw")));
    Bytes planar = read_file(d.file("out.raw"));
    ASSERT_EQ(planar.size(), 768u);
    // Each index picks a plane and an entry: 1 is the red of entry 1, 257 its green, 300 = 256 +
    // 44 the green of entry 44, and 700 = 512 + 188 the blue of entry 188, which is 0 in the ramp.
    EXPECT_EQ(planar[1], 13);
    EXPECT_EQ(planar[257], 26);
    EXPECT_EQ(planar[300], 255 - 44);
    EXPECT_EQ(planar[700], 0);
}

TEST(Palettes, PaletteOfAnImageIsExported) {
    TempDir d;
    Image im = image(3, 3, 8, true);
    // The palette enters the file only along with its image, with no palimport involved, and
    // palexport must find it all the same.
    add_images(d.file("img.nqx"), {im});
    auto r = run_program("palexport", {"img.nqx", "pal.raw"}, "", d.path().string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(d.file("pal.raw")), planar_of(im.palette));
}

TEST(Palettes, ShortRawFileIsFilledWithZeros) {
    TempDir d;
    write_file(d.file("short.raw"), Bytes(10, 5));
    ASSERT_EQ(run_program("palimport", {"short.raw", "p.nqx"}, "", d.path().string()).status, 0);
    DFPrestart();
    // The buffer starts with a value other than 0, so the zeros compared below must have come from
    // the file.
    Bytes stored(768, 0xAA), expected(768, 0);
    ASSERT_EQ(DFPgetpal(d.file("p.nqx").c_str(), stored.data()), 0);
    // Ten bytes reach only the reds of entries 0 to 9, which lie three bytes apart once
    // interleaved.
    for (int i = 0; i < 10; i++) expected[3 * i] = 5;
    EXPECT_EQ(stored, expected);
}

TEST(Palettes, RefusalsLeaveTheFilesAsTheyWere) {
    TempDir d;
    write_file(d.file("pal.raw"), planar_of(ramp_palette()));
    ASSERT_EQ(run_program("palimport", {"pal.raw", "p.nqx"}, "", d.path().string()).status, 0);
    add_images(d.file("nopal.nqx"), {image(2, 2, 1, false)});
    write_file(d.file("text"), std::string("plain text, no NQX file"));
    std::filesystem::create_directory(d.file("dir"));
    struct Case {
        const char *program;
        std::vector<std::string> args;
        std::string out;
    };
    // The output may not be the input under either spelling of its path, for otherwise writing
    // would destroy the data being read. In the last case the raw palette is good but the target
    // is a text file, which must be refused and not overwritten.
    const Case cases[] = {
        {"palexport", {"nopal.nqx", "x.raw"}, "Error in reading file nopal.nqx\n"},
        {"palexport", {"missing.nqx", "x.raw"}, "Error in reading file missing.nqx\n"},
        {"palexport", {"p.nqx", "p.nqx"}, "Error opening raw palette file p.nqx\n"},
        {"palexport", {"p.nqx", "./p.nqx"}, "Error opening raw palette file ./p.nqx\n"},
        {"palexport", {"p.nqx", "no/such/x.raw"}, "Error opening raw palette file no/such/x.raw\n"},
        {"palimport", {"missing.raw", "p.nqx"}, " Error opening palette file missing.raw\n"},
        {"palimport", {"dir", "p.nqx"}, " Error opening palette file dir\n"},
        {"palimport", {"p.nqx", "p.nqx"}, " Error opening palette file p.nqx\n"},
        {"palimport", {"pal.raw", "text"}, " Error: -1, in writing palette pal.raw\n"},
    };
    // Taken once, since every case must leave this exact state. The comparison also shows that no
    // x.raw was created, not even an empty one.
    auto before = files_of(d);
    for (const Case &c : cases) {
        auto r = run_program(c.program, c.args, "", d.path().string());
        EXPECT_EQ(r.status, 1) << c.program << " " << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.program << " " << c.args[0];
        EXPECT_EQ(files_of(d), before) << c.program << " " << c.args[0];
    }
    // Kept out of the table because the device does not exist on every system.
    if (nqxtest::file_exists("/dev/full")) {
        auto r = run_program("palexport", {"p.nqx", "/dev/full"}, "", d.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Error writing raw palette file /dev/full\n");
    }
}

}  // namespace
