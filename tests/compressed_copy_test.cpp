// HCcopy: a compressed element copied into another file as it is stored
// (judged on the files' bytes), of every type, and the refusals that leave
// the other file as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "element_fixtures.h"
#include "nqx.h"
#include "support.h"

using namespace nqxtest;

namespace {

// The base tag under which each compressed element here is written. The DD of a compressed element
// carries NQX_SPECIAL_TAG(kTag) instead, so searches through raw DDs compare against that form.
constexpr uint16_t kTag = 702;

// Creates the element, writes it in one call and ends the access, which leaves a finished stream
// before the file is closed. A failed ASSERT returns from this helper alone, so the calling test
// goes on after it.
void put_compressed(int32_t fid, uint16_t ref, int32_t type, const nqx_comp_params &p,
                    const std::vector<uint8_t> &data) {
    int32_t aid = HCcreate(fid, kTag, ref, NQX_MODEL_STANDARD, type, &p);
    ASSERT_NE(aid, -1) << HEstring(HEvalue(1));
    // With no data the expected count is 0, so the "empty" case still passes through a write.
    ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(data.size()), data.data()), static_cast<int32_t>(data.size()));
    ASSERT_EQ(Hendaccess(aid), 0);
}

TEST(CompressedCopy, TheStoredFormOfEveryTypeIsCopied) {
    struct Case {
        const char *name;
        int32_t type;
        nqx_comp_params params;
        size_t n;
    };
    // The braces zero the parameters, so a type that sets no field, such as rle, passes zeros and
    // not leftover memory.
    nqx_comp_params rle{}, deflate{}, skphuff{}, jpeg{};
    deflate.deflate.level = 9;
    skphuff.skphuff.skip_size = 2;
    // The last two values, 16 and 24, must agree with the 16 * 24 = 384 bytes that the jpeg case
    // writes.
    jpeg.jpeg = {60, 1, 16, 24};
    const Case cases[] = {{"rle", NQX_COMP_RLE, rle, 700},
                          {"deflate", NQX_COMP_DEFLATE, deflate, 900},
                          {"skphuff", NQX_COMP_SKPHUFF, skphuff, 600},
                          {"jpeg", NQX_COMP_JPEG, jpeg, 16 * 24},
                          {"empty", NQX_COMP_DEFLATE, deflate, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string from = dir.file("from.nqx"), to = dir.file("to.nqx");
        int32_t src = Hopen(from.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(src, -1);
        put_compressed(src, 2, c.type, c.params, pattern(c.n, 5));
        ASSERT_EQ(Hclose(src), 0);
        // The source is reopened for reading, so the copy must work from what was stored and
        // without write access to it.
        src = Hopen(from.c_str(), NQX_ACC_READ, 0);
        int32_t dst = Hopen(to.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(dst, -1);
        ASSERT_EQ(Hputelement(dst, 500, 1, "x", 1), 1);  // the stream gets another ref than in `from`
        // The tag is given in its special form here and in its base form in the next test; both
        // must find the element.
        ASSERT_EQ(HCcopy(src, NQX_SPECIAL_TAG(kTag), 2, dst), 0) << HEstring(HEvalue(1));
        ASSERT_EQ(Hclose(dst), 0);
        const auto before = read_file(from);
        ASSERT_EQ(Hclose(src), 0);
        EXPECT_EQ(read_file(from), before);
        const StoredCompressed a = stored_compressed(from, kTag, 2), b = stored_compressed(to, kTag, 2);
        // The compared header ends before the two-byte stream ref at offset 38. That ref may
        // differ between the files, because the target numbers its own streams.
        ASSERT_EQ(a.header.size(), 38u);
        EXPECT_EQ(b.header, a.header);
        EXPECT_EQ(b.stream, a.stream);
        src = Hopen(from.c_str(), NQX_ACC_READ, 0);
        dst = Hopen(to.c_str(), NQX_ACC_READ, 0);
        // The two decoded results are compared with each other and not with the pattern, since
        // JPEG is lossy and need not give the input back.
        EXPECT_EQ(read_element(dst, kTag, 2), read_element(src, kTag, 2));
        EXPECT_EQ(Hclose(src), 0);
        EXPECT_EQ(Hclose(dst), 0);
    }
}

// A type without a codec has no decoder to pass through: it is copied all the same.
TEST(CompressedCopy, ATypeWithoutACodecIsCopiedAsStored) {
    TempDir dir;
    const std::string from = dir.file("from.nqx"), to = dir.file("to.nqx");
    int32_t src = Hopen(from.c_str(), NQX_ACC_CREATE, 0);
    nqx_comp_params p{};
    put_compressed(src, 2, NQX_COMP_DEFLATE, p, pattern(300, 1));
    ASSERT_EQ(Hclose(src), 0);
    auto bytes = read_file(from);
    // The header is patched in the closed file: the DD's offset is where the header starts, and
    // its four bytes from offset 10 hold the type.
    for (const auto &dd : raw_dds(bytes))
        if (dd.tag == NQX_SPECIAL_TAG(kTag)) put_be32(bytes, static_cast<size_t>(dd.offset) + 10, 6);  // type 6
    write_file(from, bytes);
    src = Hopen(from.c_str(), NQX_ACC_READ, 0);
    int32_t dst = Hopen(to.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(HCcopy(src, kTag, 2, dst), 0) << HEstring(HEvalue(1));
    EXPECT_EQ(Hclose(dst), 0);
    EXPECT_EQ(Hclose(src), 0);
    // The check stays with the stored bytes, because reading the element would need the codec that
    // this type lacks.
    EXPECT_EQ(stored_compressed(to, kTag, 2).header, stored_compressed(from, kTag, 2).header);
    EXPECT_EQ(stored_compressed(to, kTag, 2).stream, stored_compressed(from, kTag, 2).stream);
}

TEST(CompressedCopy, RefusalsLeaveTheOtherFileAsItWas) {
    struct Case {
        const char *name;
        uint16_t ref;
        // A null function leaves `from` as written.
        std::function<void(std::vector<uint8_t> &)> damage;  // of `from`
        bool target_exists;
        nqx_error_t code;
    };
    // Overwrites the stream ref, the two bytes after the 38-byte header, of element 2. Ref 999
    // names no element in the file and 0 names no stream at all.
    auto stream_ref_of = [](std::vector<uint8_t> &b, uint16_t ref) {
        for (const auto &dd : raw_dds(b))
            if (dd.tag == NQX_SPECIAL_TAG(kTag) && dd.ref == 2) put_be16(b, static_cast<size_t>(dd.offset) + 38, ref);
    };
    const Case cases[] = {
        {"missing", 9, nullptr, false, NQX_E_NOT_FOUND},
        {"plain", 3, nullptr, false, NQX_E_NOT_SPECIAL},
        {"exists", 2, nullptr, true, NQX_E_EXISTS},
        {"stream missing", 2, [&](auto &b) { stream_ref_of(b, 999); }, false, NQX_E_DAMAGED_ELEMENT},
        {"no stream ref", 2, [&](auto &b) { stream_ref_of(b, 0); }, false, NQX_E_DAMAGED_ELEMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string from = dir.file("from.nqx"), to = dir.file("to.nqx");
        int32_t src = Hopen(from.c_str(), NQX_ACC_CREATE, 0);
        nqx_comp_params p{};
        put_compressed(src, 2, NQX_COMP_DEFLATE, p, pattern(300, 1));
        ASSERT_EQ(Hputelement(src, kTag, 3, "plain", 5), 5);
        ASSERT_EQ(Hclose(src), 0);
        if (c.damage) {
            auto b = read_file(from);
            c.damage(b);
            write_file(from, b);
        }
        int32_t dst = Hopen(to.c_str(), NQX_ACC_CREATE, 0);
        if (c.target_exists) {
            // The element in the way is plain while the source is compressed, so the clash must be
            // found by base tag and ref, not by the stored tag.
            ASSERT_EQ(Hputelement(dst, kTag, c.ref, "old", 3), 3);
        }
        ASSERT_EQ(Hclose(dst), 0);
        const auto target = read_file(to);
        src = Hopen(from.c_str(), NQX_ACC_READ, 0);
        dst = Hopen(to.c_str(), NQX_ACC_RDWR, 0);
        // Counting before and after within the same session catches a DD that a refused copy adds,
        // even before the file is closed.
        const auto walked = walk(dst).size();
        EXPECT_EQ(HCcopy(src, kTag, c.ref, dst), -1);
        EXPECT_EQ(HEvalue(1), c.code) << HEstring(HEvalue(1));
        EXPECT_EQ(walk(dst).size(), walked);
        // A stream written ahead of the refusal would show up here as a stored special data
        // element.
        EXPECT_EQ(Hnumber(dst, NQX_TAG_SPECIAL_DATA), 0);
        EXPECT_EQ(Hclose(dst), 0);
        EXPECT_EQ(Hclose(src), 0);
        EXPECT_EQ(read_file(to), target);
    }
}

}  // namespace
