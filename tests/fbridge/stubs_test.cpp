// The stubs of mfnqx_fcstub reached through fbridge, called as Fortran calls
// them: blank-padded strings in read-only memory, outputs truncated and
// blank-padded, lengths beyond 2^31 - 1 refused, character attributes
// shorter than their count refused, dimensions reversed, failures naming
// the stub on the error stack.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "mfnqx.h"
#include "nqx_sd_records.h"

extern "C" {
int32_t SFSTART(const char *name, const int32_t *access, size_t h1);
int32_t SFCREATE(const int32_t *sd, const char *name, const int32_t *nt, const int32_t *rank, const int32_t *dims,
                 size_t h1);
int32_t SFGINFO(const int32_t *sds, char *name, int32_t *rank, int32_t *dims, int32_t *nt, int32_t *nattrs,
                size_t h1);
int32_t SFSCATT(const int32_t *id, const char *name, const int32_t *nt, const int32_t *count, const char *data,
                size_t h1, size_t h2);
int32_t SFSATTR(const int32_t *id, const char *name, const int32_t *nt, const int32_t *count, const char *data,
                size_t h1, size_t h2);
int32_t SFFATTR(const int32_t *id, const char *name, size_t h1);
int32_t SFGETFNAME(const int32_t *sd, char *name, size_t h1);
int32_t SFN2INDEX(const int32_t *sd, const char *name, size_t h1);
}

namespace {

// A page of blank-padded Fortran text that cannot be written.
class ReadOnlyText {
public:
    explicit ReadOnlyText(const std::string &text) {
        size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        page_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::memcpy(page_, text.data(), text.size());
        mprotect(page_, size_, PROT_READ);
    }
    ~ReadOnlyText() { munmap(page_, size_); }
    const char *data() const { return static_cast<const char *>(page_); }

private:
    void *page_;
    size_t size_;
};

// Text that ends where an unreadable page begins: a read past its end faults
// even without a sanitizer.
class GuardedText {
public:
    explicit GuardedText(const std::string &text) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = static_cast<char *>(base_) + page_ - text.size();
        std::memcpy(data_, text.data(), text.size());
        mprotect(base_, page_, PROT_READ);
        mprotect(static_cast<char *>(base_) + page_, page_, PROT_NONE);
    }
    ~GuardedText() { munmap(base_, 2 * page_); }
    const char *data() const { return data_; }

private:
    void *base_;
    char *data_;
    size_t page_;
};

// The shared libraries only (the suite's test support links its own copy of
// the storage library, whose error stack would not be the stubs').
struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fbridge-XXXXXX").string();
        path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

struct Dataset {
    TempDir dir;
    std::string path = dir.path + "/f.nqx";
    int32_t sd = -1, sds = -1;
    Dataset() {
        ReadOnlyText name(path + "      ");
        const int32_t access = NQX_SD_CREATE;
        sd = SFSTART(name.data(), &access, path.size() + 6);
        ReadOnlyText dsname("temperature   ");
        const int32_t nt = NQX_NT_INT16, rank = 3, dims[3] = {4, 3, 2};
        sds = SFCREATE(&sd, dsname.data(), &nt, &rank, dims, 14);
    }
    ~Dataset() {
        SDendaccess(sds);
        SDend(sd);
    }
};

TEST(FortranStubs, StringsInAreReadOnlyAndBlankStrippedStringsOutArePadded) {
    Dataset d;
    ASSERT_NE(d.sd, -1);
    ASSERT_NE(d.sds, -1);
    // The name lost its trailing blanks; the dimensions are reversed.
    char cname[NQX_SD_NAME_MAX + 1];
    int32_t rank = 0, dims[NQX_MAX_RANK] = {}, nt = 0, nattrs = 0;
    ASSERT_EQ(SDgetinfo(d.sds, cname, &rank, dims, &nt, &nattrs), 0);
    EXPECT_STREQ(cname, "temperature");
    EXPECT_EQ(rank, 3);
    EXPECT_EQ(dims[0], 2);
    EXPECT_EQ(dims[1], 3);
    EXPECT_EQ(dims[2], 4);

    struct Case {
        size_t h;
        std::string want;
    } cases[] = {{4, "temp"}, {11, "temperature"}, {15, "temperature    "}, {0, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.h);
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        int32_t frank = 0, fdims[3] = {}, fnt = 0, fattrs = 0;
        ASSERT_EQ(SFGINFO(&d.sds, buf, &frank, fdims, &fnt, &fattrs, c.h), 0);
        EXPECT_EQ(std::string(buf, c.h), c.want);
        EXPECT_EQ(buf[c.h], '#');  // never terminated, never longer
        EXPECT_EQ(fdims[0], 4);
        EXPECT_EQ(fdims[2], 2);
    }

    char fname[200];
    std::memset(fname, '#', sizeof fname);
    ASSERT_EQ(SFGETFNAME(&d.sd, fname, 190), static_cast<int32_t>(d.path.size()));
    EXPECT_EQ(std::string(fname, d.path.size()), d.path);
    EXPECT_EQ(std::string(fname + d.path.size(), 190 - d.path.size()), std::string(190 - d.path.size(), ' '));
    EXPECT_EQ(fname[190], '#');

    // A NUL inside the string ends it.
    ReadOnlyText with_nul(std::string("temperature\0junk", 16));
    EXPECT_EQ(SFN2INDEX(&d.sd, with_nul.data(), 16), 0);
}

// Values of a character attribute come from the string: the library reads
// count values of the caller's type, so count x value size must fit in the
// hidden length, whatever the type.
TEST(FortranStubs, CharacterAttributesReadOnlyTheirString) {
    using Set = int32_t (*)(const int32_t *, const char *, const int32_t *, const int32_t *, const char *, size_t,
                            size_t);
    struct Case {
        int32_t nt, count;
        size_t h;
        bool ok;
    } cases[] = {
        {NQX_NT_CHAR8, 6, 6, true},    {NQX_NT_CHAR8, 4, 6, true},   {NQX_NT_CHAR8, 7, 6, false},
        {NQX_NT_UCHAR8, 6, 6, true},   {NQX_NT_INT32, 4, 4, false},  {NQX_NT_INT32, 1, 4, true},
        {NQX_NT_INT32, 2, 7, false},   {NQX_NT_INT16, 3, 6, true},   {NQX_NT_INT16, 3, 5, false},
        {NQX_NT_FLOAT64, 1, 7, false}, {NQX_NT_FLOAT64, 1, 8, true}, {NQX_NT_UINT32 | NQX_NT_NATIVE, 2, 8, true},
        {NQX_NT_UINT32 | NQX_NT_NATIVE, 2, 7, false},
    };
    for (Set set : {&SFSCATT, &SFSATTR}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "nt " << c.nt << " count " << c.count << " h " << c.h);
            Dataset d;
            ASSERT_NE(d.sds, -1);
            const std::string text = std::string("ABCDEFGH").substr(0, c.h);
            GuardedText data(text);
            ASSERT_EQ(set(&d.sds, "units", &c.nt, &c.count, data.data(), 5, c.h), c.ok ? 0 : -1);
            if (!c.ok) {
                EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
                EXPECT_EQ(SDfindattr(d.sds, "units"), -1);
                continue;
            }
            int32_t index = SDfindattr(d.sds, "units");
            ASSERT_GE(index, 0);
            const size_t bytes = static_cast<size_t>(c.count) * static_cast<size_t>(nqx_sd_type_size(c.nt));
            std::string back(bytes, '\0');
            ASSERT_EQ(SDreadattr(d.sds, index, back.data()), 0);
            EXPECT_EQ(back, text.substr(0, bytes));  // machine order in and out: the same bytes
        }
    }
}

TEST(FortranStubs, RefusalsNameTheStub) {
    Dataset d;
    ASSERT_NE(d.sds, -1);
    // A length beyond 2^31 - 1 is refused before anything is read.
    EXPECT_EQ(SFN2INDEX(&d.sd, "temperature", (size_t{1} << 31)), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);

    // Character values: a count beyond the string's length is refused.
    const int32_t nt = NQX_NT_CHAR8, count = 9;
    EXPECT_EQ(SFSCATT(&d.sds, "units", &nt, &count, "kelvin", 5, 6), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    const int32_t fits = 6;
    ASSERT_EQ(SFSCATT(&d.sds, "units", &nt, &fits, "kelvin", 5, 6), 0);
    EXPECT_EQ(SFFATTR(&d.sds, "units  ", 7), 0);

    // A failure of the library gets the stub's own entry on top of its reason.
    int32_t bad = 987654;
    char buf[8];
    int32_t r = 0, dims[3], t = 0, a = 0;
    EXPECT_EQ(SFGINFO(&bad, buf, &r, dims, &t, &a, 8), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_FORTRAN_CALL);
    EXPECT_NE(HEvalue(2), 0);
}

}  // namespace
