// gifexport run as a program.  The expected bytes of every GIF come from a
// reference written here from the stream layout (blocks in order, colour
// tables reduced to distinct colours in order of first occurrence) and the
// encoder's own image data; Pillow, giflib's tools and a headless browser
// judge the frames independently.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gif_encoder.h"
#include "nqx.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nqxtest::read_file;
using nqxtest::run_program;
using nqxtest::TempDir;
using nqxtest::write_file;

// Xorshift generator with fixed shifts, so a seed and length give the same bytes on each run. A
// state of zero would stay zero and yield a flat picture; the added 7 keeps seed 0 away from it,
// and the seeds used below don't reach it either.
Bytes noise(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t s = seed * 2654435761u + 7;
    for (auto &v : b) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // The byte comes from bits 8 to 15 of the state rather than from its lowest bits.
        v = static_cast<std::uint8_t>(s >> 8);
    }
    return b;
}

// A frame as gifexport should write it: the pixels it read and the palette
// (768 bytes, or empty for none).
struct Frame {
    std::int32_t width = 0, height = 0;
    // One index per pixel, row by row from the top, width * height in all.
    Bytes pixels;
    Bytes palette;
};

// Appends the low 16 bits of a value, low byte first, as GIF stores its numbers. Higher bits are
// dropped, and the delay cases depend on that: 70000 is 0x11170 and goes out as 0x70 0x11, which
// reads as 4464.
void put16(Bytes &out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void append(Bytes &out, std::initializer_list<int> bytes) {
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

// Distinct colours in order of first occurrence, each palette entry mapped to
// the index of its colour; b the smallest exponent (1 to 8) whose table holds
// them all.
struct Colours {
    Bytes map = Bytes(256);
    Bytes table;  // 3 * 2^b bytes, black after the distinct colours
    // Stays at 8 for a frame without a palette, whose pixel values may take the full byte range.
    int b = 8;
};

Colours colours_of(const Bytes &palette) {
    Colours c;
    // Without a palette the pixels must pass through unchanged, so the map is the identity, the
    // table stays empty and b keeps its 8.
    if (palette.empty()) {
        for (int p = 0; p < 256; p++) c.map[p] = static_cast<std::uint8_t>(p);
        return c;
    }
    std::map<std::array<std::uint8_t, 3>, int> index;
    Bytes distinct;
    for (int j = 0; j < 256; j++) {
        std::array<std::uint8_t, 3> rgb = {palette[3 * j], palette[3 * j + 1], palette[3 * j + 2]};
        // The size is taken before the insertion, so a new colour gets the next free index. A
        // colour seen before leaves the index as it was, and `it` points to the earlier entry.
        // With entries 5 and 9 equal, entry 9 maps to 5, entry 10 to 9 and entry 255 to 254.
        auto [it, fresh] = index.emplace(rgb, static_cast<int>(index.size()));
        if (fresh) distinct.insert(distinct.end(), rgb.begin(), rgb.end());
        c.map[j] = static_cast<std::uint8_t>(it->second);
    }
    const int n = static_cast<int>(index.size());
    // The smallest table has two entries, so one single colour still gives b = 1. Four colours
    // give 2, and 255 colours give 8, because 2^7 = 128 is too few.
    c.b = 1;
    while ((1 << c.b) < n) c.b++;
    c.table = distinct;
    // Pads with black to 3 * 2^b bytes, the length that the size bits of the image descriptor
    // promise. One colour gives 6 bytes, of which the last three are padding.
    c.table.resize(3u << c.b, 0);
    return c;
}

// Block 8 as the encoder writes it.
Bytes image_data(const Frame &f, const Colours &c) {
    // The stream allocates and grows this buffer itself. Pointer and length are reliable once the
    // stream is closed, so the copy comes after fclose, and the buffer then has to be freed here.
    char *buf = nullptr;
    std::size_t len = 0;
    std::FILE *m = open_memstream(&buf, &len);
    // WriteGIF supplies just the packed image data. The code size byte before it and the zero byte
    // after it are added by reference_gif, so an encoder that wrote either of them would make the
    // two streams differ.
    EXPECT_EQ(WriteGIF(m, f.pixels.data(), f.width, f.height, c.map.data(), c.b), 0);
    std::fclose(m);
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// Builds the whole stream from the frames that should appear. n_images is the number of images in
// the input, skipped ones included, and it alone decides whether frames carry a graphic control
// block. With no frames the result is the single trailer byte.
Bytes reference_gif(const std::vector<Frame> &frames, int n_images, std::uint32_t delay) {
    Bytes out;
    bool head = false;
    for (const Frame &f : frames) {
        Colours c = colours_of(f.palette);
        // Header, screen size and loop block are written once, from the first frame that is kept.
        // If a 4 x 4 image is skipped and a 7 x 5 one follows, the screen is 7 x 5.
        if (!head) {
            append(out, {'G', 'I', 'F', '8', '9', 'a'});
            put16(out, static_cast<std::uint32_t>(f.width));
            put16(out, static_cast<std::uint32_t>(f.height));
            // Bit 7 is clear, so there is no global colour table, yet the low three bits still
            // hold b - 1 of the first frame. With b = 8 the byte is 0x77.
            append(out, {0x70 | (c.b - 1), 0x00, 0x00});
            // The looping extension; its last two data bytes are a repeat count of 0, which means
            // without end.
            append(out, {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                         0x03, 0x01, 0x00, 0x00, 0x00});
            head = true;
        }
        // One kept frame still gets this block when another image of the file was skipped, because
        // the test is on n_images and not on frames.size().
        if (n_images > 1) {
            // The flags byte 0x04 sets disposal mode 1, leave the picture in place. Its lowest bit
            // is clear, so the 0xFF after the delay names no transparent colour.
            append(out, {0x21, 0xF9, 0x04, 0x04});
            put16(out, delay);
            append(out, {0xFF, 0x00});
        }
        append(out, {0x2C, 0, 0, 0, 0});
        put16(out, static_cast<std::uint32_t>(f.width));
        put16(out, static_cast<std::uint32_t>(f.height));
        // Bit 7 announces a local colour table, and the low bits give its size as b - 1. Without a
        // palette the byte is 0 and no table follows, although b is 8.
        out.push_back(f.palette.empty() ? 0x00 : static_cast<std::uint8_t>(0x80 | (c.b - 1)));
        if (!f.palette.empty()) out.insert(out.end(), c.table.begin(), c.table.end());
        // GIF doesn't allow a minimum code size below 2, so a two-colour table is still announced
        // with 2.
        out.push_back(static_cast<std::uint8_t>(c.b < 2 ? 2 : c.b));
        Bytes data = image_data(f, c);
        out.insert(out.end(), data.begin(), data.end());
        out.push_back(0x00);
    }
    out.push_back(0x3B);
    return out;
}

// ---- Writing fixtures -------------------------------------------------------

// An 8-bit image through DFR8; gives the frame as the library reads it back
// (lossy codes change the pixels).
Frame add8(const std::string &path, std::int32_t w, std::int32_t h, const Bytes &pixels,
           const Bytes &palette, std::uint16_t code = NQX_RASTER_COMP_NONE) {
    // The palette is state of the library that applies to the next image added, so it is set on
    // each call, to null when the frame has none.
    EXPECT_EQ(DFR8setpalette(palette.empty() ? nullptr : palette.data()), 0);
    EXPECT_EQ(DFR8addimage(path.c_str(), pixels.data(), w, h, code), 0) << HEstring(HEvalue(1));
    // Taken straight after the write, because the read-back below must pick this image even when
    // the file already holds others.
    std::uint16_t ref = DFR8lastref();
    DFR8setpalette(nullptr);
    // The palette kept here is the one passed in; the one read back into `pal` is dropped. The
    // pixels start at zero and are replaced by what the library returns. A failed call is recorded
    // but doesn't stop the function, so callers have to look for failures themselves.
    Frame f{w, h, Bytes(static_cast<std::size_t>(w) * h), palette};
    DFR8restart();
    EXPECT_EQ(DFR8readref(path.c_str(), ref), 0);
    std::int32_t gw = 0, gh = 0, has_pal = 0;
    EXPECT_EQ(DFR8getdims(path.c_str(), &gw, &gh, &has_pal), 0);
    Bytes pal(768);
    EXPECT_EQ(DFR8getimage(path.c_str(), f.pixels.data(), w, h, pal.data()), 0);
    return f;
}

void add24(const std::string &path, std::int32_t w, std::int32_t h) {
    Bytes rgb = noise(3u * static_cast<std::size_t>(w) * h, 77);
    EXPECT_EQ(DF24addimage(path.c_str(), rgb.data(), w, h), 0) << HEstring(HEvalue(1));
}

// An image of another shape through GR.
void add_gr(const std::string &path, const char *name, std::int32_t ncomp, std::int32_t type,
            std::int32_t w, std::int32_t h) {
    // The file id, the GR interface and the image are opened in this order and closed in reverse.
    // A failed ASSERT leaves this function but not its caller, which goes on building its fixture.
    std::int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    std::int32_t gr = GRstart(fid);
    const std::int32_t dims[2] = {w, h};
    std::int32_t ri = GRcreate(gr, name, ncomp, type, 0, dims);
    ASSERT_NE(ri, -1) << HEstring(HEvalue(1));
    std::int32_t size = type == NQX_NT_UINT16 ? 2 : 1;
    // The buffer needs one value per component and pixel: two components of 8 bits at 4 x 4 take
    // 32 bytes, and so does one component of 16 bits.
    Bytes data = noise(static_cast<std::size_t>(w) * h * ncomp * size, 5);
    const std::int32_t start[2] = {0, 0}, stride[2] = {1, 1};
    EXPECT_EQ(GRwriteimage(ri, start, stride, dims, data.data()), 0) << HEstring(HEvalue(1));
    EXPECT_EQ(GRendaccess(ri), 0);
    EXPECT_EQ(GRend(gr), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

Bytes equal_colours_palette() {
    Bytes p(768);
    for (int j = 0; j < 256; j++) {
        p[3 * j] = 12;
        p[3 * j + 1] = 34;
        p[3 * j + 2] = 56;
    }
    return p;
}

Bytes distinct_palette() {
    Bytes p(768);
    for (int j = 0; j < 256; j++) {
        p[3 * j] = static_cast<std::uint8_t>(j);
        // This component wraps around past j = 85, but the first one is j itself, so all 256
        // entries differ whatever the other two do.
        p[3 * j + 1] = static_cast<std::uint8_t>(j * 3);
        p[3 * j + 2] = static_cast<std::uint8_t>(255 - j);
    }
    return p;
}

Bytes every_value(std::int32_t w, std::int32_t h) {
    Bytes px(static_cast<std::size_t>(w) * h);
    // Steps by 37 modulo 256, with an extra 1 after each seven pixels: 0, 37, 74 and so on to 222,
    // then 4. Neighbouring pixels differ, which leaves few repeats to compress. A small picture
    // covers just a part of the 256 values.
    for (std::size_t i = 0; i < px.size(); i++) px[i] = static_cast<std::uint8_t>(i * 37 + i / 7);
    return px;
}

// The index is the position of the image in the file, counted from 0 over images of all kinds. The
// space before the newline belongs to the expected output.
std::string skipped24(int index) {
    return "The GR data type of image Raster Image #" + std::to_string(index) +
           " in the nqx file appears to be a 24-bit image. "
           "Use jpegexport to convert this image. Trying next image... \n";
}

// ---- Judges -----------------------------------------------------------------

const char kPillowJudge[] = R"(import sys
from PIL import Image, ImageSequence
im = Image.open(sys.argv[1])
print('loop', im.info.get('loop', -1))
for i, fr in enumerate(ImageSequence.Iterator(im)):
    rgb = fr.convert('RGB')
    with open('%s.%d' % (sys.argv[2], i), 'wb') as f:
        f.write(rgb.tobytes())
    print('frame', rgb.size[0], rgb.size[1], fr.info.get('duration', -1))
)";

// The colour every pixel must show: its palette entry, or the value itself as
// grey for a frame without a colour table.
Bytes expected_rgb(const Frame &f) {
    Bytes rgb(3 * f.pixels.size());
    for (std::size_t i = 0; i < f.pixels.size(); i++)
        for (int c = 0; c < 3; c++)
            rgb[3 * i + c] = f.palette.empty() ? f.pixels[i] : f.palette[3 * f.pixels[i] + c];
    return rgb;
}

// The top-left width x height pixels of an RGB picture `stride` pixels wide.
Bytes crop(const Bytes &rgb, std::int32_t stride, std::int32_t w, std::int32_t h) {
    Bytes out;
    for (std::int32_t y = 0; y < h; y++) {
        auto row = rgb.begin() + 3 * (static_cast<std::ptrdiff_t>(y) * stride);
        out.insert(out.end(), row, row + 3 * w);
    }
    return out;
}

// The script prints one line for the loop count and one for each frame, and leaves the RGB bytes
// in numbered files. Both are compared here with the frames that should have been written, so a
// wrong count, size, delay or colour shows up without use of the encoder's code.
void judge_with_pillow(const TempDir &dir, const std::string &gif, const std::vector<Frame> &frames,
                       int n_images, std::int32_t delay) {
    std::string script = dir.file("judge.py");
    write_file(script, std::string(kPillowJudge));
    auto r = run_program("/usr/bin/python3", {script, gif, dir.file("pillow")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string word;
    // Starts at a value the script doesn't print, apart from its -1 for a missing loop entry.
    int loop = -2;
    lines >> word >> loop;
    EXPECT_EQ(word, "loop");
    EXPECT_EQ(loop, 0);  // repeat without end
    // Pillow hands out the whole screen for each frame, and the screen is as wide as the first
    // frame. A later, smaller frame is therefore cut out with this stride before it is compared.
    std::int32_t screen_w = frames.at(0).width;
    for (std::size_t i = 0; i < frames.size(); i++) {
        std::int32_t w = 0, h = 0, duration = -2;
        ASSERT_TRUE(lines >> word >> w >> h >> duration) << r.out;
        // GIF counts delays in hundredths of a second and Pillow in milliseconds, so 300 becomes
        // 3000. Without a graphic control block Pillow has no duration, and the script prints -1.
        EXPECT_EQ(duration, n_images > 1 ? delay * 10 : -1) << i;
        Bytes shown = read_file(dir.file("pillow." + std::to_string(i)));
        ASSERT_EQ(shown.size(), 3u * static_cast<std::size_t>(w) * h);
        EXPECT_TRUE(crop(shown, screen_w, frames[i].width, frames[i].height) == expected_rgb(frames[i]))
            << "frame " << i;
    }
    // One more word would mean a frame that should not be there.
    EXPECT_FALSE(lines >> word) << "more frames than written: " << r.out;
}

void judge_with_giflib(const TempDir &dir, const std::string &gif, const std::vector<Frame> &frames,
                       int n_images, std::int32_t delay) {
    auto t = run_program("/usr/bin/giftext", {gif});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("GIF file terminated normally."), std::string::npos) << t.out;
    // Counts the matches of a pattern in giftext's report. The newline at the end of the delay
    // pattern matters: without it a delay of 30 would also match 300.
    auto count = [&](const std::string &pattern) {
        std::regex re(pattern);
        return std::distance(std::sregex_iterator(t.out.begin(), t.out.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count("Image #[0-9]+"), static_cast<long>(frames.size()));
    EXPECT_EQ(count("No Global Color Map"), 1);
    // Follows the same rule as reference_gif: one block per kept frame once the file holds more
    // than one image, otherwise none.
    const long graphic_controls = n_images > 1 ? static_cast<long>(frames.size()) : 0;
    EXPECT_EQ(count("DelayTime: " + std::to_string(delay) + "\n"), graphic_controls);
    EXPECT_EQ(count("Disposal Mode: 1\n"), graphic_controls);
    long with_map = 0;
    for (const Frame &f : frames) with_map += f.palette.empty() ? 0 : 1;
    EXPECT_EQ(count("Image Has Color Map"), with_map) << t.out;
    // gif2rgb shows the screen after the last frame; it needs colour tables.
    const Frame &last = frames.back();
    // The final screen equals the last frame just when that frame fills the screen and has its own
    // colours; in other cases there is nothing to compare directly. The two-image fixtures end
    // here, since their second frame has no palette.
    if (last.palette.empty() || last.width != frames[0].width || last.height != frames[0].height) return;
    std::string out = dir.file("giflib.rgb");
    auto g = run_program("/usr/bin/gif2rgb", {"-1", "-o", out, gif});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(read_file(out) == expected_rgb(last));
}

// ---- The table of files ---------------------------------------------------------

struct Fixture {
    std::vector<Frame> frames;  // the frames gifexport must write
    // Skipped images count too, as this number decides on the graphic control blocks.
    int n_images = 0;           // every GR image of the file
    std::string out;            // gifexport's standard output
};

struct GifCase {
    const char *label;
    std::function<Fixture(const std::string &)> make;
    std::vector<std::string> delay_arg;  // the optional third argument
    // The default is 10. Text that is no number gives 0, and so does 99999999999. Values that fit
    // 32 bits keep their low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535.
    std::int32_t delay;                  // what it must become
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of GifCase.
// It makes failure messages show the label instead of the raw bytes of the struct.
void PrintTo(const GifCase &c, std::ostream *os) { *os << c.label; }

class GifExport : public testing::TestWithParam<GifCase> {};

TEST_P(GifExport, WritesTheReferenceBytes) {
    const GifCase &c = GetParam();
    TempDir dir;
    std::string nqx = dir.file("in.nqx");
    Fixture fx = c.make(nqx);
    // Failed checks inside the fixture builders don't end the test, so a broken input file is
    // caught here before gifexport runs on it.
    if (HasFailure()) return;
    const Bytes before = read_file(nqx);
    // The names are relative and the program runs in the temporary directory, which is why the
    // message expected below can say plain out.gif.
    std::vector<std::string> args = {"in.nqx", "out.gif"};
    args.insert(args.end(), c.delay_arg.begin(), c.delay_arg.end());
    auto r = run_program("gifexport", args, "", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, fx.out);
    // Having no frame to write is not an error: the status stays 0, and just this line on standard
    // error tells of it.
    EXPECT_EQ(r.err, fx.frames.empty() ? "gifexport: no 8-bit image was written; out.gif holds only the GIF trailer\n"
                                       : "");
    Bytes gif = read_file(dir.file("out.gif"));
    // The message after << is evaluated on failure only, so the second, costly call of
    // reference_gif doesn't run in a passing test.
    EXPECT_TRUE(gif == reference_gif(fx.frames, fx.n_images, static_cast<std::uint32_t>(c.delay)))
        << "sizes " << gif.size() << " and " << reference_gif(fx.frames, fx.n_images, c.delay).size();
    // gifexport must leave its input as it was, byte for byte.
    EXPECT_EQ(read_file(nqx), before);
    // A file of just the trailer has no picture to decode, so the judges are left out.
    if (!fx.frames.empty()) {
        judge_with_pillow(dir, dir.file("out.gif"), fx.frames, fx.n_images, c.delay);
        judge_with_giflib(dir, dir.file("out.gif"), fx.frames, fx.n_images, c.delay);
    }
}

Fixture one_image(const std::string &path, std::int32_t w, std::int32_t h, const Bytes &pixels,
                  const Bytes &palette, std::uint16_t code = NQX_RASTER_COMP_NONE) {
    return Fixture{{add8(path, w, h, pixels, palette, code)}, 1, ""};
}

// Two images of one size, so that the second frame covers the first.
Fixture two_images(const std::string &path) {
    Fixture fx;
    fx.frames.push_back(add8(path, 6, 4, every_value(6, 4), distinct_palette()));
    // An empty palette makes this frame one without a colour table, so the pair covers both forms
    // of the image descriptor.
    fx.frames.push_back(add8(path, 6, 4, noise(24, 3), {}));
    fx.n_images = 2;
    return fx;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GifExport,
    testing::Values(
        GifCase{"OnePixelWithoutPalette", [](const std::string &p) { return one_image(p, 1, 1, {0}, {}); }, {}, 10},
        GifCase{"AllEqualColours",
                [](const std::string &p) { return one_image(p, 5, 3, every_value(5, 3), equal_colours_palette()); },
                {}, 10},
        GifCase{"Entries5And9Equal",
                [](const std::string &p) {
                    Bytes pal = distinct_palette();
                    // Offset 27 is entry 9 and offset 15 entry 5, three bytes each. This leaves
                    // 255 distinct colours in a table of 256 whose last entry is black.
                    std::memcpy(&pal[27], &pal[15], 3);
                    return one_image(p, 16, 16, every_value(16, 16), pal);
                },
                {}, 10},
        GifCase{"FourColours",
                [](const std::string &p) {
                    Bytes pal(768);
                    // Just the first component is set, to 0, 60, 120 or 180, so b is 2 and the
                    // table has 12 bytes.
                    for (int j = 0; j < 256; j++) pal[3 * j] = static_cast<std::uint8_t>((j % 4) * 60);
                    return one_image(p, 9, 7, every_value(9, 7), pal);
                },
                {}, 10},
        GifCase{"TwentyFourBitThenEightBit",
                [](const std::string &p) {
                    // Added first, so that it is image 0 in the message and the header has to come
                    // from the image after it.
                    add24(p, 4, 4);
                    Fixture fx = one_image(p, 7, 5, every_value(7, 5), distinct_palette());
                    fx.n_images = 2;
                    fx.out = skipped24(0);
                    return fx;
                },
                {}, 10},
        GifCase{"OnlyTwentyFourBit",
                [](const std::string &p) {
                    add24(p, 4, 4);
                    // No frames: the reference shrinks to the one trailer byte.
                    return Fixture{{}, 1, skipped24(0)};
                },
                {}, 10},
        GifCase{"DelayZero", two_images, {"0"}, 0},
        GifCase{"DelayNotANumber", two_images, {"abc"}, 0},
        GifCase{"Delay300", two_images, {"300"}, 300},
        GifCase{"DelayKeepsLow16Bits", two_images, {"70000"}, 4464},
        GifCase{"DelayBeyond32Bits", two_images, {"99999999999"}, 0},
        GifCase{"NegativeDelayKeepsLow16Bits", two_images, {"-1"}, 65535},
        GifCase{"ArgumentsAfterTheDelayIgnored", two_images, {"7", "extra"}, 7},
        GifCase{"Noise300x200",
                [](const std::string &p) { return one_image(p, 300, 200, noise(60000, 1), distinct_palette()); },
                {}, 10},
        GifCase{"Ramp4096",
                [](const std::string &p) {
                    Bytes px(4096u * 4096u);
                    // The largest sum is 4095 + 4095 = 8190, and 8190 / 32 = 255, so the ramp
                    // reaches the top of the byte range without wrapping. Runs of 32 equal pixels
                    // along a row make it compress very differently from noise.
                    for (int y = 0; y < 4096; y++)
                        for (int x = 0; x < 4096; x++)
                            px[static_cast<std::size_t>(y) * 4096 + x] = static_cast<std::uint8_t>((x + y) / 32);
                    return one_image(p, 4096, 4096, px, distinct_palette());
                },
                {}, 10},
        GifCase{"RunLength",
                [](const std::string &p) {
                    Bytes px(40 * 30);
                    // Runs of 50 equal pixels in rows of 40, so runs go on across row ends. 1200
                    // pixels give the values 0 to 23.
                    for (std::size_t i = 0; i < px.size(); i++) px[i] = static_cast<std::uint8_t>(i / 50);
                    return one_image(p, 40, 30, px, distinct_palette(), NQX_RASTER_COMP_RLE);
                },
                {}, 10},
        GifCase{"Imcomp",
                [](const std::string &p) {
                    return one_image(p, 17, 9, every_value(17, 9), distinct_palette(), NQX_RASTER_COMP_IMCOMP);
                },
                {}, 10},
        GifCase{"Jpeg",
                [](const std::string &p) {
                    Bytes px(64 * 48);
                    // The largest value is 63 * 3 + 47 = 236, so the gradient has no wrap. The
                    // lossy code may still change pixels, and the frame then holds the changed
                    // ones, as add8 reads them back.
                    for (int y = 0; y < 48; y++)
                        for (int x = 0; x < 64; x++) px[y * 64 + x] = static_cast<std::uint8_t>(x * 3 + y);
                    return one_image(p, 64, 48, px, distinct_palette(), NQX_RASTER_COMP_JPEG);
                },
                {}, 10},
        GifCase{"SkippedShapesAmongFrames",
                [](const std::string &p) {
                    // The frame with a colour table comes first: Pillow 9.4 shows
                    // the indexes of a later frame's table as grey when the first
                    // frame has none.
                    Fixture fx;
                    fx.frames.push_back(add8(p, 8, 8, every_value(8, 8), equal_colours_palette()));
                    add_gr(p, "wide values", 1, NQX_NT_UINT16, 4, 4);
                    add_gr(p, "two components", 2, NQX_NT_UINT8, 4, 4);
                    add24(p, 3, 3);
                    // Smaller than the 8 x 8 screen set by the first frame, so the Pillow judge
                    // has to crop here.
                    fx.frames.push_back(add8(p, 5, 2, every_value(5, 2), {}));
                    // Two frames and three skipped images. The two named GR images take up numbers
                    // as well, which makes the 24-bit one number 3.
                    fx.n_images = 5;
                    fx.out =
                        "The GR data type of image wide values in the nqx file appears not to be 8-bit. "
                        "Trying next image...\n"
                        "The GR data type of image two components in the nqx file does not appear to be a 8-bit "
                        "image. Trying next image... \n" +
                        skipped24(3);
                    return fx;
                },
                {}, 10}),
    [](const testing::TestParamInfo<GifCase> &info) { return std::string(info.param.label); });

TEST(GifExportFile, FiftyBytesOfOnePixel) {
    // One 1 x 1 image of pixel value 0 without a palette, written out byte
    // for byte.
    TempDir dir;
    // {0} is a list of one pixel of value 0, and {} is an empty palette.
    add8(dir.file("in.nqx"), 1, 1, {0}, {});
    auto r = run_program("gifexport", {"in.nqx", "out.gif"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    // The part that is hardest to check by eye is the data: 0x08 is the code size, 0x04 the length
    // of the block, and 00 01 04 04 packs three 9-bit codes, low bits first: 256 (clear), 0 (the
    // pixel) and 257 (end). The empty block 0x00 and the trailer 0x3B follow. A single image has
    // no graphic control block.
    const Bytes expected = {'G', 'I', 'F', '8', '9', 'a', 0x01, 0x00, 0x01, 0x00, 0x77, 0x00, 0x00,
                            0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                            0x03, 0x01, 0x00, 0x00, 0x00,
                            0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                            0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00, 0x3B};
    ASSERT_EQ(expected.size(), 50u);
    EXPECT_EQ(read_file(dir.file("out.gif")), expected);
}

const char kUsage[] = "Wrong number of arguments.\nUsage:\ngifexport <nqx file> <gif file>\n";

TEST(GifExportFile, FailuresExitWithMinusOne) {
    TempDir dir;
    std::string nqx = dir.file("in.nqx");
    add8(nqx, 3, 3, every_value(3, 3), distinct_palette());
    const Bytes original = read_file(nqx);
    // A file that opens but holds no image, for the case in which opening succeeds and the search
    // for images comes up empty.
    EXPECT_EQ(DFPaddpal(dir.file("palonly.nqx").c_str(), distinct_palette().data()), 0);
    // The text the library gives for a missing file.
    ASSERT_EQ(Hopen(dir.file("missing.nqx").c_str(), NQX_ACC_READ, 0), -1);
    // Fetched right after the failed Hopen, while its error is still the latest one.
    const std::string missing_text = HEstring(HEvalue(1));
    // A second name for the same file. Comparing path texts would not notice that the output is
    // the input, and opening it for writing would truncate the image.
    std::filesystem::create_hard_link(nqx, dir.file("link.nqx"));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The cases share one directory and run in order, so the input has to survive each of them for
    // the next one to mean anything.
    const Case cases[] = {
        {{}, kUsage},
        {{"in.nqx"}, kUsage},
        {{"missing.nqx", "m.gif"}, "Unable to open NQX file" + missing_text + "\n"},
        {{"in.nqx", "in.nqx"}, "Error opening gif file for output. Aborting.\n"},
        {{"in.nqx", "./link.nqx"}, "Error opening gif file for output. Aborting.\n"},
        {{"in.nqx", "no/such/dir.gif"}, "Error opening gif file for output. Aborting.\n"},
        {{"palonly.nqx", "p.gif"}, "Error: No GRimages found in nqx file. Aborting.\n"},
        {{"in.nqx", "/dev/full"}, "Error writing gif file. Aborting.\n"},
    };
    for (const Case &c : cases) {
        // /dev/full can be opened but fails on writing for lack of space, which reaches the write
        // error instead of the open error. Where the device is absent the case is passed over.
        if (c.args.size() > 1 && c.args[1] == "/dev/full" && !nqxtest::file_exists("/dev/full")) continue;
        auto r = run_program("gifexport", c.args, "", dir.path().string());
        // An exit status keeps 8 bits, so -1 arrives as 255.
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(read_file(nqx), original);
    }
    // A missing input must be noticed before the output is created, so no empty GIF is left
    // behind.
    EXPECT_FALSE(nqxtest::file_exists(dir.file("m.gif")));
    // In the palette-only case the output has been opened before the lack of images is found, so
    // not even a trailer is expected.
    EXPECT_EQ(read_file(dir.file("p.gif")), Bytes{});
    EXPECT_EQ(nqxtest::run_program_argv("gifexport", {}).out, kUsage);
}

// An image of a damaged file is reported and passed over; the run goes on.
TEST(GifExportFile, UnreadableImagesAreSkipped) {
    TempDir dir;
    std::string nqx = dir.file("in.nqx");
    std::vector<Frame> good;
    good.push_back(add8(nqx, 4, 4, every_value(4, 4), distinct_palette()));
    add8(nqx, 6, 5, every_value(6, 5), distinct_palette());
    // The reference number is read before the next add8 replaces it. The palette is stored under
    // the same number as its image, so it serves to find the palette element below.
    std::uint16_t damaged_palette = DFR8lastref();
    // GIF holds a width in 16 bits, at most 65535, so 70000 can't be stored.
    add8(nqx, 70000, 1, Bytes(70000, 3), {});
    add8(nqx, 8, 8, every_value(8, 8), {});
    std::uint16_t damaged_data = DFR8lastref();
    good.push_back(add8(nqx, 4, 4, noise(16, 2), equal_colours_palette()));
    // The second image's palette is cut short, the fourth image's data too.
    DFR8restart();
    std::int32_t fid = Hopen(nqx.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    Bytes buf(768);
    ASSERT_EQ(Hgetelement(fid, NQX_TAG_RASTER_LUT, damaged_palette, buf.data()), 768);
    // Reading, deleting and writing back under the same tag and number leaves an element of 700
    // bytes in place of 768. The second element, an 8 x 8 image of 64 bytes, is cut to 60 in the
    // same way.
    ASSERT_EQ(Hdeldd(fid, NQX_TAG_RASTER_LUT, damaged_palette), 0);
    ASSERT_EQ(Hputelement(fid, NQX_TAG_RASTER_LUT, damaged_palette, buf.data(), 700), 700);
    ASSERT_EQ(Hgetelement(fid, NQX_TAG_RASTER_IMAGE, damaged_data, buf.data()), 64);
    ASSERT_EQ(Hdeldd(fid, NQX_TAG_RASTER_IMAGE, damaged_data), 0);
    ASSERT_EQ(Hputelement(fid, NQX_TAG_RASTER_IMAGE, damaged_data, buf.data(), 60), 60);
    ASSERT_EQ(Hclose(fid), 0);

    auto r = run_program("gifexport", {"in.nqx", "out.gif"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.out;
    // The name is known only once the image information was read.
    const std::regex line("The GR image (|Raster Image #[0-9]) in the nqx file cannot be read\\. "
                          "Trying next image\\.\\.\\.\n");
    std::istringstream lines(r.out);
    std::string l;
    std::vector<std::string> got;
    while (std::getline(lines, l)) got.push_back(l + "\n");
    ASSERT_EQ(got.size(), 3u) << r.out;
    // The pattern also accepts an empty name, which is what an image shows when its information
    // could not be read.
    for (const std::string &g : got) EXPECT_TRUE(std::regex_match(g, line)) << g;
    // The image that is too wide, third in the file and so number 2. Its information is readable,
    // so the name must be there.
    EXPECT_EQ(got[1], "The GR image Raster Image #2 in the nqx file cannot be read. Trying next image...\n");
    // The skipped images count towards the 5, so both kept frames carry a graphic control block
    // with the default delay of 10.
    EXPECT_TRUE(read_file(dir.file("out.gif")) == reference_gif(good, 5, 10));
}

TEST(GifExportFile, HeadlessBrowserShowsTheFrame) {
    if (!nqxtest::file_exists("/usr/bin/chromium")) {
        GTEST_SKIP() << "chromium is not installed: the browser test is skipped (Debian package chromium)";
    }
    TempDir dir;
    const std::int32_t w = 23, h = 11;
    Bytes pal = distinct_palette();
    // Offset 30 is entry 10, which now repeats entry 0. From there on the indexes in the file
    // differ from the pixel values, so a mistake in the mapping would show in the browser.
    std::memcpy(&pal[30], &pal[0], 3);  // a repeated colour
    Frame f = add8(dir.file("in.nqx"), w, h, noise(static_cast<std::size_t>(w) * h, 4), pal);
    ASSERT_EQ(run_program("gifexport", {"in.nqx", "shown.gif"}, "", dir.path().string()).status, 0);
    write_file(dir.file("page.html"),
               std::string("<!DOCTYPE html><html><body style=\"margin:0;background:#ff00ff\">"
                           "<img src=\"shown.gif\" style=\"display:block\"></body></html>"));
    std::string shot = dir.file("shot.png");
    // The window is larger than the 23 x 11 frame, to leave background visible, and the scale
    // factor of 1 keeps one image pixel to one screenshot pixel. Success is judged by the
    // screenshot's existence, not by the exit status.
    auto r = run_program("/usr/bin/chromium",
                         {"--headless", "--no-sandbox", "--disable-gpu", "--force-device-scale-factor=1",
                          "--hide-scrollbars", "--window-size=64,48", "--screenshot=" + shot,
                          "file://" + dir.file("page.html")});
    ASSERT_TRUE(nqxtest::file_exists(shot)) << r.err;
    std::string script = dir.file("png.py");
    write_file(script, std::string("import sys\nfrom PIL import Image\n"
                                   "im = Image.open(sys.argv[1]).convert('RGB')\n"
                                   "open(sys.argv[2], 'wb').write(im.tobytes())\nprint(im.size[0])\n"));
    auto p = run_program("/usr/bin/python3", {script, shot, dir.file("shot.rgb")});
    ASSERT_EQ(p.status, 0) << p.err;
    // The script prints the width of the screenshot, which is the stride that crop needs.
    std::int32_t shot_w = std::stoi(p.out);
    Bytes shown = read_file(dir.file("shot.rgb"));
    ASSERT_GE(shown.size(), 3u * static_cast<std::size_t>(shot_w) * h);
    EXPECT_TRUE(crop(shown, shot_w, w, h) == expected_rgb(f));
    // Beside the frame, the page's background.
    EXPECT_EQ(shown[3 * w], 0xFF);
    EXPECT_EQ(shown[3 * w + 1], 0x00);
}

}  // namespace
