// The annotation reads by file name go through the file that the calls by
// name keep open: it counts as held open afterwards, and what another writer
// changes in the file is seen by the next read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "nqx.h"
#include "support/support.h"

namespace {

using nqxtest::TempDir;

constexpr uint16_t kTag = 700;
constexpr int kElements = 40;

void make_labelled(const std::string &path, const std::string &prefix = "label ") {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    const uint8_t byte = 7;
    for (uint16_t ref = 1; ref <= kElements; ref++) ASSERT_EQ(Hputelement(fid, kTag, ref, &byte, 1), 1);
    ASSERT_EQ(Hclose(fid), 0);
    for (uint16_t ref = 1; ref <= kElements; ref++) {
        const std::string text = prefix + std::to_string(ref);
        ASSERT_EQ(DFANputlabel(path.c_str(), kTag, ref, text.c_str()), 0) << HEstring(HEvalue(1));
    }
}

std::string label(const std::string &path, uint16_t ref) {
    char text[64];
    if (DFANgetlabel(path.c_str(), kTag, ref, text, sizeof text) < 0) return "(none)";
    return text;
}

TEST(AnnotationByName, TheFileReadStaysHeldOpen) {
    TempDir dir;
    const std::string a = dir.file("a.nqx"), b = dir.file("b.nqx");
    make_labelled(a);
    make_labelled(b);
    for (uint16_t ref = 1; ref <= kElements; ref++) {
        EXPECT_EQ(DFANgetlablen(b.c_str(), kTag, ref), static_cast<int32_t>(("label " + std::to_string(ref)).size()));
        EXPECT_EQ(label(b, ref), "label " + std::to_string(ref));
    }
    EXPECT_EQ(label(b, kElements + 1), "(none)");
    // b is the file the calls by name keep: an external element into it is refused.
    int32_t fa = Hopen(a.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fa, -1);
    EXPECT_EQ(HXcreate(fa, kTag, 100, b.c_str(), 0, 16), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_EXTERNAL_SELF);
    EXPECT_EQ(Hclose(fa), 0);
}

TEST(AnnotationByName, ChangesOfTheKeptFileAreSeen) {
    TempDir dir;
    const std::string path = dir.file("f.nqx"), other = dir.file("other.nqx");
    make_labelled(path);
    ASSERT_EQ(label(path, 3), "label 3");
    // Labelled further through an identifier of its own.
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    const uint8_t byte = 9;
    ASSERT_EQ(Hputelement(fid, kTag, 500, &byte, 1), 1);
    ASSERT_EQ(Hclose(fid), 0);
    ASSERT_EQ(DFANputlabel(path.c_str(), kTag, 500, "late"), 0);
    EXPECT_EQ(label(path, 500), "late");
    EXPECT_EQ(label(path, 3), "label 3");
    // Replaced by another file under the same name.
    make_labelled(other, "other ");
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(label(path, 3), "other 3");
    EXPECT_EQ(label(path, 500), "(none)");
}

}  // namespace
