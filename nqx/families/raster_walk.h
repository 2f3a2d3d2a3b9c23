// The walk of DFR8 and DF24 over the images of one kind in a file, in
// directory order, keyed by the file's identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "families/named_file.h"
#include "families/raster_image.h"

namespace nqx::raster {

struct Walk {
    int64_t next = 0;          // place to search on from
    bool pending = false;      // a readref for the next announcement
    uint16_t pending_ref = 0;
    bool announced = false;    // an image was announced and
    bool read = false;         // ... has been read already
    Image image;
};

class Walks {
public:
    explicit Walks(bool (*kind)(const Image &)) : kind_(kind) {}
    Walk &of(const named::Identity &id) { return walks_[{id.dev, id.ino}]; }
    void restart() { walks_.clear(); }
    void forget(const named::Identity &id) { walks_.erase({id.dev, id.ino}); }
    bool kind(const Image &im) const { return kind_(im); }

    // Announces the next image of the kind (the pending ref first); 0 or the
    // code pushed, NQX_E_NO_MORE at the end.  A damaged image is passed over
    // after its failure is reported.
    nqx_error_t announce(const named::Call &f, Walk &w);
    // Positions the walk so that the next announcement is the image of ref.
    nqx_error_t read_ref(const named::Call &f, Walk &w, uint16_t ref);
    // Images of the kind in the file.
    int32_t count(const named::Call &f);
    // read_image, from what was decoded before while the file is unchanged.
    nqx_error_t image(const named::Call &f, uint16_t ref, Image *out);

private:
    bool (*kind_)(const Image &);
    std::map<std::pair<dev_t, ino_t>, Walk> walks_;
    // The images decoded from one version of one file, by group ref.
    named::Version decoded_version_;
    std::unordered_map<uint16_t, Image> decoded_;
};

}  // namespace nqx::raster
