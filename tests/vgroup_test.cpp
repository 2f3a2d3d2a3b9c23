// Vgroups: attach/detach round trips, members, name and class, bad refs and
// damaged vgroup elements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nqx.h"
#include "support.h"

namespace {

// Fixture for the vgroup tests, giving each test its own directory. As in the vdata fixture, dir
// has to be initialised before path, which is built from it.
class VgroupTest : public ::testing::Test {
protected:
    nqxtest::TempDir dir;
    std::string path = dir.file("v.nqx");
};

// Builds one vgroup inside another, then checks it twice: through the open attachments, and after
// closing and opening the file for reading. The refs are kept across the close because attachment
// identifiers end with their attachment.
TEST_F(VgroupTest, NewVgroupRoundTripsNameClassAndMembers) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Vinitialize(fid), 0);
    int32_t outer = Vattach(fid, -1, "w");
    int32_t inner = Vattach(fid, -1, "w");
    ASSERT_NE(outer, -1);
    ASSERT_NE(inner, -1);
    int32_t outer_ref = VQueryref(outer);
    int32_t inner_ref = VQueryref(inner);
    EXPECT_GT(outer_ref, 0);
    EXPECT_GT(inner_ref, 0);
    EXPECT_NE(outer_ref, inner_ref);  // two new vgroups attached at once get their own refs
    EXPECT_EQ(Vsetname(outer, "grid"), 0);
    EXPECT_EQ(Vsetclass(outer, "mesh"), 0);
    EXPECT_EQ(Vsetname(inner, "cell"), 0);
    EXPECT_EQ(Vinsert(outer, inner), 0);
    EXPECT_EQ(Vinsert(outer, inner), -1);  // already a member
    EXPECT_EQ(HEvalue(1), NQX_E_EXISTS);
    EXPECT_EQ(Vinsert(outer, outer), -1);  // not itself
    // The new attachment has another identifier but the same ref, so the check for self-membership
    // has to compare what is attached and not the identifiers.
    int32_t again = Vattach(fid, outer_ref, "r");  // nor itself attached a second time
    ASSERT_NE(again, -1);
    EXPECT_EQ(Vinsert(outer, again), -1);
    EXPECT_EQ(Vdetach(again), 0);
    // Of the four Vinsert calls only the first counted. The refused ones added nothing.
    EXPECT_EQ(Vntagrefs(outer), 1);
    EXPECT_EQ(Vdetach(inner), 0);
    EXPECT_EQ(Vdetach(outer), 0);
    EXPECT_EQ(Vfinish(fid), 0);
    ASSERT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Vinitialize(fid), 0);
    // An existing vgroup is answered with its own ref.
    EXPECT_EQ(vexistvg(fid, static_cast<uint16_t>(outer_ref)), outer_ref);
    int32_t vg = Vattach(fid, outer_ref, "r");
    ASSERT_NE(vg, -1);
    char name[NQX_VG_NAME_MAX + 1];
    char vgclass[NQX_VG_NAME_MAX + 1];
    EXPECT_EQ(Vgetname(vg, name), 0);
    EXPECT_EQ(Vgetclass(vg, vgclass), 0);
    EXPECT_STREQ(name, "grid");
    EXPECT_STREQ(vgclass, "mesh");
    ASSERT_EQ(Vntagrefs(vg), 1);
    // The arrays have room for two members but only one exists. The -5 marks let the test see that
    // the second slot was not touched.
    int32_t tags[2] = {-5, -5}, refs[2] = {-5, -5};
    EXPECT_EQ(Vgettagrefs(vg, tags, refs, 2), 1);
    EXPECT_EQ(tags[0], NQX_TAG_VGROUP);
    EXPECT_EQ(refs[0], inner_ref);
    EXPECT_EQ(tags[1], -5);  // nothing past the members
    // Read-only attachments refuse changes.
    EXPECT_EQ(Vsetname(vg, "x"), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ACCESS_MODE);
    // Refused on two grounds, as the attachment is read-only and the member is the vgroup itself,
    // so only the failure is checked and not the error code.
    EXPECT_EQ(Vinsert(vg, vg), -1);
    EXPECT_EQ(Vdetach(vg), 0);
    EXPECT_EQ(Vdetach(vg), -1);  // already detached
    EXPECT_EQ(Vattach(fid, -1, "w"), -1);  // file is read-only
    Vfinish(fid);
    Hclose(fid);
}

// Follows when a change becomes visible. A writing attachment keeps its changes to itself until
// Vdetach or Vfinish, and a later reading attachment sees what the element holds at that moment.
TEST_F(VgroupTest, ChangesUnderWriteReachTheFileAtDetach) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    int32_t a = Vattach(fid, -1, "w");
    int32_t b = Vattach(fid, -1, "w");
    int32_t aref = VQueryref(a), bref = VQueryref(b);
    // Detaching stores both vgroups while they are still empty, which is what lets them be
    // attached again by ref.
    Vdetach(a);
    Vdetach(b);
    // Reattach a for writing and link b into it.
    a = Vattach(fid, aref, "w");
    b = Vattach(fid, bref, "r");
    ASSERT_NE(a, -1);
    ASSERT_NE(b, -1);
    EXPECT_EQ(Vinsert(a, b), 0);
    Vdetach(b);
    // Until detach the element holds the old, empty vgroup.
    int32_t r = Vattach(fid, aref, "r");
    EXPECT_EQ(Vntagrefs(r), 0);
    Vdetach(r);
    EXPECT_EQ(Vdetach(a), 0);
    // A fresh attachment is needed, since r was detached and the member reached the element only
    // with the detach of a.
    r = Vattach(fid, aref, "r");
    EXPECT_EQ(Vntagrefs(r), 1);
    Vdetach(r);
    // Vfinish writes what is still attached through the file identifier.
    b = Vattach(fid, bref, "w");
    Vsetname(b, "kept");
    EXPECT_EQ(Vfinish(fid), 0);
    EXPECT_EQ(Vdetach(b), -1);  // detached by Vfinish
    // Vattach works again straight after Vfinish, with no Vinitialize in between.
    r = Vattach(fid, bref, "r");
    char name[NQX_VG_NAME_MAX + 1];
    EXPECT_EQ(Vgetname(r, name), 0);
    EXPECT_STREQ(name, "kept");
    Vdetach(r);
    Hclose(fid);
}

TEST_F(VgroupTest, BadRefsAndArgumentsFail) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    // This ref is in use, but only by an element with tag 500. A lookup by ref without the vgroup
    // tag would wrongly find it.
    uint16_t plain = Hnewref(fid);
    ASSERT_EQ(Hputelement(fid, 500, plain, "abc", 3), 3);
    struct Case {
        int32_t ref;
        const char *access;
    };
    // 65536 and 70000 do not fit a 16-bit ref: cut down they would become 0 and 4464. The access
    // is varied as well, so a bad ref is refused for "w" as for "r".
    const Case cases[] = {
        {-1, "r"},      // a new vgroup needs "w"
        {0, "r"},       {65536, "r"}, {70000, "w"}, {-2, "w"},
        {plain, "r"},   // no vgroup with that ref
        {1, "x"},       {1, nullptr},
    };
    for (const auto &c : cases) {
        // A std::string cannot be built from a null pointer, so the null access gets a text of its
        // own in the trace.
        SCOPED_TRACE(std::to_string(c.ref) + (c.access ? c.access : "(null)"));
        EXPECT_EQ(Vattach(fid, c.ref, c.access), -1);
    }
    EXPECT_EQ(vexistvg(fid, plain), -1);
    EXPECT_EQ(vexistvg(fid, 0), -1);
    EXPECT_EQ(Vattach(fid + 12345, -1, "w"), -1);
    EXPECT_EQ(VQueryref(12345), -1);
    EXPECT_EQ(Vntagrefs(12345), -1);

    int32_t vg = Vattach(fid, -1, "w");
    ASSERT_NE(vg, -1);
    std::string long_name(NQX_VG_NAME_MAX + 1, 'n');
    EXPECT_EQ(Vsetname(vg, long_name.c_str()), -1);
    // Dropping one character leaves exactly NQX_VG_NAME_MAX, the longest name allowed.
    EXPECT_EQ(Vsetname(vg, long_name.substr(1).c_str()), 0);
    EXPECT_EQ(Vinsert(vg, fid), -1);  // a file identifier is no member
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ID);
    int32_t tags[1], refs[1];
    // A negative limit and a null array are errors, but a limit of 0 is a valid request that
    // returns 0.
    EXPECT_EQ(Vgettagrefs(vg, tags, refs, -1), -1);
    EXPECT_EQ(Vgettagrefs(vg, nullptr, refs, 1), -1);
    EXPECT_EQ(Vgettagrefs(vg, tags, refs, 0), 0);
    EXPECT_EQ(Vdetach(vg), 0);
    Hclose(fid);
}

// A member is stored as a tag and ref only, with nothing to say which file it belongs to. A vgroup
// from f2 would be looked up in f1, so Vinsert has to refuse it and leave the count at 0.
TEST_F(VgroupTest, MembersFromAnotherFileAreRefused) {
    std::string other = dir.file("w.nqx");
    int32_t f1 = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t f2 = Hopen(other.c_str(), NQX_ACC_CREATE, 0);
    int32_t a = Vattach(f1, -1, "w");
    int32_t b = Vattach(f2, -1, "w");
    EXPECT_EQ(Vinsert(a, b), -1);
    EXPECT_EQ(Vntagrefs(a), 0);
    Vdetach(a);
    Vdetach(b);
    Hclose(f1);
    Hclose(f2);
}

TEST_F(VgroupTest, DamagedVgroupElementsAreRefused) {
    // Writes a 16-bit big-endian length and then the characters of s. The length is passed
    // separately so that it can be false: text(9, "g") claims nine characters and supplies one.
    auto text = [](uint16_t n, const char *s) {
        std::vector<uint8_t> v = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        v.insert(v.end(), s, s + std::strlen(s));
        return v;
    };
    auto cat = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // A member count of 1, then a tag of 0x07AD and a ref of 9, each in two bytes. This test
    // stores no element with ref 9, and the good case attaches all the same, so members are not
    // looked up at attach.
    const std::vector<uint8_t> one_member = {0, 1, 0x07, 0xAD, 0, 9};
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool good;
    };
    // A good element is two texts, a member count and four bytes per member, here 3 + 2 + 2 + 4 =
    // 11 bytes. The count of 2 is followed by one member only, and the 65-character name has a
    // correct length, so it is refused for being too long and not for running past the end.
    const Case cases[] = {
        {"well formed", cat({text(1, "g"), text(0, ""), one_member}), true},
        {"empty element", {}, false},
        {"name runs past the end", cat({text(9, "g")}), false},
        {"name too long", cat({text(65, std::string(65, 'x').c_str()), text(0, ""), {0, 0}}), false},
        {"member count too large", cat({text(0, ""), text(0, ""), {0, 2, 0x07, 0xAD, 0, 9}}), false},
        {"trailing bytes", cat({text(0, ""), text(0, ""), one_member, {0}}), false},
        {"member cut short", cat({text(0, ""), text(0, ""), {0, 1, 0x07}}), false},
    };
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    uint16_t ref = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one open file, so each gets a ref of its own, from 101 to 107.
        ref++;
        ASSERT_EQ(Hputelement(fid, NQX_TAG_VGROUP, ref, c.bytes.data(),
                              static_cast<int32_t>(c.bytes.size())),
                  static_cast<int32_t>(c.bytes.size()));
        int32_t vg = Vattach(fid, ref, "r");
        EXPECT_EQ(vg != -1, c.good);
        // vexistvg gives -1 for a damaged vgroup, so it agrees with Vattach. vexistvs differs: it
        // still finds a vdata whose header cannot be attached.
        EXPECT_EQ(vexistvg(fid, ref) != -1, c.good);
        if (vg != -1) {
            EXPECT_EQ(Vntagrefs(vg), 1);
            Vdetach(vg);
        }
    }
    Hclose(fid);
}

}  // namespace
