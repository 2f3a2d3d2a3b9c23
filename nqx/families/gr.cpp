// General raster images (GR) over the shared image layout: an interface per
// open file whose images are its raster image groups in directory order.
// Existing images are read; images made by GRcreate are held in memory and
// written, with their palette and name (the group's label), at GRendaccess.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/element_read.h"
#include "core/error_stack.h"
#include "core/file_query.h"
#include "core/handle_table.h"
#include "core/object_ids.h"
#include "families/named_file.h"
#include "families/raster_image.h"
#include "nqx.h"
#include "api_guard.h"

namespace nqx {
namespace {

constexpr size_t kMaxInterfaces = 4096;
constexpr size_t kMaxImages = 1 << 16;

// Holds the file by id only: GRstart does not open it and GRend does not close it, so the calls
// that need the file ask file_serial again whether the id still stands.
struct Interface {
    int32_t file_id = -1;
    // The file's raster image groups in directory order, as last listed, and
    // the directory's stamp then: selecting every index of a file of n images
    // lists them once, not n times.
    std::vector<uint16_t> refs;
    uint64_t refs_stamp = 0;
    bool refs_known = false;
};

// One open image, in one of two forms. With created false, ref leads to the data and the image is
// read from the file on demand. With created true, shape, name, pixels and palette hold the whole
// image until end_image writes it, and ref stays 0.
struct RasterAccess {
    int32_t gr_id = -1;
    int32_t file_id = -1;
    int32_t index = 0;
    uint16_t ref = 0;          // an existing image
    bool created = false;      // a new image, written at the end of the access
    raster::Image shape;       // of a new image
    std::string name;
    std::vector<uint8_t> pixels;
    std::optional<std::array<uint8_t, raster::kPaletteBytes>> palette;
};

HandleTable<Interface> &interfaces() {
    static HandleTable<Interface> t(kGrIdBase, kMaxInterfaces, NQX_E_BAD_ID);
    return t;
}
HandleTable<RasterAccess> &images() {
    static HandleTable<RasterAccess> t(kRasterIdBase, kMaxImages, NQX_E_BAD_ID);
    return t;
}

// Palettes are named by their image: one palette per image.  The image's
// identifier is one in use, so the palette's stays inside its range.
int32_t lut_id_of(int32_t ri_id) {
    return kLutIdBase + static_cast<int32_t>(id_index(ri_id, kRasterIdBase, kIdRange));
}
// Any caller's number: its range is checked before any arithmetic on it.
RasterAccess *image_of_lut(int32_t lut_id) {
    int64_t i = id_index(lut_id, kLutIdBase, kIdRange);
    RasterAccess *ri = i < 0 ? nullptr : images().peek(kRasterIdBase + static_cast<int32_t>(i));
    if (ri == nullptr) {
        NQX_ERROR(NQX_E_BAD_ID);
        return nullptr;
    }
    return ri;
}

// The refs of the file's raster image groups, in directory order.
std::vector<uint16_t> group_refs(int32_t fid) {
    std::vector<uint16_t> refs;
    raster::for_each_group(fid, [&](uint16_t ref) { refs.push_back(ref); });
    // A walk cut short is no list to keep: the call fails (its guard).
    if (memory_ran_out()) throw std::bad_alloc();
    return refs;
}

// The interface's list of groups, listed again only when the directory changed.
const std::vector<uint16_t> &current_refs(Interface &gr) {
    // The stamp is taken before the listing and kept with it, so an equal stamp means the old list
    // still holds. The returned reference shows the new list after a relisting, so copy out what
    // must last.
    const uint64_t stamp = file_change_stamp(gr.file_id);
    if (!gr.refs_known || gr.refs_stamp != stamp) {
        gr.refs = group_refs(gr.file_id);
        gr.refs_stamp = stamp;
        gr.refs_known = true;
    }
    return gr.refs;
}

// The path of the GR interface's file, when it still names that file (the
// annotation calls go by path); empty otherwise.
std::string own_path(int32_t fid) {
    std::string path = file_path(fid);
    struct stat st;
    named::Identity id;
    // The open file and the path are compared by device and inode, so a file replaced under the
    // same name gives an empty path, as does a failed status call.
    if (path.empty() || !file_status(fid, &st) || !named::identity_of(path.c_str(), &id) ||
        !(id == named::Identity{st.st_dev, st.st_ino}))
        return {};
    return path;
}

// Arrays hold x first, then y. start and edge are required; a null stride means 1 in both
// directions.
bool region_ok(const raster::Image &im, const int32_t *start, const int32_t *stride,
               const int32_t *edge) {
    if (start == nullptr || edge == nullptr) return false;
    const int32_t dims[2] = {im.width, im.height};
    for (int i = 0; i < 2; i++) {
        const int64_t s = stride ? stride[i] : 1;
        // The last pixel touched is start + (edge - 1) * stride, computed in 64 bits because s is
        // int64_t. With a width of 10, start 1 and stride 3, an edge of 3 ends at column 7 and
        // passes; an edge of 4 reaches column 10 and is refused.
        if (start[i] < 0 || edge[i] < 1 || s < 1 || start[i] + (edge[i] - 1) * s >= dims[i])
            return false;
    }
    return true;
}

// Copies the region between a whole image and a packed buffer, either way.
void copy_region(const raster::Image &im, const int32_t *start, const int32_t *stride,
                 const int32_t *edge, uint8_t *whole, uint8_t *packed, bool to_packed) {
    const size_t px = static_cast<size_t>(im.ncomp) * static_cast<size_t>(im.value_size);
    const int64_t sx = stride ? stride[0] : 1, sy = stride ? stride[1] : 1;
    // The region must have passed region_ok, as nothing is checked here. The packed side has no
    // gaps, while the whole side steps by the strides. With width 10, start (1, 0), stride 2 both
    // ways and edge[0] 3, x 2 and y 1 give packed pixel 1 * 3 + 2 = 5 and column 5 of row 2, which
    // is whole pixel 25.
    for (int64_t y = 0; y < edge[1]; y++) {
        const int64_t row = start[1] + y * sy;
        for (int64_t x = 0; x < edge[0]; x++) {
            const int64_t col = start[0] + x * sx;
            uint8_t *w = whole + (row * im.width + col) * static_cast<int64_t>(px);
            uint8_t *p = packed + (y * edge[0] + x) * static_cast<int64_t>(px);
            if (to_packed) std::memcpy(p, w, px);
            else std::memcpy(w, p, px);
        }
    }
}

// Call it only after region_ok, since start and edge are used without a null check. A true result
// lets GRreadimage read straight into the caller's buffer.
bool is_whole(const raster::Image &im, const int32_t *start, const int32_t *stride,
              const int32_t *edge) {
    return start[0] == 0 && start[1] == 0 && (stride == nullptr || (stride[0] == 1 && stride[1] == 1)) &&
           edge[0] == im.width && edge[1] == im.height;
}

// Writes a created image; false with the error pushed.
bool write_created(RasterAccess &ri) {
    raster::NewImage ni;
    ni.pixels = ri.pixels.data();
    ni.width = ri.shape.width;
    ni.height = ri.shape.height;
    ni.ncomp = ri.shape.ncomp;
    ni.number_type = ri.shape.number_type;
    ni.palette = ri.palette ? ri.palette->data() : nullptr;
    uint16_t ref = 0;
    // The image and its name reach the directory together, or neither does.
    EntryBatch batch(ri.file_id);
    if (raster::write_image(ri.file_id, ni, &ref) != NQX_E_NONE) return false;
    if (!ri.name.empty()) {
        const std::string path = own_path(ri.file_id);
        if (path.empty()) {
            NQX_ERROR(NQX_E_OPEN);  // the file's name now names another file
            return false;
        }
        if (DFANputlabel(path.c_str(), NQX_TAG_RASTER_GROUP, ref, ri.name.c_str()) != 0) return false;
    }
    // Its name (last), its group and its palette's 201 entry.
    return batch.commit((ni.palette != nullptr ? 2 : 1) + (ri.name.empty() ? 0 : 1)) == NQX_E_NONE;
}

// Ends an image for both GRendaccess and GRend. The write must come before the removal, because ri
// points into the table. The access goes even when the write failed, so the id cannot be used to
// try again.
int32_t end_image(int32_t ri_id) {
    RasterAccess *ri = images().find(ri_id);
    if (ri == nullptr) return -1;
    bool ok = !ri->created || write_created(*ri);
    images().remove(ri_id);
    return ok ? NQX_SUCCEED : NQX_FAIL;
}

}  // namespace
}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t GRstart(int32_t file_id) try {
    ApiScope scope;
    if (file_serial(file_id) == 0) return -1;
    Interface gr;
    gr.file_id = file_id;
    return interfaces().add(gr);
} NQX_API_CATCH(-1)

int32_t GRfileinfo(int32_t gr_id, int32_t *n_images, int32_t *n_file_attrs) try {
    ApiScope scope;
    Interface *gr = interfaces().find(gr_id);
    if (gr == nullptr || file_serial(gr->file_id) == 0) return -1;
    if (n_images) *n_images = static_cast<int32_t>(current_refs(*gr).size());
    if (n_file_attrs) *n_file_attrs = 0;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t GRselect(int32_t gr_id, int32_t index) try {
    ApiScope scope;
    Interface *gr = interfaces().find(gr_id);
    if (gr == nullptr || file_serial(gr->file_id) == 0) return -1;
    const std::vector<uint16_t> &refs = current_refs(*gr);
    if (index < 0 || static_cast<size_t>(index) >= refs.size()) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    RasterAccess ri;
    ri.gr_id = gr_id;
    ri.file_id = gr->file_id;
    ri.index = index;
    ri.ref = refs[static_cast<size_t>(index)];
    return images().add(std::move(ri));
} NQX_API_CATCH(-1)

int32_t GRcreate(int32_t gr_id, const char *name, int32_t ncomp, int32_t number_type,
                 int32_t interlace, const int32_t dimsizes[2]) try {
    ApiScope scope;
    Interface *gr = interfaces().find(gr_id);
    if (gr == nullptr || file_serial(gr->file_id) == 0) return -1;
    const int32_t vsize = raster::value_size(number_type);
    if (dimsizes == nullptr || ncomp < 1 || ncomp > NQX_GR_MAX_COMPONENTS || vsize == 0 ||
        interlace != NQX_INTERLACE_PIXEL || dimsizes[0] < 1 || dimsizes[1] < 1 ||
        (name != nullptr && std::strlen(name) > NQX_GR_NAME_MAX)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    RasterAccess ri;
    ri.gr_id = gr_id;
    ri.file_id = gr->file_id;
    ri.created = true;
    ri.shape.width = dimsizes[0];
    ri.shape.height = dimsizes[1];
    ri.shape.ncomp = ncomp;
    ri.shape.number_type = number_type;
    ri.shape.value_size = vsize;
    if (ri.shape.bytes() > NQX_MAX_LENGTH) {
        NQX_ERROR(NQX_E_TOO_LARGE);
        return -1;
    }
    ri.name = name ? name : "";
    if (!try_resize(&ri.pixels, static_cast<size_t>(ri.shape.bytes()))) return -1;
    return images().add(std::move(ri));
} NQX_API_CATCH(-1)

int32_t GRgetiminfo(int32_t ri_id, char *name, int32_t *ncomp, int32_t *number_type,
                    int32_t *interlace, int32_t dimsizes[2], int32_t *n_attrs) try {
    ApiScope scope;
    RasterAccess *ri = images().find(ri_id);
    if (ri == nullptr) return -1;
    raster::Image im = ri->shape;
    std::string label = ri->name;
    if (!ri->created) {
        if (raster::read_image(ri->file_id, ri->ref, &im) != NQX_E_NONE) return -1;
        const std::string path = own_path(ri->file_id);
        char text[NQX_GR_NAME_MAX + 1] = {};
        if (!path.empty() && DFANgetlabel(path.c_str(), NQX_TAG_RASTER_GROUP, ri->ref, text, sizeof text) > 0)
            label = text;
        else
            label = "Raster Image #" + std::to_string(ri->index);
        HEclear();  // an image without a label is no failure
    }
    if (name) {
        size_t n = std::min<size_t>(label.size(), NQX_GR_NAME_MAX);
        std::memcpy(name, label.data(), n);
        name[n] = '\0';
    }
    if (ncomp) *ncomp = im.ncomp;
    if (number_type) *number_type = im.number_type;
    if (interlace) *interlace = NQX_INTERLACE_PIXEL;
    if (dimsizes) {
        dimsizes[0] = im.width;
        dimsizes[1] = im.height;
    }
    if (n_attrs) *n_attrs = 0;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t GRreadimage(int32_t ri_id, const int32_t start[2], const int32_t stride[2],
                    const int32_t edge[2], void *data) try {
    ApiScope scope;
    RasterAccess *ri = images().find(ri_id);
    if (ri == nullptr) return -1;
    raster::Image im = ri->shape;
    if (!ri->created && raster::read_image(ri->file_id, ri->ref, &im) != NQX_E_NONE) return -1;
    if (data == nullptr || !region_ok(im, start, stride, edge)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    auto *out = static_cast<uint8_t *>(data);
    if (ri->created) {
        copy_region(im, start, stride, edge, ri->pixels.data(), out, true);
        return NQX_SUCCEED;
    }
    if (is_whole(im, start, stride, edge))
        return raster::read_pixels(ri->file_id, im, out) == NQX_E_NONE ? NQX_SUCCEED : NQX_FAIL;
    std::vector<uint8_t> whole;
    if (raster::read_pixels(ri->file_id, im, &whole) != NQX_E_NONE) return -1;
    copy_region(im, start, stride, edge, whole.data(), out, true);
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t GRwriteimage(int32_t ri_id, const int32_t start[2], const int32_t stride[2],
                     const int32_t edge[2], const void *data) try {
    ApiScope scope;
    RasterAccess *ri = images().find(ri_id);
    if (ri == nullptr) return -1;
    if (!ri->created) {
        NQX_ERROR(NQX_E_UNSUPPORTED);  // stored images are not rewritten in place
        return -1;
    }
    if (data == nullptr || !region_ok(ri->shape, start, stride, edge)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    copy_region(ri->shape, start, stride, edge, ri->pixels.data(),
                const_cast<uint8_t *>(static_cast<const uint8_t *>(data)), false);
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t GRgetlutid(int32_t ri_id, int32_t index) try {
    ApiScope scope;
    RasterAccess *ri = images().find(ri_id);
    if (ri == nullptr) return -1;
    if (index != 0) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    if (!ri->created) {
        raster::Image im;
        if (raster::read_image(ri->file_id, ri->ref, &im) != NQX_E_NONE) return -1;
        if (!im.has_palette) {
            NQX_ERROR(NQX_E_NOT_FOUND);
            return -1;
        }
    }
    return lut_id_of(ri_id);
} NQX_API_CATCH(-1)

int32_t GRgetlutinfo(int32_t lut_id, int32_t *ncomp, int32_t *number_type, int32_t *interlace,
                     int32_t *n_entries) try {
    ApiScope scope;
    if (image_of_lut(lut_id) == nullptr) return -1;
    if (ncomp) *ncomp = 3;
    if (number_type) *number_type = NQX_NT_UINT8;
    if (interlace) *interlace = NQX_INTERLACE_PIXEL;
    if (n_entries) *n_entries = NQX_PALETTE_ENTRIES;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t GRreadlut(int32_t lut_id, void *data) try {
    ApiScope scope;
    RasterAccess *ri = image_of_lut(lut_id);
    if (ri == nullptr) return -1;
    if (data == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    if (ri->created) {
        if (!ri->palette) {
            NQX_ERROR(NQX_E_NOT_FOUND);
            return -1;
        }
        std::memcpy(data, ri->palette->data(), raster::kPaletteBytes);
        return NQX_SUCCEED;
    }
    raster::Image im;
    if (raster::read_image(ri->file_id, ri->ref, &im) != NQX_E_NONE) return -1;
    return raster::read_palette(ri->file_id, im, static_cast<uint8_t *>(data)) == NQX_E_NONE
               ? NQX_SUCCEED
               : NQX_FAIL;
} NQX_API_CATCH(-1)

int32_t GRwritelut(int32_t lut_id, int32_t ncomp, int32_t number_type, int32_t interlace,
                   int32_t n_entries, const void *data) try {
    ApiScope scope;
    RasterAccess *ri = image_of_lut(lut_id);
    if (ri == nullptr) return -1;
    // A palette has one shape only.
    if (data == nullptr || ncomp != 3 || !raster::is_8bit_type(number_type) ||
        interlace != NQX_INTERLACE_PIXEL || n_entries != NQX_PALETTE_ENTRIES) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    if (!ri->created) {
        NQX_ERROR(NQX_E_UNSUPPORTED);
        return -1;
    }
    ri->palette.emplace();
    std::memcpy(ri->palette->data(), data, raster::kPaletteBytes);
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t GRendaccess(int32_t ri_id) try {
    ApiScope scope;
    return end_image(ri_id);
} NQX_API_CATCH(-1)

int32_t GRend(int32_t gr_id) try {
    ApiScope scope;
    if (interfaces().find(gr_id) == nullptr) return -1;
    bool ok = true;
    images().for_each([&](int32_t id, RasterAccess &ri) {
        if (ri.gr_id == gr_id && end_image(id) != NQX_SUCCEED) ok = false;
    });
    interfaces().remove(gr_id);
    return ok ? NQX_SUCCEED : NQX_FAIL;
} NQX_API_CATCH(-1)

}  // extern "C"
