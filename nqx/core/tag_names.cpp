// Names of the tags the library writes or that the programs name (at most 30
// characters, the width of the listing's columns).
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error_stack.h"
#include "nqx.h"
#include "api_guard.h"

namespace {

struct TagName {
    uint16_t tag;
    const char *name;
};

// Searched from the top, so if two entries shared a tag the earlier would win. Order has no other
// effect.
constexpr TagName kNames[] = {
    {NQX_TAG_NULL, "No Data"},
    {NQX_TAG_JPEG_OLD_COLOR, "Old JPEG Colour Header"},
    {NQX_TAG_JPEG_OLD_GREY, "Old JPEG Grey Header"},
    {NQX_TAG_JPEG_COLOR, "JPEG Colour Header"},
    {NQX_TAG_JPEG_GREY, "JPEG Grey Header"},
    {NQX_TAG_SPECIAL_DATA, "Special Element Storage"},
    {NQX_TAG_VERSION, "Library Version"},
    {NQX_TAG_FILE_LABEL, "File Label"},
    {NQX_TAG_FILE_DESC, "File Description"},
    {NQX_TAG_LABEL, "Element Label"},
    {NQX_TAG_DESC, "Element Description"},
    {NQX_TAG_NUMBER_TYPE, "Number Type"},
    {NQX_TAG_PALETTE, "Palette"},
    {NQX_TAG_IMAGE_DIM, "Image Dimensions"},
    {NQX_TAG_RASTER_LUT, "Image Palette"},
    {NQX_TAG_RASTER_IMAGE, "Raster Image Data"},
    {NQX_TAG_RASTER_GROUP, "Raster Image Group"},
    {NQX_TAG_SD_GROUP, "Scientific Data Group"},
    {NQX_TAG_SD_DIMS, "Scientific Data Dimensions"},
    {NQX_TAG_SD_DATA, "Scientific Data"},
    {NQX_TAG_SD_DESC, "Scientific Data Description"},
    {NQX_TAG_SD_FILE_ATTRS, "Scientific Data File Attrs"},
    {NQX_TAG_NUMERIC_GROUP, "Numeric Data Group"},
    {NQX_TAG_VDATA_HEADER, "Vdata Description"},
    {NQX_TAG_VDATA_STORAGE, "Vdata Records"},
    {NQX_TAG_VGROUP, "Vgroup"},
};

constexpr size_t kMaxName = 30;

// Exact match only: a special tag that has no entry of its own yields nullptr here, and the caller
// retries with its base tag. The result points to a string literal and must not be freed.
const char *base_name(uint16_t tag) {
    for (const auto &n : kNames)
        if (n.tag == tag) return n.name;
    return nullptr;
}

}  // namespace

// The result is a fresh malloc block that the caller releases with free. An unknown tag gives
// nullptr with no error pushed; a failed malloc gives nullptr with one.
extern "C" char *HDgettagsname(uint16_t tag) try {
    nqx::ApiScope scope;
    std::string name;
    if (const char *n = base_name(tag)) {
        name = n;
    } else if (NQX_IS_SPECIAL_TAG(tag) && base_name(NQX_BASE_TAG(tag)) != nullptr) {
        name = std::string("Special ") + base_name(NQX_BASE_TAG(tag));
    } else {
        return nullptr;
    }
    // Only prefixed names can need the cut: "Special Scientific Data Description" has 35
    // characters and ends up as "Special Scientific Data Descri".
    if (name.size() > kMaxName) name.resize(kMaxName);
    char *out = static_cast<char *>(std::malloc(name.size() + 1));
    if (out == nullptr) {
        NQX_ERROR(NQX_E_NO_MEMORY);
        return nullptr;
    }
    // The extra byte is the terminator, which c_str() supplies even after the cut.
    std::memcpy(out, name.c_str(), name.size() + 1);
    return out;
} NQX_API_CATCH(nullptr)
