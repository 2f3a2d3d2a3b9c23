// Palettes (DFP), by file name: elements of tag 201, 768 bytes each, walked
// in directory order.  A palette of an image is reachable here too (its 301
// element has a second DD under 201).
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "core/error_stack.h"
#include "core/file_query.h"
#include "families/named_file.h"
#include "families/raster_image.h"
#include "nqx.h"
#include "api_guard.h"

namespace nqx {
namespace {

// Where reading of one file stands between calls. The field next is a directory place, not a ref:
// after a palette found at place 4 it becomes 5.
struct Walk {
    int64_t next = 0;  // place to search on from
    bool pending = false;
    uint16_t pending_ref = 0;
    uint16_t last = 0;  // the palette of this file last read or written
};

// Walks are keyed by device and inode, so two paths to one file share a walk, while last_ref is
// one value for all files.
struct State {
    std::map<std::pair<dev_t, ino_t>, Walk> walks;
    uint16_t last_ref = 0;
};

State &state();

// A new file can get the inode number of a deleted one; without this it would inherit that file's
// place and last palette.
void forget_file(const named::Identity &id) { state().walks.erase({id.dev, id.ino}); }

State &state() {
    static State s;
    static bool listening = false;
    // The flag keeps forget_file registered once, on the first use of the state.
    if (!listening) {
        listening = true;
        named::on_new_file(forget_file);
    }
    return s;
}

// A file not seen before gets a fresh walk from the map. The reference holds until forget_file
// erases that entry, so it is taken after the file is open.
Walk &walk_of(const named::Call &f) {
    named::Identity id = f.identity();
    return state().walks[{id.dev, id.ino}];
}

int32_t put(const char *filename, const uint8_t *palette, int32_t overwrite, named::Mode mode) {
    if (palette == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    named::Call f(filename, mode);
    if (!f.ok()) return -1;
    Walk &w = walk_of(f);
    uint16_t ref = 0;
    // Overwriting needs a palette this process has read or written in the file and that still
    // exists; otherwise the call adds a new one under a new ref.
    if (overwrite && w.last != 0 && Hexist(f.id(), NQX_TAG_PALETTE, w.last) == 0) {
        ref = w.last;
    } else {
        // Drops the error a failed Hexist may have left, since adding instead is no failure.
        HEclear();
        ref = Hnewref(f.id());
        if (ref == 0) return -1;
    }
    // An image's palette has the same bytes under 301: both entries move to
    // the new bytes together, or neither does.
    const bool also_lut = same_bytes(f.id(), NQX_TAG_PALETTE, ref, NQX_TAG_RASTER_LUT, ref);
    EntryBatch batch(f.id());
    if (Hputelement(f.id(), NQX_TAG_PALETTE, ref, palette, raster::kPaletteBytes) !=
        raster::kPaletteBytes)
        return -1;
    // The 201 entry was just given the new bytes, so the 301 entry is pointed at them; left alone,
    // the image would keep its old colours.
    if (also_lut && share_bytes(f.id(), NQX_TAG_RASTER_LUT, ref, NQX_TAG_PALETTE, ref) != NQX_E_NONE) return -1;
    if (batch.commit() != NQX_E_NONE || !f.finish(true)) return -1;
    // Set only after the commit and the finish succeed, so a failed write never becomes the target
    // of the next overwrite.
    w.last = ref;
    state().last_ref = ref;
    return NQX_SUCCEED;
}

}  // namespace
}  // namespace nqx

using namespace nqx;

extern "C" {

int32_t DFPgetpal(const char *filename, uint8_t *palette) try {
    ApiScope scope;
    if (palette == nullptr) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    Walk &w = walk_of(f);
    uint16_t ref = 0;
    int64_t place;
    if (w.pending) {
        // A ref from DFPreadref serves one call, found or not. The search starts at place 0, as
        // the ref may lie behind the walk.
        w.pending = false;
        place = raster::next_element(f.id(), NQX_TAG_PALETTE, w.pending_ref, 0, &ref);
        if (place == raster::kNoPlace) {
            NQX_ERROR(NQX_E_NOT_FOUND);
            return -1;
        }
    } else {
        place = raster::next_element(f.id(), NQX_TAG_PALETTE, NQX_WILDCARD, w.next, &ref);
        if (place == raster::kNoPlace) {
            NQX_ERROR(NQX_E_NO_MORE);
            return -1;
        }
    }
    // The walk moves on before the element is checked, so a damaged palette fails one call and the
    // next call goes past it. After DFPreadref it continues from the chosen palette: with refs 2,
    // 5, 9 in order, choosing 5 gives 5, then 9.
    w.next = place + 1;
    // Exactly one palette's bytes, checked before the caller's buffer is used.
    if (Hlength(f.id(), NQX_TAG_PALETTE, ref) != raster::kPaletteBytes) {
        NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
        return -1;
    }
    if (Hgetelement(f.id(), NQX_TAG_PALETTE, ref, palette) != raster::kPaletteBytes) return -1;
    w.last = ref;
    state().last_ref = ref;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

int32_t DFPputpal(const char *filename, const uint8_t *palette, int32_t overwrite,
                  const char *filemode) try {
    ApiScope scope;
    if (filemode == nullptr || (std::strcmp(filemode, "w") != 0 && std::strcmp(filemode, "a") != 0)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return -1;
    }
    const bool anew = filemode[0] == 'w';
    // With "w" the overwrite flag is ignored and the palette always gets a new ref.
    return put(filename, palette, anew ? 0 : overwrite, anew ? named::Mode::kCreate : named::Mode::kAppend);
} NQX_API_CATCH(-1)

int32_t DFPaddpal(const char *filename, const uint8_t *palette) try {
    ApiScope scope;
    return put(filename, palette, 0, named::Mode::kAppend);
} NQX_API_CATCH(-1)

int32_t DFPnpals(const char *filename) try {
    ApiScope scope;
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    // Counts entries by tag alone, so one of the wrong length, which DFPgetpal refuses, is
    // included.
    return Hnumber(f.id(), NQX_TAG_PALETTE);
} NQX_API_CATCH(-1)

int32_t DFPreadref(const char *filename, uint16_t ref) try {
    ApiScope scope;
    named::Call f(filename, named::Mode::kRead);
    if (!f.ok()) return -1;
    if (ref == 0 || Hexist(f.id(), NQX_TAG_PALETTE, ref) != 0) {
        HEclear();
        NQX_ERROR(NQX_E_NOT_FOUND);
        return -1;
    }
    Walk &w = walk_of(f);
    // Nothing is read here; the ref waits for the next DFPgetpal on this file, and a second
    // DFPreadref before that replaces it.
    w.pending = true;
    w.pending_ref = ref;
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

uint16_t DFPlastref(void) try {
    ApiScope scope;
    return state().last_ref;
} NQX_API_CATCH(0)

int32_t DFPrestart(void) try {
    ApiScope scope;
    State &s = state();
    // Restarts the walks of all files. The field last is kept, so an overwrite after a restart
    // still replaces the same palette.
    for (auto &[key, w] : s.walks) {
        w.next = 0;
        w.pending = false;
    }
    return NQX_SUCCEED;
} NQX_API_CATCH(-1)

}  // extern "C"
