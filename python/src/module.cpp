// nqx._nqx: thin bindings of the C calls the Python package builds on.  Each
// function checks its buffers against what the call will touch, then calls
// the library through library_call.h; the Python layer holds the model.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "library_call.h"
#include "mfnqx.h"
#include "nqx.h"
#include "nqx_sd_records.h"

namespace nqxpy {
namespace {

using Ints = std::vector<int32_t>;

// Callers take a size of 0 to mean an unknown number type.
int64_t value_size(int32_t number_type) { return nqx_sd_type_size(number_type); }

// A C-contiguous buffer of exactly `bytes` bytes, writable when asked.
py::buffer_info checked_buffer(const py::buffer &buffer, int64_t bytes, bool writable) {
    // The buffer_info keeps the Python buffer held until it is destroyed. Callers therefore keep
    // it in a local for the whole library call, which uses info.ptr while the GIL is released.
    py::buffer_info info = buffer.request(writable);
    int64_t expected = info.itemsize;
    for (py::ssize_t i = 0; i < info.ndim; i++) {
        // An axis of one value may have any stride; every other must be packed.
        if (info.shape[i] > 1) {
            // The stride a packed axis must have is the item size times all later axes. For shape
            // (2, 3) of 4-byte values that is 12 for axis 0 and 4 for axis 1, and the total is 24
            // bytes; a slice that skips columns has a larger stride and is refused.
            int64_t inner = info.itemsize;
            for (py::ssize_t j = i + 1; j < info.ndim; j++) inner *= info.shape[j];
            if (info.strides[i] != inner) throw py::value_error("buffer is not C-contiguous");
        }
        expected *= info.shape[i];
    }
    if (info.ndim == 0) expected = info.itemsize;
    if (expected != bytes)
        throw py::value_error("buffer holds " + std::to_string(expected) + " bytes, the call needs " +
                              std::to_string(bytes));
    return info;
}

// Bytes taken by a slab of the given edges: a 4-byte type with edges {10, 20} goes 4, 40, 800. No
// edges at all gives the size of one value, and an edge of 0 gives 0.
int64_t slab_bytes(int32_t number_type, const Ints &edge) {
    int64_t bytes = value_size(number_type);
    if (bytes == 0) throw py::value_error("unknown number type");
    for (int32_t e : edge) {
        if (e < 0) throw py::value_error("negative edge");
        bytes *= e;
        // Checked after each factor, not at the end: the product then stays below 2^31 before
        // every multiplication by a 32-bit edge, so the 64-bit value cannot overflow.
        if (bytes > NQX_MAX_LENGTH) throw py::value_error("slab larger than 2^31 - 1 bytes");
    }
    return bytes;
}

// Lets the Python side leave an argument out, such as the stride of a read, by passing an empty
// list. The pointer is good only as long as the vector is.
const int32_t *or_null(const Ints &v) { return v.empty() ? nullptr : v.data(); }

// Stops at the first NUL, or after limit bytes when there is none, so a text that fills its whole
// buffer is not read past the end.
std::string c_string(const char *text, size_t limit) { return std::string(text, strnlen(text, limit)); }

// Names and texts from a file as str: bytes that are not UTF-8 come through
// as surrogate escapes (their bytes again with .encode("utf-8",
// "surrogateescape")) rather than failing the read.
py::str utf8(const std::string &bytes) {
    // The length is passed, so a NUL inside the text does not end it. The call returns a new
    // reference, which the steal below takes over without counting it again. The GIL must be held,
    // so callers convert only after their library call is over.
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<py::ssize_t>(bytes.size()), "surrogateescape");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// There are five entries whatever the compression type. Callers clear the struct beforehand, so
// words the library does not set come out as 0.
py::tuple words(const nqx_comp_params &p) {
    return py::make_tuple(p.words[0], p.words[1], p.words[2], p.words[3], p.words[4]);
}

nqx_comp_params params_of(const Ints &w) {
    nqx_comp_params p;
    std::memset(&p, 0, sizeof p);
    // The limit is the size of the words array written below. Missing words stay 0: {6} gives 6,
    // 0, 0, 0, 0.
    if (w.size() > 5) throw py::value_error("at most five parameter words");
    for (size_t i = 0; i < w.size(); i++) p.words[i] = w[i];
    return p;
}

// ---- Elements --------------------------------------------------------------

// Refs of every element of that tag in directory order (one locked walk).
Ints tag_refs(int32_t fid, uint16_t tag) {
    // The refs are gathered as C++ integers because the GIL is released in here. A start that
    // fails gives an empty list, whatever the reason.
    return locked([&] {
        Ints refs;
        int32_t aid = Hstartread(fid, tag, NQX_WILDCARD);
        if (aid == -1) return refs;
        do {
            uint16_t t = 0, r = 0;
            if (Hinquire(aid, nullptr, &t, &r, nullptr, nullptr, nullptr, nullptr, nullptr) != -1)
                refs.push_back(r);
        } while (Hnextread(aid, tag, NQX_WILDCARD, NQX_SEEK_CUR) != -1);
        Hendaccess(aid);
        // The walk ends with a failing Hnextread, which is its normal end, so the error is
        // cleared.
        HEclear();
        return refs;
    });
}

// Every element: tag, ref, offset, length, special kind (0 plain, -1 a
// special element whose header cannot be read).
std::vector<std::tuple<int, int, int32_t, int32_t, int>> elements(int32_t fid) {
    std::vector<std::tuple<int, int, int32_t, int32_t, int>> out;
    Failure failure;
    bool failed = false;
    {
        py::gil_scoped_release nogil;
        // The order of these two objects matters. The GIL is let go before waiting for the lock,
        // and at the end of the block the lock is released before the GIL is taken again; a thread
        // that waited for one while holding the other could deadlock with a thread doing the
        // opposite.
        std::lock_guard<std::mutex> hold(library_lock());
        int32_t aid = Hstartread(fid, NQX_TAG_WILDCARD, NQX_WILDCARD);
        if (aid == -1) {
            // An empty directory has nothing to start on.
            if (HEvalue(1) != NQX_E_NOT_FOUND) { failed = true; failure = capture_failure(); }
        } else {
            do {
                uint16_t tag = 0, ref = 0;
                int32_t length = 0, offset = 0;
                int16_t special = 0;
                int32_t s = Hinquire(aid, nullptr, &tag, &ref, &length, &offset, nullptr, nullptr, &special);
                // In a do-while, continue goes on to the Hnextread condition, so a skipped null
                // entry still moves the walk forward.
                if (tag == NQX_TAG_NULL) continue;
                // The entry is listed even though Hinquire failed, with the fields it managed to
                // fill and zeros for the others.
                if (s == -1) special = -1;
                out.emplace_back(tag, ref, offset, length, special);
            } while (Hnextread(aid, NQX_TAG_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR) != -1);
            Hendaccess(aid);
            HEclear();
        }
    }
    if (failed) raise_failure("Hstartread", failure);
    return out;
}

py::dict special_info(int32_t fid, uint16_t tag, uint16_t ref) {
    nqx_special_info info;
    // Zeros here also make cdims null, so the free further down does nothing when the library
    // stores no array.
    std::memset(&info, 0, sizeof info);
    std::string path;
    std::vector<int32_t> cdims;
    call("HDget_special_info", [&] {
        int32_t aid = Hstartread(fid, tag, ref);
        if (aid == -1) return -1;
        // A plain element is no failure: key 0.
        int32_t s = HDget_special_info(aid, &info);
        // The error code is read before any other library call can clear it. The record is zeroed
        // again in case something was filled in before the refusal.
        if (s == -1 && (HEvalue(1) == NQX_E_NOT_SPECIAL || HEvalue(1) == NQX_E_NONE)) {
            std::memset(&info, 0, sizeof info);
            s = 0;
        }
        if (s != -1) {
            // Both are copied before the access ends, so the result does not depend on how long
            // the library keeps them. cdims belongs to the caller and is freed here; path is only
            // read. A negative ndims counts as no lengths.
            if (info.path) path = info.path;
            if (info.cdims) cdims.assign(info.cdims, info.cdims + (info.ndims > 0 ? info.ndims : 0));
            std::free(info.cdims);
            info.cdims = nullptr;
        }
        // The failure of the query is saved before Hendaccess, which would clear it. On the good
        // path a failing Hendaccess is itself reported as the error.
        if (s == -1) return fail_after([&] { Hendaccess(aid); });
        return Hendaccess(aid);
    });
    py::dict d;
    d["key"] = info.key;
    d["offset"] = info.offset;
    d["path"] = utf8(path);
    d["first_len"] = info.first_len;
    d["block_len"] = info.block_len;
    d["nblocks"] = info.nblocks;
    d["comp_type"] = info.comp_type;
    d["model_type"] = info.model_type;
    d["chunk_size"] = info.chunk_size;
    d["chunk_lengths"] = cdims;
    d["comp_size"] = info.comp_size;
    d["length"] = info.length;
    d["comp_params"] = words(info.comp_params);
    return d;
}

// A whole element of at most max_length bytes (the records read this way are
// small; a longer one is damaged, and is refused before anything is allocated).
py::bytes get_element(int32_t fid, uint16_t tag, uint16_t ref, int32_t max_length) {
    // Filled as a C++ string because Python objects must not be touched with the GIL released; the
    // bytes object is made after the call.
    std::string data;
    call("Hgetelement", [&] {
        int32_t length = Hlength(fid, tag, ref);
        if (length == -1) return -1;
        if (length > max_length) {
            // Pushed on the library's own stack so that call() reports this refusal like any other
            // failure. With max_length 100, an element of 100 bytes passes and one of 101 raises.
            HEpush(NQX_E_DAMAGED_ELEMENT, "get_element", __FILE__, __LINE__);
            return -1;
        }
        data.assign(static_cast<size_t>(length), '\0');
        // An empty element is answered without a read and comes back as empty bytes.
        return length == 0 ? 0 : Hgetelement(fid, tag, ref, data.data());
    });
    return py::bytes(data);
}

// ---- Datasets ---------------------------------------------------------------

py::tuple sd_getinfo(int32_t sds) {
    // One byte longer than the longest name and zeroed, so the name has room for its NUL.
    char name[NQX_SD_NAME_MAX + 1] = {};
    int32_t rank = 0, nt = 0, nattrs = 0;
    std::array<int32_t, NQX_MAX_RANK> dims{};
    call("SDgetinfo", [&] { return SDgetinfo(sds, name, &rank, dims.data(), &nt, &nattrs); });
    // Checked before rank is used as the end of a range over dims, which holds NQX_MAX_RANK
    // entries. A rank of 0 gives an empty list.
    if (rank < 0 || rank > NQX_MAX_RANK) throw py::value_error("rank out of range");
    return py::make_tuple(utf8(c_string(name, sizeof name)), Ints(dims.begin(), dims.begin() + rank), nt, nattrs);
}

void sd_readdata(int32_t sds, int32_t nt, const Ints &start, const Ints &stride, const Ints &edge,
                 const py::buffer &out) {
    // The library is given no buffer size, so it is checked here against number type and edges: a
    // 4-byte type with edges {2, 3} needs 24 bytes. The stride spreads the values in the file but
    // does not change their number, so it plays no part.
    py::buffer_info info = checked_buffer(out, slab_bytes(nt, edge), true);
    void *data = info.ptr;
    call("SDreaddata", [&] { return SDreaddata(sds, or_null(start), or_null(stride), or_null(edge), data); });
}

void sd_writedata(int32_t sds, int32_t nt, const Ints &start, const Ints &stride, const Ints &edge,
                  const py::buffer &in) {
    // A read-only buffer will do, since the library only takes values from it.
    py::buffer_info info = checked_buffer(in, slab_bytes(nt, edge), false);
    const void *data = info.ptr;
    call("SDwritedata", [&] { return SDwritedata(sds, or_null(start), or_null(stride), or_null(edge), data); });
}

int32_t sd_create(int32_t sd, const std::string &name, int32_t nt, const Ints &dims) {
    // The rank is the number of dims, so an empty list asks for rank 0 and passes a null pointer.
    return call("SDcreate", [&] { return SDcreate(sd, name.c_str(), nt, static_cast<int32_t>(dims.size()), or_null(dims)); });
}

py::tuple sd_diminfo(int32_t dim) {
    char name[NQX_SD_NAME_MAX + 1] = {};
    int32_t size = 0, nt = 0, nattrs = 0;
    call("SDdiminfo", [&] { return SDdiminfo(dim, name, &size, &nt, &nattrs); });
    return py::make_tuple(utf8(c_string(name, sizeof name)), size, nt, nattrs);
}

void sd_getdimscale(int32_t dim, int32_t nt, int32_t size, const py::buffer &out) {
    // SDgetdimscale takes neither a count nor a type, so size and nt must be those of the
    // dimension, as sd_diminfo reports them; the buffer check rests on them.
    py::buffer_info info = checked_buffer(out, slab_bytes(nt, Ints{size}), true);
    void *data = info.ptr;
    call("SDgetdimscale", [&] { return SDgetdimscale(dim, data); });
}

void sd_setdimscale(int32_t dim, int32_t nt, int32_t count, const py::buffer &in) {
    py::buffer_info info = checked_buffer(in, slab_bytes(nt, Ints{count}), false);
    const void *data = info.ptr;
    // The count comes before the number type here, the other way round from SDsetattr.
    call("SDsetdimscale", [&] { return SDsetdimscale(dim, count, nt, data); });
}

// Every attribute of a file, dataset or dimension: (name, number type, bytes).
std::vector<std::tuple<py::str, int32_t, py::bytes>> sd_attrs(int32_t id, int32_t count) {
    // Collected as plain C++ strings under one hold of the lock, then turned into Python objects
    // once the GIL is back. A failure on one attribute drops those already read and raises.
    std::vector<std::tuple<std::string, int32_t, std::string>> raw;
    call("SDreadattr", [&] {
        for (int32_t i = 0; i < count; i++) {
            char name[NQX_SD_NAME_MAX + 1] = {};
            int32_t nt = 0, n = 0;
            if (SDattrinfo(id, i, name, &nt, &n) == -1) return -1;
            // Computed in 64 bits, so a large count cannot wrap round. An unknown type has size 0
            // and is refused below, as are counts of zero or less.
            int64_t bytes = value_size(nt) * int64_t{n};
            if (bytes <= 0 || bytes > NQX_MAX_LENGTH) { HEpush(NQX_E_BAD_RECORD, "sd_attrs", __FILE__, __LINE__); return -1; }
            std::string values(static_cast<size_t>(bytes), '\0');
            if (SDreadattr(id, i, values.data()) == -1) return -1;
            raw.emplace_back(c_string(name, sizeof name), nt, std::move(values));
        }
        return 0;
    });
    std::vector<std::tuple<py::str, int32_t, py::bytes>> out;
    for (auto &[name, nt, values] : raw) out.emplace_back(utf8(name), nt, py::bytes(values));
    return out;
}

void sd_setattr(int32_t id, const std::string &name, int32_t nt, int32_t count, const py::buffer &in) {
    py::buffer_info info = checked_buffer(in, slab_bytes(nt, Ints{count}), false);
    const void *data = info.ptr;
    call("SDsetattr", [&] { return SDsetattr(id, name.c_str(), nt, count, data); });
}

py::tuple sd_getchunkinfo(int32_t sds, int32_t rank) {
    nqx_chunk_def def;
    // Cleared so that lengths the library does not fill come back as 0.
    std::memset(&def, 0, sizeof def);
    int32_t flags = 0;
    call("SDgetchunkinfo", [&] { return SDgetchunkinfo(sds, &def, &flags); });
    Ints lengths(def.chunk_lengths, def.chunk_lengths + rank);
    return py::make_tuple(flags, lengths);
}

void sd_setchunk(int32_t sds, const Ints &lengths, int32_t comp_type, const Ints &w) {
    nqx_chunk_def def;
    std::memset(&def, 0, sizeof def);
    // Tested before the copy, because the target array has NQX_MAX_RANK places.
    if (lengths.size() > NQX_MAX_RANK) throw py::value_error("too many chunk lengths");
    for (size_t i = 0; i < lengths.size(); i++) def.comp.chunk_lengths[i] = lengths[i];
    int32_t flags = NQX_CHUNK;
    // Without compression the parameter words in w are ignored; not even their number is checked.
    if (comp_type != NQX_COMP_NONE) {
        flags |= NQX_COMP;
        def.comp.comp_type = comp_type;
        def.comp.params = params_of(w);
    }
    call("SDsetchunk", [&] { return SDsetchunk(sds, &def, flags); });
}

py::tuple sd_getcompinfo(int32_t sds) {
    int32_t type = 0;
    nqx_comp_params p;
    std::memset(&p, 0, sizeof p);
    call("SDgetcompinfo", [&] { return SDgetcompinfo(sds, &type, &p); });
    return py::make_tuple(type, words(p));
}

void sd_setcompress(int32_t sds, int32_t comp_type, const Ints &w) {
    // Built before the lock is taken, so too many words raise a ValueError without any library
    // call.
    nqx_comp_params p = params_of(w);
    call("SDsetcompress", [&] { return SDsetcompress(sds, comp_type, &p); });
}

py::tuple sd_getdatastrs(int32_t sds) {
    constexpr int32_t kLen = 4096;
    // Each buffer has the length passed to the library as kLen. c_string cuts each text at its
    // NUL, or at 4096 bytes if it has none.
    std::string label(kLen, '\0'), unit(kLen, '\0'), format(kLen, '\0'), coordsys(kLen, '\0');
    call("SDgetdatastrs", [&] { return SDgetdatastrs(sds, label.data(), unit.data(), format.data(), coordsys.data(), kLen); });
    return py::make_tuple(utf8(c_string(label.data(), kLen)), utf8(c_string(unit.data(), kLen)),
                          utf8(c_string(format.data(), kLen)), utf8(c_string(coordsys.data(), kLen)));
}

// ---- Raster images ------------------------------------------------------------

py::tuple gr_getiminfo(int32_t ri) {
    char name[NQX_GR_NAME_MAX + 1] = {};
    int32_t ncomp = 0, nt = 0, interlace = 0, nattrs = 0;
    int32_t dims[2] = {0, 0};
    call("GRgetiminfo", [&] { return GRgetiminfo(ri, name, &ncomp, &nt, &interlace, dims, &nattrs); });
    // Interlace and attribute count are asked for only because the call has places for them; they
    // are not returned.
    return py::make_tuple(utf8(c_string(name, sizeof name)), ncomp, nt, dims[0], dims[1]);
}

void gr_readimage(int32_t ri, int32_t width, int32_t height, int32_t ncomp, const py::buffer &out) {
    // One byte per component, so this serves images of 8-bit values: 640 by 480 with 3 components
    // needs 921600 bytes. Widening the first factor makes the whole product 64-bit.
    py::buffer_info info = checked_buffer(out, int64_t{width} * height * ncomp, true);
    void *data = info.ptr;
    // Width comes first in both pairs, and a start of 0, 0 with the full edge covers the whole
    // image.
    int32_t start[2] = {0, 0}, edge[2] = {width, height};
    call("GRreadimage", [&] { return GRreadimage(ri, start, nullptr, edge, data); });
}

// The image's palette as 768 bytes, or None.
py::object gr_palette(int32_t ri) {
    std::string pal;
    call("GRreadlut", [&] {
        int32_t lut = GRgetlutid(ri, 0);
        // Finding no palette is not an error: the stack is cleared and pal stays empty, which
        // becomes None below. A palette of no entries ends the same way.
        if (lut == -1) { HEclear(); return 0; }
        int32_t ncomp = 0, nt = 0, interlace = 0, n = 0;
        if (GRgetlutinfo(lut, &ncomp, &nt, &interlace, &n) == -1) return -1;
        if (n == 0) return 0;
        // GRreadlut is given no buffer size, so only the shape that fits the palette buffer is let
        // through: 256 entries of 3 components, 768 bytes.
        if (ncomp != 3 || n != NQX_PALETTE_ENTRIES) { HEpush(NQX_E_DAMAGED_ELEMENT, "gr_palette", __FILE__, __LINE__); return -1; }
        pal.assign(NQX_PALETTE_BYTES, '\0');
        return GRreadlut(lut, pal.data());
    });
    if (pal.empty()) return py::none();
    return py::bytes(pal);
}

// Appends an 8-bit (ncomp 1) or 24-bit (ncomp 3) image through the calls by
// name.
void add_image(const std::string &path, const py::buffer &image, int32_t width, int32_t height, int32_t ncomp,
               const py::object &palette, int32_t comp, int32_t quality) {
    py::buffer_info info = checked_buffer(image, int64_t{width} * height * ncomp, false);
    const void *data = info.ptr;
    std::string pal;
    if (!palette.is_none()) {
        // A private copy, so the pointer handed over later does not depend on the Python object
        // while the GIL is released.
        pal = py::bytes(palette);
        if (pal.size() != NQX_PALETTE_BYTES) throw py::value_error("a palette is 768 bytes");
    }
    nqx_comp_params p;
    std::memset(&p, 0, sizeof p);
    p.jpeg.quality = quality;
    p.jpeg.force_baseline = 1;
    if (ncomp == 1) {
        call("DFR8addimage", [&] {
            // The palette is a setting the library keeps for images added later, not an argument
            // of DFR8addimage. It is set, used and reset to null under one hold of the lock, so
            // that no other thread's image picks it up.
            if (DFR8setpalette(pal.empty() ? nullptr : reinterpret_cast<const uint8_t *>(pal.data())) == -1) return -1;
            if (comp == NQX_RASTER_COMP_JPEG && DFR8setcompress(comp, &p) == -1) return -1;
            int32_t s = DFR8addimage(path.c_str(), data, width, height, static_cast<uint16_t>(comp));
            // The reset is itself a library call and would clear the error stack, so fail_after
            // takes the reason first.
            if (s == -1) return fail_after([] { DFR8setpalette(nullptr); });
            return DFR8setpalette(nullptr);
        });
    } else {
        call("DF24addimage", [&] {
            // The compression is likewise a kept setting, put back to none after the image. The
            // palette is not used for 24-bit images, though its size was checked above.
            if (DF24setcompress(comp, &p) == -1) return -1;
            int32_t s = DF24addimage(path.c_str(), data, width, height);
            if (s == -1) return fail_after([] { DF24setcompress(NQX_RASTER_COMP_NONE, nullptr); });
            return DF24setcompress(NQX_RASTER_COMP_NONE, nullptr);
        });
    }
}

// ---- Annotations ---------------------------------------------------------------

// The label or description of (tag, ref), or None when it has none; a
// damaged one raises.
py::object annotation(const std::string &path, uint16_t tag, uint16_t ref, bool description) {
    std::string text;
    bool found = false;
    call(description ? "DFANgetdesc" : "DFANgetlabel", [&] {
        int32_t n = description ? DFANgetdesclen(path.c_str(), tag, ref) : DFANgetlablen(path.c_str(), tag, ref);
        // Not found returns 0 with found still false, which gives None. An annotation that exists
        // but is empty sets found and gives an empty string.
        if (n < 0) return HEvalue(1) == NQX_E_NOT_FOUND ? 0 : -1;
        // One byte more than the text for its NUL: a length of 5 makes a buffer of 6, and the
        // resize below then keeps at most 5.
        text.assign(static_cast<size_t>(n) + 1, '\0');
        int32_t got = description ? DFANgetdesc(path.c_str(), tag, ref, text.data(), n + 1)
                                  : DFANgetlabel(path.c_str(), tag, ref, text.data(), n + 1);
        if (got < 0) return -1;
        text.resize(strnlen(text.data(), static_cast<size_t>(n)));
        found = true;
        return 0;
    });
    if (!found) return py::none();
    return utf8(text);
}

// The file's labels (description false) or descriptions, in file order; the
// walk ends at NQX_E_NO_MORE, any other failure raises.
py::list file_annotations(int32_t fid, bool description) {
    std::vector<std::string> out;
    call(description ? "DFANgetfds" : "DFANgetfid", [&] {
        // first is 1 in the first round, to start the walk, and 0 afterwards; the length call and
        // the text call of a round must get the same value. The place in the walk is kept by the
        // library, so the whole loop runs under one hold of the lock.
        for (int32_t first = 1;; first = 0) {
            int32_t n = description ? DFANgetfdslen(fid, first) : DFANgetfidlen(fid, first);
            if (n < 0) return HEvalue(1) == NQX_E_NO_MORE ? 0 : -1;
            std::string text(static_cast<size_t>(n) + 1, '\0');
            int32_t got = description ? DFANgetfds(fid, text.data(), n + 1, first)
                                      : DFANgetfid(fid, text.data(), n + 1, first);
            if (got < 0) return -1;
            text.resize(strnlen(text.data(), static_cast<size_t>(n)));
            out.push_back(std::move(text));
        }
    });
    py::list texts;
    for (const std::string &t : out) texts.append(utf8(t));
    return texts;
}

void add_file_annotation(int32_t fid, const std::string &text, bool description) {
    call(description ? "DFANaddfds" : "DFANaddfid", [&] {
        // Only the description call takes a length; a label is passed as a C string and so ends at
        // its first NUL.
        return description ? DFANaddfds(fid, text.c_str(), static_cast<int32_t>(text.size()))
                           : DFANaddfid(fid, text.c_str());
    });
}

// ---- Vgroups and vdatas -----------------------------------------------------------

py::tuple vgroup(int32_t fid, int32_t ref) {
    char name[NQX_VG_NAME_MAX + 1] = {}, vclass[NQX_VG_NAME_MAX + 1] = {};
    std::vector<int32_t> tags, refs;
    call("Vattach", [&] {
        int32_t vg = Vattach(fid, ref, "r");
        if (vg == -1) return -1;
        // Stays -1 unless both names are read, so a failure in any of these steps reaches the one
        // clean-up below. A count of 0 is a valid empty group and skips the member read.
        int32_t n = -1;
        if (Vgetname(vg, name) != -1 && Vgetclass(vg, vclass) != -1) n = Vntagrefs(vg);
        if (n > 0) {
            tags.resize(static_cast<size_t>(n));
            refs.resize(static_cast<size_t>(n));
            if (Vgettagrefs(vg, tags.data(), refs.data(), n) == -1) n = -1;
        }
        // Vdetach must run on failure too, or the group would stay attached; fail_after keeps the
        // earlier reason from being lost to it.
        if (n == -1) return fail_after([&] { Vdetach(vg); });
        return Vdetach(vg);
    });
    std::vector<std::pair<int32_t, int32_t>> members;
    for (size_t i = 0; i < tags.size(); i++) members.emplace_back(tags[i], refs[i]);
    return py::make_tuple(utf8(c_string(name, sizeof name)), utf8(c_string(vclass, sizeof vclass)), members);
}

struct Field {
    std::string name;
    int32_t nt;
    int32_t order;
};

py::tuple vdata_info(int32_t fid, int32_t ref) {
    char name[NQX_VS_NAME_MAX + 1] = {};
    int32_t records = 0;
    std::vector<std::tuple<std::string, int32_t, int32_t>> fields;
    call("VSattach", [&] {
        int32_t vs = VSattach(fid, ref, "r");
        if (vs == -1) return -1;
        int32_t s = VSgetname(vs, name);
        // A failing VSelts puts -1 in both variables; s then makes n -1, which skips the loop and
        // leads to the failure path.
        if (s != -1) s = records = VSelts(vs);
        int32_t n = s == -1 ? -1 : VSnfields(vs);
        for (int32_t i = 0; i < n; i++) {
            const char *fname = VSfieldname(vs, i);
            int32_t nt = VSfieldtype(vs, i), order = VSfieldorder(vs, i);
            // Setting n to -1 sends a bad field down the same path as the other failures. Fields
            // already collected are dropped, since call() raises.
            if (fname == nullptr || nt == -1 || order == -1) { n = -1; break; }
            fields.emplace_back(fname, nt, order);
        }
        if (n == -1) return fail_after([&] { VSdetach(vs); });
        return VSdetach(vs);
    });
    py::list described;
    for (const auto &[fname, nt, order] : fields) described.append(py::make_tuple(utf8(fname), nt, order));
    return py::make_tuple(utf8(c_string(name, sizeof name)), records, described);
}

void vdata_read(int32_t fid, int32_t ref, int32_t records, int64_t record_size, const py::buffer &out) {
    py::buffer_info info = checked_buffer(out, int64_t{records} * record_size, true);
    void *data = info.ptr;
    call("VSread", [&] {
        int32_t vs = VSattach(fid, ref, "r");
        if (vs == -1) return -1;
        // With no records to read VSread is skipped, and got equals records straight away.
        int32_t got = records == 0 ? 0 : VSread(vs, data, records, NQX_FULL_INTERLACE);
        if (got != records) {
            // A short read, say 7 records of 10, is no failure to the library, so an error is
            // pushed for it. On -1 the library's own reason is kept instead.
            if (got != -1) HEpush(NQX_E_READ, "vdata_read", __FILE__, __LINE__);
            return fail_after([&] { VSdetach(vs); });
        }
        return VSdetach(vs);
    });
}

int32_t vdata_write(int32_t fid, const std::string &name, const std::vector<std::tuple<std::string, int32_t, int32_t>> &fields,
                    int32_t records, int64_t record_size, const py::buffer &in) {
    py::buffer_info info = checked_buffer(in, int64_t{records} * record_size, false);
    const void *data = info.ptr;
    std::string list;
    // Builds the comma-separated list VSsetfields takes: fields x and y give "x", then "x,y".
    for (const auto &[fname, nt, order] : fields) list += (list.empty() ? "" : ",") + fname;
    return call("VSwrite", [&] {
        // A ref of -1 asks for a new vdata; its real ref is queried before the detach.
        int32_t vs = VSattach(fid, -1, "w");
        if (vs == -1) return -1;
        // s carries the result along: each later step runs only while it is not -1, so the first
        // failure stays on top of the stack for fail_after. With 0 records the fields are defined
        // and nothing is written.
        int32_t s = VSsetname(vs, name.c_str());
        for (const auto &[fname, nt, order] : fields)
            if (s != -1) s = VSfdefine(vs, fname.c_str(), nt, order);
        if (s != -1) s = VSsetfields(vs, list.c_str());
        if (s != -1 && records > 0 && VSwrite(vs, data, records, NQX_FULL_INTERLACE) != records) s = -1;
        int32_t ref = s == -1 ? -1 : VSQueryref(vs);
        if (ref == -1) return fail_after([&] { VSdetach(vs); });
        // The ref is handed out only if the detach succeeded too; otherwise the call raises.
        return VSdetach(vs) == -1 ? -1 : ref;
    });
}

}  // namespace
}  // namespace nqxpy

// The lambdas wrap single calls whose -1 becomes an exception in call(); those that return nothing
// can drop the status for that reason. Identifiers reach Python as plain integers that nothing
// here closes, so the caller has to pair hopen with hclose, sd_start with sd_end and each select
// with its endaccess.
PYBIND11_MODULE(_nqx, m) {
    using namespace nqxpy;
    m.doc() = "Low-level bindings of the NQX libraries (use the nqx package instead).";

    m.def("hopen", [](const std::string &path, int32_t access) {
        return call("Hopen", [&] { return Hopen(path.c_str(), access, 0); });
    });
    m.def("hclose", [](int32_t fid) { call("Hclose", [&] { return Hclose(fid); }); });
    m.def("hisnqx", [](const std::string &path) {
        // Uses locked() because a failure here is an answer, not an exception: a negative result
        // gives False, and the error it left is cleared.
        return locked([&] { int32_t r = Hisnqx(path.c_str()); HEclear(); return r > 0; });
    });
    m.def("tag_refs", &tag_refs);
    m.def("elements", &elements);
    m.def("special_info", &special_info);
    m.def("get_element", &get_element);

    m.def("sd_start", [](const std::string &path, int32_t access) {
        return call("SDstart", [&] { return SDstart(path.c_str(), access); });
    });
    m.def("sd_end", [](int32_t sd) { call("SDend", [&] { return SDend(sd); }); });
    m.def("sd_fileinfo", [](int32_t sd) {
        int32_t n = 0, a = 0;
        call("SDfileinfo", [&] { return SDfileinfo(sd, &n, &a); });
        return py::make_tuple(n, a);
    });
    m.def("sd_select", [](int32_t sd, int32_t index) { return call("SDselect", [&] { return SDselect(sd, index); }); });
    m.def("sd_endaccess", [](int32_t sds) { call("SDendaccess", [&] { return SDendaccess(sds); }); });
    // A failure also gives False, as only a positive result counts as yes.
    m.def("sd_iscoordvar", [](int32_t sds) { return locked([&] { return SDiscoordvar(sds) > 0; }); });
    m.def("sd_getinfo", &sd_getinfo);
    m.def("sd_readdata", &sd_readdata);
    m.def("sd_writedata", &sd_writedata);
    m.def("sd_create", &sd_create);
    m.def("sd_getdimid", [](int32_t sds, int32_t i) { return call("SDgetdimid", [&] { return SDgetdimid(sds, i); }); });
    m.def("sd_setdimname", [](int32_t dim, const std::string &name) {
        call("SDsetdimname", [&] { return SDsetdimname(dim, name.c_str()); });
    });
    m.def("sd_diminfo", &sd_diminfo);
    m.def("sd_getdimscale", &sd_getdimscale);
    m.def("sd_setdimscale", &sd_setdimscale);
    m.def("sd_attrs", &sd_attrs);
    m.def("sd_setattr", &sd_setattr);
    m.def("sd_getchunkinfo", &sd_getchunkinfo);
    m.def("sd_setchunk", &sd_setchunk);
    m.def("sd_getcompinfo", &sd_getcompinfo);
    m.def("sd_setcompress", &sd_setcompress);
    m.def("sd_getdatastrs", &sd_getdatastrs);
    m.def("sd_setdatastrs", [](int32_t sds, const std::string &label, const std::string &unit,
                               const std::string &format, const std::string &coordsys) {
        call("SDsetdatastrs", [&] { return SDsetdatastrs(sds, label.c_str(), unit.c_str(), format.c_str(), coordsys.c_str()); });
    });

    m.def("gr_start", [](int32_t fid) { return call("GRstart", [&] { return GRstart(fid); }); });
    m.def("gr_end", [](int32_t gr) { call("GRend", [&] { return GRend(gr); }); });
    m.def("gr_fileinfo", [](int32_t gr) {
        int32_t n = 0, a = 0;
        call("GRfileinfo", [&] { return GRfileinfo(gr, &n, &a); });
        // Only the number of images is returned; the attribute count is dropped.
        return n;
    });
    m.def("gr_select", [](int32_t gr, int32_t i) { return call("GRselect", [&] { return GRselect(gr, i); }); });
    m.def("gr_endaccess", [](int32_t ri) { call("GRendaccess", [&] { return GRendaccess(ri); }); });
    m.def("gr_getiminfo", &gr_getiminfo);
    m.def("gr_readimage", &gr_readimage);
    m.def("gr_palette", &gr_palette);
    m.def("add_image", &add_image);

    m.def("annotation", &annotation);
    m.def("file_annotations", &file_annotations);
    m.def("add_file_annotation", &add_file_annotation);

    m.def("v_start", [](int32_t fid) { call("Vinitialize", [&] { return Vinitialize(fid); }); });
    m.def("v_end", [](int32_t fid) { call("Vfinish", [&] { return Vfinish(fid); }); });
    m.def("vgroup", &vgroup);
    m.def("vdata_info", &vdata_info);
    m.def("vdata_read", &vdata_read);
    m.def("vdata_write", &vdata_write);

    m.attr("MAX_RANK") = NQX_MAX_RANK;
}
