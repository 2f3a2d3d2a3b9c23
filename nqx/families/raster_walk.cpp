#include "families/raster_walk.h"

#include "core/error_stack.h"

namespace nqx::raster {

nqx_error_t Walks::announce(int32_t fid, Walk &w) const {
    w.announced = false;
    if (w.pending) {
        w.pending = false;
        const int64_t place = group_place(fid, w.pending_ref);
        Image im;
        nqx_error_t e = place == kNoPlace ? NQX_E_NOT_FOUND : read_image(fid, w.pending_ref, &im);
        if (place == kNoPlace || (e == NQX_E_NONE && !kind_(im))) {
            e = NQX_E_NOT_FOUND;
            NQX_ERROR(e);
        }
        if (e != NQX_E_NONE) return e;
        w.next = place + 1;
        w.image = im;
        w.announced = true;
        w.read = false;
        return NQX_E_NONE;
    }
    for (;;) {
        uint16_t ref = 0;
        const int64_t place = next_group(fid, w.next, &ref);
        if (place == kNoPlace) {
            NQX_ERROR(NQX_E_NO_MORE);
            return NQX_E_NO_MORE;
        }
        w.next = place + 1;
        Image im;
        nqx_error_t e = read_image(fid, ref, &im);
        if (e != NQX_E_NONE) return e;
        if (!kind_(im)) continue;
        w.image = im;
        w.announced = true;
        w.read = false;
        return NQX_E_NONE;
    }
}

nqx_error_t Walks::read_ref(int32_t fid, Walk &w, uint16_t ref) const {
    Image im;
    if (group_place(fid, ref) == kNoPlace || read_image(fid, ref, &im) != NQX_E_NONE || !kind_(im)) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return NQX_E_NOT_FOUND;
    }
    w.pending = true;
    w.pending_ref = ref;
    w.announced = false;
    return NQX_E_NONE;
}

int32_t Walks::count(int32_t fid) const {
    int32_t n = 0;
    for_each_group(fid, [&](uint16_t ref) {
        Image im;
        if (read_image(fid, ref, &im) == NQX_E_NONE && kind_(im)) n++;
    });
    HEclear();  // damaged images are not counted, and are no failure of the count
    return n;
}

}  // namespace nqx::raster
