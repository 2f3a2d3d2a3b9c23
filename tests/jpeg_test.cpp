// jpegimport and jpegexport: real JPEG streams made with libjpeg-turbo go in,
// the stored elements are read back through the library, and what comes out
// is compared byte for byte and decoded by libjpeg-turbo as the judge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"
#include "jpeg_fixtures.h"
#include "nqx.h"
#include "nqx_records.h"
#include "support.h"

using nqxtest::JpegOptions;
using nqxtest::make_jpeg;
using nqxtest::read_file;
using nqxtest::run_program;
using nqxtest::TempDir;
using nqxtest::write_file;
using Bytes = std::vector<uint8_t>;

namespace {

// Compared byte for byte with the program's standard output, so the blank before the first line
// break after "image" is part of the expected text.
const std::string kImportUsage =
    "USAGE: jpegimport <input JPEG file> <output NQX file>\n"
    "    <input JPEG file> : JPEG file containing input image \n"
    "    <output NQX file> : NQX file to store the image\n";

// Also matched exactly, including the blank after "name" and the column alignment of the
// continuation lines.
const std::string kExportUsage =
    "USAGE: jpegexport <input NQX file> <output JPEG file template>\n"
    "        <input NQX file> : the NQX file to extract JPEG images from\n"
    "        <output JPEG file template> : template for the name \n"
    "                                      of the JPEG file(s) to contain\n"
    "                                      the images extracted from the NQX\n"
    "                                      file.  The name may contain\n"
    "                                      the special character: '#'\n"
    "                                      The '#' character will be replaced\n"
    "                                      by the reference number of the NQX\n"
    "                                      image being extracted.\n"
    "                                      The default format is: file.#.jpg\n";

// Tail of the refusal message; the test puts "Error reading JPEG file: " and the file name in
// front of it.
const std::string kNoHeader = ", could not find a JFIF header\n";

// The programs refuse a first argument that begins with '/', so they run in
// the test's directory with relative names.
nqxtest::RunResult import(const TempDir &dir, const std::string &jpeg, const std::string &nqx) {
    return run_program("jpegimport", {jpeg, nqx}, "", dir.path().string());
}
nqxtest::RunResult export_all(const TempDir &dir, const std::string &nqx, const std::string &tmpl) {
    return run_program("jpegexport", {nqx, tmpl}, "", dir.path().string());
}

// Options with every other field at its default (designated initializers of
// the options would leave gcc warning about the rest).
JpegOptions opts(int width, int height, int components = 3) {
    JpegOptions o;
    o.width = width;
    o.height = height;
    o.components = components;
    return o;
}
JpegOptions progressive(int width, int height, int restart_interval = 0) {
    JpegOptions o = opts(width, height);
    o.progressive = true;
    o.restart_interval = restart_interval;
    return o;
}

// Appends bytes after the end of the stream until it has the given size, so the picture itself
// stays the same. The value is i * 7 cut to 8 bits, for example 2100 - 2048 = 52 at index 300, and
// it repeats after 256 bytes. A stream that is already long enough comes back unchanged.
Bytes padded(Bytes b, size_t size) {
    for (size_t i = b.size(); i < size; i++) b.push_back(static_cast<uint8_t>(i * 7));
    return b;
}

Bytes with_fill_bytes(Bytes b) {
    // Fill bytes before the frame header and before the first table.
    for (uint8_t code : {uint8_t{0xC0}, uint8_t{0xC4}}) {
        // The marker is looked up again on each pass because the first insertion may have moved
        // the second one. Three 0xFF bytes go directly in front of the marker's own 0xFF; JPEG
        // allows any number of them there.
        long at = nqxtest::find_marker(b, code);
        b.insert(b.begin() + at, {0xFF, 0xFF, 0xFF});
    }
    return b;
}

// resize would add zeros if n were larger than the stream, so n has to lie inside it for this to
// be a cut.
Bytes cut_at(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Gives the offset of the marker's 0xFF byte, which the tests use as the base for fixed distances
// into the frame header. A missing frame throws, which gtest reports as a failure of the running
// test, so no test goes on with a bad offset.
size_t sof_at(const Bytes &b, uint8_t code = 0xC0) {
    long at = nqxtest::find_marker(b, code);
    if (at < 0) throw std::runtime_error("no frame header");
    return static_cast<size_t>(at);
}

// One directory entry as elements() reports it; the data itself is fetched separately with
// element_bytes().
struct Element {
    uint16_t tag;
    uint16_t ref;
    int32_t length;
};

// Every element in directory order.
std::vector<Element> elements(const std::string &path) {
    std::vector<Element> out;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    // A file that cannot be opened gives an empty list, which then differs from any expected list
    // and fails the comparison in the caller.
    if (fid == -1) return out;
    int32_t aid = Hstartread(fid, NQX_WILDCARD, NQX_WILDCARD);
    if (aid != -1) {
        do {
            Element e{};
            Hinquire(aid, nullptr, &e.tag, &e.ref, &e.length, nullptr, nullptr, nullptr, nullptr);
            // Unused directory slots carry NQX_TAG_NULL and match the wildcard too, so they are
            // dropped here and the list holds only real elements.
            if (e.tag != NQX_TAG_NULL) out.push_back(e);
        } while (Hnextread(aid, NQX_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR) == 0);
        Hendaccess(aid);
    }
    Hclose(fid);
    return out;
}

// A missing element, a failed read and an element of length 0 all come back as an empty vector.
// That is enough where non-empty bytes are expected; where length 0 must be told apart from
// absence, use Hlength directly, as expect_stored_image does for the header.
Bytes element_bytes(int32_t fid, uint16_t tag, uint16_t ref) {
    int32_t n = Hlength(fid, tag, ref);
    if (n < 0) return {};
    Bytes b(static_cast<size_t>(n));
    if (n > 0 && Hgetelement(fid, tag, ref, b.data()) != n) return {};
    return b;
}

// Checks the five elements of the image under `ref` against the stream that
// was stored and the size libjpeg-turbo reads from it.
void expect_stored_image(const std::string &path, uint16_t ref, const Bytes &jpeg, int width,
                         int height, int components) {
    const uint16_t header = components == 1 ? NQX_TAG_JPEG_GREY : NQX_TAG_JPEG_COLOR;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    // ASSERT leaves only this helper, not the test that called it, so the caller carries on after
    // a failure here.
    ASSERT_NE(fid, -1);
    // The header element is a bare marker: its tag says grey or colour and it holds no data. A
    // missing element would give a negative length, not 0.
    EXPECT_EQ(Hlength(fid, header, ref), 0);
    // The other header tag must not exist under the same ref, otherwise the image would count as
    // both grey and colour.
    EXPECT_EQ(Hexist(fid, header == NQX_TAG_JPEG_GREY ? NQX_TAG_JPEG_COLOR : NQX_TAG_JPEG_GREY, ref),
              -1);
    EXPECT_EQ(element_bytes(fid, NQX_TAG_RASTER_IMAGE, ref), jpeg);
    EXPECT_EQ(element_bytes(fid, NQX_TAG_NUMBER_TYPE, ref), (Bytes{1, 3, 8, 0}));

    Bytes dim = element_bytes(fid, NQX_TAG_IMAGE_DIM, ref);
    // The decoder is handed a bare pointer without a size, so the length has to be settled before
    // it runs.
    ASSERT_EQ(dim.size(), 20u);
    nqx_image_dim_record r;
    nqx_decode_image_dim(dim.data(), &r);
    EXPECT_EQ(r.width, width);
    EXPECT_EQ(r.height, height);
    EXPECT_EQ(r.nt_tag, NQX_TAG_NUMBER_TYPE);
    EXPECT_EQ(r.nt_ref, ref);
    EXPECT_EQ(r.ncomponents, components);
    EXPECT_EQ(r.interlace, 0);
    EXPECT_EQ(r.comp_tag, header);
    EXPECT_EQ(r.comp_ref, ref);
    // The same record as raw big-endian bytes.
    const Bytes expect_dim = {
        uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width),
        uint8_t(height >> 24), uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height),
        0, 106, uint8_t(ref >> 8), uint8_t(ref), 0, uint8_t(components), 0, 0,
        0, uint8_t(header), uint8_t(ref >> 8), uint8_t(ref)};
    // Comparing raw bytes as well means the byte order is checked without relying on the library's
    // own decoder. A width of 300 must appear as 0, 0, 1, 44, since 300 = 1 * 256 + 44. The tags
    // fit in one byte, so their high byte is written as 0.
    EXPECT_EQ(dim, expect_dim);

    // Members are taken from the group until DFdiget stops returning 0, so the comparison covers
    // their order as well as their number: the dimensions first, then the image data.
    int32_t group = DFdiread(fid, NQX_TAG_RASTER_GROUP, ref);
    ASSERT_NE(group, -1);
    EXPECT_EQ(DFdinobj(group), 2);
    std::vector<std::pair<uint16_t, uint16_t>> members;
    uint16_t t, rf;
    while (DFdiget(group, &t, &rf) == 0) members.emplace_back(t, rf);
    EXPECT_EQ(members, (std::vector<std::pair<uint16_t, uint16_t>>{
                           {NQX_TAG_IMAGE_DIM, ref}, {NQX_TAG_RASTER_IMAGE, ref}}));
    Hclose(fid);
}

// Names of the entries directly in the directory, sorted by the set. Comparing the whole set also
// catches files that should not have been created, which a check for single names would miss.
std::set<std::string> files_in(const TempDir &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        names.insert(e.path().filename().string());
    return names;
}

// An NQX file holding one image, for the cases that must leave a file untouched.
void make_nqx_with_image(const TempDir &dir, const std::string &name) {
    write_file(dir.file("seed.jpg"), make_jpeg({}));
    auto r = import(dir, "seed.jpg", name);
    ASSERT_EQ(r.status, 0) << r.out;
    // The source picture is removed so that the directory gains nothing but the NQX file.
    std::filesystem::remove(dir.file("seed.jpg"));
}

// One stream that must be imported, with the size and component count expected in the stored
// record. The stream is built by a function, so a failure while making it happens inside the test,
// under the trace with the case's name.
struct AcceptedCase {
    const char *name;
    std::function<Bytes()> make;
    int width, height, components;
    bool decodable;  // libjpeg-turbo can decode it (the judge)
};

std::vector<AcceptedCase> accepted_cases() {
    // The APP1 segment carries a complete second JPEG of 8 x 8 with a frame header of its own,
    // while the outer picture is 40 x 24. An importer that searched for the frame marker byte by
    // byte instead of skipping whole segments would store 8 x 8.
    auto thumb_app1 = [] {
        Bytes payload = {'T', 'h', 'm', 'b', 0};
        Bytes thumb = make_jpeg(opts(8, 8));
        payload.insert(payload.end(), thumb.begin(), thumb.end());
        return make_jpeg([&] { JpegOptions o = opts(40, 24); o.app1 = payload; return o; }());
    };
    // Base for the cases that vary only the length. 16384 and 32768 are exact multiples of 16384
    // and 16385 is one byte over, which exercises copying in chunks at its edges. The expected
    // size stays 16 x 8 because the padding lies behind the picture.
    auto small = [] { return make_jpeg(opts(16, 8)); };
    return {
        {"baseline colour", [] { return make_jpeg(opts(37, 21)); }, 37, 21, 3, true},
        {"baseline grey", [] { return make_jpeg(opts(300, 2, 1)); },
         300, 2, 1, true},
        {"arithmetic coded",
         [] {
             Bytes b = make_jpeg([&] { JpegOptions o = opts(24, 40); o.arith = true; return o; }());
             // Confirms that the encoder really produced an arithmetic coded frame; otherwise the
             // case would quietly repeat the baseline one.
             if (nqxtest::find_marker(b, 0xC9) < 0) throw std::runtime_error("no 0xC9 frame");
             return b;
         },
         24, 40, 3, true},
        {"restart markers", [] { return make_jpeg([&] { JpegOptions o = opts(64, 48); o.restart_interval = 1; return o; }()); },
         64, 48, 3, true},
        {"fill bytes", [] { return with_fill_bytes(make_jpeg(opts(20, 10))); }, 20, 10,
         3, true},
        {"thumbnail in APP1", thumb_app1, 40, 24, 3, true},
        {"16384 bytes", [=] { return padded(small(), 16384); }, 16, 8, 3, true},
        {"16385 bytes", [=] { return padded(small(), 16385); }, 16, 8, 3, true},
        {"32768 bytes", [=] { return padded(small(), 32768); }, 16, 8, 3, true},
        {"100000 bytes", [=] { return padded(small(), 100000); }, 16, 8, 3, true},
        {"cut right after the component count",
         [=] {
             Bytes b = small();
             // Ten bytes from the marker on are kept: 2 for the marker, 2 for the length, 1 for
             // the precision, 2 for the height, 2 for the width and 1 for the component count.
             // This is the shortest stream accepted here; one byte less is among the refused
             // streams below.
             return cut_at(b, sof_at(b) + 10);
         },
         16, 8, 3, false},
    };
}

}  // namespace

TEST(JpegImport, StoresEachAcceptedStreamAndExportGivesItBack) {
    for (const auto &c : accepted_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The stream is built once and kept, because the stored element and the exported file are
        // both compared with these same bytes.
        const Bytes jpeg = c.make();
        write_file(dir.file("in.jpg"), jpeg);
        auto r = import(dir, "in.jpg", "new.nqx");  // the NQX file does not exist yet
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");

        // The five elements, in the order they were written, after the version element.
        const uint16_t header = c.components == 1 ? NQX_TAG_JPEG_GREY : NQX_TAG_JPEG_COLOR;
        // The version element already holds ref 1 in a new file, so the image gets ref 2, and all
        // five of its elements share that ref.
        std::vector<std::pair<uint16_t, uint16_t>> order;
        for (const auto &e : elements(dir.file("new.nqx"))) order.emplace_back(e.tag, e.ref);
        EXPECT_EQ(order, (std::vector<std::pair<uint16_t, uint16_t>>{
                             {NQX_TAG_VERSION, 1}, {header, 2}, {NQX_TAG_RASTER_IMAGE, 2},
                             {NQX_TAG_NUMBER_TYPE, 2}, {NQX_TAG_IMAGE_DIM, 2},
                             {NQX_TAG_RASTER_GROUP, 2}}));
        expect_stored_image(dir.file("new.nqx"), 2, jpeg, c.width, c.height, c.components);

        r = export_all(dir, "new.nqx", "out.#.jpg");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The '#' in the template became the ref, which gives out.2.jpg.
        Bytes back = read_file(dir.file("out.2.jpg"));
        EXPECT_EQ(back, jpeg);
        // The stream that was cut in its frame header still has to come back unchanged, but no
        // decoder can make a picture of it.
        if (c.decodable) {
            auto d = nqxtest::decode_jpeg(back);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.width, c.width);
            EXPECT_EQ(d.height, c.height);
            EXPECT_EQ(d.components, c.components);
        }
    }
}

TEST(JpegImport, RefusedStreamsLeaveTheNqxFileAbsentOrUnchanged) {
    auto base = [] { return make_jpeg(opts(16, 8)); };
    auto zero_field = [=](size_t field) {  // height at +5, width at +7, count at +9
        Bytes b = base();
        size_t at = sof_at(b) + field;
        b[at] = 0;
        // Height and width are two bytes each, so the second byte must be cleared too: a width of
        // 16 is stored as 0, 16. The component count is a single byte, and the one after it
        // already belongs to the first component's entry.
        if (field != 9) b[at + 1] = 0;
        return b;
    };
    const std::vector<std::pair<const char *, std::function<Bytes()>>> cases = {
        {"progressive", [] { return make_jpeg(progressive(32, 32)); }},
        {"progressive with restart markers",
         [] { return make_jpeg(progressive(32, 32, 1)); }},
        {"empty file", [] { return Bytes{}; }},
        {"not a JPEG", [] { return Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}; }},
        {"one byte", [] { return Bytes{0xFF}; }},
        {"start and end of image only", [] { return Bytes{0xFF, 0xD8, 0xFF, 0xD9}; }},
        {"cut before the frame header", [=] { Bytes b = base(); return cut_at(b, sof_at(b)); }},
        {"cut after the frame marker", [=] { Bytes b = base(); return cut_at(b, sof_at(b) + 2); }},
        {"cut before the component count", [=] { Bytes b = base(); return cut_at(b, sof_at(b) + 9); }},
        {"cut inside a segment", [=] { Bytes b = base(); return cut_at(b, 8); }},
        {"0 lines", [=] { return zero_field(5); }},
        {"0 samples per line", [=] { return zero_field(7); }},
        {"0 components", [=] { return zero_field(9); }},
    };
    TempDir dir;
    make_nqx_with_image(dir, "old.nqx");
    // Taken once, before any refused import, so a change made by any one of the cases shows in
    // every later comparison as well.
    const Bytes before = read_file(dir.file("old.nqx"));
    for (const auto &[name, make] : cases) {
        SCOPED_TRACE(name);
        Bytes jpeg = make();
        if (std::string(name) == "progressive") {
            // Makes sure the stream really has a progressive frame, so that the refusal is due to
            // that and not to some other defect.
            ASSERT_GE(nqxtest::find_marker(jpeg, 0xC2), 0);
        }
        write_file(dir.file("bad.jpg"), jpeg);
        // Each stream is tried against both kinds of target: a file that does not exist must not
        // appear, and one that holds an image must keep its exact bytes.
        for (const char *target : {"absent.nqx", "old.nqx"}) {
            auto r = import(dir, "bad.jpg", target);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Error reading JPEG file: bad.jpg" + kNoHeader);
        }
        EXPECT_FALSE(nqxtest::file_exists(dir.file("absent.nqx")));
        EXPECT_EQ(read_file(dir.file("old.nqx")), before);
    }
}

// The component count is known from the frame header: the NQX file is not
// even opened, so none is created and an existing one is not touched.
TEST(JpegImport, FourComponentsAreRefusedBeforeTheNqxFileIsOpened) {
    TempDir dir;
    Bytes cmyk = make_jpeg(opts(16, 16, 4));
    write_file(dir.file("cmyk.jpg"), cmyk);
    const std::string msg = "Error, cannot support JPEG file containing 4 components\n";

    auto r = import(dir, "cmyk.jpg", "new.nqx");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, msg);
    EXPECT_FALSE(nqxtest::file_exists(dir.file("new.nqx")));

    make_nqx_with_image(dir, "old.nqx");
    // The second half repeats the refusal with a target that exists, where the bytes before and
    // after can be compared.
    const Bytes before = read_file(dir.file("old.nqx"));
    r = import(dir, "cmyk.jpg", "old.nqx");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, msg);
    EXPECT_EQ(read_file(dir.file("old.nqx")), before);
}

TEST(JpegImport, CommandLineAndOpeningFailures) {
    TempDir dir;
    write_file(dir.file("a.jpg"), make_jpeg({}));
    // This file exists, so the usage text expected for it below comes from the leading '-' and not
    // from a missing file. The same holds for the absolute path in abs.
    write_file(dir.file("-a.jpg"), make_jpeg({}));
    write_file(dir.file("text.nqx"), std::string("not an NQX file\n"));
    const std::string abs = dir.file("a.jpg");
    // All cases expect exit status 1 and an empty error stream, because the programs print their
    // messages on standard output; only the arguments and the text differ.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{}, kImportUsage},
        {{"a.jpg"}, kImportUsage},
        {{"a.jpg", "x.nqx", "extra"}, kImportUsage},
        {{"-a.jpg", "x.nqx"}, kImportUsage},
        {{abs, "x.nqx"}, kImportUsage},
        {{"missing.jpg", "x.nqx"}, "Error opening JPEG file: missing.jpg\n"},
        {{"a.jpg", "text.nqx"}, "Error opening NQX file: text.nqx\n"},
        {{"a.jpg", "nodir/x.nqx"}, "Error opening NQX file: nodir/x.nqx\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        auto r = run_program("jpegimport", c.args, "", dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Most cases name x.nqx as the target, so a single check at the end covers them all: none may
    // have created it.
    EXPECT_FALSE(nqxtest::file_exists(dir.file("x.nqx")));
    // The text written above is 16 bytes long including the line break, so a file that was
    // truncated or extended by the failed open would show here.
    EXPECT_EQ(read_file(dir.file("text.nqx")).size(), 16u);

    // An NQX file name that begins with '-' is taken as it is.
    auto r = import(dir, "a.jpg", "-out.nqx");
    EXPECT_EQ(r.status, 0) << r.out;
    // The version element and the five elements of one image.
    EXPECT_EQ(elements(dir.file("-out.nqx")).size(), 6u);
}

TEST(JpegImport, NoRefLeftClosesTheFileUnchanged) {
    // A directory in which every ref from 1 to 65535 is taken.
    TempDir dir;
    // The file is laid out by hand: the 4 signature bytes, then directory blocks of a 2-byte entry
    // count, a 4-byte offset of the next block and 12 bytes for each entry, all big-endian.
    Bytes f = {0x89, 'N', 'Q', 'X'};
    // Together 32767 + 32767 + 1 = 65535 entries, one for each possible ref.
    const int per_block[] = {32767, 32767, 1};
    uint32_t ref = 1;
    for (int b = 0; b < 3; b++) {
        size_t start = f.size();
        // The next block starts right behind this one. The first starts at 4, so it points to 4 +
        // 6 + 12 * 32767 = 393214. The last block has 0 there, which ends the chain.
        uint32_t next = b < 2 ? static_cast<uint32_t>(start + 6 + 12 * per_block[b]) : 0;
        f.insert(f.end(), {uint8_t(per_block[b] >> 8), uint8_t(per_block[b]), uint8_t(next >> 24),
                           uint8_t(next >> 16), uint8_t(next >> 8), uint8_t(next)});
        // ref is not reset between blocks, so the numbering continues from one to the next. Each
        // entry has tag 0x01F4 = 500, its ref, and zeros for offset and length.
        for (int i = 0; i < per_block[b]; i++, ref++)
            f.insert(f.end(), {0x01, 0xF4, uint8_t(ref >> 8), uint8_t(ref), 0, 0, 0, 0, 0, 0, 0, 0});
    }
    write_file(dir.file("full.nqx"), f);
    write_file(dir.file("a.jpg"), make_jpeg({}));
    auto r = import(dir, "a.jpg", "full.nqx");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error getting a reference number for NQX file: full.nqx\n");
    EXPECT_EQ(read_file(dir.file("full.nqx")), f);
}

TEST(JpegImport, RefusesFilesOf2GiBOrMoreBeforeOpeningTheNqxFile) {
    TempDir dir;
    const Bytes jpeg = make_jpeg({});
    // 1 << 31 is the first size that no longer fits a signed 32-bit length. The second size would
    // shrink to 5000 if cut to 32 bits and pass for a small file, so it shows that the full size
    // is tested.
    for (int64_t size : {int64_t{1} << 31, (int64_t{1} << 32) + 5000}) {
        SCOPED_TRACE(size);
        // Written afresh in each round, then extended by truncate, so the file starts with a valid
        // JPEG and only its size can be the reason for refusal.
        write_file(dir.file("huge.jpg"), jpeg);
        // Sparse: no disk space is used for the zeros after the stream.
        ASSERT_EQ(::truncate(dir.file("huge.jpg").c_str(), size), 0);
        auto r = import(dir, "huge.jpg", "x.nqx");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Error, JPEG file huge.jpg is 2 GiB or larger and cannot be stored\n");
        EXPECT_FALSE(nqxtest::file_exists(dir.file("x.nqx")));
    }
}

namespace {

// Runs a program with the size of the files it writes limited to `blocks` of
// 512 bytes, as on a full disk: writes past the limit fail with EFBIG.
nqxtest::RunResult run_limited(const TempDir &dir, const std::string &program, int blocks,
                               const std::vector<std::string> &args) {
    // Without the trap, crossing the limit would kill the program with SIGXFSZ; an ignored signal
    // stays ignored across exec, so write returns an error instead. The first argument after the
    // script becomes $0, here the program's path, and the rest become $@. Because of exec the exit
    // status is the program's own.
    std::vector<std::string> sh = {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(blocks) +
                                             " && exec \"$0\" \"$@\"",
                                   nqxtest::program_path(program)};
    sh.insert(sh.end(), args.begin(), args.end());
    return run_program("/bin/sh", sh, "", dir.path().string());
}

// Size of a file that has only been created and closed. The full disk test uses it to work out how
// much image data fits before a given limit; the probe is removed again.
int64_t empty_nqx_size(const TempDir &dir) {
    std::string p = dir.file("empty-probe.nqx");
    int32_t fid = Hopen(p.c_str(), NQX_ACC_CREATE, 0);
    Hclose(fid);
    int64_t n = static_cast<int64_t>(std::filesystem::file_size(p));
    std::filesystem::remove(p);
    return n;
}

}  // namespace

TEST(JpegImport, WriteFailuresOfAFullDisk) {
    TempDir dir;
    const Bytes small = make_jpeg({});
    const int64_t base = empty_nqx_size(dir);
    // Needed for the third case: padded() returns a stream that is already too long unchanged, and
    // then the image would not end exactly at 1024 bytes.
    ASSERT_LT(base + static_cast<int64_t>(small.size()), 1024);
    struct Case {
        const char *name;
        Bytes jpeg;
        int blocks;
        std::string out;
    };
    // The limits are 4, 1 and 2 blocks, that is 2048, 512 and 1024 bytes. 40000 bytes break off
    // while whole chunks are still being copied, the small stream fails in its only, final chunk,
    // and in the last case base + (1024 - base) fills the file to the last byte.
    const std::vector<Case> cases = {
        {"chunk in the loop", padded(small, 40000), 4, "Error writing JPEG image data to NQX file\n"},
        {"final chunk", small, 1, "Error writing last of JPEG image data to NQX file\n"},
        // The image data ends exactly at the limit: the records after it fail.
        {"records", padded(small, static_cast<size_t>(1024 - base)), 2,
         "Error writing JPEG RIG information\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the previous round would already contain data and shift the point where
        // the limit is hit.
        std::filesystem::remove(dir.file("x.nqx"));
        write_file(dir.file("in.jpg"), c.jpeg);
        auto r = run_limited(dir, "jpegimport", c.blocks, {"in.jpg", "x.nqx"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(JpegExport, TwoImagesUnderTwoRefsAndTheTemplateForms) {
    TempDir dir;
    const Bytes a = make_jpeg(opts(16, 8));
    const Bytes b = make_jpeg(opts(8, 8, 1));
    const Bytes c = padded(make_jpeg(opts(9, 9)), 20000);
    write_file(dir.file("a.jpg"), a);
    write_file(dir.file("b.jpg"), b);
    write_file(dir.file("c.jpg"), c);
    // All three go into one file, the first import creating it and the others adding to it, so the
    // refs 2, 3 and 4 follow the order of the imports.
    for (const char *in : {"a.jpg", "b.jpg", "c.jpg"}) ASSERT_EQ(import(dir, in, "three.nqx").status, 0);
    expect_stored_image(dir.file("three.nqx"), 2, a, 16, 8, 3);
    expect_stored_image(dir.file("three.nqx"), 3, b, 8, 8, 1);
    expect_stored_image(dir.file("three.nqx"), 4, c, 9, 9, 3);

    // Each template is listed with all the files it must produce. Only the first '#' is replaced,
    // so x#y#z gives x2y#z, and '%' sequences must pass through literally instead of being taken
    // as a format.
    struct Case {
        std::string tmpl;
        std::vector<std::pair<std::string, Bytes>> files;
    };
    // Colour images (tag 15: refs 2, 4) come out before grey ones (tag 16: ref 3).
    const std::vector<Case> cases = {
        {"file.#.jpg", {{"file.2.jpg", a}, {"file.3.jpg", b}, {"file.4.jpg", c}}},
        {"#.jpg", {{"2.jpg", a}, {"3.jpg", b}, {"4.jpg", c}}},
        {"x#y#z", {{"x2y#z", a}, {"x3y#z", b}, {"x4y#z", c}}},
        {"p%d%s#%", {{"p%d%s2%", a}, {"p%d%s3%", b}, {"p%d%s4%", c}}},
        {"img#", {{"img2", a}, {"img3", b}, {"img4", c}}},
        {"same.jpg", {{"same.jpg", b}}},  // each image overwrites the last: grey comes last
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.tmpl);
        // A new directory for each template, so that the final comparison of names sees only the
        // files of this run.
        TempDir out;
        std::filesystem::copy_file(dir.file("three.nqx"), out.file("three.nqx"));
        auto r = export_all(out, "three.nqx", k.tmpl);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        std::set<std::string> expect = {"three.nqx"};
        for (const auto &[name, bytes] : k.files) {
            expect.insert(name);
            EXPECT_EQ(read_file(out.file(name)), bytes) << name;
        }
        EXPECT_EQ(files_in(out), expect);
    }

    // Arguments after the template are ignored; the NQX file is only read.
    const Bytes before = read_file(dir.file("three.nqx"));
    auto r = run_program("jpegexport", {"three.nqx", "e.#", "more", "args"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("e.2")), a);
    EXPECT_EQ(read_file(dir.file("three.nqx")), before);
}

TEST(JpegExport, OlderFormJoinsTheHeaderElementAndTheImageData) {
    TempDir dir;
    const Bytes colour = make_jpeg(opts(24, 16));
    const Bytes grey = padded(make_jpeg(opts(16, 16, 1)), 50000);
    const Bytes current = make_jpeg(opts(8, 8));
    // The split points say how many leading bytes go into the header element: 100 of the colour
    // stream, and 20000 of the 50000 grey bytes, which leaves 30000 for the image data.
    const size_t colour_split = 100, grey_split = 20000;  // the grey header is longer than 16384
    {
        std::string p = dir.file("old.nqx");
        int32_t fid = Hopen(p.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        auto put = [&](uint16_t tag, uint16_t ref, const uint8_t *data, size_t n) {
            // ASSERT needs a void function and returns only from this lambda; the test is still
            // marked as failed.
            ASSERT_EQ(Hputelement(fid, tag, ref, data, static_cast<int32_t>(n)), static_cast<int32_t>(n));
        };
        // The current form first in the directory, with the lowest ref.
        put(NQX_TAG_JPEG_COLOR, 2, nullptr, 0);
        put(NQX_TAG_RASTER_IMAGE, 2, current.data(), current.size());
        put(NQX_TAG_JPEG_OLD_GREY, 5, grey.data(), grey_split);
        put(NQX_TAG_RASTER_IMAGE, 5, grey.data() + grey_split, grey.size() - grey_split);
        put(NQX_TAG_JPEG_OLD_COLOR, 9, colour.data(), colour_split);
        put(NQX_TAG_RASTER_IMAGE, 9, colour.data() + colour_split, colour.size() - colour_split);
        ASSERT_EQ(Hclose(fid), 0);
    }
    auto r = export_all(dir, "old.nqx", "o#.jpg");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("o9.jpg")), colour);
    EXPECT_EQ(read_file(dir.file("o5.jpg")), grey);
    EXPECT_EQ(read_file(dir.file("o2.jpg")), current);
    // Equal bytes show that the parts were joined in the right order; decoding shows in addition
    // that the result is a usable grey picture.
    auto d = nqxtest::decode_jpeg(read_file(dir.file("o5.jpg")));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.components, 1);

    // Tags 13 and 14 come before 15 and 16 whatever their refs: the current
    // form's image is the last written under one name.
    r = export_all(dir, "old.nqx", "one.jpg");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("one.jpg")), current);
}

TEST(JpegExport, FailureMessagesAndExitStatus) {
    TempDir dir;
    const Bytes jpeg = make_jpeg({});
    write_file(dir.file("a.jpg"), jpeg);
    ASSERT_EQ(import(dir, "a.jpg", "one.nqx").status, 0);
    {
        // Only a version element.
        int32_t fid = Hopen(dir.file("none.nqx").c_str(), NQX_ACC_CREATE, 0);
        ASSERT_EQ(Hclose(fid), 0);
        // A header element without its image data.
        fid = Hopen(dir.file("nodata.nqx").c_str(), NQX_ACC_CREATE, 0);
        ASSERT_EQ(Hputelement(fid, NQX_TAG_JPEG_GREY, 4, nullptr, 0), 0);
        ASSERT_EQ(Hclose(fid), 0);
        // A good older-form image, then one whose header element runs past the end of the file.
        fid = Hopen(dir.file("damaged.nqx").c_str(), NQX_ACC_CREATE, 0);
        ASSERT_EQ(Hputelement(fid, NQX_TAG_JPEG_OLD_COLOR, 3, jpeg.data(), 10), 10);
        ASSERT_EQ(Hputelement(fid, NQX_TAG_RASTER_IMAGE, 3, jpeg.data() + 10,
                              static_cast<int32_t>(jpeg.size() - 10)),
                  static_cast<int32_t>(jpeg.size() - 10));
        // Stored last, so that its directory entry comes after those of the good image and export
        // has already written one file when it meets the damage.
        ASSERT_EQ(Hputelement(fid, NQX_TAG_JPEG_OLD_GREY, 4, "\xFF\xD8\xFF\xE0", 4), 4);
        ASSERT_EQ(Hclose(fid), 0);
    }
    {
        // Patch the length of the last DD, the tag-14 header, beyond the end of the file.
        Bytes f = read_file(dir.file("damaged.nqx"));
        bool patched = false;
        // Entries start at 10, after the 4 signature bytes and the 6 bytes of the block header,
        // and are 12 bytes apart. The tag is the first two bytes of an entry.
        for (size_t i = 10; i + 12 <= f.size() && !patched; i += 12)
            if (f[i] == 0 && f[i + 1] == 14) {
                // The length is the big-endian number at offset 8 of the entry. 0x00100000 is
                // 1048576 bytes, far more than this small file holds.
                f[i + 8] = 0x00, f[i + 9] = 0x10, f[i + 10] = 0x00, f[i + 11] = 0x00;
                patched = true;
            }
        // If no entry matched, the file would still be intact and the damaged case below would
        // test nothing.
        ASSERT_TRUE(patched);
        write_file(dir.file("damaged.nqx"), f);
    }
    const std::string long_prefix(123, 'n');
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // A file without JPEG images gets a message but exit status 0. The number in the damaged case
    // counts images in export order, not refs: the image with ref 3 is the first and the one with
    // ref 4 the second.
    const std::vector<Case> cases = {
        {{}, 1, kExportUsage},
        {{"one.nqx"}, 1, kExportUsage},
        {{"missing.nqx", "o.#"}, 1, "Error opening NQX file: missing.nqx\n"},
        {{"a.jpg", "o.#"}, 1, "Error opening NQX file: a.jpg\n"},
        {{"none.nqx", "o.#"}, 0, "Error, no JPEG images found in NQX file\n"},
        {{"nodata.nqx", "o.#"}, 1, "Error reading JPEG image data from NQX file\n"},
        {{"damaged.nqx", "o.#"}, 1, "Error reading 2'th JPEG image from NQX file\n"},
        {{"one.nqx", "nodir/o.#"}, 1, "error opening JFIF output file\n"},
        // 123 characters and a ref of up to five digits could make 128: refused,
        // even before the NQX file is looked at.
        {{"missing.nqx", long_prefix + "#"}, 1,
         "Error, file name template too long (names are at most 127 characters): " + long_prefix +
             "#\n"},
        {{"missing.nqx", std::string(128, 't')}, 1,
         "Error, file name template too long (names are at most 127 characters): " +
             std::string(128, 't') + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 20) : ""));
        TempDir out;
        // Five input files are copied into an empty directory, so a count of five after the run
        // means that no output was created.
        for (const char *f : {"one.nqx", "none.nqx", "nodata.nqx", "damaged.nqx", "a.jpg"})
            std::filesystem::copy_file(dir.file(f), out.file(f));
        auto r = run_program("jpegexport", c.args, "", out.path().string());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        std::set<std::string> written = files_in(out);
        if (c.args.size() > 1 && c.args[0] == "nodata.nqx") {
            EXPECT_FALSE(nqxtest::file_exists(out.file("o.4")));  // no image data: no file
        } else if (c.args.size() > 1 && c.args[0] == "damaged.nqx") {
            EXPECT_EQ(read_file(out.file("o.3")), jpeg);  // the first image came out whole
            EXPECT_FALSE(nqxtest::file_exists(out.file("o.4")));
        } else {
            EXPECT_EQ(written.size(), 5u) << "no output file";
        }
    }

    // The longest templates that fit: 122 characters and '#', 127 without.
    auto r = export_all(dir, "one.nqx", std::string(122, 'k') + "#");
    EXPECT_EQ(r.status, 0) << r.out;
    // The ref 2 needs one digit, so this name has 123 characters. The limit is worked out for five
    // digits, though, and 122 + 5 = 127 is the longest that fits.
    EXPECT_EQ(read_file(dir.file(std::string(122, 'k') + "2")), jpeg);
    r = export_all(dir, "one.nqx", std::string(127, 'm'));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir.file(std::string(127, 'm'))), jpeg);
}

TEST(JpegExport, WriteFailuresOfAFullDisk) {
    TempDir dir;
    const Bytes small = make_jpeg({});
    // The export limit used below is one block of 512 bytes, so even the small stream has to be
    // longer than that for its write to fail.
    ASSERT_GT(small.size(), 512u);
    const Bytes big = padded(small, 40000);
    write_file(dir.file("small.jpg"), small);
    write_file(dir.file("big.jpg"), big);
    ASSERT_EQ(import(dir, "small.jpg", "small.nqx").status, 0);
    ASSERT_EQ(import(dir, "big.jpg", "big.nqx").status, 0);
    {
        int32_t fid = Hopen(dir.file("old.nqx").c_str(), NQX_ACC_CREATE, 0);
        // The older form again, with a 30000-byte header element. The limit is reached while that
        // part is being written, which has a different message from a failure in the image data.
        ASSERT_EQ(Hputelement(fid, NQX_TAG_JPEG_OLD_COLOR, 2, big.data(), 30000), 30000);
        ASSERT_EQ(Hputelement(fid, NQX_TAG_RASTER_IMAGE, 2, big.data() + 30000, 10000), 10000);
        ASSERT_EQ(Hclose(fid), 0);
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"small.nqx", "Error writing JPEG image data\n"},  // the final chunk
        {"big.nqx", "Error writing JPEG image data\n"},
        {"old.nqx", "Error writing to JPEG file\n"},
    };
    for (const auto &[nqx, out] : cases) {
        SCOPED_TRACE(nqx);
        auto r = run_limited(dir, "jpegexport", 1, {nqx, "o.#"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, out);
        // Whatever the failed run left under this name is cleared before the next file is tried;
        // remove does nothing if there is no such file.
        std::filesystem::remove(dir.file("o.2"));
    }
}

TEST(JpegImport, ElemlistShowsTheImageAndItsGroup) {
    TempDir dir;
    write_file(dir.file("a.jpg"), padded(make_jpeg({}), 20000));
    ASSERT_EQ(import(dir, "a.jpg", "g.nqx").status, 0);
    auto r = run_program("elemlist", {"-g", "g.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    // The listing is sorted by tag, not by the order of writing: 15, 30, 106, 300, 303, 306. The
    // group takes 8 bytes, a 2-byte tag and a 2-byte ref for each of its two members. Six entries
    // in use and ten empty ones make up a directory of 16.
    EXPECT_EQ(r.out,
              "g.nqx:\n"
              "File library version: Major= 1, Minor=0, Release=0\n"
              "String=NQX storage library 1.0.0\n"
              "\n"
              "JPEG Colour Header            : (tag 15)\n"
              "\tRef no      2\t       0 bytes\n"
              "\n"
              "Library Version               : (tag 30)\n"
              "\tRef no      1\t      92 bytes\n"
              "\n"
              "Number Type                   : (tag 106)\n"
              "\tRef no      2\t       4 bytes\n"
              "\n"
              "Image Dimensions              : (tag 300)\n"
              "\tRef no      2\t      20 bytes\n"
              "\n"
              "Raster Image Data             : (tag 303)\n"
              "\tRef no      2\t   20000 bytes\n"
              "\n"
              "Raster Image Group            : (tag 306)\n"
              "\tRef no      2\t       8 bytes\n"
              "\tContents:\n"
              "\t\tImage Dimensions              : (tag=   300) ref=2\n"
              "\t\tRaster Image Data             : (tag=   303) ref=2\n"
              "\n"
              "Empty (tag 1): 10 slots\n"
              "\n");
}

namespace {

// Sets the length of DD (tag, ref) in the first DD block of a file.
void set_dd_length(const std::string &path, uint16_t tag, uint16_t ref, int32_t length) {
    Bytes f = read_file(path);
    // The entry count is the big-endian number right after the signature. Entries in later blocks
    // are not searched, which is enough for the small files used here.
    size_t n = (size_t{f[4]} << 8) | f[5];
    for (size_t i = 0; i < n; i++) {
        size_t at = 10 + 12 * i;
        if (((f[at] << 8) | f[at + 1]) == tag && ((f[at + 2] << 8) | f[at + 3]) == ref) {
            // Writes the length from the high byte down: k = 0 shifts by 24, k = 3 by 0. A
            // negative value goes through uint32_t and is stored in two's complement, so -5
            // becomes FF FF FF FB.
            for (int k = 0; k < 4; k++) f[at + 8 + k] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (24 - 8 * k));
            write_file(path, f);
            return;
        }
    }
    // Reached only when no entry matched; a test must not continue as if the file had been
    // damaged.
    FAIL() << "no DD " << tag << "/" << ref;
}

}  // namespace

// An import that failed part way leaves a header element without image data:
// that image is reported and the others still come out.
TEST(JpegExport, HeaderWithoutImageDataIsReportedAndTheOtherImagesGoOut) {
    TempDir dir;
    const Bytes a = make_jpeg(opts(16, 8));
    const Bytes b = make_jpeg(opts(8, 8, 1));
    write_file(dir.file("a.jpg"), a);
    write_file(dir.file("b.jpg"), b);
    ASSERT_EQ(import(dir, "a.jpg", "s.nqx").status, 0);  // ref 2
    {
        int32_t fid = Hopen(dir.file("s.nqx").c_str(), NQX_ACC_RDWR, 0);
        ASSERT_NE(fid, -1);
        ASSERT_EQ(Hputelement(fid, NQX_TAG_JPEG_COLOR, 3, nullptr, 0), 0);   // the half import
        ASSERT_EQ(Hputelement(fid, NQX_TAG_JPEG_OLD_GREY, 7, b.data(), 5), 5);  // older form, no data either
        ASSERT_EQ(Hclose(fid), 0);
    }
    // New refs are taken after the highest one in use. 2, 3 and 7 are present, so this import gets
    // 8 and the gap from 4 to 6 stays free.
    ASSERT_EQ(import(dir, "a.jpg", "s.nqx").status, 0);  // ref 8, after the half import
    ASSERT_EQ(import(dir, "b.jpg", "s.nqx").status, 0);  // ref 9, grey
    const Bytes before = read_file(dir.file("s.nqx"));

    auto r = export_all(dir, "s.nqx", "o.#");
    EXPECT_EQ(r.status, 1);
    // One line for each header without data, refs 3 and 7. Neither stops the run, but the exit
    // status still becomes 1.
    EXPECT_EQ(r.out, "Error reading JPEG image data from NQX file\n"
                     "Error reading JPEG image data from NQX file\n");
    // There is no o.3 and no o.7: an image without data must not leave an empty or partial file
    // behind.
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"a.jpg", "b.jpg", "s.nqx", "o.2", "o.8", "o.9"}));
    EXPECT_EQ(read_file(dir.file("o.2")), a);
    EXPECT_EQ(read_file(dir.file("o.8")), a);
    EXPECT_EQ(read_file(dir.file("o.9")), b);
    EXPECT_EQ(read_file(dir.file("s.nqx")), before);
}

// Image data that the library cannot read: the run ends with the read error,
// and no output file is created for it.
TEST(JpegExport, DamagedImageDataIsAReadErrorAndLeavesNoFile) {
    TempDir dir;
    write_file(dir.file("a.jpg"), make_jpeg({}));
    ASSERT_EQ(import(dir, "a.jpg", "s.nqx").status, 0);
    // The entry exists but its length is negative, which differs from a missing element: here the
    // data is present in the directory and fails to be read.
    set_dd_length(dir.file("s.nqx"), NQX_TAG_RASTER_IMAGE, 2, -5);
    const Bytes before = read_file(dir.file("s.nqx"));
    auto r = export_all(dir, "s.nqx", "o.#");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error reading JPEG image data from NQX file\n");
    EXPECT_FALSE(nqxtest::file_exists(dir.file("o.2")));
    EXPECT_EQ(read_file(dir.file("s.nqx")), before);
}

// A built name that is the NQX file itself would empty it: refused like an
// output that cannot be created.
TEST(JpegExport, NeverWritesOverTheNqxFile) {
    TempDir dir;
    write_file(dir.file("a.jpg"), make_jpeg({}));
    write_file(dir.file("b.jpg"), make_jpeg(opts(8, 8, 1)));
    // The first import gets ref 2, so the template s#.nqx turns into s2.nqx, the very file being
    // read.
    ASSERT_EQ(import(dir, "a.jpg", "s2.nqx").status, 0);
    ASSERT_EQ(import(dir, "b.jpg", "s2.nqx").status, 0);
    // A hard link is the same file under an unrelated name, so comparing names is not enough to
    // recognise it; "./s2.nqx" below checks another spelling of the same path.
    ASSERT_EQ(::link(dir.file("s2.nqx").c_str(), dir.file("hard.nqx").c_str()), 0);
    const Bytes before = read_file(dir.file("s2.nqx"));
    for (std::string tmpl : {"s2.nqx", "./s2.nqx", "s#.nqx", "hard.nqx"}) {
        SCOPED_TRACE(tmpl);
        auto r = export_all(dir, "s2.nqx", tmpl);
        EXPECT_EQ(r.status, 1);
        // The message appears once although the file holds two images, so the run ends at the
        // first refusal.
        EXPECT_EQ(r.out, "error opening JFIF output file\n");
        EXPECT_EQ(read_file(dir.file("s2.nqx")), before);
    }
    // With s#.nqx the second image would have gone to s3.nqx; its absence confirms that nothing
    // was written after the refusal.
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"a.jpg", "b.jpg", "s2.nqx", "hard.nqx"}));
}

// One failing write anywhere in an import into an existing file: the run
// fails, and the image stored before still comes out whole.
TEST(JpegImport, EveryInjectedWriteFailureIsReported) {
    TempDir dir;
    const Bytes old_image = make_jpeg(opts(16, 8));
    write_file(dir.file("old.jpg"), old_image);
    write_file(dir.file("new.jpg"), padded(make_jpeg(opts(8, 8, 1)), 40000));
    ASSERT_EQ(import(dir, "old.jpg", "base.nqx").status, 0);
    nqxtest::RunOptions o;
    o.cwd = dir.path().string();
    // The counting run is a real import and changes its target, so it works on a copy and base.nqx
    // stays as it was.
    std::filesystem::copy_file(dir.file("base.nqx"), dir.file("t.nqx"));
    // The number of write calls in a run without faults sets the range of the loop below, in which
    // each of them fails once.
    const int64_t n = nqxtest::count_calls("jpegimport", {"new.jpg", "t.nqx"}, nqxtest::writes(), o);
    ASSERT_GT(n, 4);
    const Bytes base = read_file(dir.file("base.nqx"));
    for (nqxtest::FaultKind kind : {nqxtest::FaultKind::eio, nqxtest::FaultKind::enospc}) {
        for (int64_t at = 1; at <= n; at++) {
            SCOPED_TRACE("write " + std::to_string(at) + (kind == nqxtest::FaultKind::eio ? " EIO" : " ENOSPC"));
            // Each round starts from the same bytes; otherwise the leftovers of the previous
            // failed import would change which write is the at-th.
            write_file(dir.file("t.nqx"), base);
            auto r = nqxtest::run_program_with_fault("jpegimport", {"new.jpg", "t.nqx"},
                                                     {nqxtest::writes(), at, 1, kind}, o);
            EXPECT_EQ(r.status, 1) << r.out;
            // The program has to end by itself with status 1, not be killed by a signal.
            EXPECT_EQ(r.signal, 0);
            // Without this, a picture exported in the previous round could make the comparison
            // pass even if this round wrote nothing.
            std::filesystem::remove(dir.file("o.2"));
            auto e = export_all(dir, "t.nqx", "o.#");
            // Only the old image is checked, not the status of the export, since a half-finished
            // import may rightly be reported as an error. The export's output is shown if the
            // comparison fails.
            EXPECT_EQ(read_file(dir.file("o.2")), old_image) << e.out;
        }
    }
}
