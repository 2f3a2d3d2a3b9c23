// The JPEG codec (type 7): its stream is the JPEG file libjpeg-turbo itself
// writes for the image (pinned against the library called directly, and
// decoded by it), round trips through compressed and chunked elements, the
// parameter and length checks, and damaged streams failing cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/codec.h"
#include "jpeg_fixtures.h"
#include "nqx.h"
#include "special_fixtures.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kTag = 4000;

// Value-initialising the struct zeroes the words the type does not use. The round trip test
// compares the stored words with memcmp, so a stray value there would make it fail.
nqx_comp_params jpeg_params(int32_t quality, int32_t rows, int32_t columns, int32_t baseline = 1) {
    nqx_comp_params p{};
    p.jpeg.quality = quality;
    p.jpeg.force_baseline = baseline;
    p.jpeg.rows = rows;
    p.jpeg.columns = columns;
    return p;
}

// A smooth grey image with a little seeded noise, as a scanned field looks.
Bytes image(int32_t rows, int32_t columns, uint32_t seed = 1) {
    // A fixed seed makes mt19937 give the same sequence on each run, so the same arguments give
    // the same pixels.
    std::mt19937 rng(seed);
    Bytes v(static_cast<size_t>(rows) * static_cast<size_t>(columns));
    // The sum stays within a byte without clamping: the column ramp adds at most 149, the row ramp
    // at most 49 and the noise at most 3, so values run from 40 to 241. Steeper ramps could wrap
    // around and put hard edges into the image, which JPEG codes with larger errors.
    for (int32_t y = 0; y < rows; y++)
        for (int32_t x = 0; x < columns; x++)
            v[static_cast<size_t>(y) * static_cast<size_t>(columns) + static_cast<size_t>(x)] =
                static_cast<uint8_t>(40 + (x * 150) / columns + (y * 50) / rows + rng() % 4);
    return v;
}

// The judge: libjpeg-turbo called directly with its defaults at the quality.
Bytes reference_jpeg(const Bytes &pixels, int rows, int columns, int quality, bool baseline) {
    jpeg_compress_struct c;
    // The error manager has to be in place before jpeg_create_compress, which already reports its
    // own errors through it. The standard manager ends the process on a fatal error, so no return
    // codes are checked below.
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null pointer and a zero size tell jpeg_mem_dest to allocate the output buffer itself and
    // to grow it as needed. The caller then owns that buffer.
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(columns);
    c.image_height = static_cast<JDIMENSION>(rows);
    c.input_components = 1;
    // The input colour space has to be set before jpeg_set_defaults, which picks the file's colour
    // space and components from it.
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    // This comes after the defaults because they would reset the quality. With TRUE the
    // quantisation steps are capped at 255, so the tables stay 8-bit.
    jpeg_set_quality(&c, quality, baseline ? TRUE : FALSE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline itself, which both ends the loop and picks the
    // next row of the pixels.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + c.next_scanline * static_cast<size_t>(columns));
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Finishing flushes the last bytes and stores the final address and length in mem and size, so
    // neither may be read before this call. Destroying the compressor releases its working memory
    // but not the output buffer, which is copied and then freed below.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(mem, mem + size);
    std::free(mem);
    return out;
}

// Feeds the image to the codec in slices of `piece` bytes and returns the whole stream. `piece`
// must be above zero or the loop never advances; the last slice is shorter, as with 26000 bytes in
// slices of 777, where 33 full ones leave 359.
Bytes encode(const nqx_comp_params &p, const Bytes &in, size_t piece) {
    auto enc = nqx::codec::make_encoder(NQX_COMP_JPEG, p);
    EXPECT_NE(enc, nullptr);
    if (!enc) return {};
    Bytes out;
    nqx::codec::VectorSink sink(out);
    for (size_t at = 0; at < in.size(); at += piece)
        EXPECT_TRUE(enc->write(in.data() + at, std::min(piece, in.size() - at), sink));
    EXPECT_TRUE(out.empty());  // nothing is coded before the image is whole
    EXPECT_TRUE(enc->finish(sink));
    return out;
}

// Decodes up to n bytes in pieces into a buffer with guard bytes after it;
// the count, or -1 with the code in *code.
int32_t decode(const nqx_comp_params &p, const Bytes &stream, size_t n, Bytes *out, nqx_error_t *code = nullptr) {
    auto dec = nqx::codec::make_decoder(NQX_COMP_JPEG, p);
    // Parameters that give no decoder return -1 here without touching *code, unlike a failed read
    // below.
    if (!dec) return -1;
    nqx::codec::MemorySource src(stream.data(), stream.size());
    constexpr size_t kGuard = 64;
    Bytes buf(n + kGuard, 0xEE);
    int32_t done = 0;
    // Clears errors left by earlier calls, so that the code picked up after a failed read belongs
    // to this decode.
    HEclear();
    for (;;) {
        // A read asks for at most 1000 bytes and never for more than is left of n, so a correct
        // decoder has no reason to touch the guard. For n = 26000 this makes 26 reads, after which
        // want is 0 and the loop ends.
        int32_t want = static_cast<int32_t>(std::min<size_t>(1000, n - static_cast<size_t>(done)));
        if (want == 0) break;
        int32_t got = dec->read(buf.data() + done, want, src);
        if (got < 0) {
            if (code) *code = HEvalue(1);
            done = -1;
            break;
        }
        // Zero means the image has ended. This is the way out when n is larger than the image, and
        // the count returned is then the image's own size.
        if (got == 0) break;
        EXPECT_LE(got, want);
        done += got;
    }
    // The guard is checked after a failed decode too, which is where a damaged stream would most
    // likely cause a stray write.
    for (size_t i = n; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xEE) << "written past the buffer at " << i;
    // On failure *out keeps what it held before.
    if (done >= 0) out->assign(buf.begin(), buf.begin() + done);
    return done;
}

// Largest difference between two images of one size.
int max_difference(const Bytes &a, const Bytes &b) {
    // A size mismatch is reported but does not stop the comparison, so the loop is bounded by the
    // shorter image. The bytes are promoted to int before subtracting, so the difference can be
    // negative and abs gives its size.
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(CodecJpeg, StreamIsLibjpegsOwnFileOfTheImage) {
    // The two cases at quality 1 differ only in the baseline flag. That quality scales the
    // standard tables by 5000 percent, so an entry of 16 becomes 800: capped to 255 it fits a
    // baseline frame (0xC0), uncapped it needs 16-bit tables and an extended frame (0xC1).
    struct Case {
        int quality;
        int baseline;
        uint8_t frame;  // the frame header's marker
    } cases[] = {{100, 1, 0xC0}, {75, 0, 0xC0}, {1, 1, 0xC0}, {1, 0, 0xC1}};
    // 130 rows are 16 blocks of 8 and 2 rows more, so the last row of blocks is only partly
    // covered by the image.
    const int rows = 130, columns = 200;
    Bytes pixels = image(rows, columns);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        auto p = jpeg_params(c.quality, rows, columns, c.baseline);
        // 777 is no multiple of the 200 columns, so the slices end in the middle of rows and the
        // encoder has to join them.
        Bytes stream = encode(p, pixels, 777);
        EXPECT_EQ(stream, reference_jpeg(pixels, rows, columns, c.quality, c.baseline != 0));
        EXPECT_GE(nqxtest::find_marker(stream, c.frame), 0);  // 16-bit tables only when allowed
        auto judged = nqxtest::decode_jpeg(stream);
        ASSERT_TRUE(judged.ok);
        EXPECT_EQ(judged.width, columns);
        EXPECT_EQ(judged.height, rows);
        EXPECT_EQ(judged.components, 1);
        // Only quality 100, where the quantisation steps are all 1, keeps the pixels within one
        // grey level. The lower qualities are held to the reference stream and the reference
        // decoder instead.
        if (c.quality == 100) {
            EXPECT_LE(max_difference(judged.pixels, pixels), 1);
        }
        // Our decoder gives what libjpeg-turbo's gives.
        Bytes back;
        ASSERT_EQ(decode(p, stream, pixels.size(), &back), static_cast<int32_t>(pixels.size()));
        EXPECT_EQ(back, judged.pixels);
        // Asking for 10 bytes more than the image holds must give the image's size, not an error
        // and not extra bytes.
        EXPECT_EQ(decode(p, stream, pixels.size() + 10, &back), static_cast<int32_t>(pixels.size()));
    }
}

TEST(CodecJpeg, DataOfAnotherLengthFail) {
    // The shape calls for exactly 64 bytes. One byte too few can only be noticed at finish, since
    // more might still come, while one too many is refused by the write that brings it.
    auto p = jpeg_params(90, 8, 8);
    Bytes pixels = image(8, 8);
    Bytes out;
    nqx::codec::VectorSink sink(out);
    auto enc = nqx::codec::make_encoder(NQX_COMP_JPEG, p);
    ASSERT_TRUE(enc->write(pixels.data(), 63, sink));
    HEclear();
    EXPECT_FALSE(enc->finish(sink));
    EXPECT_EQ(HEvalue(1), NQX_E_CODEC_LENGTH);
    // The first encoder has failed, so the second half starts from a new one. Both share the sink,
    // so the check for an empty `out` at the end covers both failures.
    enc = nqx::codec::make_encoder(NQX_COMP_JPEG, p);
    ASSERT_TRUE(enc->write(pixels.data(), 64, sink));
    EXPECT_FALSE(enc->write(pixels.data(), 1, sink));
    EXPECT_EQ(HEvalue(1), NQX_E_CODEC_LENGTH);
    EXPECT_TRUE(out.empty());
}

TEST(CodecJpeg, ParametersAreChecked) {
    // The size rows sit on both sides of the signed 32-bit limit of 2147483647: 65500 x 32750 is
    // 2145125000 and passes, while 65500 x 65500 is 4290250000 and is refused although each side
    // alone is allowed.
    struct Row {
        const char *what;
        nqx_comp_params p;
        nqx_error_t expect;
    } rows[] = {
        {"fine", jpeg_params(75, 10, 20), NQX_E_NONE},
        {"quality 1", jpeg_params(1, 10, 20), NQX_E_NONE},
        {"quality 100", jpeg_params(100, 65500, 65500 / 2), NQX_E_NONE},
        {"quality 0", jpeg_params(0, 10, 20), NQX_E_BAD_ARGS},
        {"quality 101", jpeg_params(101, 10, 20), NQX_E_BAD_ARGS},
        {"rows 0", jpeg_params(75, 0, 20), NQX_E_BAD_ARGS},
        {"columns 0", jpeg_params(75, 10, 0), NQX_E_BAD_ARGS},
        {"rows -3", jpeg_params(75, -3, 20), NQX_E_BAD_ARGS},
        {"rows 65501", jpeg_params(75, 65501, 20), NQX_E_BAD_ARGS},
        {"2^31 bytes", jpeg_params(75, 65500, 65500), NQX_E_BAD_ARGS},
        {"baseline 2", jpeg_params(75, 10, 20, 2), NQX_E_BAD_ARGS},
    };
    // The three entry points must agree on each row: the check, the normalising copy, and the
    // factory, which returns null exactly where the others give an error.
    for (const auto &r : rows) {
        nqx_comp_params out{};
        EXPECT_EQ(nqx::codec::validate_params(NQX_COMP_JPEG, r.p), r.expect) << r.what;
        EXPECT_EQ(nqx::codec::normalize(NQX_COMP_JPEG, &r.p, &out), r.expect) << r.what;
        EXPECT_EQ(nqx::codec::make_decoder(NQX_COMP_JPEG, r.p) != nullptr, r.expect == NQX_E_NONE) << r.what;
    }
    // JPEG uses four words, quality, baseline flag, rows and columns, so word 4 is the first one
    // past them.
    nqx_comp_params in = jpeg_params(75, 10, 20), out{};
    in.words[4] = 99;  // not a word of the type: not kept
    ASSERT_EQ(nqx::codec::normalize(NQX_COMP_JPEG, &in, &out), NQX_E_NONE);
    EXPECT_EQ(out.words[4], 0);
    EXPECT_EQ(nqx::codec::normalize(NQX_COMP_JPEG, nullptr, &out), NQX_E_BAD_ARGS);
}

// Streams that must fail to decode, each with NQX_E_CODEC and no write
// outside the reader's buffer.
TEST(CodecJpeg, DamagedStreamsFailCleanly) {
    const int rows = 40, columns = 56;
    auto p = jpeg_params(85, rows, columns);
    Bytes pixels = image(rows, columns, 3);
    Bytes good = encode(p, pixels, pixels.size());
    std::vector<std::pair<std::string, Bytes>> bad;
    bad.emplace_back("empty", Bytes{});
    bad.emplace_back("not a JPEG file", nqxtest::noise(3000, 5));
    // The cuts leave only the start marker, stop at 100 bytes, stop half way, and drop just the
    // two bytes of the end marker.
    for (size_t cut : {size_t{2}, size_t{100}, good.size() / 2, good.size() - 2})
        bad.emplace_back("cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
    // This and the next two streams are whole, valid JPEG files. They have to fail because their
    // height, width or component count is not what the parameters promise.
    bad.emplace_back("another height", reference_jpeg(image(rows + 1, columns), rows + 1, columns, 85, true));
    bad.emplace_back("another width", reference_jpeg(image(rows, columns - 8), rows, columns - 8, 85, true));
    nqxtest::JpegOptions colour;
    colour.width = columns;
    colour.height = rows;
    colour.components = 3;
    bad.emplace_back("three components", nqxtest::make_jpeg(colour));
    // The frame header's height patched larger: the data end before the image does.
    Bytes taller = good;
    long sof = nqxtest::find_marker(taller, 0xC0);
    ASSERT_GT(sof, 0);
    // The height lies 5 bytes after the start of the marker: 2 bytes of marker, 2 of segment
    // length and 1 of sample precision come first. It is stored high byte first, and 3 x 40 = 120
    // fits the low byte, so the high byte is 0.
    taller[static_cast<size_t>(sof) + 5] = 0;
    taller[static_cast<size_t>(sof) + 6] = static_cast<uint8_t>(rows * 3);
    bad.emplace_back("frame of other rows", taller);
    for (const auto &[what, stream] : bad) {
        Bytes back;
        // Starting from 0 makes sure that the code compared below was set by the failed read.
        nqx_error_t code = 0;
        EXPECT_EQ(decode(p, stream, pixels.size(), &back, &code), -1) << what;
        EXPECT_EQ(code, NQX_E_CODEC) << what;
    }
    // A failed decoder keeps failing.
    auto dec = nqx::codec::make_decoder(NQX_COMP_JPEG, p);
    // The source offers only the first 100 bytes of the good stream, the same cut that failed
    // above. The second read must not report an end of data or return pixels.
    nqx::codec::MemorySource src(good.data(), 100);
    uint8_t buf[16];
    EXPECT_EQ(dec->read(buf, 16, src), -1);
    EXPECT_EQ(dec->read(buf, 16, src), -1);
}

// Reads an element from start to end through its own access. 999 bytes per piece match neither the
// rows nor the chunks used here, so the reads cross both.
Bytes read_all(int32_t fid, uint16_t tag, uint16_t ref) {
    int32_t aid = Hstartread(fid, tag, ref);
    EXPECT_NE(aid, -1);
    Bytes out = nqxtest::read_in_pieces(aid, 999);
    Hendaccess(aid);
    return out;
}

TEST(CodecJpeg, CompressedElementRoundTrip) {
    nqxtest::TempDir dir;
    auto path = dir.file("j.nqx");
    const int rows = 130, columns = 200;
    Bytes pixels = image(rows, columns);
    auto p = jpeg_params(100, rows, columns);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, NQX_COMP_JPEG, &p);
    ASSERT_NE(aid, -1);
    // Slices of 4096 bytes do not end on rows of 200, and the last one has 1424 bytes.
    for (size_t at = 0; at < pixels.size(); at += 4096)
        ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(std::min<size_t>(4096, pixels.size() - at)), pixels.data() + at),
                  static_cast<int32_t>(std::min<size_t>(4096, pixels.size() - at)));
    ASSERT_EQ(Hendaccess(aid), 0);
    // A plain element of the image's size is compressed in place.
    ASSERT_EQ(Hputelement(fid, kTag, 2, pixels.data(), static_cast<int32_t>(pixels.size())),
              static_cast<int32_t>(pixels.size()));
    // Ref 2 already holds its data, so creating the compressed element over it codes those bytes;
    // no Hwrite follows. Both refs must then pass the same checks below.
    aid = HCcreate(fid, kTag, 2, NQX_MODEL_STANDARD, NQX_COMP_JPEG, &p);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    // Closing and opening again makes the checks read what was stored in the file, not state kept
    // by the writing handle.
    ASSERT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    for (uint16_t ref : {1, 2}) {
        SCOPED_TRACE(ref);
        Bytes back = read_all(fid, kTag, ref);
        EXPECT_LE(max_difference(back, pixels), 1);
        aid = Hstartread(fid, kTag, ref);
        nqx_special_info info{};
        ASSERT_EQ(HDget_special_info(aid, &info), 0);
        EXPECT_EQ(info.comp_type, NQX_COMP_JPEG);
        EXPECT_EQ(std::memcmp(info.comp_params.words, p.words, sizeof p.words), 0);
        EXPECT_EQ(info.length, rows * columns);
        // Reading from the middle, and again before it.
        Bytes part(500);
        // The first read ends at 10500 and the second seek goes back to 3, so the element must
        // also deliver data that lies behind its position. Both parts are compared with the full
        // read, not with the source pixels, because the coding may change a pixel by one.
        ASSERT_EQ(Hseek(aid, 10000, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hread(aid, 500, part.data()), 500);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), back.begin() + 10000));
        ASSERT_EQ(Hseek(aid, 3, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hread(aid, 500, part.data()), 500);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), back.begin() + 3));
        Hendaccess(aid);
        // The stream element is the JPEG file libjpeg-turbo writes.
        auto header = nqxtest::read_file(path);
        int32_t at = nqxtest::header_offset(path, kTag, ref);
        // The ref of the stream element is a 16-bit number at bytes 38 and 39 of the header, high
        // byte first: 0x01 0x02 would be 258.
        uint16_t stream_ref = static_cast<uint16_t>(header[static_cast<size_t>(at) + 38] << 8 |
                                                    header[static_cast<size_t>(at) + 39]);
        EXPECT_EQ(read_all(fid, NQX_TAG_SPECIAL_DATA, stream_ref), reference_jpeg(pixels, rows, columns, 100, true));
    }
    Hclose(fid);
}

TEST(CodecJpeg, CompressedElementRefusesOtherShapes) {
    nqxtest::TempDir dir;
    auto path = dir.file("j.nqx");
    auto p = jpeg_params(80, 16, 16);
    Bytes pixels = image(16, 16);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    // A refused shape must leave nothing behind, which is why the ref is looked up after each
    // attempt.
    for (auto bad : {jpeg_params(0, 16, 16), jpeg_params(101, 16, 16), jpeg_params(80, 0, 16),
                     jpeg_params(80, 16, 0)}) {
        EXPECT_EQ(HCcreate(fid, kTag, 9, NQX_MODEL_STANDARD, NQX_COMP_JPEG, &bad), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
        EXPECT_EQ(Hexist(fid, kTag, 9), -1);
    }
    // A plain element of another length stays plain and whole.
    ASSERT_EQ(Hputelement(fid, kTag, 3, pixels.data(), 255), 255);
    // The element has 255 bytes where 16 x 16 needs 256. The refusal must come before the plain
    // data are replaced, as the read afterwards shows.
    EXPECT_EQ(HCcreate(fid, kTag, 3, NQX_MODEL_STANDARD, NQX_COMP_JPEG, &p), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_CODEC_LENGTH);
    EXPECT_EQ(read_all(fid, kTag, 3), Bytes(pixels.begin(), pixels.begin() + 255));
    // Writes past the image fail at once; a short image fails at the end of the access.
    int32_t aid = HCcreate(fid, kTag, 4, NQX_MODEL_STANDARD, NQX_COMP_JPEG, &p);
    ASSERT_EQ(Hwrite(aid, 200, pixels.data()), 200);
    // 200 + 57 is 257, one byte past the image. The refused write leaves the element 56 bytes
    // short, so ending the access fails as well.
    EXPECT_EQ(Hwrite(aid, 57, pixels.data()), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_CODEC_LENGTH);
    EXPECT_EQ(Hendaccess(aid), -1);
    aid = HCcreate(fid, kTag, 5, NQX_MODEL_STANDARD, NQX_COMP_JPEG, &p);
    ASSERT_EQ(Hwrite(aid, 255, pixels.data()), 255);
    EXPECT_EQ(Hendaccess(aid), -1);
    // The length error is looked up at level 2, below the entry on top of the error stack, while
    // the refused write above had it at level 1.
    EXPECT_EQ(HEvalue(2), NQX_E_CODEC_LENGTH);
    ASSERT_EQ(Hclose(fid), 0);
}

TEST(CodecJpeg, DamagedStreamInAFileFailsTheRead) {
    nqxtest::TempDir dir;
    auto path = dir.file("j.nqx");
    const int rows = 64, columns = 48;
    Bytes pixels = image(rows, columns);
    auto p = jpeg_params(90, rows, columns);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, NQX_COMP_JPEG, &p);
    ASSERT_EQ(Hwrite(aid, rows * columns, pixels.data()), rows * columns);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    auto file = nqxtest::read_file(path);
    int32_t at = nqxtest::header_offset(path, kTag, 1);
    uint16_t stream_ref = static_cast<uint16_t>(file[static_cast<size_t>(at) + 38] << 8 | file[static_cast<size_t>(at) + 39]);
    int32_t stream_at = nqxtest::header_offset(path, NQX_TAG_SPECIAL_DATA, stream_ref);
    // The compressed size is a 32-bit number at bytes 34 to 37, high byte first, just before the
    // stream's ref. The zeros written below start at half of it, and subtracting the half from the
    // whole also covers an odd size: 1001 gives 501 zeros from offset 500.
    int32_t comp_size = static_cast<int32_t>(file[static_cast<size_t>(at) + 34] << 24 | file[static_cast<size_t>(at) + 35] << 16 |
                                             file[static_cast<size_t>(at) + 36] << 8 | file[static_cast<size_t>(at) + 37]);
    // The second half of the entropy data and the end marker become zeros.
    nqxtest::patch(path, stream_at + comp_size / 2, Bytes(static_cast<size_t>(comp_size - comp_size / 2), 0));
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    aid = Hstartread(fid, kTag, 1);
    // The 16 extra bytes are a guard: they must still hold 0xEE after the failed read.
    Bytes buf(static_cast<size_t>(rows * columns) + 16, 0xEE);
    // The first half of the stream is intact, yet the read must return -1 and not a short count.
    EXPECT_EQ(Hread(aid, rows * columns, buf.data()), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_CODEC);
    for (size_t i = static_cast<size_t>(rows * columns); i < buf.size(); i++) EXPECT_EQ(buf[i], 0xEE);
    Hendaccess(aid);
    Hclose(fid);
}

TEST(CodecJpeg, ChunkedRoundTripWithEdgeChunks) {
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    const int rows = 200, columns = 130;
    Bytes pixels = image(rows, columns, 9);
    auto l = nqxtest::chunk_layout(1, {rows, columns}, {64, 64}, NQX_COMP_JPEG);
    // The parameters describe one chunk, not the whole image, because each chunk is coded as a
    // JPEG file of its own.
    l.comp_params = jpeg_params(100, 64, 64);
    l.fill_value[0] = 128;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HMCcreate(fid, kTag, 1, &l);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hwrite(aid, rows * columns, pixels.data()), rows * columns);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    Bytes back = read_all(fid, kTag, 1);
    EXPECT_LE(max_difference(back, pixels), 1);
    // An edge chunk holds the image's part and fill outside it.
    aid = Hstartread(fid, kTag, 1);
    // The origin counts chunks, not pixels. Chunk {3, 2} starts at row 192 and column 128, so only
    // 8 of its rows and 2 of its columns lie inside the 200 x 130 image.
    int32_t origin[2] = {3, 2};
    Bytes chunk(64 * 64);
    ASSERT_EQ(HMCreadchunk(aid, origin, chunk.data()), 0);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            int gy = 3 * 64 + y, gx = 2 * 64 + x;
            int expect = gy < rows && gx < columns ? pixels[static_cast<size_t>(gy * columns + gx)] : 128;
            // The fill value is coded with the pixels and gets the same tolerance of one grey
            // level.
            EXPECT_LE(std::abs(chunk[static_cast<size_t>(y * 64 + x)] - expect), 1) << y << "," << x;
        }
    nqx_special_info info{};
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    EXPECT_EQ(info.comp_type, NQX_COMP_JPEG);
    EXPECT_EQ(info.comp_params.jpeg.rows, 64);
    // The chunk dimensions were allocated for the caller, who has to free them.
    std::free(info.cdims);
    Hendaccess(aid);
    // Every chunk stored as JPEG is a 64 x 64 grey JPEG file for libjpeg-turbo.
    int jpeg_chunks = 0;
    // Walks the refs and skips those that do not exist or do not begin with the JPEG start marker
    // 0xFF 0xD8, so other special data do not count.
    for (uint16_t ref = 1; ref < 200; ref++) {
        if (Hexist(fid, NQX_TAG_SPECIAL_DATA, ref) != 0) continue;
        Bytes stored = read_all(fid, NQX_TAG_SPECIAL_DATA, ref);
        if (stored.size() < 2 || stored[0] != 0xFF || stored[1] != 0xD8) continue;
        auto judged = nqxtest::decode_jpeg(stored);
        EXPECT_TRUE(judged.ok);
        EXPECT_EQ(judged.width, 64);
        EXPECT_EQ(judged.height, 64);
        EXPECT_EQ(judged.components, 1);
        jpeg_chunks++;
    }
    // 200 rows need 4 chunks of 64 and 130 columns need 3, so 12 files are expected, edge chunks
    // included.
    EXPECT_EQ(jpeg_chunks, 4 * 3);
    Hclose(fid);
}

TEST(CodecJpeg, ChunkedRefusesOtherLayouts) {
    struct Row {
        const char *what;
        nqx_chunk_layout l;
    } rows[] = {
        {"rows differ", nqxtest::chunk_layout(1, {100, 100}, {32, 64}, NQX_COMP_JPEG)},
        {"columns differ", nqxtest::chunk_layout(1, {100, 100}, {64, 32}, NQX_COMP_JPEG)},
        {"value size 2", nqxtest::chunk_layout(2, {100, 100}, {64, 64}, NQX_COMP_JPEG)},
        {"rank 1", nqxtest::chunk_layout(1, {4096}, {4096}, NQX_COMP_JPEG)},
        {"rank 3", nqxtest::chunk_layout(1, {2, 100, 100}, {1, 64, 64}, NQX_COMP_JPEG)},
        {"quality 0", nqxtest::chunk_layout(1, {100, 100}, {64, 64}, NQX_COMP_JPEG)},
        {"quality 101", nqxtest::chunk_layout(1, {100, 100}, {64, 64}, NQX_COMP_JPEG)},
    };
    // Gives all rows valid parameters first, then changes some by index, so the indices must
    // follow the order of the table. Row 3 gets 1 x 4096, which matches its chunk's byte count and
    // leaves the rank as the reason to refuse it.
    for (auto &r : rows) r.l.comp_params = jpeg_params(75, 64, 64);
    rows[3].l.comp_params = jpeg_params(75, 1, 4096);
    rows[5].l.comp_params.jpeg.quality = 0;
    rows[6].l.comp_params.jpeg.quality = 101;
    nqxtest::TempDir dir;
    auto path = dir.file("k.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    for (auto &r : rows) {
        // The same ref can be used for each row because a refused layout creates no element.
        EXPECT_EQ(HMCcreate(fid, kTag, 1, &r.l), -1) << r.what;
        EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS) << r.what;
        EXPECT_EQ(Hexist(fid, kTag, 1), -1) << r.what;
    }
    Hclose(fid);
}

}  // namespace
