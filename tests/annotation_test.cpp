// Annotations: element labels and descriptions by file name, file labels and
// descriptions with the first-flag walk, buffer capacities and replacement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nqx.h"
#include "support.h"

namespace {

// Gives each test a temporary directory with an empty file in it. SetUp closes the file again, so
// calls that take a file name start with no identifier open on it.
class AnnotationTest : public ::testing::Test {
protected:
    void SetUp() override {
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        ASSERT_EQ(Hclose(fid), 0);
    }
    std::string label(uint16_t tag, uint16_t ref, int32_t capacity = 200) {
        // The filler holds no zero byte, so the returned string ends where the library put its
        // terminator. "<fail>" keeps a failed call apart from an empty annotation.
        std::vector<char> buf(static_cast<size_t>(capacity), '#');
        if (DFANgetlabel(name(), tag, ref, buf.data(), capacity) < 0) return "<fail>";
        return buf.data();
    }
    // The result stops at the first zero byte, so a description with zeros inside comes back cut;
    // its full length has to be checked through DFANgetdesclen.
    std::string desc(uint16_t tag, uint16_t ref, int32_t capacity = 200) {
        std::vector<char> buf(static_cast<size_t>(capacity), '#');
        if (DFANgetdesc(name(), tag, ref, buf.data(), capacity) < 0) return "<fail>";
        return buf.data();
    }
    const char *name() const { return path.c_str(); }

    // Must be declared before path, whose initializer uses it: members are initialized in
    // declaration order.
    nqxtest::TempDir dir;
    std::string path = dir.file("a.nqx");
};

TEST_F(AnnotationTest, LabelsAndDescriptionsBelongToTheirElement) {
    ASSERT_EQ(DFANputlabel(name(), 306, 2, "two"), 0);
    ASSERT_EQ(DFANputlabel(name(), 306, 3, "three"), 0);
    ASSERT_EQ(DFANputdesc(name(), 306, 2, "a longer description", 20), 0);
    ASSERT_EQ(DFANputdesc(name(), 702, 2, "sd\0x", 4), 0);  // the length given, zeros included

    struct Case {
        uint16_t tag, ref;
        int32_t lablen, desclen;
        std::string label, desc;
    };
    // Element 702/2 has only a description and 306/3 only a label, so neither kind may stand in
    // for the other. 306/4 and 307/2 each differ from a labelled element in one half of the key,
    // so both tag and ref must match. For 702/2 the length is 4 but the text reads "sd", because
    // of the zero inside.
    const Case cases[] = {
        {306, 2, 3, 20, "two", "a longer description"},
        {306, 3, 5, -1, "three", "<fail>"},
        {702, 2, -1, 4, "<fail>", "sd"},
        {306, 4, -1, -1, "<fail>", "<fail>"},
        {307, 2, -1, -1, "<fail>", "<fail>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.ref));
        EXPECT_EQ(DFANgetlablen(name(), c.tag, c.ref), c.lablen);
        EXPECT_EQ(DFANgetdesclen(name(), c.tag, c.ref), c.desclen);
        EXPECT_EQ(label(c.tag, c.ref), c.label);
        EXPECT_EQ(desc(c.tag, c.ref), c.desc);
    }
    // Repeated after the loop so that the error checked next comes from a length query, not from
    // the last description read.
    EXPECT_EQ(DFANgetlablen(name(), 306, 4), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_NOT_FOUND);
}

TEST_F(AnnotationTest, ReadersStayWithinTheCapacityGiven) {
    ASSERT_EQ(DFANputlabel(name(), 306, 2, "abcdef"), 0);
    ASSERT_EQ(DFANputdesc(name(), 306, 2, "uvwxyz", 6), 0);
    struct Case {
        int32_t capacity;
        int32_t result;
        std::string text;
    };
    // The capacity includes the terminator: with 4, three characters and a zero fit, so the result
    // is 3 and the text "abc". All 6 characters need a capacity of 7, and more room changes
    // nothing.
    const Case cases[] = {{1, 0, ""}, {2, 1, "a"}, {4, 3, "abc"}, {6, 5, "abcde"},
                          {7, 6, "abcdef"}, {50, 6, "abcdef"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        // Guard bytes after the capacity must stay untouched.
        std::vector<char> buf(static_cast<size_t>(c.capacity) + 8, '#');
        EXPECT_EQ(DFANgetlabel(name(), 306, 2, buf.data(), c.capacity), c.result);
        EXPECT_STREQ(buf.data(), c.text.c_str());
        for (size_t i = static_cast<size_t>(c.capacity); i < buf.size(); i++) EXPECT_EQ(buf[i], '#');
        // Refilled so that the guard check below tests the description call alone. The same
        // results hold, as both annotations are 6 bytes long.
        std::fill(buf.begin(), buf.end(), '#');
        EXPECT_EQ(DFANgetdesc(name(), 306, 2, buf.data(), c.capacity), c.result);
        for (size_t i = static_cast<size_t>(c.capacity); i < buf.size(); i++) EXPECT_EQ(buf[i], '#');
    }
    char one[1];
    // A capacity of 0 has no room even for the terminator, so it is an error, unlike 1, which
    // gives an empty string.
    EXPECT_EQ(DFANgetlabel(name(), 306, 2, one, 0), -1);
    EXPECT_EQ(DFANgetlabel(name(), 306, 2, nullptr, 10), -1);
}

TEST_F(AnnotationTest, PuttingAgainReplaces) {
    ASSERT_EQ(DFANputlabel(name(), 306, 2, "first"), 0);
    // Replaced by a longer text and then by a shorter one; the length of 3 afterwards shows that
    // no tail of the long label is left.
    ASSERT_EQ(DFANputlabel(name(), 306, 2, "a much longer second label"), 0);
    EXPECT_EQ(label(306, 2), "a much longer second label");
    ASSERT_EQ(DFANputlabel(name(), 306, 2, "3rd"), 0);
    EXPECT_EQ(label(306, 2), "3rd");
    EXPECT_EQ(DFANgetlablen(name(), 306, 2), 3);
    ASSERT_EQ(DFANputdesc(name(), 306, 2, "d1", 2), 0);
    // An empty description still exists: its length is 0, where a missing one gives -1.
    ASSERT_EQ(DFANputdesc(name(), 306, 2, "", 0), 0);
    EXPECT_EQ(DFANgetdesclen(name(), 306, 2), 0);
    EXPECT_EQ(desc(306, 2), "");
    int32_t fid = Hopen(name(), NQX_ACC_READ, 0);
    // One element of each tag is left after all the puts, so replacing does not leave the earlier
    // ones behind in the directory.
    EXPECT_EQ(Hnumber(fid, NQX_TAG_LABEL), 1);
    EXPECT_EQ(Hnumber(fid, NQX_TAG_DESC), 1);
    Hclose(fid);
}

TEST_F(AnnotationTest, BadArgumentsFailAndNoFileIsCreated) {
    std::string missing = dir.file("missing.nqx");
    // Putting an annotation needs an existing file; a wrong name must not leave a new one on disk.
    EXPECT_EQ(DFANputlabel(missing.c_str(), 306, 2, "x"), -1);
    EXPECT_FALSE(nqxtest::file_exists(missing));
    EXPECT_EQ(DFANgetlablen(missing.c_str(), 306, 2), -1);
    EXPECT_EQ(DFANputlabel(name(), 306, 0, "x"), -1);
    EXPECT_EQ(DFANputlabel(name(), 0, 2, "x"), -1);
    EXPECT_EQ(DFANputlabel(name(), 306, 2, nullptr), -1);
    EXPECT_EQ(DFANputdesc(name(), 306, 2, "x", -1), -1);
    EXPECT_EQ(DFANputlabel(nullptr, 306, 2, "x"), -1);
    EXPECT_EQ(DFANgetlablen(name(), 306, 2), -1);  // none of those wrote anything
}

TEST_F(AnnotationTest, FileAnnotationWalkWithTheFirstFlag) {
    int32_t fid = Hopen(name(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(DFANgetfidlen(fid, 1), -1);  // none yet
    EXPECT_EQ(DFANgetfdslen(fid, 1), -1);
    ASSERT_EQ(DFANaddfid(fid, "one"), 0);
    ASSERT_EQ(DFANaddfid(fid, "second"), 0);
    ASSERT_EQ(DFANaddfds(fid, "desc\0ription", 12), 0);
    // An empty label is an entry of its own. The walk below must report it with length 0 and only
    // then the end, with -1.
    ASSERT_EQ(DFANaddfid(fid, ""), 0);
    char buf[64];
    // The length query looks at the next label without moving past it.
    EXPECT_EQ(DFANgetfidlen(fid, 1), 3);
    // Still 3: neither length query consumed the label, so the read that follows gets "one".
    EXPECT_EQ(DFANgetfidlen(fid, 0), 3);
    EXPECT_EQ(DFANgetfid(fid, buf, sizeof buf, 1), 3);
    EXPECT_STREQ(buf, "one");
    EXPECT_EQ(DFANgetfidlen(fid, 0), 6);
    EXPECT_EQ(DFANgetfid(fid, buf, 4, 0), 3);  // cut to the capacity, and moved past
    EXPECT_STREQ(buf, "sec");
    // The rest of "second" is not handed out by a later call; the walk now stands at the empty
    // label.
    EXPECT_EQ(DFANgetfidlen(fid, 0), 0);
    EXPECT_EQ(DFANgetfid(fid, buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(DFANgetfidlen(fid, 0), -1);
    EXPECT_EQ(DFANgetfid(fid, buf, sizeof buf, 0), -1);
    // The flag restarts the walk; descriptions walk on their own.
    EXPECT_EQ(DFANgetfid(fid, buf, sizeof buf, 1), 3);
    EXPECT_EQ(DFANgetfdslen(fid, 1), 12);
    EXPECT_EQ(DFANgetfds(fid, buf, sizeof buf, 1), 12);
    // 12 bytes of data, 4 + 1 + 7, and a 13th for the terminator the reader adds, which matches
    // the one ending the literal.
    EXPECT_EQ(std::memcmp(buf, "desc\0ription", 13), 0);
    EXPECT_EQ(DFANgetfdslen(fid, 0), -1);
    // Restarting gave "one" again, so "second" with its 6 bytes is next, whatever the description
    // walk did in between.
    EXPECT_EQ(DFANgetfidlen(fid, 0), 6);  // the label walk kept its place
    EXPECT_EQ(DFANgetfid(fid, nullptr, 10, 0), -1);
    EXPECT_EQ(DFANaddfid(fid, nullptr), -1);
    EXPECT_EQ(DFANaddfds(fid, "x", -1), -1);
    ASSERT_EQ(Hclose(fid), 0);

    // The annotations persist, in the order they were added.
    fid = Hopen(name(), NQX_ACC_READ, 0);
    std::vector<std::string> labels;
    // The flag is 1 for the first query and 0 afterwards. Each query sizes the buffer for the read
    // that moves the walk on; without that read the loop would not end. The empty label gives n =
    // 0 and keeps the loop going, and -1 stops it.
    for (int32_t first = 1, n; (n = DFANgetfidlen(fid, first)) >= 0; first = 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        ASSERT_EQ(DFANgetfid(fid, text.data(), n + 1, first), n);
        labels.emplace_back(text.data());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"one", "second", ""}));
    EXPECT_EQ(DFANaddfid(fid, "x"), -1);  // read-only
    Hclose(fid);
    EXPECT_EQ(DFANgetfidlen(fid, 1), -1);  // closed identifier
}

TEST_F(AnnotationTest, NameCallsShareTheRecordTheCallerHolds) {
    int32_t fid = Hopen(name(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(DFANputlabel(name(), 500, 7, "held"), 0);
    EXPECT_EQ(label(500, 7), "held");
    // The caller's identifier sees the new element at once.
    EXPECT_EQ(Hnumber(fid, NQX_TAG_LABEL), 1);
    // A label element written directly is found as well.
    uint8_t raw[] = {0x01, 0xF4, 0x00, 0x08, 'r', 'a', 'w'};
    // The first four bytes are the annotated element's tag and ref, high byte first: 0x01F4 is 500
    // and 0x0008 is 8. With three characters of text that makes 7 bytes.
    ASSERT_EQ(Hputelement(fid, NQX_TAG_LABEL, Hnewref(fid), raw, sizeof raw), 7);
    EXPECT_EQ(label(500, 8), "raw");
    // One removed under the index is no longer found.
    ASSERT_EQ(Hdeldd(fid, NQX_TAG_LABEL, 2), 0);
    EXPECT_EQ(Hexist(fid, NQX_TAG_LABEL, 3), 0);
    // "raw" still has length 3 and the removed "held" now gives -1, so the sum is 2.
    EXPECT_EQ(DFANgetlablen(name(), 500, 8) + DFANgetlablen(name(), 500, 7), 2);
    // Of two labels of one element the first in directory order is read (the
    // new one takes the slot freed above); once it is gone, the other.
    uint8_t dup[] = {0x01, 0xF4, 0x00, 0x08, 'd', 'u', 'p'};
    // Kept in a variable because this very element is deleted below.
    uint16_t dup_ref = Hnewref(fid);
    ASSERT_EQ(Hputelement(fid, NQX_TAG_LABEL, dup_ref, dup, sizeof dup), 7);
    EXPECT_EQ(label(500, 8), "dup");
    ASSERT_EQ(Hdeldd(fid, NQX_TAG_LABEL, dup_ref), 0);
    EXPECT_EQ(label(500, 8), "raw");
    ASSERT_EQ(Hclose(fid), 0);
}

TEST_F(AnnotationTest, ManyLabelsEachFoundUnderItsElement) {
    constexpr int kCount = 1500;
    // Held open across the loops, so the calls by name work on this open file rather than on one
    // opened afresh each time.
    int32_t fid = Hopen(name(), NQX_ACC_RDWR, 512);
    ASSERT_NE(fid, -1);
    for (int i = 1; i <= kCount; i++) {
        std::string text = "label " + std::to_string(i);
        ASSERT_EQ(DFANputlabel(name(), 306, static_cast<uint16_t>(i), text.c_str()), 0);
    }
    // A short element annotation is no annotation.
    ASSERT_EQ(Hputelement(fid, NQX_TAG_LABEL, Hnewref(fid), "ab", 2), 2);
    // Read back in the reverse order of writing, so a lookup cannot succeed just by following the
    // order of insertion.
    for (int i = kCount; i >= 1; i--) {
        std::string text = "label " + std::to_string(i);
        ASSERT_EQ(DFANgetlablen(name(), 306, static_cast<uint16_t>(i)),
                  static_cast<int32_t>(text.size()));
        ASSERT_EQ(label(306, static_cast<uint16_t>(i)), text);
    }
    EXPECT_EQ(DFANgetlablen(name(), 306, kCount + 1), -1);
    ASSERT_EQ(Hclose(fid), 0);
    // Read after the close, when no identifier of this test holds the file any more, so the label
    // has to come from what was stored.
    EXPECT_EQ(label(306, 1), "label 1");
}

}  // namespace
