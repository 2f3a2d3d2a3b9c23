// Files written by an earlier build of the library (tests/fixtures, see its
// README.md) read back as the contents they were written with: every change
// to how the library reads the format must keep them so.  Each file is read
// through a copy, and the copy must be unchanged at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "element_fixtures.h"
#include "fixture_contents.h"
#include "nqx.h"
#include "support.h"

#ifndef NQX_FIXTURE_DIR
#error "NQX_FIXTURE_DIR must name the folder of the committed fixture files"
#endif

namespace {

using nqxfixture::Bytes;

// A copy of the fixture (and of the external file beside it) in a fresh
// directory, so that a fault can never change a committed file.
class Fixture : public ::testing::Test {
protected:
    nqxtest::TempDir dir;
    // Copies the named fixture and the external file into dir and returns the path of the
    // fixture's copy. Only the named file must be non-empty, and only its bytes are kept for the
    // comparison in TearDown. The check is an EXPECT because ASSERT macros cannot be used in a
    // function that returns a value; with a missing fixture the test therefore goes on and stops
    // at its own check of Hopen.
    std::string open_copy(const std::string &name) {
        for (const std::string &f : {name, std::string(nqxfixture::kExternalPath)}) {
            auto bytes = nqxtest::read_file(std::string(NQX_FIXTURE_DIR) + "/" + f);
            if (f == name) {
                EXPECT_FALSE(bytes.empty()) << "missing fixture " << f;
                original_ = bytes;
            }
            nqxtest::write_file(dir.file(f), bytes);
        }
        path_ = dir.file(name);
        return path_;
    }
    // Runs even when an ASSERT ended the test body early. After a full run the file is already
    // closed, so anything written by Hclose would be caught too. An empty path_ means that
    // open_copy never finished and there is nothing to compare.
    void TearDown() override {
        if (!path_.empty()) {
            EXPECT_EQ(nqxtest::read_file(path_), original_) << "reading changed the file";
        }
    }

private:
    std::string path_;
    Bytes original_;
};

// Return codes are not checked here. kind starts at -1, so a lookup that fills in nothing gives -1
// to the caller's comparison.
int16_t kind_of(int32_t fid, uint16_t tag, uint16_t ref) {
    int32_t aid = Hstartread(fid, tag, ref);
    int16_t kind = -1;
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &kind);
    Hendaccess(aid);
    return kind;
}

// The access is ended before the result is returned, so callers have no identifier to release. For
// a chunked element, cdims is memory that the caller must free, as ChunkedReadBack does.
nqx_special_info info_of(int32_t fid, uint16_t tag, uint16_t ref) {
    nqx_special_info info{};
    int32_t aid = Hstartread(fid, tag, ref);
    EXPECT_EQ(HDget_special_info(aid, &info), 0);
    Hendaccess(aid);
    return info;
}

TEST_F(Fixture, ElementsReadBack) {
    using namespace nqxfixture;
    auto path = open_copy("elements.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1) << HEstring(HEvalue(1));
    uint32_t major = 0, minor = 9, release = 9;
    char version[81];
    ASSERT_EQ(Hgetfileversion(fid, &major, &minor, &release, version), 0);
    // These are the version numbers and text stored in the fixture, not those of the running
    // library, so they stay as they are when the library's version moves on.
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(std::string(version), "NQX storage library 1.0.0");
    // Tag 0 counts every slot, empty ones included, so 20 is the size of the directory and not the
    // number of elements in use.
    EXPECT_EQ(Hnumber(fid, 0), 20);  // five chained blocks of 4 DDs

    EXPECT_EQ(nqxtest::read_element(fid, kElementTag, 1), plain_data());
    EXPECT_EQ(nqxtest::read_element(fid, kElementTag + 1, 1), plain_data());  // the duplicate
    EXPECT_EQ(kind_of(fid, kElementTag, 1), NQX_SPECIAL_NONE);

    EXPECT_EQ(nqxtest::read_element(fid, kElementTag, 2), linked_data());
    EXPECT_EQ(kind_of(fid, kElementTag, 2), NQX_SPECIAL_LINKED);
    auto linked = info_of(fid, kElementTag, 2);
    // Block 0 has a length of its own, here 5, while the blocks after it are block_len bytes each.
    // nblocks is the number of entries in one link table, not the number of blocks in the element.
    EXPECT_EQ(linked.first_len, 5);
    EXPECT_EQ(linked.block_len, kLinkedBlock);
    EXPECT_EQ(linked.nblocks, kLinkedPerTable);

    EXPECT_EQ(nqxtest::read_element(fid, kElementTag, 3), external_data());
    EXPECT_EQ(kind_of(fid, kElementTag, 3), NQX_SPECIAL_EXTERNAL);
    auto external = info_of(fid, kElementTag, 3);
    EXPECT_EQ(external.offset, kExternalOffset);
    EXPECT_STREQ(external.path, kExternalPath);

    // Ref 4 is present but empty: the length must be 0, not the -1 of a failure.
    EXPECT_EQ(Hlength(fid, kElementTag, 4), 0);
    ASSERT_EQ(Hclose(fid), 0);
}

TEST_F(Fixture, CompressedReadBack) {
    auto path = open_copy("compressed.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1) << HEstring(HEvalue(1));
    for (const auto &e : nqxfixture::compressed_elements()) {
        SCOPED_TRACE(e.ref);
        // Success is checked apart from the bytes, so a failed read cannot pass just because what
        // it returned happens to match.
        bool ok = false;
        EXPECT_EQ(nqxtest::read_element(fid, nqxfixture::kCompressedTag, e.ref, &ok), e.data);
        EXPECT_TRUE(ok) << HEstring(nqxtest::last_read_error());
        EXPECT_EQ(kind_of(fid, nqxfixture::kCompressedTag, e.ref), NQX_SPECIAL_COMPRESSED);
        auto info = info_of(fid, nqxfixture::kCompressedTag, e.ref);
        EXPECT_EQ(info.comp_type, e.type);
        EXPECT_EQ(info.comp_params.words[0], e.word0);
        // length is the size of the data once uncompressed, not that of the stored stream.
        EXPECT_EQ(info.length, static_cast<int32_t>(e.data.size()));
    }
    ASSERT_EQ(Hclose(fid), 0);
}

TEST_F(Fixture, ChunkedReadBack) {
    auto path = open_copy("chunked.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1) << HEstring(HEvalue(1));
    for (const auto &e : nqxfixture::chunked_elements()) {
        SCOPED_TRACE(e.ref);
        bool ok = false;
        EXPECT_EQ(nqxtest::read_element(fid, nqxfixture::kChunkedTag, e.ref, &ok), e.whole());
        EXPECT_TRUE(ok) << HEstring(nqxtest::last_read_error());
        EXPECT_EQ(kind_of(fid, nqxfixture::kChunkedTag, e.ref), NQX_SPECIAL_CHUNKED);
        auto info = info_of(fid, nqxfixture::kChunkedTag, e.ref);
        EXPECT_EQ(info.comp_type, e.type);
        EXPECT_EQ(info.comp_params.words[0], e.word0);
        // This must stop the test on a mismatch, since the loop below indexes cdims by the number
        // of dimensions expected.
        ASSERT_EQ(info.ndims, static_cast<int32_t>(e.chunk_dims.size()));
        for (size_t i = 0; i < e.chunk_dims.size(); i++) EXPECT_EQ(info.cdims[i], e.chunk_dims[i]);
        std::free(info.cdims);
    }
    ASSERT_EQ(Hclose(fid), 0);
}

TEST_F(Fixture, ObjectsReadBack) {
    using namespace nqxfixture;
    auto path = open_copy("objects.nqx");
    char buf[256];
    // These calls take a path, so they come before the file is opened here. The value returned is
    // the text's length without its NUL, though buf does receive one, which EXPECT_STREQ relies
    // on.
    EXPECT_EQ(DFANgetlabel(path.c_str(), kAnnotatedTag, kAnnotatedRef, buf, sizeof buf),
              static_cast<int32_t>(std::strlen(kLabel)));
    EXPECT_STREQ(buf, kLabel);
    EXPECT_EQ(DFANgetdesc(path.c_str(), kAnnotatedTag, kAnnotatedRef, buf, sizeof buf),
              static_cast<int32_t>(std::strlen(kDesc)));
    EXPECT_STREQ(buf, kDesc);

    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1) << HEstring(HEvalue(1));
    EXPECT_GE(DFANgetfid(fid, buf, sizeof buf, 1), 0);
    EXPECT_STREQ(buf, kFileLabel);
    EXPECT_GE(DFANgetfds(fid, buf, sizeof buf, 1), 0);
    EXPECT_STREQ(buf, kFileDesc);

    int32_t g = DFdiread(fid, kGroupTag, kGroupRef);
    ASSERT_NE(g, -1);
    std::vector<std::pair<uint16_t, uint16_t>> members;
    // Members come back in stored order, which the comparison includes. Reading until DFdiget
    // fails also releases the group identifier, so no separate call is needed.
    uint16_t tag, ref;
    while (DFdiget(g, &tag, &ref) == 0) members.emplace_back(tag, ref);
    EXPECT_EQ(members, group_members());

    ASSERT_EQ(Vinitialize(fid), 0);
    // The vgroup "grid" (the one with a class) and its members.
    int32_t grid = -1;
    // The vgroup is searched for by name, so its ref is not fixed here; refs 1 to 19 are tried and
    // unused ones skipped. The match stays attached as grid, and the others are detached at once.
    for (int32_t r = 1; r < 20 && grid == -1; r++) {
        if (vexistvg(fid, static_cast<uint16_t>(r)) == -1) continue;
        int32_t vg = Vattach(fid, r, "r");
        char name[NQX_VG_NAME_MAX + 1];
        Vgetname(vg, name);
        if (std::string(name) == "grid") grid = vg;
        else Vdetach(vg);
    }
    ASSERT_NE(grid, -1);
    char vgclass[NQX_VG_NAME_MAX + 1];
    ASSERT_EQ(Vgetclass(grid, vgclass), 0);
    EXPECT_STREQ(vgclass, "mesh");
    ASSERT_EQ(Vntagrefs(grid), 2);
    // The members are ordered: entry 0 is the vdata and entry 1 the inner vgroup. That is why
    // refs[1] goes to Vattach and refs[0] to VSattach below. Refs are plain numbers and remain
    // usable after grid is detached.
    int32_t tags[2], refs[2];
    ASSERT_EQ(Vgettagrefs(grid, tags, refs, 2), 2);
    EXPECT_EQ(tags[0], NQX_TAG_VDATA_HEADER);
    EXPECT_EQ(tags[1], NQX_TAG_VGROUP);
    int32_t cell = Vattach(fid, refs[1], "r");
    char name[NQX_VG_NAME_MAX + 1];
    ASSERT_EQ(Vgetname(cell, name), 0);
    EXPECT_STREQ(name, "cell");
    EXPECT_EQ(Vntagrefs(cell), 0);
    Vdetach(cell);
    Vdetach(grid);

    int32_t vs = VSattach(fid, refs[0], "r");
    ASSERT_NE(vs, -1);
    ASSERT_EQ(VSgetname(vs, name), 0);
    EXPECT_STREQ(name, "xy");
    ASSERT_EQ(VSnfields(vs), 3);
    // Field indexes start at 0, so 2 is the last of the three fields.
    EXPECT_STREQ(VSfieldname(vs, 2), "N");
    EXPECT_EQ(VSfieldtype(vs, 1), NQX_NT_INT16);
    EXPECT_EQ(VSfieldorder(vs, 1), 2);
    const auto want = records();
    ASSERT_EQ(VSelts(vs), static_cast<int32_t>(want.size()));
    // A packed record takes 11 bytes: 4 for x, 2 times 2 for y and 3 for n. Record 1 thus starts
    // at byte 11, with its y at 15 and its n at 19.
    std::vector<uint8_t> packed(want.size() * 11);
    // VSread returns the number of records, not bytes; the fixture holds five.
    ASSERT_EQ(VSread(vs, packed.data(), static_cast<int32_t>(want.size()), NQX_FULL_INTERLACE), 5);
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        // Each field is copied on its own because the struct may contain padding that the packed
        // bytes lack, and because a field at an offset such as 11 is not aligned for direct
        // access.
        Record r{};
        std::memcpy(&r.x, &packed[i * 11], 4);
        std::memcpy(r.y, &packed[i * 11 + 4], 4);
        std::memcpy(r.n, &packed[i * 11 + 8], 3);
        EXPECT_EQ(r.x, want[i].x);
        EXPECT_EQ(r.y[0], want[i].y[0]);
        EXPECT_EQ(r.y[1], want[i].y[1]);
        // Only three characters are stored, with no NUL after them, so the length is given
        // explicitly.
        EXPECT_EQ(std::string(r.n, 3), std::string(want[i].n, 3));
    }
    // Closing goes in the reverse order of opening: the vdata, then the Vinitialize session, then
    // the file.
    VSdetach(vs);
    Vfinish(fid);
    ASSERT_EQ(Hclose(fid), 0);
}

}  // namespace
