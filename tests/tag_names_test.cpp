// Tag names: every tag the library writes has one of at most 30 characters
// (the width of the listing's columns), and so has its special form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nqx.h"

namespace {

// Copies the name and frees the library's string, which the caller owns. A null result becomes a
// marker text, so that the tests can compare it like a name.
std::string name_of(uint16_t tag) {
    char *n = HDgettagsname(tag);
    std::string s = n != nullptr ? n : "<null>";
    std::free(n);
    return s;
}

TEST(TagNames, KnownTagsHaveShortNames) {
    const uint16_t tags[] = {
        NQX_TAG_NULL,          NQX_TAG_JPEG_OLD_COLOR, NQX_TAG_JPEG_OLD_GREY, NQX_TAG_JPEG_COLOR,
        NQX_TAG_JPEG_GREY,     NQX_TAG_SPECIAL_DATA,   NQX_TAG_VERSION,       NQX_TAG_FILE_LABEL,
        NQX_TAG_FILE_DESC,     NQX_TAG_LABEL,          NQX_TAG_DESC,          NQX_TAG_NUMBER_TYPE,
        NQX_TAG_PALETTE,       NQX_TAG_IMAGE_DIM,      NQX_TAG_RASTER_LUT,    NQX_TAG_RASTER_IMAGE,
        NQX_TAG_RASTER_GROUP,  NQX_TAG_SD_DIMS,        NQX_TAG_SD_GROUP,      NQX_TAG_SD_DATA,
        NQX_TAG_NUMERIC_GROUP, NQX_TAG_VDATA_HEADER,   NQX_TAG_VDATA_STORAGE, NQX_TAG_VGROUP,
    };
    for (uint16_t tag : tags) {
        SCOPED_TRACE(tag);
        std::string plain = name_of(tag);
        // Needed beside the length check, since the marker for null has six characters and would
        // pass it.
        EXPECT_NE(plain, "<null>");
        EXPECT_LE(plain.size(), 30u);
        std::string special = name_of(NQX_SPECIAL_TAG(tag));
        EXPECT_NE(special, "<null>");
        EXPECT_LE(special.size(), 30u);
        // rfind from position 0 can match only at the start, so this tests for the prefix, whose
        // eight characters count towards the 30.
        EXPECT_EQ(special.rfind("Special ", 0), 0u);
    }
}

// Checks exact names, and that a tag without a name has none in its special form either, which is
// why 500 appears in both forms.
TEST(TagNames, ExamplesAndUnknownTags) {
    struct Case {
        uint16_t tag;
        const char *name;
    };
    const Case cases[] = {
        {NQX_TAG_RASTER_GROUP, "Raster Image Group"},
        {NQX_TAG_SD_GROUP, "Scientific Data Group"},
        {NQX_TAG_VGROUP, "Vgroup"},
        {NQX_SPECIAL_TAG(NQX_TAG_SD_DATA), "Special Scientific Data"},
        {500, "<null>"},
        {NQX_SPECIAL_TAG(500), "<null>"},
        {0, "<null>"},
        {0xC000 | NQX_TAG_VGROUP, "<null>"},  // tags from 32768 have no special form
    };
    for (const auto &c : cases) {
        // Shows the tag in a failure message, where the names alone wouldn't tell two unnamed
        // cases apart.
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(name_of(c.tag), c.name);
    }
}

}  // namespace
