// Writes the starting corpus files of the fuzz targets objects and special through the
// library, and damaged copies of some of them (patched at offsets the library
// reports): make_fuzz_corpus <directory>; the files land in
// <directory>/objects, <directory>/rasters, <directory>/special,
// <directory>/datasets and (damaged directories) <directory>/open_walk.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "mfnqx.h"
#include "nqx.h"

namespace {

// Set by main before any of the builders run; path_of() and datasets() build their paths from it.
std::string g_dir;

// Returns false in every case, so callers can write `return fail(...)` or end a chain of checks
// with `|| fail(...)` and get the message and the result in one step.
bool fail(const char *what) {
    std::fprintf(stderr, "make_fuzz_corpus: %s failed (error %d)\n", what, HEvalue(1));
    return false;
}

// The family is the subdirectory, which main must have made already; nothing here creates it.
std::string path_of(const char *family, const char *name) { return g_dir + "/" + family + "/" + name; }

// Runs of 13 equal bytes cycling through 0 to 4, broken at every multiple of 31 by adding the
// index itself, so the codecs meet both repeats and odd bytes. Byte 30 is 30 / 13 % 5 = 2, byte 31
// is 2 + 31 = 33, and byte 279 is 1 + 279 = 280, which wraps to 24. The result depends on n alone,
// so the seeds' contents are the same on every run.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i / 13) % 5 + (i % 31 == 0 ? i : 0));
    return v;
}

// A file that cannot be opened gives an empty vector, the same result as an empty file.
std::vector<uint8_t> load(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    // An int, not a char, so that a data byte of 0xff stays distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return bytes;
}

bool save(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the stream is closed even after a short write;
    // its own result counts too, because buffered bytes may fail only when they are flushed.
    return std::fclose(f) == 0 && ok;
}

// The offset of an element's data (for a special element: its header).
int32_t offset_of(const std::string &path, uint16_t tag, uint16_t ref) {
    // The file is opened again from disk, so whoever wrote it must have closed it first.
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, tag, ref);
    // Stays -1 if the inquiry does not fill it in, and damaged() takes a negative offset as
    // failure.
    int32_t offset = -1;
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, &offset, nullptr, nullptr, nullptr);
    Hendaccess(aid);
    Hclose(fid);
    return offset;
}

// Stores v with its high byte first: the shifts are 24, 16, 8 and 0, so 0x7ffffff0 becomes 7f ff
// ff f0. A value that would not fit whole before the end of b is dropped and b stays as it was;
// the caller is not told.
void put_be32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    if (at + 4 > b.size()) return;
    for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The 16-bit form of put_be32(), with the same rule at the end of the buffer.
void put_be16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    if (at + 2 > b.size()) return;
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// A copy of `from` with a 32-bit or 16-bit value patched in at data offset + at.
bool damaged(const std::string &from, const std::string &to, uint16_t tag, uint16_t ref, size_t at,
             uint32_t value, int width) {
    // The whole file is held in memory, so a file offset from offset_of() serves directly as an
    // index into b, and `from` itself is left untouched.
    std::vector<uint8_t> b = load(from);
    int32_t off = offset_of(from, tag, ref);
    if (off < 0) return fail(to.c_str());
    // Any width other than 4 patches two bytes and keeps just the low 16 bits of the value.
    if (width == 4) put_be32(b, static_cast<size_t>(off) + at, value);
    else put_be16(b, static_cast<size_t>(off) + at, static_cast<uint16_t>(value));
    return save(to, b);
}

// Keeps the first `keep` bytes; a file no longer than that is copied whole.
bool truncated(const std::string &from, const std::string &to, size_t keep) {
    std::vector<uint8_t> b = load(from);
    if (b.size() > keep) b.resize(keep);
    return save(to, b);
}

// File labels and descriptions go in through the open fid, while those of an element are written
// by path, so the file is closed between the two groups of calls.
bool annotations() {
    const std::string path = path_of("objects", "annotations.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    if (fid == -1) return fail("create annotations");
    std::vector<uint8_t> data = pattern(20);
    // Ref 7 is what ties this element to the label and description added after the close.
    if (Hputelement(fid, NQX_TAG_SD_DATA, 7, data.data(), 20) != 20) return fail("element");
    if (DFANaddfid(fid, "first file label") != 0 || DFANaddfid(fid, "second") != 0 ||
        DFANaddfds(fid, "a file description\nof two lines", 30) != 0)
        return fail("file annotations");
    if (Hclose(fid) != 0) return fail("close");
    if (DFANputlabel(path.c_str(), NQX_TAG_SD_DATA, 7, "temperature") != 0 ||
        DFANputdesc(path.c_str(), NQX_TAG_SD_DATA, 7, "degrees, hourly", 15) != 0 ||
        DFANputlabel(path.c_str(), NQX_TAG_VERSION, 1, "") != 0)
        return fail("element annotations");
    // The label's text length claims more than the element holds.
    return truncated(path, path_of("objects", "damaged_annotation_truncated.nqx"), load(path).size() - 40);
}

bool groups_and_vsets() {
    const std::string path = path_of("objects", "vsets.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    if (fid == -1) return fail("create vsets");
    // A group with room for four members that gets three. They are bare tag/ref pairs, and this
    // function stores no elements under them.
    int32_t g = DFdisetup(4);
    DFdiput(g, NQX_TAG_SD_DIMS, 2);
    DFdiput(g, NQX_TAG_SD_DATA, 2);
    DFdiput(g, NQX_TAG_LABEL, 9);
    if (DFdiwrite(fid, g, NQX_TAG_SD_GROUP, 2) != 0) return fail("group");
    Vinitialize(fid);
    int32_t vs = VSattach(fid, -1, "w");
    if (vs == -1 || VSfdefine(vs, "id", NQX_NT_INT16, 1) != 0 ||
        VSfdefine(vs, "xy", NQX_NT_FLOAT32, 2) != 0 || VSfdefine(vs, "tag", NQX_NT_CHAR8, 3) != 0 ||
        VSsetname(vs, "points") != 0 || VSsetfields(vs, "id,xy,tag") != 0)
        return fail("vdata");
    // Six records of 13 bytes: 2 for the int16 id, 8 for the two float32 of xy and 3 for the
    // characters of tag. A change to the fields above must change this size too.
    std::vector<uint8_t> records(6 * 13);
    for (size_t i = 0; i < records.size(); i++) records[i] = static_cast<uint8_t>(i * 7);
    if (VSwrite(vs, records.data(), 6, NQX_FULL_INTERLACE) != 6) return fail("VSwrite");
    // Asked for while the vdata is still attached; the ref is needed later to attach it again and
    // to find its header for patching.
    int32_t vs_ref = VSQueryref(vs);
    VSdetach(vs);
    int32_t inner = Vattach(fid, -1, "w");
    Vsetname(inner, "inner");
    Vsetclass(inner, "leaf");
    int32_t outer = Vattach(fid, -1, "w");
    Vsetname(outer, "outer");
    Vsetclass(outer, "root");
    // The vdata was detached after writing, so it is attached again, for reading, to give Vinsert
    // a handle to it.
    int32_t vsr = VSattach(fid, vs_ref, "r");
    if (Vinsert(outer, inner) < 0 || Vinsert(outer, vsr) < 0) return fail("Vinsert");
    VSdetach(vsr);
    // Both refs must be taken before the detaches below end the use of these handles.
    int32_t inner_ref = VQueryref(inner), outer_ref = VQueryref(outer);
    Vdetach(inner);
    Vdetach(outer);
    Vfinish(fid);
    // The copies below are made from the bytes on disk, so the file has to be complete and closed
    // by now.
    if (Hclose(fid) != 0) return fail("close vsets");
    // Damaged copies: a record count far beyond the stored records, a member
    // count beyond the element, a group of an odd length, a header cut short.
    if (vs_ref < 1 || inner_ref < 1 || outer_ref < 1) return fail("refs");
    // Narrowed only after the check above: a failed query's -1 would otherwise turn into the ref
    // 65535.
    const auto vsref = static_cast<uint16_t>(vs_ref), oref = static_cast<uint16_t>(outer_ref);
    // Each copy starts again from the sound file, so it carries a single kind of damage. The
    // patched values are extremes of their width: 0x7fffffff is the largest positive signed 32-bit
    // number and 0xffff the largest unsigned 16-bit one.
    return damaged(path, path_of("objects", "damaged_vdata_count.nqx"), NQX_TAG_VDATA_HEADER, vsref, 4,
                   0x7fffffff, 4) &&
           damaged(path, path_of("objects", "damaged_vdata_order.nqx"), NQX_TAG_VDATA_HEADER, vsref, 16,
                   0xffff, 2) &&
           damaged(path, path_of("objects", "damaged_vgroup_members.nqx"), NQX_TAG_VGROUP, oref,
                   2 + 5 + 2 + 4, 0xffff, 2) &&
           truncated(path, path_of("objects", "damaged_truncated.nqx"), load(path).size() / 2);
}

// Writes one element of n pattern bytes under ref 3; the patches in specials() and codec_words()
// look it up by that ref.
bool compressed(const char *name, int32_t type, int32_t param, size_t n) {
    const std::string path = path_of("special", name);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    if (fid == -1) return fail("create compressed");
    nqx_comp_params p{};
    // The codec's single parameter goes in the first word and the others stay zero; specials()
    // passes 2 for skipping Huffman, a level for deflate and 0 for run-length.
    p.words[0] = param;
    int32_t aid = HCcreate(fid, NQX_TAG_SD_DATA, 3, NQX_MODEL_STANDARD, type, &p);
    std::vector<uint8_t> data = pattern(n);
    // With n = 0 the write is skipped altogether, which leaves an element that was created but
    // never given data: the empty.nqx seed.
    if (aid == -1 || (n > 0 && Hwrite(aid, static_cast<int32_t>(n), data.data()) != static_cast<int32_t>(n)))
        return fail("compressed write");
    Hendaccess(aid);
    return Hclose(fid) == 0 || fail("close compressed");
}

// dims and cdims must have the same number of entries, since the loop below indexes both by the
// size of dims. value_size is the number of bytes in one value.
bool chunked(const char *name, int32_t value_size, std::vector<int32_t> dims, std::vector<int32_t> cdims,
             int32_t comp, bool every_chunk) {
    const std::string path = path_of("special", name);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    if (fid == -1) return fail("create chunked");
    nqx_chunk_layout l{};
    l.value_size = value_size;
    l.rank = static_cast<int32_t>(dims.size());
    for (size_t i = 0; i < dims.size(); i++) {
        l.dims[i] = dims[i];
        l.chunk_dims[i] = cdims[i];
    }
    l.comp_type = comp;
    // Only these two codecs take a parameter here; for the others the zeros from the initializer
    // stand.
    if (comp == NQX_COMP_SKPHUFF) l.comp_params.skphuff.skip_size = 2;
    if (comp == NQX_COMP_DEFLATE) l.comp_params.deflate.level = 6;
    // The whole array is filled, so the fill value is 0x5a in every byte whatever the value size.
    std::memset(l.fill_value, 0x5a, sizeof l.fill_value);
    int32_t aid = HMCcreate(fid, NQX_TAG_SD_DATA, 4, &l);
    if (aid == -1) return fail("HMCcreate");
    // The length in bytes, not values: 2-byte values in a 5 by 7 array make 2 * 5 * 7 = 70.
    int32_t length = value_size;
    for (int32_t d : dims) length *= d;
    std::vector<uint8_t> data = pattern(static_cast<size_t>(length));
    // For chunked_2d.nqx this is 70 / 3 = 23 bytes, which ends in the middle of a value as well as
    // leaving later chunks unwritten.
    int32_t n = every_chunk ? length : length / 3;  // the rest stays fill
    if (Hwrite(aid, n, data.data()) != n) return fail("chunked write");
    Hendaccess(aid);
    return Hclose(fid) == 0 || fail("close chunked");
}

// Every chunked seed has a dimension that its chunk length does not divide, so edge chunks are
// partly outside the array: 40 values in chunks of 16 take three chunks, and the last holds just 8
// of them. The damaged copies are made from two of the sound files, so those come first.
bool specials() {
    if (!compressed("rle.nqx", NQX_COMP_RLE, 0, 700) || !compressed("skphuff.nqx", NQX_COMP_SKPHUFF, 2, 600) ||
        !compressed("deflate.nqx", NQX_COMP_DEFLATE, 6, 900) || !compressed("empty.nqx", NQX_COMP_DEFLATE, 1, 0) ||
        !chunked("chunked_2d.nqx", 2, {5, 7}, {2, 3}, NQX_COMP_DEFLATE, false) ||
        !chunked("chunked_3d.nqx", 1, {3, 4, 5}, {2, 2, 3}, NQX_COMP_RLE, true) ||
        !chunked("chunked_1d.nqx", 4, {40}, {16}, NQX_COMP_NONE, true) ||
        !chunked("chunked_skphuff.nqx", 2, {6, 6}, {4, 4}, NQX_COMP_SKPHUFF, true))
        return false;
    const std::string rle = path_of("special", "rle.nqx"), ck = path_of("special", "chunked_2d.nqx");
    // The elements were created under the plain tag, but the patches aim at their stored headers,
    // which are looked up by the special form of the tag.
    const uint16_t c = NQX_SPECIAL_TAG(NQX_TAG_SD_DATA);
    // Compressed header: a length beyond the stream; a type without a codec.
    // Chunked header: a chunk length of zero; a chunk table ref that is absent.
    return damaged(rle, path_of("special", "damaged_compressed_length.nqx"), c, 3, 2, 0x7ffffff0, 4) &&
           damaged(rle, path_of("special", "damaged_compressed_type.nqx"), c, 3, 10, 9, 4) &&
           damaged(ck, path_of("special", "damaged_chunked_cdim.nqx"), c, 4, 14 + 4, 0, 4) &&
           damaged(ck, path_of("special", "damaged_chunked_table.nqx"), c, 4, 14 + 16 + 24, 999, 2) &&
           truncated(ck, path_of("special", "damaged_chunked_truncated.nqx"), load(ck).size() - 30);
}

// One image of each compression, with and without a palette, a 24-bit image,
// a palette of its own; and damaged copies.
bool rasters() {
    const std::string path = path_of("rasters", "images.nqx");
    // Sizes follow the calls below: 24 * 10 one-byte pixels, and 9 * 7 pixels of three bytes.
    std::vector<uint8_t> img = pattern(24 * 10), rgb = pattern(9 * 7 * 3), pal = pattern(NQX_PALETTE_BYTES);
    if (DFR8setpalette(pal.data()) != 0 ||
        DFR8putimage(path.c_str(), img.data(), 24, 10, NQX_RASTER_COMP_NONE) != 0)
        return fail("rasters: plain");
    // Must be read before the images below are added, or it would name a later one; the damaged
    // copies patch this image's dimension record.
    const uint16_t plain = DFR8lastref();
    for (uint16_t code : {NQX_RASTER_COMP_RLE, NQX_RASTER_COMP_IMCOMP, NQX_RASTER_COMP_JPEG})
        if (DFR8addimage(path.c_str(), img.data(), 24, 10, code) != 0) return fail("rasters: coded");
    // The palette set above stays in force for later 8-bit images until it is cleared.
    DFR8setpalette(nullptr);
    DF24setcompress(NQX_RASTER_COMP_JPEG, nullptr);
    if (DF24addimage(path.c_str(), rgb.data(), 9, 7) != 0) return fail("rasters: 24-bit");
    // The compression setting also persists between calls, so it is reset to get a second,
    // uncompressed copy of the same 24-bit image.
    DF24setcompress(NQX_RASTER_COMP_NONE, nullptr);
    if (DF24addimage(path.c_str(), rgb.data(), 9, 7) != 0 || DFPaddpal(path.c_str(), pal.data()) != 0)
        return fail("rasters: palette");
    // Width and height of the plain image's 300 record; the end cut off.
    return damaged(path, path_of("rasters", "damaged_width.nqx"), NQX_TAG_IMAGE_DIM, plain, 0, 0x40000000,
                   4) &&
           damaged(path, path_of("rasters", "damaged_height.nqx"), NQX_TAG_IMAGE_DIM, plain, 4, 0, 4) &&
           truncated(path, path_of("rasters", "damaged_truncated.nqx"), load(path).size() * 2 / 3);
}

// Datasets through the dataset library and DFSD: strings, attributes, a
// dimension scale, a rank-0 dataset, chunked deflate, run-length, DFSD.
bool datasets() {
    const std::string dir = g_dir + "/datasets";
    const int32_t dims[2] = {6, 8}, start[2] = {0, 0};
    int16_t v[48];
    // Runs from -40 to 101, so the data has both negative and positive values.
    for (int i = 0; i < 48; i++) v[i] = static_cast<int16_t>(i * 3 - 40);
    std::string p = dir + "/described.nqx";
    int32_t sd = SDstart(p.c_str(), NQX_SD_CREATE);
    int32_t s = SDcreate(sd, "temperature", NQX_NT_INT16, 2, dims);
    int32_t d = SDgetdimid(s, 0);
    const float scale[6] = {0, 1, 2, 3, 4, 5};
    // The handles are checked first, then the calls run from left to right and stop at the first
    // failure, so their order is the order of work: attributes and scale, then the data, then a
    // nameless rank-0 dataset, and SDend last. The attribute counts, such as 4 for "seed", leave
    // out the terminating zero.
    if (sd == -1 || s == -1 || d == -1 || SDsetdatastrs(s, "T", "K", "%d", "grid") != 0 ||
        SDsetattr(s, "note", NQX_NT_CHAR8, 4, "seed") != 0 || SDsetdimname(d, "rows") != 0 ||
        SDsetdimscale(d, 6, NQX_NT_FLOAT32, scale) != 0 || SDsetattr(sd, "history", NQX_NT_CHAR8, 3, "new") != 0 ||
        SDwritedata(s, start, nullptr, dims, v) != 0 || SDcreate(sd, "", NQX_NT_FLOAT64, 0, nullptr) == -1 ||
        SDend(sd) != 0)
        return fail("described.nqx");

    p = dir + "/chunked.nqx";
    sd = SDstart(p.c_str(), NQX_SD_CREATE);
    s = SDcreate(sd, "c", NQX_NT_INT16, 2, dims);
    nqx_chunk_def def{};
    // Chunks of 3 by 4 divide the 6 by 8 dataset exactly into four, unlike the seeds in
    // specials(), which have partial edge chunks.
    def.comp.chunk_lengths[0] = 3;
    def.comp.chunk_lengths[1] = 4;
    def.comp.comp_type = NQX_COMP_DEFLATE;
    def.comp.params.deflate.level = 6;
    // Both flags are given because def carries chunk lengths and a codec; the layout is set before
    // any data is written.
    if (sd == -1 || s == -1 || SDsetchunk(s, &def, NQX_CHUNK | NQX_COMP) != 0 ||
        SDwritedata(s, start, nullptr, dims, v) != 0)
        return fail("chunked.nqx");
    // A second dataset in the same file, run-length coded as a whole instead of in chunks; the
    // SDend below finishes both.
    int32_t r = SDcreate(sd, "r", NQX_NT_INT16, 2, dims);
    if (r == -1 || SDsetcompress(r, NQX_COMP_RLE, nullptr) != 0 || SDwritedata(r, start, nullptr, dims, v) != 0 ||
        SDend(sd) != 0)
        return fail("chunked.nqx");

    p = dir + "/dfsd.nqx";
    uint8_t b[48];
    for (int i = 0; i < 48; i++) b[i] = static_cast<uint8_t>(i);
    // The number type is set first because DFSDputdata takes no type argument; it must match the
    // one-byte elements of b. The put and the add store the same array twice in one file.
    if (DFSDsetNT(NQX_NT_UINT8) != 0 || DFSDputdata(p.c_str(), 2, dims, b) != 0 ||
        DFSDadddata(p.c_str(), 2, dims, b) != 0)
        return fail("dfsd.nqx");
    return true;
}

// Two directories a sound file never has: a second DD of 702/2 over the
// bytes 720/6 shares, and a DD over the DDs of the first block.
bool directory_damage() {
    const std::string path = path_of("open_walk", "damaged_duplicate_dd.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 8);
    if (fid == -1) return fail("create directory damage");
    std::vector<uint8_t> data = pattern(40);
    // The order of these calls matters: the patches below count on 702/3 being DD 2 of the first
    // block. 720/6 is made to share its bytes, so they stay reachable by that name once 702/3 has
    // been renamed.
    if (Hputelement(fid, NQX_TAG_SD_DATA, 2, data.data(), 40) != 40 ||
        Hputelement(fid, NQX_TAG_SD_DATA, 3, data.data() + 10, 30) != 30 ||
        Hdupdd(fid, 720, 6, NQX_TAG_SD_DATA, 3) != 0 || Hclose(fid) != 0)
        return fail("directory damage");
    std::vector<uint8_t> b = load(path);
    // Past the 4-byte magic and the 6-byte block header. DDs are 12 bytes long, so DD 2 starts at
    // 10 + 24 = 34, with its ref at 36 and its offset at 38.
    const size_t first_dd = 4 + 6;
    // Copied before the first patch, so each file gets one of the two kinds of damage.
    std::vector<uint8_t> inside = b;
    put_be16(b, first_dd + 12 * 2 + 2, 2);  // DD 2, 702/3, becomes a second 702/2
    put_be32(inside, first_dd + 12 * 2 + 4, static_cast<uint32_t>(first_dd));  // 702/3 over DD 0
    // The first result overwrites the sound file it was made from; no undamaged copy is kept.
    return (save(path, b) && save(path_of("open_walk", "damaged_dd_in_block.nqx"), inside)) ||
           fail("directory damage");
}

// The byte offset of the first DD of (tag, ref) (ref 0: any), walking the
// chain of DD blocks; 0 when there is none.
size_t dd_at(const std::vector<uint8_t> &b, uint16_t tag, uint16_t ref) {
    // Reads n bytes, high byte first, with no bounds check of its own; the loops below test the
    // range before they call it.
    auto be = [&b](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) v = v << 8 | b[at + static_cast<size_t>(i)];
        return v;
    };
    size_t pos = NQX_MAGIC_SIZE;
    // An offset of 0 ends the chain, and the limit of 64 blocks ends the walk even if the chain
    // loops back on itself.
    for (int blocks = 0; pos != 0 && pos + NQX_DD_BLOCK_HEADER_SIZE <= b.size() && blocks < 64; blocks++) {
        const size_t ndds = be(pos, 2);
        for (size_t i = 0; i < ndds; i++) {
            const size_t dd = pos + NQX_DD_BLOCK_HEADER_SIZE + i * 12;
            // A block that claims more DDs than the file holds ends the whole search, not just
            // this block.
            if (dd + 12 > b.size()) return 0;
            if (be(dd, 2) == tag && (ref == 0 || be(dd + 2, 2) == ref)) return dd;
        }
        // The header is a 2-byte DD count followed by the 4-byte offset of the next block.
        pos = be(pos + 2, 4);
    }
    return 0;
}

// Copies whose DD of (tag, ref) reaches one byte past the end of the file, and
// whose DD starts past it.
bool beyond_file(const std::string &from, const char *family, const char *stem, uint16_t tag, uint16_t ref) {
    std::vector<uint8_t> b = load(from);
    const size_t dd = dd_at(b, tag, ref);
    if (dd == 0) return fail(stem);
    // The first byte is widened before the shift: as a plain int, a value of 0x80 or more moved up
    // 24 bits would not fit.
    const uint32_t offset = static_cast<uint32_t>(b[dd + 4]) << 24 | b[dd + 5] << 16 | b[dd + 6] << 8 | b[dd + 7];
    std::vector<uint8_t> longer = b, later = b;
    // With 1000 bytes in the file and data at 900, the length becomes 101, so the element covers
    // 900 to 1000 while the last byte is at 999.
    put_be32(longer, dd + 8, static_cast<uint32_t>(b.size()) - offset + 1);
    // Only the start moves here; the length keeps its stored value.
    put_be32(later, dd + 4, static_cast<uint32_t>(b.size()) + 16);
    const std::string name = std::string(stem);
    return save(path_of(family, (name + "_length_beyond_file.nqx").c_str()), longer) &&
           save(path_of(family, (name + "_offset_beyond_file.nqx").c_str()), later);
}

// An n-bit and an szip element, and copies of the compressed seeds whose
// header words (the modeling type, the parameter words) are out of range.
bool codec_words() {
    const uint16_t c = NQX_SPECIAL_TAG(NQX_TAG_SD_DATA);
    // The five numbers are the codec's parameter words in header order, so word k here is what the
    // table below patches at 14 + 4k.
    for (auto [name, type, words] : {std::tuple{"nbit.nqx", NQX_COMP_NBIT, std::array<int32_t, 5>{2, 0, 0, 11, 6}},
                                     std::tuple{"szip.nqx", NQX_COMP_SZIP, std::array<int32_t, 5>{4, 8, 8, 16, 0}}}) {
        const std::string path = path_of("special", name);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        nqx_comp_params p{};
        for (int i = 0; i < 5; i++) p.words[i] = words[static_cast<size_t>(i)];
        // A failed open also ends up as aid -1, so the one check below covers both. Ref 3 matches
        // compressed(), which lets the patch loop use one ref for all the seeds.
        int32_t aid = fid == -1 ? -1 : HCcreate(fid, NQX_TAG_SD_DATA, 3, NQX_MODEL_STANDARD, type, &p);
        std::vector<uint8_t> data = pattern(512);
        if (aid == -1 || Hwrite(aid, 512, data.data()) != 512 || Hendaccess(aid) != 0 || Hclose(fid) != 0)
            return fail(name);
    }
    struct Word {
        const char *from, *to;
        size_t at;  // in the header: 6 the modeling type, 14 + 4k parameter word k
        uint32_t value;
    };
    // Many values lie just past a limit. The n-bit seed keeps 6 bits from bit 11 down, in 2-byte
    // values: a top bit of 16 is above bit 15, and 13 bits from bit 11 would end at 11 - 13 + 1 =
    // -1. Deflate levels stop at 9, hence 10; an szip block of 3 is odd, and 34 is even but over
    // the maximum of 32.
    const Word words[] = {
        {"rle.nqx", "damaged_model_type.nqx", 6, 1},
        {"skphuff.nqx", "damaged_skphuff_skip_0.nqx", 14, 0},
        {"skphuff.nqx", "damaged_skphuff_skip_257.nqx", 14, 257},
        {"deflate.nqx", "damaged_deflate_level.nqx", 14, 10},
        {"nbit.nqx", "damaged_nbit_value_size.nqx", 14, 3},
        {"nbit.nqx", "damaged_nbit_top_bit.nqx", 14 + 12, 16},
        {"nbit.nqx", "damaged_nbit_bits_0.nqx", 14 + 16, 0},
        {"nbit.nqx", "damaged_nbit_below_bit_0.nqx", 14 + 16, 13},
        {"nbit.nqx", "damaged_nbit_bits_huge.nqx", 14 + 16, 0x80000000u},
        {"szip.nqx", "damaged_szip_odd_block.nqx", 14 + 4, 3},
        {"szip.nqx", "damaged_szip_block_34.nqx", 14 + 4, 34},
        {"szip.nqx", "damaged_szip_bits.nqx", 14 + 8, 12},
        {"szip.nqx", "damaged_szip_scanline.nqx", 14 + 12, 4097},
        {"szip.nqx", "damaged_szip_options.nqx", 14, 8 | 16},
    };
    // The run-length, skipping Huffman and deflate seeds come from specials(), which must have run
    // before this.
    for (const Word &w : words)
        if (!damaged(path_of("special", w.from), path_of("special", w.to), c, 3, w.at, w.value, 4)) return false;
    return true;
}

// Elements whose DD claims bytes past the end of the file, for each target.
bool lengths_beyond_file() {
    // Ref 0 picks the first DD with the tag, so no refs need to be known here. The image file
    // serves two families, because the plain walk should meet such DDs as well.
    return beyond_file(path_of("special", "rle.nqx"), "special", "compressed", NQX_TAG_SPECIAL_DATA, 0) &&
           beyond_file(path_of("rasters", "images.nqx"), "rasters", "image", NQX_TAG_RASTER_IMAGE, 0) &&
           beyond_file(path_of("rasters", "images.nqx"), "open_walk", "image", NQX_TAG_RASTER_IMAGE, 0) &&
           beyond_file(path_of("objects", "vsets.nqx"), "objects", "vdata", NQX_TAG_VDATA_STORAGE, 0) &&
           beyond_file(path_of("objects", "annotations.nqx"), "objects", "label", NQX_TAG_LABEL, 0) &&
           beyond_file(path_of("datasets", "dfsd.nqx"), "datasets", "data", NQX_TAG_SD_DATA, 0);
}

}  // namespace

int main(int argc, char **argv) {
    // Exit status 2 means wrong usage, 1 a seed that could not be made and 0 success.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus <directory>\n");
        return 2;
    }
    g_dir = argv[1];
    // The results are ignored, so directories left by an earlier run do no harm. mkdir makes one
    // level only, so the directory given must exist; if it does not, the first seed fails to be
    // created.
    mkdir((g_dir + "/objects").c_str(), 0755);
    mkdir((g_dir + "/special").c_str(), 0755);
    mkdir((g_dir + "/rasters").c_str(), 0755);
    mkdir((g_dir + "/datasets").c_str(), 0755);
    mkdir((g_dir + "/open_walk").c_str(), 0755);
    // The order is part of the work: codec_words() patches files from specials(), and
    // lengths_beyond_file() reads seeds from five of the builders before it. The first failure
    // skips the rest, and files already written stay.
    bool ok = annotations() && groups_and_vsets() && specials() && rasters() && datasets() && directory_damage() &&
              codec_words() && lengths_beyond_file();
    return ok ? 0 : 1;
}
