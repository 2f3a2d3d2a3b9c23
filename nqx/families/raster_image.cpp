/*
 * Reads, lists and writes raster images, each stored as a group element whose members name a
 * dimension record, the pixel data and perhaps a palette. read_image follows the group to its
 * records and checks them into an Image, which the pixel, palette and coded-stream readers then
 * take as their description of the data. write_image goes the other way: it codes the pixels
 * first, then stores each part under one shared ref, and the group last. Errors travel as codes
 * that are also on the error stack, so helpers either push one or return the latest one there.
 */
#include "families/raster_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "codecs/imcomp.h"
#include "codecs/jpeg_image.h"
#include "core/element_read.h"
#include "core/error_stack.h"
#include "core/file_query.h"
#include "nqx_records.h"

namespace nqx::raster {
namespace {

constexpr uint8_t kClassBigEndian = NQX_NUMBER_TYPE_CLASS_BE;
constexpr uint8_t kClassMachine = NQX_NUMBER_TYPE_CLASS_NATIVE;
constexpr int32_t kMaxComponents = NQX_GR_MAX_COMPONENTS;
constexpr int32_t kMaxLength = NQX_MAX_LENGTH;

nqx_error_t damaged() {
    NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
    return NQX_E_DAMAGED_ELEMENT;
}

// The code of the most recent failure, for a call that failed without saying.
nqx_error_t last_error(nqx_error_t fallback) {
    nqx_error_t e = HEvalue(1);
    if (e == NQX_E_NONE) {
        NQX_ERROR(fallback);
        return fallback;
    }
    return e;
}

// The code of a failed read of an element that the image's records name: one
// that is missing makes the image damaged.
nqx_error_t member_error() {
    nqx_error_t e = last_error(NQX_E_DAMAGED_ELEMENT);
    return e == NQX_E_NOT_FOUND ? damaged() : e;
}

bool read_whole(int32_t fid, uint16_t tag, uint16_t ref, std::vector<uint8_t> *out) {
    return read_element_bytes(fid, tag, ref, kMaxLength, out) == NQX_E_NONE;
}

// Stored values of multi-byte types are big-endian unless recorded otherwise.
void to_machine_order(uint8_t *p, int64_t bytes, int32_t size) {
    // Reverses each value in place, so that the two bytes 12 34 become 34 12. The swap undoes
    // itself, which lets the same function serve reading and writing; on a big-endian machine it
    // does nothing.
    if constexpr (std::endian::native == std::endian::big) return;
    if (size == 1) return;
    for (int64_t i = 0; i + size <= bytes; i += size) std::reverse(p + i, p + i + size);
}

bool is_jpeg_tag(uint16_t t) {
    return t == NQX_TAG_JPEG_COLOR || t == NQX_TAG_JPEG_GREY || t == NQX_TAG_JPEG_OLD_COLOR ||
           t == NQX_TAG_JPEG_OLD_GREY;
}
int32_t jpeg_components(uint16_t t) {
    return t == NQX_TAG_JPEG_COLOR || t == NQX_TAG_JPEG_OLD_COLOR ? 3 : 1;
}

bool put(int32_t fid, uint16_t tag, uint16_t ref, const void *data, int64_t n) {
    // The count is narrowed to 32 bits, so callers must keep n within kMaxLength. An n of 0 is
    // allowed and succeeds when the call reports 0 bytes.
    return Hputelement(fid, tag, ref, data, static_cast<int32_t>(n)) == static_cast<int32_t>(n);
}

// The ref of the element an access is on.  Hinquire fills it from the entry
// even when the element's header cannot be read; reading the records then
// reports that damage, once.
uint16_t ref_of(int32_t aid) {
    QuietErrors quiet;
    uint16_t ref = 0;
    Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
    return ref;
}

// Moves a walk on to the next element of the tag; false at the end, which is
// no failure (the walk holds its access, so nothing else can fail here).
bool next_of_tag(int32_t aid, uint16_t tag) {
    QuietErrors quiet;
    return Hnextread(aid, tag, NQX_WILDCARD, NQX_SEEK_CUR) == NQX_SUCCEED;
}

// Whether an element's bytes lie outside the file, where its size and time
// tell nothing of them (or that cannot be told).
bool kept_elsewhere(int32_t fid, uint16_t tag, uint16_t ref) {
    QuietErrors quiet;
    int32_t aid = Hstartread(fid, tag, ref);
    if (aid == -1) return true;
    int16_t special = 0;
    bool ok = Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &special) ==
              NQX_SUCCEED;
    Hendaccess(aid);
    return !ok || special == NQX_SPECIAL_EXTERNAL;
}

bool put_rle(int32_t fid, uint16_t ref, const uint8_t *data, int64_t n) {
    int32_t aid = HCcreate(fid, NQX_TAG_RASTER_IMAGE, ref, NQX_MODEL_STANDARD, NQX_COMP_RLE, nullptr);
    if (aid == -1) return false;
    bool ok = Hwrite(aid, static_cast<int32_t>(n), data) == static_cast<int32_t>(n);
    // Hendaccess stands first in the condition so that the access is ended even after a failed
    // write; the result is true only when both worked.
    return Hendaccess(aid) == NQX_SUCCEED && ok;
}

}  // namespace

// Bytes in one value, with the native flag ignored because it changes the order of the bytes and
// not their number. An unknown type gives 0, which read_image and write_image both turn into an
// error.
int32_t value_size(int32_t number_type) {
    switch (number_type & ~NQX_NT_NATIVE) {
    case NQX_NT_UCHAR8: case NQX_NT_CHAR8: case NQX_NT_INT8: case NQX_NT_UINT8: return 1;
    case NQX_NT_INT16: case NQX_NT_UINT16: return 2;
    case NQX_NT_INT32: case NQX_NT_UINT32: case NQX_NT_FLOAT32: return 4;
    case NQX_NT_FLOAT64: return 8;
    default: return 0;
    }
}

bool is_8bit_type(int32_t number_type) {
    return (number_type & ~(NQX_NT_NATIVE | 0xFFF)) == 0 && value_size(number_type) == 1;
}

bool is_8bit_image(const Image &im) {
    return im.ncomp == 1 && is_8bit_type(im.number_type) && im.interlace == 0;
}

bool is_24bit_image(const Image &im) {
    return im.ncomp == 3 && is_8bit_type(im.number_type) && im.interlace == 0;
}

// Everything is gathered in a local Image and copied to *out at the very end, so a failure leaves
// the caller's Image as it was. The checks made here are what the later readers rely on for sizes
// and component counts.
nqx_error_t read_image(int32_t fid, uint16_t ref, Image *out) {
    Image im;
    im.ref = ref;
    // The members, four bytes each: tag, ref.
    std::vector<uint8_t> members;
    if (!read_whole(fid, NQX_TAG_RASTER_GROUP, ref, &members)) return last_error(NQX_E_DAMAGED_ELEMENT);
    if (members.size() % 4 != 0) return damaged();
    bool have_dim = false, have_data = false;
    uint16_t dim_ref = 0;
    for (size_t i = 0; i < members.size(); i += 4) {
        const uint16_t tag = nqx_records_get16(&members[i]);
        const uint16_t member = nqx_records_get16(&members[i + 2]);
        // The first member of each kind counts and later ones are passed over: with two dimension
        // members, refs 5 and 9, the image uses 5. Members with other tags are ignored.
        if (tag == NQX_TAG_IMAGE_DIM && !have_dim) { have_dim = true; dim_ref = member; }
        if (tag == NQX_TAG_RASTER_IMAGE && !have_data) { have_data = true; im.data_ref = member; }
        if (tag == NQX_TAG_RASTER_LUT && !im.has_palette) { im.has_palette = true; im.lut_ref = member; }
    }
    if (!have_dim || !have_data) return damaged();

    uint8_t dim[NQX_IMAGE_DIM_RECORD_SIZE];
    // Hgetelement is not told how large the buffer is, so the length must match the fixed record
    // size before the bytes are fetched into dim. The number type record below is handled in the
    // same way.
    if (Hlength(fid, NQX_TAG_IMAGE_DIM, dim_ref) != NQX_IMAGE_DIM_RECORD_SIZE) return damaged();
    if (Hgetelement(fid, NQX_TAG_IMAGE_DIM, dim_ref, dim) != NQX_IMAGE_DIM_RECORD_SIZE)
        return last_error(NQX_E_READ);
    nqx_image_dim_record r;
    nqx_decode_image_dim(dim, &r);
    im.width = r.width;
    im.height = r.height;
    im.ncomp = r.ncomponents;
    im.interlace = r.interlace;
    im.comp_tag = r.comp_tag;
    im.comp_ref = r.comp_ref;
    if (im.width < 1 || im.height < 1 || im.ncomp < 1 || im.ncomp > kMaxComponents ||
        im.interlace != 0 || r.nt_tag != NQX_TAG_NUMBER_TYPE)
        return damaged();

    uint8_t ntb[NQX_NUMBER_TYPE_RECORD_SIZE];
    if (Hlength(fid, NQX_TAG_NUMBER_TYPE, r.nt_ref) != NQX_NUMBER_TYPE_RECORD_SIZE) return damaged();
    if (Hgetelement(fid, NQX_TAG_NUMBER_TYPE, r.nt_ref, ntb) != NQX_NUMBER_TYPE_RECORD_SIZE)
        return last_error(NQX_E_READ);
    nqx_number_type_record nt;
    nqx_decode_number_type(ntb, &nt);
    im.value_size = value_size(nt.type);
    // The recorded width is in bits and must agree with the type: a two-byte type needs a width of
    // 16. A type that value_size does not know is treated as damage here.
    if (nt.version != NQX_NUMBER_TYPE_VERSION || im.value_size == 0 ||
        nt.width != im.value_size * 8 || (nt.nt_class != kClassBigEndian && nt.nt_class != kClassMachine))
        return damaged();
    // Byte order means nothing for one-byte values, so the native flag is set just for wider ones.
    // The pixel readers look at this flag to decide whether to swap.
    im.number_type = nt.type | (nt.nt_class == kClassMachine && im.value_size > 1 ? NQX_NT_NATIVE : 0);
    // Keeping the image within kMaxLength, a 32-bit value, is what allows later code to cast
    // bytes() to int32_t for Hread.
    if (im.bytes() > kMaxLength) return damaged();

    // Both coded forms hold one-byte values, with one component for IMCOMP and one or three for
    // JPEG as the tag says. A scheme that is not known here is reported as unsupported, not as
    // damage.
    if (im.comp_tag == kCompTagImcomp) {
        if (im.ncomp != 1 || im.value_size != 1) return damaged();
    } else if (is_jpeg_tag(im.comp_tag)) {
        if (im.ncomp != jpeg_components(im.comp_tag) || im.value_size != 1) return damaged();
    } else if (im.comp_tag != kCompTagNone) {
        NQX_ERROR(NQX_E_UNSUPPORTED);
        return NQX_E_UNSUPPORTED;
    }
    if (im.has_palette && Hlength(fid, NQX_TAG_RASTER_LUT, im.lut_ref) != kPaletteBytes) return damaged();
    // Covers the three elements that the description was read from: the group, the dimensions and
    // the number type. The pixel data and the palette are not asked about here.
    im.elsewhere = kept_elsewhere(fid, NQX_TAG_RASTER_GROUP, ref) ||
                   kept_elsewhere(fid, NQX_TAG_IMAGE_DIM, dim_ref) ||
                   kept_elsewhere(fid, NQX_TAG_NUMBER_TYPE, r.nt_ref);
    *out = im;
    return NQX_E_NONE;
}

namespace {

// A read access on the image's 303, checked against the image: a compressed
// element must decode to exactly the image, plain data must hold at least it.
nqx_error_t open_data(int32_t fid, const Image &im, int32_t *aid, int16_t *special) {
    *aid = Hstartread(fid, NQX_TAG_RASTER_IMAGE, im.data_ref);
    if (*aid == -1) return member_error();
    int32_t length = -1;
    bool ok = Hinquire(*aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, special) ==
              NQX_SUCCEED;
    if (ok && (*special == NQX_SPECIAL_COMPRESSED ? length == im.bytes() : length >= im.bytes()))
        return NQX_E_NONE;
    // On failure the access is ended here, so the caller has one to end only when the result is
    // NQX_E_NONE.
    Hendaccess(*aid);
    return ok ? damaged() : last_error(NQX_E_DAMAGED_ELEMENT);
}

// The image's bytes from its 303 into *out, which takes memory only as the
// element gives bytes (a stream can fail part way, and a length can lie).
// The access from open_data is ended here.
nqx_error_t read_data(int32_t aid, const Image &im, std::vector<uint8_t> *out) {
    nqx_error_t e = read_access_bytes(aid, im.bytes(), out);
    // The access is ended before either result is looked at, so no path leaves it open. When both
    // steps fail, the error of the read is the one returned.
    bool ended = Hendaccess(aid) == NQX_SUCCEED;
    if (e != NQX_E_NONE) return e;
    return ended ? NQX_E_NONE : last_error(NQX_E_READ);
}

// Decodes an IMCOMP or JPEG image into *out, after its stream is read.
nqx_error_t decode_coded(int32_t fid, const Image &im, std::vector<uint8_t> *out) {
    std::vector<uint8_t> data;
    if (nqx_error_t e = read_coded(fid, im, &data); e != NQX_E_NONE) return e;
    // The output is sized from the image's dimensions and not from the stream, and only once the
    // stream has been read. If decoding then fails, *out keeps its new size, with contents that
    // must not be used.
    if (!try_resize(out, static_cast<size_t>(im.bytes()))) return NQX_E_NO_MEMORY;
    if (im.comp_tag == kCompTagImcomp)
        return imcomp::decode(data.data(), data.size(), im.width, im.height, out->data()) ? NQX_E_NONE
                                                                                          : damaged();
    return jpeg_image::decode(data.data(), data.size(), im.width, im.height, im.ncomp, out->data());
}

}  // namespace

// Run-length and plain images have the same comp_tag, because run-length coding belongs to the
// element and not to the dimension record. Telling them apart means opening the data element; -1
// means that this failed.
int32_t raster_code(int32_t fid, const Image &im) {
    if (im.comp_tag == kCompTagImcomp) return NQX_RASTER_COMP_IMCOMP;
    if (is_jpeg_tag(im.comp_tag)) return NQX_RASTER_COMP_JPEG;
    int32_t aid = Hstartread(fid, NQX_TAG_RASTER_IMAGE, im.data_ref);
    if (aid == -1) return -1;
    int16_t special = 0;
    bool ok = Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &special) == NQX_SUCCEED;
    if (Hendaccess(aid) != NQX_SUCCEED || !ok) return -1;
    return special == NQX_SPECIAL_COMPRESSED ? NQX_RASTER_COMP_RLE : NQX_RASTER_COMP_NONE;
}

// Gives the stream as stored, without decoding it, for the two schemes that have one. *out is
// cleared first, and after a failure it may hold part of the stream.
nqx_error_t read_coded(int32_t fid, const Image &im, std::vector<uint8_t> *out) {
    const uint16_t ref = im.data_ref;
    std::vector<uint8_t> &data = *out;
    data.clear();
    if (im.comp_tag == kCompTagImcomp) {
        // The coded size of an IMCOMP image follows from its width and height alone, so a wrong
        // length is caught before anything is read.
        if (Hlength(fid, NQX_TAG_RASTER_IMAGE, ref) != imcomp::encoded_size(im.width, im.height))
            return damaged();
        if (!read_whole(fid, NQX_TAG_RASTER_IMAGE, ref, &data)) return last_error(NQX_E_READ);
        return NQX_E_NONE;
    }
    if (!is_jpeg_tag(im.comp_tag)) {
        NQX_ERROR(NQX_E_BAD_ARGS);  // plain and run-length data have no coded form to copy
        return NQX_E_BAD_ARGS;
    }
    // JPEG: the older form keeps the leading bytes of the stream in its
    // header element.
    if (im.comp_tag == NQX_TAG_JPEG_OLD_COLOR || im.comp_tag == NQX_TAG_JPEG_OLD_GREY) {
        if (!read_whole(fid, im.comp_tag, im.comp_ref, &data)) return member_error();
    }
    std::vector<uint8_t> rest;
    if (!read_whole(fid, NQX_TAG_RASTER_IMAGE, ref, &rest)) return member_error();
    // With the newer JPEG tags nothing has been read into data yet, so the stream is swapped in
    // without a copy. With the older ones it is appended, since the header bytes must come first.
    if (data.empty()) data.swap(rest);
    else data.insert(data.end(), rest.begin(), rest.end());
    return NQX_E_NONE;
}

// The buffer must have room for im.bytes(). Values come out in machine order, except those of a
// type marked native, which are handed over as stored.
nqx_error_t read_pixels(int32_t fid, const Image &im, uint8_t *out) {
    const int64_t need = im.bytes();
    std::vector<uint8_t> decoded;
    if (im.comp_tag == kCompTagNone) {
        int32_t aid = -1;
        int16_t special = 0;
        if (nqx_error_t e = open_data(fid, im, &aid, &special)) return e;
        if (special != NQX_SPECIAL_NONE) {
            // Decoded aside, so that a failing read leaves the caller's
            // buffer as it was.
            if (nqx_error_t e = read_data(aid, im, &decoded)) return e;
            std::memcpy(out, decoded.data(), static_cast<size_t>(need));
        } else {
            // Plain data goes straight into the caller's buffer, which saves a second copy of the
            // image. The element may be longer than the image, and just the first need bytes are
            // read.
            int32_t got = Hread(aid, static_cast<int32_t>(need), out);
            bool ended = Hendaccess(aid) == NQX_SUCCEED;
            // A negative count is a failed read, whose code is on the error stack. A count that is
            // merely short means that the element gave less than the image needs, which is damage.
            if (got != need) return got < 0 ? last_error(NQX_E_READ) : damaged();
            if (!ended) return last_error(NQX_E_READ);
        }
        if (!(im.number_type & NQX_NT_NATIVE)) to_machine_order(out, need, im.value_size);
        return NQX_E_NONE;
    }
    if (nqx_error_t e = decode_coded(fid, im, &decoded)) return e;
    std::memcpy(out, decoded.data(), static_cast<size_t>(need));
    return NQX_E_NONE;
}

// Differs from the overload above in reading straight into the caller's vector, with no copy
// aside, so after an error the contents of *out mean nothing.
nqx_error_t read_pixels(int32_t fid, const Image &im, std::vector<uint8_t> *out) {
    if (im.comp_tag != kCompTagNone) return decode_coded(fid, im, out);
    int32_t aid = -1;
    int16_t special = 0;
    if (nqx_error_t e = open_data(fid, im, &aid, &special)) return e;
    if (nqx_error_t e = read_data(aid, im, out)) return e;
    if (!(im.number_type & NQX_NT_NATIVE)) to_machine_order(out->data(), im.bytes(), im.value_size);
    return NQX_E_NONE;
}

// The buffer must hold kPaletteBytes. The length is asked again although read_image checked it,
// because the bytes are fetched without a buffer size.
nqx_error_t read_palette(int32_t fid, const Image &im, uint8_t *out) {
    if (!im.has_palette) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return NQX_E_NOT_FOUND;
    }
    if (Hlength(fid, NQX_TAG_RASTER_LUT, im.lut_ref) != kPaletteBytes) return damaged();
    if (Hgetelement(fid, NQX_TAG_RASTER_LUT, im.lut_ref, out) != kPaletteBytes)
        return last_error(NQX_E_READ);
    return NQX_E_NONE;
}

// Looks for the tag and ref beginning at the place from, and returns the place of what it found,
// or kNoPlace. When nothing is found *found is left untouched, so callers must test the result
// before using it.
int64_t next_element(int32_t fid, uint16_t tag, uint16_t ref, int64_t from, uint16_t *found) {
    int32_t aid = start_read_from(fid, tag, ref, from);
    if (aid == -1) return kNoPlace;
    *found = ref_of(aid);
    const int64_t place = access_place(aid);
    return Hendaccess(aid) == NQX_SUCCEED ? place : kNoPlace;
}

int64_t next_group(int32_t fid, int64_t from, uint16_t *ref) {
    return next_element(fid, NQX_TAG_RASTER_GROUP, NQX_WILDCARD, from, ref);
}

int64_t group_place(int32_t fid, uint16_t ref) {
    uint16_t found = 0;
    // Ref 0 names no image, so it is answered without a search.
    return ref == 0 ? kNoPlace : next_element(fid, NQX_TAG_RASTER_GROUP, ref, 0, &found);
}

// One access stays open for the whole walk, including while f runs, and is ended after the last
// group. If the walk cannot start, f is not called and the caller gets no result saying so.
void for_each_group(int32_t fid, const std::function<void(uint16_t)> &f) {
    int32_t aid = start_read_from(fid, NQX_TAG_RASTER_GROUP, NQX_WILDCARD, 0);
    if (aid == -1) return;
    do {
        // A later DD of a group already named is damage, not another image.
        if (!repeats_earlier_dd(fid, access_place(aid))) f(ref_of(aid));
    } while (next_of_tag(aid, NQX_TAG_RASTER_GROUP));
    Hendaccess(aid);
}

// Works in three stages: check the arguments and code the data, settle the ref, then store number
// type, dimensions, data, palette and group. Whatever can be refused from the arguments or by the
// encoder is refused before the first element is written.
nqx_error_t write_image(int32_t fid, const NewImage &in, uint16_t *ref_out) {
    const int32_t vsize = value_size(in.number_type);
    if ((in.pixels == nullptr && in.coded == nullptr) || in.width < 1 || in.height < 1 || in.ncomp < 1 ||
        in.ncomp > kMaxComponents || vsize == 0) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return NQX_E_BAD_ARGS;
    }
    // The first factor is widened so that the product is computed in 64 bits: 50000 x 50000 x 3 x
    // 1 is 7500000000, which would not fit in 32.
    const int64_t bytes = int64_t{in.width} * in.height * in.ncomp * vsize;
    if (bytes > kMaxLength) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return NQX_E_TOO_LARGE;
    }
    const bool native = (in.number_type & NQX_NT_NATIVE) != 0 && vsize > 1;
    const auto *pixels = static_cast<const uint8_t *>(in.pixels);

    // Code the data before anything is written.
    uint16_t comp_tag = kCompTagNone;
    std::vector<uint8_t> coded;
    const uint8_t *data = pixels;
    int64_t data_size = bytes;
    std::vector<uint8_t> swapped;
    if (vsize > 1 && !native && std::endian::native == std::endian::little) {
        swapped.assign(pixels, pixels + bytes);
        to_machine_order(swapped.data(), bytes, vsize);  // the same swap makes it big-endian
        data = swapped.data();
    }
    // Data that arrives coded is sent to the case -1, whatever its scheme; in.compression then
    // just says which coding the bytes are in.
    switch (in.coded != nullptr ? -1 : in.compression) {
    case -1:  // coded already: written as given
        if ((in.compression != NQX_RASTER_COMP_JPEG && in.compression != NQX_RASTER_COMP_IMCOMP) ||
            vsize != 1 || (in.compression == NQX_RASTER_COMP_IMCOMP && in.ncomp != 1) ||
            (in.compression == NQX_RASTER_COMP_JPEG && in.ncomp != 1 && in.ncomp != 3)) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return NQX_E_BAD_ARGS;
        }
        coded = *in.coded;
        comp_tag = in.compression == NQX_RASTER_COMP_IMCOMP ? kCompTagImcomp
                   : in.ncomp == 3                          ? NQX_TAG_JPEG_COLOR
                                                            : NQX_TAG_JPEG_GREY;
        break;
    case NQX_RASTER_COMP_NONE:
    // Nothing is coded here for run-length either: put_rle writes the raw bytes through a
    // compressed element. comp_tag therefore stays kCompTagNone, as for plain data.
    case NQX_RASTER_COMP_RLE: break;
    case NQX_RASTER_COMP_IMCOMP:
        if (in.palette == nullptr || in.ncomp != 1 || vsize != 1) {
            NQX_ERROR(NQX_E_BAD_ARGS);  // IMCOMP needs a palette in force
            return NQX_E_BAD_ARGS;
        }
        coded = imcomp::encode(pixels, in.width, in.height, in.palette);
        comp_tag = kCompTagImcomp;
        break;
    case NQX_RASTER_COMP_JPEG: {
        if ((in.ncomp != 1 && in.ncomp != 3) || vsize != 1) {
            NQX_ERROR(NQX_E_BAD_ARGS);
            return NQX_E_BAD_ARGS;
        }
        nqx_error_t e = jpeg_image::encode(pixels, in.width, in.height, in.ncomp, in.quality,
                                           in.force_baseline, &coded);
        if (e != NQX_E_NONE) return e;
        comp_tag = in.ncomp == 3 ? NQX_TAG_JPEG_COLOR : NQX_TAG_JPEG_GREY;
        break;
    }
    default: NQX_ERROR(NQX_E_BAD_ARGS); return NQX_E_BAD_ARGS;
    }
    if (comp_tag != kCompTagNone) {
        // Coding can make data larger, and coded input brings its own size, so the limit is
        // checked again on what will really be written.
        if (coded.size() > static_cast<size_t>(kMaxLength)) {
            NQX_ERROR(NQX_E_TOO_LARGE);
            return NQX_E_TOO_LARGE;
        }
        data = coded.data();
        data_size = static_cast<int64_t>(coded.size());
    }

    if (file_serial(fid) == 0) return NQX_E_BAD_FILE_ID;
    uint16_t ref = in.ref;
    // One ref serves all the elements of the image. A ref given by the caller must therefore not
    // be in use in the file, while 0 asks for a new one.
    if (ref == 0) {
        ref = Hnewref(fid);
        if (ref == 0) return last_error(NQX_E_NO_REF);
    } else if (ref_in_use(fid, ref)) {
        NQX_ERROR(NQX_E_EXISTS);
        return NQX_E_EXISTS;
    }

    // Every entry reaches the directory at the end, after the group's, or
    // none does.
    EntryBatch batch(fid);
    auto fail = [](nqx_error_t fallback) { return last_error(fallback); };
    nqx_number_type_record nt;
    nt.version = NQX_NUMBER_TYPE_VERSION;
    // Just the low byte of the type is stored. Whether the values are in machine order is recorded
    // in nt_class, from which read_image sets the native flag again.
    nt.type = static_cast<uint8_t>(in.number_type & 0xFF);
    nt.width = static_cast<uint8_t>(vsize * 8);
    nt.nt_class = native ? kClassMachine : kClassBigEndian;
    uint8_t ntb[NQX_NUMBER_TYPE_RECORD_SIZE];
    nqx_encode_number_type(&nt, ntb);
    if (!put(fid, NQX_TAG_NUMBER_TYPE, ref, ntb, sizeof ntb)) return fail(NQX_E_WRITE);
    if (comp_tag == NQX_TAG_JPEG_COLOR || comp_tag == NQX_TAG_JPEG_GREY) {
        // The JPEG element is written with length 0, so ntb merely supplies a pointer and none of
        // its bytes are stored. The whole stream goes into the image data, which is why read_coded
        // reads no header for these tags.
        if (!put(fid, comp_tag, ref, ntb, 0)) return fail(NQX_E_WRITE);
    }
    nqx_image_dim_record dim;
    dim.width = in.width;
    dim.height = in.height;
    dim.nt_tag = NQX_TAG_NUMBER_TYPE;
    dim.nt_ref = ref;
    dim.ncomponents = static_cast<int16_t>(in.ncomp);
    dim.interlace = 0;
    dim.comp_tag = comp_tag;
    // Run-length images get 0 here too, since their comp_tag is kCompTagNone.
    dim.comp_ref = comp_tag == kCompTagNone ? 0 : ref;
    uint8_t dimb[NQX_IMAGE_DIM_RECORD_SIZE];
    nqx_encode_image_dim(&dim, dimb);
    if (!put(fid, NQX_TAG_IMAGE_DIM, ref, dimb, sizeof dimb)) return fail(NQX_E_WRITE);
    bool data_ok = in.compression == NQX_RASTER_COMP_RLE ? put_rle(fid, ref, data, data_size)
                                                         : put(fid, NQX_TAG_RASTER_IMAGE, ref, data, data_size);
    if (!data_ok) return fail(NQX_E_WRITE);
    if (in.palette != nullptr) {
        if (!put(fid, NQX_TAG_RASTER_LUT, ref, in.palette, kPaletteBytes)) return fail(NQX_E_WRITE);
        // Enters the palette just written a second time, under NQX_TAG_PALETTE with the same ref,
        // so that it can also be found as a palette of its own.
        if (Hdupdd(fid, NQX_TAG_PALETTE, ref, NQX_TAG_RASTER_LUT, ref) != NQX_SUCCEED)
            return fail(NQX_E_WRITE);
    }
    // The capacity must cover the two or three members put below, because DFdiput refuses any
    // beyond it.
    int32_t group = DFdisetup(NQX_RASTER_GROUP_CAPACITY);
    if (group == -1) return fail(NQX_E_NO_MEMORY);
    if (DFdiput(group, NQX_TAG_IMAGE_DIM, ref) != NQX_SUCCEED || DFdiput(group, NQX_TAG_RASTER_IMAGE, ref) != NQX_SUCCEED ||
        (in.palette != nullptr && DFdiput(group, NQX_TAG_RASTER_LUT, ref) != NQX_SUCCEED))
        return fail(NQX_E_NO_MEMORY);
    // DFdiwrite gives up the group id whether or not its write succeeds, so there is no group left
    // to release on either path.
    if (DFdiwrite(fid, group, NQX_TAG_RASTER_GROUP, ref) != NQX_SUCCEED) return fail(NQX_E_WRITE);
    // The palette's 201 entry and the group are what the image is counted by.
    if (nqx_error_t e = batch.commit(in.palette != nullptr ? 2 : 1); e != NQX_E_NONE) return e;
    // The ref is handed out only after the commit, so a caller that gets one can count on the
    // image's entries being in the directory.
    if (ref_out) *ref_out = ref;
    return NQX_E_NONE;
}

}  // namespace nqx::raster
