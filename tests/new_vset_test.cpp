// New vgroups and vdatas reach the file only whole: until then their refs are
// reserved, not written, and a write that fails at any point leaves either no
// new object or a complete one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nqx.h"
#include "support.h"
#include "write_faults.h"

using namespace nqxtest;

namespace {

class NewVset : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("v.nqx");

    int32_t open_new() {
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        EXPECT_NE(fid, -1);
        EXPECT_EQ(Vinitialize(fid), 0);
        return fid;
    }
};

// Attached and not yet written, new objects hold refs of their own that no
// element has, that Hnewref does not hand out, and that their detach gives back.
TEST_F(NewVset, RefsReservedWithoutElements) {
    int32_t fid = open_new();
    int32_t vg1 = Vattach(fid, -1, "w");
    int32_t vs = VSattach(fid, -1, "w");
    int32_t vg2 = Vattach(fid, -1, "w");
    ASSERT_NE(vg1, -1);
    ASSERT_NE(vs, -1);
    ASSERT_NE(vg2, -1);
    const std::vector<int32_t> refs = {VQueryref(vg1), VSQueryref(vs), VQueryref(vg2)};
    const int32_t next = Hnewref(fid);
    for (size_t i = 0; i < refs.size(); i++) {
        EXPECT_GT(refs[i], 0);
        EXPECT_NE(refs[i], next);
        for (size_t j = i + 1; j < refs.size(); j++) EXPECT_NE(refs[i], refs[j]);
    }
    EXPECT_EQ(Hexist(fid, NQX_TAG_VGROUP, static_cast<uint16_t>(refs[0])), -1);
    EXPECT_EQ(Hexist(fid, NQX_TAG_VDATA_HEADER, static_cast<uint16_t>(refs[1])), -1);
    ASSERT_EQ(VSfdefine(vs, "x", NQX_NT_INT32, 1), 0);
    ASSERT_EQ(VSsetfields(vs, "x"), 0);
    ASSERT_EQ(VSsetname(vs, "table"), 0);
    EXPECT_EQ(Hexist(fid, NQX_TAG_VDATA_HEADER, static_cast<uint16_t>(refs[1])), -1);  // not until records
    int32_t values[2] = {5, 6};
    ASSERT_EQ(VSwrite(vs, values, 2, NQX_FULL_INTERLACE), 2);
    ASSERT_EQ(VSwrite(vs, values, 2, NQX_FULL_INTERLACE), 2);
    EXPECT_EQ(Hexist(fid, NQX_TAG_VDATA_HEADER, static_cast<uint16_t>(refs[1])), -1);  // not until the detach
    ASSERT_EQ(Vsetname(vg1, "one"), 0);
    EXPECT_EQ(Vdetach(vg1), 0);
    EXPECT_EQ(Hexist(fid, NQX_TAG_VGROUP, static_cast<uint16_t>(refs[0])), 0);
    EXPECT_EQ(VSdetach(vs), 0);
    EXPECT_EQ(Hexist(fid, NQX_TAG_VDATA_HEADER, static_cast<uint16_t>(refs[1])), 0);
    EXPECT_EQ(Vdetach(vg2), 0);  // written at the detach, empty as it was made
    EXPECT_EQ(Hexist(fid, NQX_TAG_VGROUP, static_cast<uint16_t>(refs[2])), 0);
    EXPECT_EQ(Vfinish(fid), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// What a reopened file holds of a new vgroup or vdata after a run with one
// failing write: nothing, or the whole object.
struct Outcome {
    bool vgroup_whole = false, vgroup_absent = false;
    bool vdata_whole = false, vdata_absent = false;
};

Outcome inspect(const std::string &path, int32_t vg_ref, int32_t vs_ref, int32_t members) {
    Outcome o;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1);
    if (fid == -1) return o;
    EXPECT_EQ(Vinitialize(fid), 0);
    o.vgroup_absent = Hexist(fid, NQX_TAG_VGROUP, static_cast<uint16_t>(vg_ref)) == -1;
    if (int32_t vg = Vattach(fid, vg_ref, "r"); vg != -1) {
        char name[NQX_VG_NAME_MAX + 1] = {};
        o.vgroup_whole = Vgetname(vg, name) == 0 && std::string(name) == "grid" && Vntagrefs(vg) == members;
        EXPECT_EQ(Vdetach(vg), 0);
    }
    o.vdata_absent = Hexist(fid, NQX_TAG_VDATA_HEADER, static_cast<uint16_t>(vs_ref)) == -1;
    if (int32_t vs = VSattach(fid, vs_ref, "r"); vs != -1) {
        char name[NQX_VS_NAME_MAX + 1] = {};
        int32_t got[3] = {};
        o.vdata_whole = VSgetname(vs, name) == 0 && std::string(name) == "rows" && VSelts(vs) == 3 &&
                        VSsetfields(vs, "x") == 0 && VSread(vs, got, 3, NQX_FULL_INTERLACE) == 3 && got[0] == 1 &&
                        got[1] == 2 && got[2] == 3;
        EXPECT_EQ(VSdetach(vs), 0);
    }
    EXPECT_EQ(Vfinish(fid), 0);
    EXPECT_EQ(Hclose(fid), 0);
    return o;
}

// A vgroup listing a vdata, both new, made with the n-th write failing for
// every n: the calls report the failure, and the file holds each object
// whole (the vgroup with the member it was given) or not at all.
TEST_F(NewVset, FailingWriteLeavesNoneOrWhole) {
    int failures = 0;
    for (int skip = 0;; skip++) {
        SCOPED_TRACE("failing write " + std::to_string(skip + 1));
        int32_t fid = open_new();
        ASSERT_EQ(Hclose(fid), 0);
        fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
        ASSERT_NE(fid, -1);
        ASSERT_EQ(Vinitialize(fid), 0);
        int32_t vg_ref = -1, vs_ref = -1;
        bool ok = true;
        int refused = 0;
        int32_t members = 0;
        {
            WriteFaults faults(skip, true);
            int32_t vg = Vattach(fid, -1, "w");
            int32_t vs = VSattach(fid, -1, "w");
            ASSERT_NE(vg, -1);
            ASSERT_NE(vs, -1);
            vg_ref = VQueryref(vg);
            vs_ref = VSQueryref(vs);
            ASSERT_EQ(VSfdefine(vs, "x", NQX_NT_INT32, 1), 0);
            ASSERT_EQ(VSsetfields(vs, "x"), 0);
            ASSERT_EQ(VSsetname(vs, "rows"), 0);
            int32_t values[3] = {1, 2, 3};
            ok = VSwrite(vs, values, 3, NQX_FULL_INTERLACE) == 3 && ok;
            ok = VSdetach(vs) == 0 && ok;
            ASSERT_EQ(Vsetname(vg, "grid"), 0);
            int32_t member = VSattach(fid, vs_ref, "r");
            if (member != -1) {
                if (Vinsert(vg, member) == 0) members = 1;
                ok = VSdetach(member) == 0 && ok;
            }
            ok = Vdetach(vg) == 0 && ok;
            ok = Vfinish(fid) == 0 && ok;
            ok = Hclose(fid) == 0 && ok;
            refused = faults.refused();
        }
        Outcome o = inspect(path, vg_ref, vs_ref, members);
        EXPECT_TRUE(o.vgroup_absent || o.vgroup_whole);
        EXPECT_TRUE(o.vdata_absent || o.vdata_whole);
        if (refused == 0) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(o.vgroup_whole);
            EXPECT_TRUE(o.vdata_whole);
            break;
        }
        failures++;
        EXPECT_FALSE(ok);
    }
    EXPECT_GE(failures, 4);
}

// A new vdata whose records could not be written is not written at its
// detach either, and the detach says so.
TEST_F(NewVset, VdataWithoutItsRecordsIsNotWritten) {
    int32_t fid = open_new();
    int32_t vs = VSattach(fid, -1, "w");
    ASSERT_NE(vs, -1);
    const uint16_t ref = static_cast<uint16_t>(VSQueryref(vs));
    ASSERT_EQ(VSfdefine(vs, "x", NQX_NT_INT32, 1), 0);
    ASSERT_EQ(VSsetfields(vs, "x"), 0);
    int32_t values[2] = {1, 2};
    {
        WriteFaults faults(0);
        EXPECT_EQ(VSwrite(vs, values, 2, NQX_FULL_INTERLACE), -1);
    }
    EXPECT_EQ(VSdetach(vs), -1);
    EXPECT_EQ(Hexist(fid, NQX_TAG_VDATA_HEADER, ref), -1);
    EXPECT_EQ(Hexist(fid, NQX_TAG_VDATA_STORAGE, ref), -1);
    EXPECT_EQ(Hclose(fid), 0);
}

}  // namespace
