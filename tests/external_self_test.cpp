// External data never lands in an NQX file the process holds open: HXcreate
// and SDsetexternalfile refuse the element's own file under any of its names
// (the name, ./name, a hard link, a symbolic link) and any other NQX file
// held open, and a write through an external element that names such a file
// (a file made that way elsewhere) is refused too.  Each refusal leaves every
// file byte for byte as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mfnqx.h"
#include "nqx.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nqxtest::TempDir;

constexpr uint16_t kTag = 500;

// Another name of `file` in the same directory, made as the case says.
// `relative` is "./name", seen from the directory (see InDir).
enum class Name { itself, dot_slash, relative, hard_link, symlink };

struct NameCase {
    const char *label;
    Name name;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

// The current directory is `dir` while it lives, for the relative names.
class InDir {
public:
    explicit InDir(const std::filesystem::path &dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDir() { std::filesystem::current_path(old_); }
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;

private:
    std::filesystem::path old_;
};

std::string other_name(const TempDir &dir, const std::string &file, Name name) {
    switch (name) {
    case Name::itself: return dir.file(file);
    case Name::dot_slash: return (dir.path() / "." / file).string();
    case Name::relative: return "./" + file;
    case Name::hard_link:
        EXPECT_EQ(::link(dir.file(file).c_str(), dir.file("hard." + file).c_str()), 0);
        return dir.file("hard." + file);
    case Name::symlink:
        EXPECT_EQ(::symlink(file.c_str(), dir.file("sym." + file).c_str()), 0);
        return dir.file("sym." + file);
    }
    return {};
}

const NameCase kNames[] = {
    {"name", Name::itself},
    {"dot_slash", Name::dot_slash},
    {"relative", Name::relative},
    {"hard_link", Name::hard_link},
    {"symlink", Name::symlink},
};

// A file with two plain elements of kTag, refs 1 and 2.
void make_two_elements(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    const Bytes a(400, 0xA5), b(64, 0x5A);
    ASSERT_EQ(Hputelement(fid, kTag, 1, a.data(), static_cast<int32_t>(a.size())), static_cast<int32_t>(a.size()));
    ASSERT_EQ(Hputelement(fid, kTag, 2, b.data(), static_cast<int32_t>(b.size())), static_cast<int32_t>(b.size()));
    ASSERT_EQ(Hclose(fid), 0);
}

Bytes element(int32_t fid, uint16_t ref) {
    Bytes out(static_cast<size_t>(Hlength(fid, kTag, ref) > 0 ? Hlength(fid, kTag, ref) : 0));
    if (!out.empty()) {
        EXPECT_EQ(Hgetelement(fid, kTag, ref, out.data()), static_cast<int32_t>(out.size()));
    }
    return out;
}

class HXcreateOwnFile : public testing::TestWithParam<std::tuple<NameCase, bool>> {};

// `moved`: the element exists and its data would be written into the file;
// else a new element only records the name.
TEST_P(HXcreateOwnFile, IsRefusedAndTheFileIsUnchanged) {
    const auto [name_case, moved] = GetParam();
    TempDir dir;
    const std::string path = dir.file("x.nqx");
    make_two_elements(path);
    const std::string external = other_name(dir, "x.nqx", name_case.name);
    std::optional<InDir> in_dir;
    if (name_case.name == Name::relative) in_dir.emplace(dir.path());
    const Bytes before = nqxtest::read_file(path);

    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    const uint16_t ref = moved ? 1 : 3;
    EXPECT_EQ(HXcreate(fid, kTag, ref, external.c_str(), 0, 400), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_EXTERNAL_SELF);
    EXPECT_STREQ(HEstring(NQX_E_EXTERNAL_SELF),
                 "External file is the NQX file itself or another one held open");
    // The element is as it was: plain with its bytes, or absent.
    EXPECT_EQ(element(fid, 1), Bytes(400, 0xA5));
    EXPECT_EQ(Hexist(fid, kTag, 3), -1);
    EXPECT_EQ(Hclose(fid), 0);
    EXPECT_EQ(nqxtest::read_file(path), before);
}

INSTANTIATE_TEST_SUITE_P(Names, HXcreateOwnFile,
                         testing::Combine(testing::ValuesIn(kNames), testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_moved" : "_new");
                         });

TEST(HXcreateOpenFile, AnotherNqxFileHeldOpenIsRefused) {
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "new");
        TempDir dir;
        const std::string a = dir.file("a.nqx"), b = dir.file("b.nqx");
        make_two_elements(a);
        make_two_elements(b);
        const Bytes a_before = nqxtest::read_file(a), b_before = nqxtest::read_file(b);
        // b is held open read-only: its record must not change behind it.
        int32_t fb = Hopen(b.c_str(), NQX_ACC_READ, 0);
        int32_t fa = Hopen(a.c_str(), NQX_ACC_RDWR, 0);
        ASSERT_NE(fb, -1);
        ASSERT_NE(fa, -1);
        EXPECT_EQ(HXcreate(fa, kTag, moved ? 1 : 3, b.c_str(), 0, 400), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_EXTERNAL_SELF);
        EXPECT_EQ(Hclose(fa), 0);
        EXPECT_EQ(element(fb, 1), Bytes(400, 0xA5));
        EXPECT_EQ(Hclose(fb), 0);
        EXPECT_EQ(nqxtest::read_file(a), a_before);
        EXPECT_EQ(nqxtest::read_file(b), b_before);

        // Closed, b is only a file: its end takes the data.
        fa = Hopen(a.c_str(), NQX_ACC_RDWR, 0);
        const int32_t at = static_cast<int32_t>(b_before.size());
        int32_t xid = HXcreate(fa, kTag, 1, b.c_str(), at, 400);
        EXPECT_NE(xid, -1) << HEstring(HEvalue(1));
        EXPECT_EQ(Hendaccess(xid), 0);
        EXPECT_EQ(Hclose(fa), 0);
        EXPECT_EQ(nqxtest::read_file(b).size(), b_before.size() + 400);
    }
}

// A file whose external element names the file itself: made under another
// name, then moved to the name it points at.
TEST(ExternalWrite, IntoTheFileItselfIsRefused) {
    TempDir dir;
    const std::string made = dir.file("made.nqx"), path = dir.file("self.nqx");
    make_two_elements(made);
    int32_t fid = Hopen(made.c_str(), NQX_ACC_RDWR, 0);
    int32_t xid = HXcreate(fid, kTag, 3, path.c_str(), 0, 16);
    ASSERT_NE(xid, -1) << HEstring(HEvalue(1));
    ASSERT_EQ(Hendaccess(xid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    ASSERT_EQ(std::rename(made.c_str(), path.c_str()), 0);
    const Bytes before = nqxtest::read_file(path);

    for (Name name : {Name::itself, Name::symlink}) {
        const std::string open_as = name == Name::itself ? path : other_name(dir, "self.nqx", name);
        fid = Hopen(open_as.c_str(), NQX_ACC_RDWR, 0);
        ASSERT_NE(fid, -1);
        int32_t aid = Hstartaccess(fid, kTag, 3, NQX_ACCESS_WRITE);
        ASSERT_NE(aid, -1);
        const Bytes data(16, 0xEE);
        EXPECT_EQ(Hwrite(aid, 16, data.data()), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_EXTERNAL_SELF);
        Hendaccess(aid);
        EXPECT_EQ(Hclose(fid), 0);
        EXPECT_EQ(nqxtest::read_file(path), before);
    }
}

// SDsetexternalfile on a new dataset (`moved` false) or on one whose plain
// data were written (true), at offset 0 (the magic number and the first DD
// block) and at 300 (another dataset's values).
class SdExternalOwnFile : public testing::TestWithParam<std::tuple<NameCase, bool, int32_t>> {};

TEST_P(SdExternalOwnFile, IsRefusedAndTheFileStaysSound) {
    const auto [name_case, moved, offset] = GetParam();
    TempDir dir;
    const std::string path = dir.file("d.nqx");
    const int32_t dims[1] = {400};
    const int32_t start[1] = {0};
    Bytes first(400), second(400);
    for (size_t i = 0; i < 400; i++) {
        first[i] = static_cast<uint8_t>(i * 7);
        second[i] = static_cast<uint8_t>(255 - i);
    }
    int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
    ASSERT_NE(sd, -1);
    int32_t a = SDcreate(sd, "a", NQX_NT_UINT8, 1, dims);
    ASSERT_EQ(SDwritedata(a, start, nullptr, dims, first.data()), 0);
    ASSERT_EQ(SDendaccess(a), 0);
    int32_t b = SDcreate(sd, "b", NQX_NT_UINT8, 1, dims);
    if (moved) {
        ASSERT_EQ(SDwritedata(b, start, nullptr, dims, second.data()), 0);
    }
    ASSERT_EQ(SDend(sd), 0);

    const std::string external = other_name(dir, "d.nqx", name_case.name);
    std::optional<InDir> in_dir;
    if (name_case.name == Name::relative) in_dir.emplace(dir.path());
    sd = SDstart(path.c_str(), NQX_SD_WRITE);
    ASSERT_NE(sd, -1);
    b = SDselect(sd, 1);
    EXPECT_EQ(SDsetexternalfile(b, external.c_str(), offset), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_EXTERNAL_SELF);
    // The values go where they would have gone without the call.
    EXPECT_EQ(SDwritedata(b, start, nullptr, dims, second.data()), 0) << HEstring(HEvalue(1));
    EXPECT_EQ(SDendaccess(b), 0);
    EXPECT_EQ(SDend(sd), 0);

    ASSERT_NE(Hisnqx(path.c_str()), 0);
    sd = SDstart(path.c_str(), NQX_SD_READ);
    ASSERT_NE(sd, -1);
    for (int32_t index : {0, 1}) {
        Bytes back(400, 0);
        int32_t s = SDselect(sd, index);
        EXPECT_EQ(SDreaddata(s, start, nullptr, dims, back.data()), 0) << index;
        EXPECT_EQ(back, index == 0 ? first : second) << index;
        SDendaccess(s);
    }
    EXPECT_EQ(SDend(sd), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, SdExternalOwnFile,
                         testing::Combine(testing::ValuesIn(kNames), testing::Bool(),
                                          testing::Values(0, 300)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_written" : "_new") + "_at" +
                                    std::to_string(std::get<2>(info.param));
                         });

}  // namespace
