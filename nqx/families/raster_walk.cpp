#include "families/raster_walk.h"

#include "core/error_stack.h"
#include "core/file_query.h"

namespace nqx::raster {

nqx_error_t Walks::announce(const named::Call &f, Walk &w) {
    const int32_t fid = f.id();
    w.announced = false;
    if (w.pending) {
        w.pending = false;
        const int64_t place = group_place(fid, w.pending_ref);
        Image im;
        nqx_error_t e = place == kNoPlace ? NQX_E_NOT_FOUND : image(f, w.pending_ref, &im);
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
            // A look-up that failed (no memory for its access) is not the end.
            if (nqx_error_t e = HEvalue(1); e != NQX_E_NONE) return e;
            NQX_ERROR(NQX_E_NO_MORE);
            return NQX_E_NO_MORE;
        }
        w.next = place + 1;
        // A later DD naming a group an earlier one names is damage: its
        // look-ups would give the first one's image again.
        if (repeats_earlier_dd(fid, place)) {
            NQX_ERROR(NQX_E_DAMAGED_ELEMENT);
            return NQX_E_DAMAGED_ELEMENT;
        }
        Image im;
        nqx_error_t e = image(f, ref, &im);
        if (e != NQX_E_NONE) return e;
        if (!kind_(im)) continue;
        w.image = im;
        w.announced = true;
        w.read = false;
        return NQX_E_NONE;
    }
}

nqx_error_t Walks::read_ref(const named::Call &f, Walk &w, uint16_t ref) {
    const int32_t fid = f.id();
    Image im;
    if (group_place(fid, ref) == kNoPlace || image(f, ref, &im) != NQX_E_NONE || !kind_(im)) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return NQX_E_NOT_FOUND;
    }
    w.pending = true;
    w.pending_ref = ref;
    w.announced = false;
    return NQX_E_NONE;
}

int32_t Walks::count(const named::Call &f) {
    const int32_t fid = f.id();
    int32_t n = 0;
    for_each_group(fid, [&](uint16_t ref) {
        Image im;
        if (image(f, ref, &im) == NQX_E_NONE && kind_(im)) n++;
    });
    HEclear();  // damaged images are not counted, and are no failure of the count
    return n;
}

nqx_error_t Walks::image(const named::Call &f, uint16_t ref, Image *out) {
    const named::Version v = f.version();
    if (v.serial == 0) return read_image(f.id(), ref, out);
    if (!(v == decoded_version_)) {
        decoded_.clear();
        decoded_version_ = v;
    }
    if (auto it = decoded_.find(ref); it != decoded_.end()) {
        *out = it->second;
        return NQX_E_NONE;
    }
    // Failures are not kept: each is read and reported afresh.
    nqx_error_t e = read_image(f.id(), ref, out);
    // The version compared is that of this file alone, so an image with a record in another file
    // is read afresh.
    if (e == NQX_E_NONE && !out->elsewhere) decoded_.emplace(ref, *out);
    return e;
}

}  // namespace nqx::raster
