// The GIF block writers and the LZW encoder WriteGIF: exact bytes for small
// cases, giflib as the judge for a table of images, and a small LZW code
// reader of our own for the width changes and table resets in the code stream.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gif_encoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Everything the callback writes to a FILE, collected in memory.
Bytes capture(const std::function<void(std::FILE*)>& write) {
    // open_memstream sets buf and len reliably only once the stream is flushed or closed, so the
    // copy is taken after fclose. The buffer belongs to the caller and is freed here. If no stream
    // can be had, write is not called and the result is empty.
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    if (f == nullptr) return {};
    write(f);
    std::fclose(f);
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// A map needs all 256 entries, since any byte can occur as a pixel.
Bytes identity_map() {
    Bytes m(256);
    for (int p = 0; p < 256; ++p) m[p] = static_cast<std::uint8_t>(p);
    return m;
}

// Image data of one frame (blocks 7 to 9) for the given pixels.
Bytes frame_data(const Bytes& pixels, int width, int height, const Bytes& map, int b) {
    // WriteGIF gives just the data sub-blocks; the code-size byte before them and the zero
    // terminator after them come from separate writers, so they are added here to make the frame
    // readable.
    return capture([&](std::FILE* f) {
        nqxgif::put_code_size(f, b);
        EXPECT_EQ(WriteGIF(f, pixels.data(), width, height, map.data(), b), 0);
        nqxgif::put_terminator(f);
    });
}

// Comparing text makes a failed test print both byte strings readably. Each byte takes three
// characters, and the fourth place in buf is for the closing null.
std::string hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", v);
        s += buf;
    }
    return s;
}

// The map sends pixel 7 to index 0. Packed from the low bit up, the codes give 4 + (0 << 3) + (5
// << 6) = 0x144, stored as 44 01. Around them stand the code size 2, the sub-block length 2 and
// the terminator.
TEST(GifEncoder, OnePixelImage) {
    // Codes 4 (clear), 0, 5 (end) at 3 bits.
    const Bytes expected = {0x02, 0x02, 0x44, 0x01, 0x00};
    EXPECT_EQ(hex(frame_data({7}, 1, 1, Bytes(256, 0), 1)), hex(expected));
}

// The codes stand for 0, 1, 01, 010 and 1, eight pixels in all. Once 6 is written the encoder
// assigns 8, which no longer fits in 3 bits, so the next code has 4. Code 8 is also used right
// after it is made, before a decoder has it in its table. The 12 + 12 bits make 0x518C44, stored
// low byte first.
TEST(GifEncoder, AlternatingPixelsGrowTheWidthAfterTheCodeIsWritten) {
    // Codes 4, 0, 1, 6 at 3 bits, then 8, 1, 5 at 4 bits.
    const Bytes expected = {0x02, 0x03, 0x44, 0x8C, 0x51, 0x00};
    EXPECT_EQ(hex(frame_data({0, 1, 0, 1, 0, 1, 0, 1}, 8, 1, identity_map(), 1)), hex(expected));
}

TEST(GifEncoder, WholeFileOfOnePixelWithoutPalette) {
    const Bytes file = capture([](std::FILE* f) {
        const std::uint8_t pixel = 0;
        const Bytes map = identity_map();
        nqxgif::put_signature(f);
        nqxgif::put_screen_descriptor(f, 1, 1, 8);
        nqxgif::put_loop_extension(f);
        nqxgif::put_image_descriptor(f, 1, 1, false, 8);
        nqxgif::put_code_size(f, 8);
        EXPECT_EQ(WriteGIF(f, &pixel, 1, 1, map.data(), 8), 0);
        nqxgif::put_terminator(f);
        nqxgif::put_trailer(f);
    });
    // The code bytes 00 01 04 04 hold 256, 0 and 257 at 9 bits each: 27 bits, padded to four
    // bytes.
    Bytes expected = {'G', 'I', 'F', '8', '9', 'a', 0x01, 0x00, 0x01, 0x00, 0x77, 0x00, 0x00,
                      0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                      0x03, 0x01, 0x00, 0x00, 0x00,
                      0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                      0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00, 0x3B};
    // Guards the hand-written list: 6 signature, 7 screen, 19 loop, 10 image descriptor, 1 code
    // size, 1 length, 4 data, 1 terminator and 1 trailer.
    ASSERT_EQ(expected.size(), 50u);
    EXPECT_EQ(hex(file), hex(expected));
}

// One row of the table test: `write` returns the writer's own result, and `name` tells the rows
// apart in a failure message.
struct BlockCase {
    const char* name;
    std::function<int(std::FILE*)> write;
    Bytes expected;
};

TEST(GifEncoder, BlockWriters) {
    // 256 entries of three bytes, where byte i is i modulo 256, so a colour table for b = 1 must
    // come out as 0 to 5.
    Bytes rgb(768);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i);
    // Sizes are little-endian and keep their low 16 bits, so 0x12345 becomes 45 23. The flag bytes
    // carry b - 1: b = 5 gives 0x74 for the screen, b = 3 gives 0x82 for an image with a table.
    // The code size is at least 2 even for b = 1, and a b outside 1 to 8 is taken as the nearest
    // end of that range.
    const std::vector<BlockCase> cases = {
        {"screen b=1", [](std::FILE* f) { return nqxgif::put_screen_descriptor(f, 300, 2, 1); },
         {0x2C, 0x01, 0x02, 0x00, 0x70, 0x00, 0x00}},
        {"screen b=5, sizes above 16 bits",
         [](std::FILE* f) { return nqxgif::put_screen_descriptor(f, 0x12345, 0x10001, 5); },
         {0x45, 0x23, 0x01, 0x00, 0x74, 0x00, 0x00}},
        {"graphic control delay 10",
         [](std::FILE* f) { return nqxgif::put_graphic_control(f, 10); },
         {0x21, 0xF9, 0x04, 0x04, 0x0A, 0x00, 0xFF, 0x00}},
        {"graphic control delay 300",
         [](std::FILE* f) { return nqxgif::put_graphic_control(f, 300); },
         {0x21, 0xF9, 0x04, 0x04, 0x2C, 0x01, 0xFF, 0x00}},
        {"graphic control delay 0", [](std::FILE* f) { return nqxgif::put_graphic_control(f, 0); },
         {0x21, 0xF9, 0x04, 0x04, 0x00, 0x00, 0xFF, 0x00}},
        {"image with local table b=3",
         [](std::FILE* f) { return nqxgif::put_image_descriptor(f, 640, 480, true, 3); },
         {0x2C, 0x00, 0x00, 0x00, 0x00, 0x80, 0x02, 0xE0, 0x01, 0x82}},
        {"image with local table b=8",
         [](std::FILE* f) { return nqxgif::put_image_descriptor(f, 1, 65535, true, 8); },
         {0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x87}},
        {"image without table",
         [](std::FILE* f) { return nqxgif::put_image_descriptor(f, 2, 3, false, 8); },
         {0x2C, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00}},
        {"colour table b=1", [&](std::FILE* f) { return nqxgif::put_colour_table(f, rgb.data(), 1); },
         {0, 1, 2, 3, 4, 5}},
        {"code size b=1", [](std::FILE* f) { return nqxgif::put_code_size(f, 1); }, {0x02}},
        {"code size b=2", [](std::FILE* f) { return nqxgif::put_code_size(f, 2); }, {0x02}},
        {"code size b=7", [](std::FILE* f) { return nqxgif::put_code_size(f, 7); }, {0x07}},
        {"code size b=9 taken as 8", [](std::FILE* f) { return nqxgif::put_code_size(f, 9); }, {0x08}},
        {"colour table b=0 taken as 1",
         [&](std::FILE* f) { return nqxgif::put_colour_table(f, rgb.data(), 0); }, {0, 1, 2, 3, 4, 5}},
        {"image b=12 taken as 8",
         [](std::FILE* f) { return nqxgif::put_image_descriptor(f, 1, 1, true, 12); },
         {0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x87}},
        {"screen b=0 taken as 1", [](std::FILE* f) { return nqxgif::put_screen_descriptor(f, 1, 1, 0); },
         {0x01, 0x00, 0x01, 0x00, 0x70, 0x00, 0x00}},
        {"terminator", [](std::FILE* f) { return nqxgif::put_terminator(f); }, {0x00}},
        {"trailer", [](std::FILE* f) { return nqxgif::put_trailer(f); }, {0x3B}},
        {"signature", [](std::FILE* f) { return nqxgif::put_signature(f); },
         {'G', 'I', 'F', '8', '9', 'a'}},
    };
    for (const auto& c : cases) {
        // -2 is not a result these writers are expected to give, so it shows when the callback did
        // not run.
        int result = -2;
        const Bytes got = capture([&](std::FILE* f) { result = c.write(f); });
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(hex(got), hex(c.expected)) << c.name;
    }
    // A table holds 2^b entries of three bytes: 6 bytes for b = 1, and all 768 of rgb for b = 8.
    for (int b = 1; b <= 8; ++b) {
        const Bytes got = capture([&](std::FILE* f) { nqxgif::put_colour_table(f, rgb.data(), b); });
        EXPECT_EQ(got, Bytes(rgb.begin(), rgb.begin() + 3 * (1 << b))) << "b=" << b;
    }
}

// A null stream is refused with 1 and the exact message, newline included. The refusals in the
// next test also give 1 but must print nothing.
TEST(GifEncoder, NoStreamPrintsMessageAndGivesOne) {
    const std::uint8_t pixel = 0;
    const Bytes map = identity_map();
    testing::internal::CaptureStderr();
    const int result = WriteGIF(nullptr, &pixel, 1, 1, map.data(), 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WriteGIF: file not open for writing\n");
    EXPECT_EQ(result, 1);
}

TEST(GifEncoder, RefusesImagesWithoutPixelsAndBadExponents) {
    // 16 pixels are enough for 4 by 4, so in the last two cases the exponent is the one thing
    // wrong.
    const Bytes pixels(16, 1);
    const Bytes map = identity_map();
    struct Case {
        int width, height, b;
    };
    // Unlike the block writers, which bring b into range, WriteGIF must refuse 0 and 9. A refusal
    // has to come before the first byte is written, or the empty-output check fails.
    for (const Case c : {Case{0, 4, 8}, Case{4, 0, 8}, Case{0, 0, 1}, Case{-1, 4, 8},
                         Case{4, -3, 8}, Case{4, 4, 0}, Case{4, 4, 9}}) {
        int result = -2;
        testing::internal::CaptureStderr();
        const Bytes got = capture(
            [&](std::FILE* f) { result = WriteGIF(f, pixels.data(), c.width, c.height, map.data(), c.b); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(result, 1) << c.width << "x" << c.height << " b=" << c.b;
        EXPECT_TRUE(got.empty()) << c.width << "x" << c.height << " b=" << c.b;
    }
}

// Writes to /dev/full fail for lack of space. One colour over 4096 pixels codes to about a hundred
// bytes, less than a usual stdio buffer, so the error may appear only at a flush; WriteGIF has to
// notice it before it returns, not leave it to fclose.
TEST(GifEncoder, WriteErrorGivesMinusOne) {
    std::FILE* f = std::fopen("/dev/full", "wb");
    if (f == nullptr) GTEST_SKIP() << "no /dev/full";
    const Bytes pixels(64 * 64, 3);
    const Bytes map = identity_map();
    EXPECT_EQ(WriteGIF(f, pixels.data(), 64, 64, map.data(), 8), -1);
    std::fclose(f);
}

// ---------------------------------------------------------------------------
// Test images and the layout around the encoder's output.

enum class Pattern { Random, Single, Ramp, Noisy };

// The generator is seeded and mt19937 is fixed by the C++ standard, so an image is the same on
// each run. Single uses the seed as its colour, and Ramp does not use it. Values wrap at 256.
Bytes make_pixels(Pattern pattern, int width, int height, unsigned seed) {
    Bytes px(static_cast<std::size_t>(width) * height);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t v = 0;
            switch (pattern) {
                case Pattern::Random: v = static_cast<std::uint8_t>(rng()); break;
                case Pattern::Single: v = static_cast<std::uint8_t>(seed); break;
                // At x = 4, y = 1 this is 6 / 3 = 2; along a row each value lasts about three
                // pixels.
                case Pattern::Ramp: v = static_cast<std::uint8_t>((x + 2 * y) / 3); break;
                case Pattern::Noisy:  // a ramp with sparse noise: long and short strings
                    // About one pixel in eight gets 0 to 3 added. The second draw happens just for
                    // those pixels, so changing the condition shifts the rest of the sequence.
                    v = static_cast<std::uint8_t>(x / 5 + y + (rng() % 8 == 0 ? rng() % 4 : 0));
                    break;
            }
            px[static_cast<std::size_t>(y) * width + x] = v;
        }
    return px;
}

// A map onto 0 .. 2^b - 1 that is not the identity, so a fault in applying it shows.
Bytes scrambled_map(int b) {
    // 37 is odd, so for b from 1 to 8 each index below 2^b is hit equally often, and for b = 8 the
    // map is a permutation. For b = 3, pixel 0 goes to 11 % 8 = 3 and pixel 1 to 48 % 8 = 0.
    Bytes m(256);
    for (int p = 0; p < 256; ++p) m[p] = static_cast<std::uint8_t>((p * 37 + 11) % (1 << b));
    return m;
}

// Each channel follows its own rule, so swapped channels would show: entry 40 is 40, 215 and 280 -
// 256 = 24. Entries from 2^b on stay zero.
Bytes palette_for(int b) {
    Bytes rgb(768, 0);
    for (int i = 0; i < (1 << b); ++i) {
        rgb[3 * i] = static_cast<std::uint8_t>(i);
        rgb[3 * i + 1] = static_cast<std::uint8_t>(255 - i);
        rgb[3 * i + 2] = static_cast<std::uint8_t>(i * 7);
    }
    return rgb;
}

// Describes a frame both to make_file and to the giflib check. The pixels and the map are
// borrowed, so the vectors must outlive the Frame. `b` is the colour table exponent, and `palette`
// says whether the frame has a local table.
struct Frame {
    const Bytes* pixels;
    int width, height, b;
    const Bytes* map;
    bool palette;
};

// A whole file in the layout gifexport writes.
Bytes make_file(const std::vector<Frame>& frames, std::int32_t delay) {
    return capture([&](std::FILE* f) {
        nqxgif::put_signature(f);
        // The screen takes its size and exponent from the first frame, so frames must not be
        // empty.
        nqxgif::put_screen_descriptor(f, frames[0].width, frames[0].height, frames[0].b);
        nqxgif::put_loop_extension(f);
        for (const Frame& fr : frames) {
            // A single image gets no graphic control block. The giflib check looks for one under
            // the same condition, and the offset computed in GiflibDecodesEveryPixel relies on its
            // absence.
            if (frames.size() > 1) nqxgif::put_graphic_control(f, delay);
            nqxgif::put_image_descriptor(f, fr.width, fr.height, fr.palette, fr.b);
            if (fr.palette) nqxgif::put_colour_table(f, palette_for(fr.b).data(), fr.b);
            nqxgif::put_code_size(f, fr.b);
            EXPECT_EQ(WriteGIF(f, fr.pixels->data(), fr.width, fr.height, fr.map->data(), fr.b), 0);
            nqxgif::put_terminator(f);
        }
        nqxgif::put_trailer(f);
    });
}

// The read position in a file held in memory; pos does not go beyond the size of data.
struct MemReader {
    const Bytes* data;
    std::size_t pos = 0;
};

// The input callback for giflib, which finds the reader in UserData, the pointer handed to
// DGifOpen. Near the end it copies what is left and returns that smaller count, and giflib takes a
// short read as an error.
int read_memory(GifFileType* gif, GifByteType* buf, int n) {
    auto* r = static_cast<MemReader*>(gif->UserData);
    const std::size_t left = r->data->size() - r->pos;
    const std::size_t take = n < 0 ? 0 : std::min(left, static_cast<std::size_t>(n));
    std::memcpy(buf, r->data->data() + r->pos, take);
    r->pos += take;
    return static_cast<int>(take);
}

// Decodes the file with giflib and compares every frame with the input.
void judge_with_giflib(const Bytes& file, const std::vector<Frame>& frames, std::int32_t delay,
                       const std::string& what) {
    // The reader is a local that giflib points to, so it must live until DGifCloseFile.
    MemReader reader{&file};
    int err = 0;
    GifFileType* gif = DGifOpen(&reader, read_memory, &err);
    // A failed ASSERT here leaves this function but not the test that called it, so the caller
    // goes on with its next step.
    ASSERT_NE(gif, nullptr) << what << ": " << GifErrorString(err);
    // Slurp reads the entire file at once, filling SavedImages with the decoded pixels and the
    // extensions of each frame.
    ASSERT_EQ(DGifSlurp(gif), GIF_OK) << what << ": " << GifErrorString(gif->Error);
    EXPECT_EQ(gif->SWidth, frames[0].width) << what;
    EXPECT_EQ(gif->SHeight, frames[0].height) << what;
    EXPECT_EQ(gif->SColorMap, nullptr) << what;
    ASSERT_EQ(gif->ImageCount, static_cast<int>(frames.size())) << what;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const Frame& fr = frames[k];
        const SavedImage& img = gif->SavedImages[k];
        EXPECT_EQ(img.ImageDesc.Left, 0) << what;
        EXPECT_EQ(img.ImageDesc.Top, 0) << what;
        ASSERT_EQ(img.ImageDesc.Width, fr.width) << what;
        ASSERT_EQ(img.ImageDesc.Height, fr.height) << what;
        EXPECT_FALSE(img.ImageDesc.Interlace) << what;
        if (fr.palette) {
            ASSERT_NE(img.ImageDesc.ColorMap, nullptr) << what;
            ASSERT_EQ(img.ImageDesc.ColorMap->ColorCount, 1 << fr.b) << what;
            const Bytes rgb = palette_for(fr.b);
            for (int i = 0; i < (1 << fr.b); ++i) {
                const GifColorType c = img.ImageDesc.ColorMap->Colors[i];
                EXPECT_EQ(c.Red, rgb[3 * i]) << what;
                EXPECT_EQ(c.Green, rgb[3 * i + 1]) << what;
                EXPECT_EQ(c.Blue, rgb[3 * i + 2]) << what;
            }
        } else {
            EXPECT_EQ(img.ImageDesc.ColorMap, nullptr) << what;
        }
        // Mismatches are counted and reported once with the first position, because an expectation
        // per pixel could print a million failures. The decoded raster holds indices, so the input
        // goes through the frame's map before it is compared.
        std::size_t mismatches = 0, first = 0;
        const std::size_t n = fr.pixels->size();
        for (std::size_t i = 0; i < n; ++i)
            if (img.RasterBits[i] != (*fr.map)[(*fr.pixels)[i]] && mismatches++ == 0) first = i;
        EXPECT_EQ(mismatches, 0u) << what << ": first at pixel " << first;
        if (frames.size() > 1) {
            GraphicsControlBlock gcb{};
            // The packed byte 0x04 written by the encoder reads as disposal 1, do not dispose,
            // with the transparency flag off; the index byte 0xFF is therefore ignored and giflib
            // reports no transparent colour.
            ASSERT_EQ(DGifSavedExtensionToGCB(gif, static_cast<int>(k), &gcb), GIF_OK) << what;
            EXPECT_EQ(gcb.DisposalMode, DISPOSE_DO_NOT) << what;
            EXPECT_EQ(gcb.DelayTime, delay) << what;
            EXPECT_EQ(gcb.TransparentColor, NO_TRANSPARENT_COLOR) << what;
        }
    }
    // Closing frees SavedImages, so it follows the last comparison.
    DGifCloseFile(gif, &err);
}

// The frame's sub-blocks from the code-size byte at `at`: every one but the
// last holds 254 bytes, the last 1 to 254, then the terminator.  Gives the
// concatenated code bytes and moves `at` past the terminator.
Bytes sub_block_data(const Bytes& file, std::size_t& at, const std::string& what) {
    Bytes data;
    ++at;  // code-size byte
    // Set by the first sub-block shorter than 254 bytes; meeting another one after it is the
    // failure. If the data is an exact multiple of 254, it stays false and that is fine.
    bool last_seen = false;
    while (at < file.size() && file[at] != 0) {
        const std::size_t n = file[at];
        EXPECT_FALSE(last_seen) << what << ": a short sub-block before the last";
        EXPECT_LE(n, 254u) << what;
        if (n != 254) last_seen = true;
        EXPECT_LE(at + 1 + n, file.size()) << what;
        // EXPECT does not stop the function, so this break is what keeps the insert below inside
        // the file.
        if (at + 1 + n > file.size()) break;
        data.insert(data.end(), file.begin() + static_cast<long>(at) + 1,
                    file.begin() + static_cast<long>(at + 1 + n));
        at += 1 + n;
    }
    EXPECT_LT(at, file.size()) << what << ": no terminator";
    // Steps over the terminator, so a caller can check what follows it.
    ++at;
    return data;
}

// ---------------------------------------------------------------------------
// A small LZW reader of our own, which records every code with the width it
// was read at, the decoder's next free code at that moment, and the length of
// the string it stands for.  It also checks that the parse is greedy: a code
// is written only when its string followed by the next pixel is not in the
// table, so a lookup that misses a string it holds (a fault in the probing)
// shows even though such a stream still decodes.

struct ReadCode {
    unsigned code;
    int width;
    unsigned next;     // decoder's next free code when the code was read
    std::size_t len;   // pixels the code stands for (0 for clear and end)
};

// `ok` is set when the end code is met with nothing but padding behind it. On an error the codes
// and pixels read so far remain, and `error` says why reading stopped.
struct CodeStream {
    std::vector<ReadCode> codes;
    Bytes pixels;
    bool ok = false;
    std::string error;
};

CodeStream read_codes(const Bytes& data, int code_size) {
    CodeStream out;
    const unsigned clear = 1u << code_size, end = clear + 1;
    // A string is stored as its last pixel plus the code of the rest. `first` and `length` are
    // kept beside it so that neither needs a walk down the chain.
    std::vector<unsigned> prefix(4096), length(4096);
    std::vector<std::uint8_t> suffix(4096), first(4096);
    std::vector<std::uint16_t> known(4096 * 256);  // (prefix, pixel) -> code, 0 if absent
    // Lists the entries of `known` in use, so a clear resets those few instead of the full
    // million. Zero can mean absent because new codes start at clear + 2.
    std::vector<unsigned> known_keys;
    for (unsigned i = 0; i < clear; ++i) {
        prefix[i] = 0;
        suffix[i] = first[i] = static_cast<std::uint8_t>(i);
        length[i] = 1;
    }
    // Following the prefixes yields the last pixel first, so the new room in pixels is filled from
    // its end. The code must already be in the table, which is why this is called after the new
    // entry is made.
    auto append = [&](unsigned code) {
        const std::size_t start = out.pixels.size();
        out.pixels.resize(start + length[code]);
        for (std::size_t j = start + length[code]; j-- > start;) {
            out.pixels[j] = suffix[code];
            code = prefix[code];
        }
    };
    int width = code_size + 1;
    unsigned next = clear + 2;
    bool have_prev = false;
    unsigned prev = 0;
    std::size_t bitpos = 0;
    const std::size_t total_bits = data.size() * 8;
    while (bitpos + static_cast<std::size_t>(width) <= total_bits) {
        // GIF packs codes from the low bit up and lets them straddle bytes. With 44 01 and a width
        // of 3, the bits give 4, then 0, then 5, whose top bit comes from the second byte.
        unsigned code = 0;
        for (int j = 0; j < width; ++j, ++bitpos)
            code |= static_cast<unsigned>((data[bitpos / 8] >> (bitpos % 8)) & 1) << j;
        // Recorded before the code is acted on, so width and next are the values it was read with;
        // len is filled in further down.
        out.codes.push_back({code, width, next, 0});
        if (code == clear) {
            // A clear forgets the strings as well as the width, and the code after it has no
            // predecessor to extend.
            width = code_size + 1;
            next = clear + 2;
            have_prev = false;
            for (unsigned k : known_keys) known[k] = 0;
            known_keys.clear();
            continue;
        }
        if (code == end) {
            // Fewer than 8 bits left can only be padding of the last byte.
            out.ok = (total_bits - bitpos) < 8;
            if (!out.ok) out.error = "bytes after the end code";
            return out;
        }
        if (!have_prev) {
            // With no previous string nothing can have been added yet, so the code must be a
            // single pixel.
            if (code >= clear) {
                out.error = "first code after clear is not a root";
                return out;
            }
        } else {
            // A code equal to next is legal: the encoder has just made that string, and this
            // reader makes it a few lines down. In a full table there is no such code.
            if (code > next || (code == next && next >= 4096)) {
                out.error = "code " + std::to_string(code) + " beyond the table";
                return out;
            }
            // f is the pixel that follows prev's string in the image. For the code not yet made,
            // that string is prev plus its own first pixel, so f is the first pixel of prev.
            const unsigned f = code == next ? first[prev] : first[code];
            // If prev plus f was in the table already, a greedy encoder would have written that
            // longer string. This has to run before the insertion below, which adds this very
            // pair. The current code is already recorded, so size - 2 in the message is the index
            // of prev.
            if (known[prev * 256 + f] != 0) {
                out.error = "code " + std::to_string(prev) + " written at code #" +
                            std::to_string(out.codes.size() - 2) + " although it extends to " +
                            std::to_string(known[prev * 256 + f]);
                return out;
            }
        }
        // Once 4096 codes exist nothing more is added, but codes are still decoded until a clear
        // comes.
        if (have_prev && next < 4096) {
            const unsigned f = code == next ? first[prev] : first[code];
            known[prev * 256 + f] = static_cast<std::uint16_t>(next);
            known_keys.push_back(prev * 256 + f);
            prefix[next] = prev;
            suffix[next] = f;
            first[next] = first[prev];
            length[next] = length[prev] + 1;
            ++next;
        }
        out.codes.back().len = length[code];
        append(code);
        prev = code;
        have_prev = true;
        // The reader makes each entry one code later than the encoder, so it widens as soon as
        // next reaches 2^width. In the alternating test, reading 6 adds code 7, next becomes 8,
        // and the following code is read at 4 bits. Widths stop at 12.
        if (next == (1u << width) && width < 12) ++width;
    }
    out.error = "no end code";
    return out;
}

// A generated image for the giflib test; for Pattern::Single the seed is the colour itself.
struct JudgeCase {
    int width, height, b;
    Pattern pattern;
    unsigned seed;
    bool palette;
};

TEST(GifEncoder, GiflibDecodesEveryPixel) {
    // The cases without a palette all have b = 8, because they use the identity map and pixel
    // values up to 255 must then be valid indices.
    const std::vector<JudgeCase> cases = {
        {1, 1, 1, Pattern::Random, 1, true},     {1, 1, 8, Pattern::Random, 2, false},
        {3, 1, 2, Pattern::Random, 3, true},     {1, 9, 3, Pattern::Ramp, 0, true},
        {7, 5, 1, Pattern::Random, 4, true},     {17, 13, 4, Pattern::Random, 5, true},
        {33, 31, 5, Pattern::Ramp, 0, true},     {65, 63, 6, Pattern::Random, 6, true},
        {101, 99, 7, Pattern::Noisy, 7, true},   {129, 127, 8, Pattern::Random, 8, true},
        {255, 3, 8, Pattern::Ramp, 0, false},    {311, 97, 2, Pattern::Random, 9, true},
        {199, 201, 1, Pattern::Single, 0, true}, {257, 255, 8, Pattern::Single, 200, false},
        {501, 333, 3, Pattern::Random, 10, true}, {333, 301, 8, Pattern::Noisy, 11, true},
        {1000, 1000, 8, Pattern::Random, 12, true}, {1000, 1000, 4, Pattern::Ramp, 0, true},
        {999, 1, 5, Pattern::Random, 13, true},  {1, 1000, 6, Pattern::Noisy, 14, true},
    };
    for (const JudgeCase& c : cases) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                 " b=" + std::to_string(c.b) + " pattern " +
                                 std::to_string(static_cast<int>(c.pattern));
        const Bytes pixels = make_pixels(c.pattern, c.width, c.height, c.seed);
        // Without a palette the driver writes pixel values unchanged.
        const Bytes map = c.palette ? scrambled_map(c.b) : identity_map();
        const std::vector<Frame> frames = {{&pixels, c.width, c.height, c.b, &map, c.palette}};
        const Bytes file = make_file(frames, 10);
        judge_with_giflib(file, frames, 10, what);
        // The offset of the code-size byte: 13 for signature and screen, 19 for the loop block, 10
        // for the image descriptor, then 3 * 2^b for a table. With b = 1 and a table that is 42 +
        // 6 = 48.
        std::size_t at = 13 + 19 + 10 + (c.palette ? 3u << c.b : 0u);
        const int code_size = file[at];
        const CodeStream s = read_codes(sub_block_data(file, at, what), code_size);
        EXPECT_TRUE(s.ok) << what << ": " << s.error;
        // With the terminator passed, one byte must be left, the trailer.
        ASSERT_EQ(at + 1, file.size()) << what;
        EXPECT_EQ(file.back(), 0x3B) << what;
    }
}

// The frames differ in size, exponent and palette, so nothing may carry over from one to the next.
// The second is taller and the third wider than the screen, which has the first frame's 40 by 30.
// A delay of 300 needs both of its bytes.
TEST(GifEncoder, GiflibDecodesFramesOfDifferentSizes) {
    const Bytes a = make_pixels(Pattern::Random, 40, 30, 21);
    const Bytes b = make_pixels(Pattern::Ramp, 21, 35, 0);
    const Bytes c = make_pixels(Pattern::Noisy, 64, 8, 22);
    const Bytes map3 = scrambled_map(3), map8 = identity_map(), map1 = scrambled_map(1);
    const std::vector<Frame> frames = {{&a, 40, 30, 3, &map3, true},
                                       {&b, 21, 35, 8, &map8, false},
                                       {&c, 64, 8, 1, &map1, true}};
    judge_with_giflib(make_file(frames, 300), frames, 300, "three frames");
}

// Encodes one frame and reads it back. The code size comes from the frame's own first byte, as it
// differs from b when b is 1.
CodeStream encode_and_read(const Bytes& pixels, int width, int height, const Bytes& map, int b) {
    const Bytes frame = frame_data(pixels, width, height, map, b);
    std::size_t at = 0;
    const Bytes data = sub_block_data(frame, at, "frame");
    EXPECT_EQ(at, frame.size());
    return read_codes(data, frame[0]);
}

TEST(GifEncoder, TableResetsAfterCode4095WithClearAt12Bits) {
    // Random pixels at b = 8 fill the table every few thousand pixels.
    const int w = 301, h = 201;
    const Bytes pixels = make_pixels(Pattern::Random, w, h, 99);
    const Bytes map = scrambled_map(8);
    const CodeStream s = encode_and_read(pixels, w, h, map, 8);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_GE(s.codes.size(), 3u);
    EXPECT_EQ(s.codes.front().code, 256u);
    EXPECT_EQ(s.codes.front().width, 9);
    EXPECT_EQ(s.codes.back().code, 257u);

    Bytes expected(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) expected[i] = map[pixels[i]];
    EXPECT_TRUE(s.pixels == expected) << "decoded pixels differ";

    int resets = 0;
    int widths_seen = 0;  // bit set of the widths 9..12 met between resets
    // The opening clear and the final end code are left out, so both neighbours of j exist.
    for (std::size_t j = 1; j + 1 < s.codes.size(); ++j) {
        const ReadCode& c = s.codes[j];
        // Width 9 sets bit 0 and width 12 sets bit 3, so 0xF means all four were met. The clear's
        // own width is counted before the test below looks at the set.
        widths_seen |= 1 << (c.width - 9);
        if (c.code != 256) continue;
        ++resets;
        // Code 4095 has been assigned: the decoder's table is full.
        EXPECT_EQ(c.next, 4096u) << "clear #" << resets;
        EXPECT_EQ(s.codes[j - 1].width, 12) << "prefix before clear #" << resets;
        EXPECT_NE(s.codes[j - 1].code, 256u);
        EXPECT_EQ(c.width, 12) << "clear #" << resets;
        EXPECT_EQ(s.codes[j + 1].width, 9) << "code after clear #" << resets;
        EXPECT_LT(s.codes[j + 1].code, 256u) << "code after clear #" << resets;
        EXPECT_EQ(widths_seen, 0xF) << "widths 9 to 12 before clear #" << resets;
        widths_seen = 0;
    }
    // A round adds 4096 - 258 = 3838 strings, about one per code, and random pixels seldom match a
    // long one, so 60501 pixels leave a wide margin over three resets.
    EXPECT_GE(resets, 3);
}

TEST(GifEncoder, RunOfOneColourGrowsTheStringByOnePixelPerCode) {
    // Strings of 1 to 446 pixels cover 446 * 447 / 2 = 99681 of the 100000, and one last code
    // takes the other 319.
    const int w = 1000, h = 100;
    const Bytes pixels(static_cast<std::size_t>(w) * h, 42);
    const Bytes map = scrambled_map(8);
    const Bytes frame = frame_data(pixels, w, h, map, 8);
    std::size_t at = 0;
    const Bytes data = sub_block_data(frame, at, "run");  // also checks 254-byte sub-blocks
    // At least 508 bytes means two or more sub-blocks, so the check on full 254-byte blocks has
    // something to test.
    EXPECT_GE(data.size(), 2 * 254u);
    const CodeStream s = read_codes(data, 8);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.pixels, Bytes(pixels.size(), map[42]));
    // Clear, then strings of 1, 2, 3, ... pixels; the last one takes what is left.
    ASSERT_GE(s.codes.size(), 4u);
    EXPECT_EQ(s.codes.front().code, 256u);
    // The clear is code 0, so code j stands for j pixels. The loop stops before the last two
    // codes, the remainder and the end code.
    for (std::size_t j = 1; j + 2 < s.codes.size(); ++j)
        EXPECT_EQ(s.codes[j].len, j) << "code #" << j;
    EXPECT_LE(s.codes[s.codes.size() - 2].len, s.codes.size() - 2);
    EXPECT_EQ(s.codes.back().code, 257u);
}

TEST(GifEncoder, EveryFrameStartsWithClearAndEndsWithEnd) {
    struct Case {
        int b;
        unsigned clear;
    };
    // The clear code is 2^b but at least 4, since the code size does not go below 2; that is why b
    // = 1 and b = 2 share a value.
    for (const Case c : {Case{1, 4}, Case{2, 4}, Case{3, 8}, Case{5, 32}, Case{8, 256}}) {
        const Bytes pixels = make_pixels(Pattern::Noisy, 37, 11, 5);
        const Bytes map = scrambled_map(c.b);
        const CodeStream s = encode_and_read(pixels, 37, 11, map, c.b);
        ASSERT_TRUE(s.ok) << "b=" << c.b << ": " << s.error;
        EXPECT_EQ(s.codes.front().code, c.clear) << "b=" << c.b;
        EXPECT_EQ(s.codes.back().code, c.clear + 1) << "b=" << c.b;
        Bytes expected(pixels.size());
        for (std::size_t i = 0; i < pixels.size(); ++i) expected[i] = map[pixels[i]];
        EXPECT_TRUE(s.pixels == expected) << "b=" << c.b;
    }
}

}  // namespace
