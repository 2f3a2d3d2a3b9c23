// The stubs of mfnqx_fcstub reached through fbridge, called as Fortran calls
// them: blank-padded strings in read-only memory, outputs truncated and
// blank-padded, lengths beyond 2^31 - 1 refused, character attributes
// that do not fit their string refused, dimensions reversed, failures naming
// the stub on the error stack, which is each thread's own.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mfnqx.h"
#include "nqx_sd_records.h"
#include "sf_entries.h"
#include "shared_lib_support.h"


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

using nqxshared::GuardedBytes;
using nqxshared::printed_errors;

struct Dataset {
    nqxshared::ScratchDir dir;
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

// A CHARACTER dataset of Fortran dimensions (4, 6), chunked (2, 3): six
// bytes a chunk.  Without `chunked`, plain.
struct TextDataset {
    Dataset d;
    int32_t sds = -1;
    explicit TextDataset(bool chunked) {
        const int32_t nt = NQX_NT_CHAR8, rank = 2, dims[2] = {4, 6};
        sds = SFCREATE(&d.sd, "text", &nt, &rank, dims, 4);
        const int32_t lengths[2] = {2, 3}, none = NQX_COMP_NONE, params[1] = {0};
        if (chunked && SFSCHNK(&sds, lengths, &none, params) != 0) sds = -1;
    }
    ~TextDataset() { SDendaccess(sds); }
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
            GuardedBytes data(c.h, text, true);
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

// Output strings of up to 2^31 - 1 bytes, in memory reserved only when touched.
class BigText {
public:
    explicit BigText(size_t n) : n_(n) {
        p_ = mmap(nullptr, n_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p_ == MAP_FAILED) p_ = nullptr;
        else std::memset(p_, '#', std::min<size_t>(n_, 4096));
    }
    ~BigText() {
        if (p_) munmap(p_, n_);
    }
    char *data() { return static_cast<char *>(p_); }
    // Whether its first h bytes are `text` blank-padded.
    bool holds_padded(const std::string &text, size_t h) const {
        const char *c = static_cast<const char *>(p_);
        if (text.size() > h || h > n_ || std::memcmp(c, text.data(), text.size()) != 0) return false;
        static const std::string blanks(1 << 20, ' ');
        for (size_t at = text.size(); at < h; at += blanks.size())
            if (std::memcmp(c + at, blanks.data(), std::min(blanks.size(), h - at)) != 0) return false;
        return true;
    }

private:
    size_t n_;
    void *p_;
};

// The dataset's and the dimension's strings come back truncated to the
// shorter of the Fortran string and the caller's limit, and blank-padded;
// a string and a limit of 2^31 - 1 bytes are valid.
TEST(FortranStubs, DatasetAndDimensionStringsUpToTheLimit) {
    const std::string texts[4] = {"kelvin scale", "K", "F8.2", "cartesian"};
    constexpr size_t kMax = 0x7fffffff;
    struct Case {
        size_t h[4];
        int32_t max_len;
    } cases[] = {
        {{20, 20, 20, 20}, 100},
        {{4, 1, 0, 9}, 100},
        {{20, 20, 3, 20}, 3},
        {{20, 20, 20, 20}, 0},
        {{kMax, 20, 5, 20}, 0x7fffffff},
        {{30, 40, 20, 1}, 7},
        {{2, 3, 4, kMax}, 0x7fffffff},
    };
    Dataset d;
    ASSERT_NE(d.sds, -1);
    ASSERT_EQ(SDsetdatastrs(d.sds, texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), texts[3].c_str()), 0);
    const int32_t dim = SDgetdimid(d.sds, 0);
    ASSERT_NE(dim, -1);
    ASSERT_EQ(SDsetdimstrs(dim, texts[0].c_str(), texts[1].c_str(), texts[2].c_str()), 0);
    for (bool dataset : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << (dataset ? "SFGDTSTR" : "SFGDMSTR") << " limit " << c.max_len
                                            << " lengths " << c.h[0] << " " << c.h[1] << " " << c.h[2] << " "
                                            << c.h[3]);
            std::vector<std::unique_ptr<BigText>> out;
            for (size_t h : c.h) {
                out.push_back(std::make_unique<BigText>(h + 1));  // one guard byte beyond
                ASSERT_NE(out.back()->data(), nullptr);
            }
            char *o[4] = {out[0]->data(), out[1]->data(), out[2]->data(), out[3]->data()};
            int32_t r = dataset ? SFGDTSTR(&d.sds, o[0], o[1], o[2], o[3], &c.max_len, c.h[0], c.h[1], c.h[2], c.h[3])
                                : SFGDMSTR(&dim, o[0], o[1], o[2], &c.max_len, c.h[0], c.h[1], c.h[2]);
            ASSERT_EQ(r, 0) << "code " << HEvalue(1);
            for (int i = 0; i < (dataset ? 4 : 3); i++) {
                SCOPED_TRACE(i);
                size_t n = std::min({texts[i].size(), c.h[i], static_cast<size_t>(c.max_len)});
                std::string want = texts[i].substr(0, n) + std::string(std::min<size_t>(c.h[i], 64) - n, ' ');
                EXPECT_TRUE(out[i]->holds_padded(texts[i].substr(0, n), c.h[i]));
                EXPECT_EQ(std::string(o[i], std::min<size_t>(c.h[i], 64)), want);
                EXPECT_EQ(o[i][c.h[i]], c.h[i] < 4096 ? '#' : '\0');  // never past its end
            }
        }
    }
}

// JPEG takes four parameter words (quality, baseline, and the rows and
// columns of each image): the stubs hand on and give back all four, so that
// a Fortran call is refused or accepted as the same C call is, and reads
// back what the C call reads back.  Fortran dimensions (16, 8) with chunks
// (8, 4) are C dimensions [8, 16] with chunks of 4 rows and 8 columns.
TEST(FortranStubs, JpegParametersCrossWhole) {
    struct Case {
        bool chunked;
        int32_t words[4];
    } cases[] = {
        {true, {75, 1, 0, 0}},   {true, {75, 1, 4, 8}},   {true, {60, 1, 8, 4}},
        {true, {75, 1, 999, 999}}, {true, {90, 0, 4, 9}},  {false, {75, 1, 0, 0}},
        {false, {75, 1, 8, 16}}, {false, {75, 1, 999, 999}}, {false, {75, 1, 16, 8}},
    };
    const int32_t jpeg = NQX_COMP_JPEG;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "chunked " << c.chunked << " rows " << c.words[2] << " columns "
                                        << c.words[3]);
        Dataset d;
        ASSERT_NE(d.sd, -1);
        const int32_t nt = NQX_NT_UINT8, rank = 2, fdims[2] = {16, 8}, cdims[2] = {8, 16};
        const int32_t fsds = SFCREATE(&d.sd, "fortran", &nt, &rank, fdims, 7);
        const int32_t csds = SDcreate(d.sd, "c", nt, rank, cdims);
        ASSERT_NE(fsds, -1);
        ASSERT_NE(csds, -1);
        nqx_comp_params p{};
        std::memcpy(p.words, c.words, sizeof c.words);
        int32_t want, got;
        if (c.chunked) {
            const int32_t flengths[2] = {8, 4};
            nqx_chunk_def def{};
            def.comp.chunk_lengths[0] = 4;
            def.comp.chunk_lengths[1] = 8;
            def.comp.comp_type = jpeg;
            def.comp.params = p;
            want = SDsetchunk(csds, &def, NQX_CHUNK | NQX_COMP);
            got = SFSCHNK(&fsds, flengths, &jpeg, c.words);
        } else {
            want = SDsetcompress(csds, jpeg, &p);
            got = SFSCOMPRESS(&fsds, &jpeg, c.words);
        }
        EXPECT_EQ(got, want);
        if (want == 0 && got == 0) {
            int32_t ctype = -1, ftype = -1;
            nqx_comp_params back{};
            ASSERT_EQ(SDgetcompinfo(csds, &ctype, &back), 0);
            int32_t fwords[5] = {-5, -5, -5, -5, -5};
            ASSERT_EQ(SFGCOMPRESS(&fsds, &ftype, fwords), 0);
            EXPECT_EQ(ftype, ctype);
            for (int i = 0; i < 4; i++) EXPECT_EQ(fwords[i], back.words[i]) << "word " << i + 1;
            EXPECT_EQ(fwords[4], -5);  // a word JPEG does not use stays the caller's
        }
        SDendaccess(fsds);
        SDendaccess(csds);
    }
}

// Character chunks: a hidden length the binding refuses (above 2^31 - 1) or
// shorter than a chunk is refused with the argument code before any byte is
// touched; data that is not chunked fails with the library's reason under
// the stub's entry.
TEST(FortranStubs, CharacterChunksRefuseLengthsBeyondTheLimit) {
    using Chunk = int32_t (*)(const int32_t *, const int32_t *, char *, size_t);
    auto write = [](const int32_t *sds, const int32_t *origin, char *data, size_t h) {
        return SFWCCHNK(sds, origin, data, h);
    };
    struct Call {
        const char *name;
        Chunk call;
        bool reads;
    } const calls[] = {{"SCWCCHNK", write, false}, {"SCRCCHNK", &SFRCCHNK, true}};
    struct Case {
        size_t h;
        bool ok;
    } cases[] = {
        {6, true},
        {7, true},
        {0x7fffffff, true},
        {5, false},
        {0, false},
        {size_t{1} << 31, false},
        {(size_t{1} << 32) + 3, false},
        {(size_t{1} << 32) + 6, false},
        {~size_t{0}, false},
    };
    for (const auto &[name, call, reads] : calls) {
        TextDataset t(true);
        ASSERT_NE(t.sds, -1);
        const int32_t origin[2] = {1, 0};
        char chunk[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
        ASSERT_EQ(SFWCCHNK(&t.sds, origin, chunk, sizeof chunk), 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << name << " h " << c.h);
            const std::string before = reads ? "......##" : "abcdef##";
            char data[8];
            std::memcpy(data, before.data(), 8);
            ASSERT_EQ(call(&t.sds, origin, data, c.h), c.ok ? 0 : -1);
            // The chunk's six bytes only, both ways; nothing when refused.
            EXPECT_EQ(std::string(data, 8), c.ok ? "abcdef##" : before);
            if (c.ok) {
                EXPECT_EQ(HEvalue(1), NQX_E_NONE);
            } else {
                EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
                auto stack = printed_errors();
                ASSERT_EQ(stack.size(), 1u);
                EXPECT_EQ(stack[0].function, name);
            }
        }
    }
    for (const auto &[name, call, reads] : calls) {
        SCOPED_TRACE(name);
        TextDataset plain(false);
        ASSERT_NE(plain.sds, -1);
        const int32_t origin[2] = {0, 0};
        char data[8] = {};
        ASSERT_EQ(call(&plain.sds, origin, data, sizeof data), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_FORTRAN_CALL);
        EXPECT_EQ(HEvalue(2), NQX_E_NOT_CHUNKED);
    }
}

// Each entry a stub pushes names the stub, this source file as the library's
// entries name theirs (no build-tree path), and the line that failed.
TEST(FortranStubs, EntriesNameTheSourceFileAndTheFailingLine) {
    Dataset d;
    ASSERT_NE(d.sds, -1);
    TextDataset plain(false);
    ASSERT_NE(plain.sds, -1);
    int32_t bad = 987654;
    char buf[8] = {};
    int32_t r = 0, dims[3], t = 0, a = 0;
    const int32_t origin[2] = {0, 0};
    struct Failure {
        const char *stub;
        std::function<int32_t()> call;
        size_t entries;  // the library's reason below the stub's own, if any
    } failures[] = {
        {"SCGINFO", [&] { return SFGINFO(&bad, buf, &r, dims, &t, &a, 8); }, 2},
        {"SCN2INDEX", [&] { return SFN2INDEX(&d.sd, "temperature", size_t{1} << 31); }, 1},
        {"SCWCCHNK", [&] { return SFWCCHNK(&plain.sds, origin, buf, sizeof buf); }, 2},
        {"SCRCCHNK", [&] { return SFRCCHNK(&d.sds, origin, buf, size_t{1} << 31); }, 1},
    };
    std::set<std::pair<std::string, int>> sites;
    for (const auto &f : failures) {
        SCOPED_TRACE(f.stub);
        ASSERT_EQ(f.call(), -1);
        auto stack = printed_errors();
        ASSERT_EQ(stack.size(), f.entries);
        const nqxshared::PrintedError &top = stack.back();
        EXPECT_EQ(top.function, f.stub);
        EXPECT_EQ(top.file, "stubs.cpp");
        EXPECT_GT(top.line, 0);
        sites.insert({top.function, top.line});
        for (const auto &e : stack) EXPECT_EQ(e.file.find('/'), std::string::npos) << e.file;
    }
    // Four stubs failing in four places: four lines, not one.
    std::set<int> lines;
    for (const auto &s : sites) lines.insert(s.second);
    EXPECT_EQ(lines.size(), 4u);
}

// Two threads calling the stubs on two files: each stub clears the calling
// thread's stack only, so a failure is still there to read when the other
// thread's calls ran between it and the reading.  Barriers fix the order:
// the first fails, the second succeeds once and fails, then both read.
TEST(FortranStubs, ThreadsReadBackOnlyTheirOwnFailures) {
    Dataset d;
    ASSERT_NE(d.sds, -1);
    const std::string absent = d.dir.path + "/absent/f.nqx";
    const int32_t read = NQX_SD_READ;
    struct Part {
        const char *stub;
        nqx_error_t reason;
        std::function<int32_t()> fail;
    } parts[2] = {
        {"SCSTART", NQX_E_FILE_NOT_FOUND, [&] { return SFSTART(absent.c_str(), &read, absent.size()); }},
        {"SCN2INDEX", NQX_E_NO_DATASET, [&] { return SFN2INDEX(&d.sd, "pressure", 8); }},
    };
    for (int first = 0; first < 2; first++) {
        SCOPED_TRACE(testing::Message() << parts[first].stub << " first");
        std::barrier turn(2);
        nqx_error_t latest[2] = {-1, -1}, reason[2] = {-1, -1};
        std::vector<nqxshared::PrintedError> printed[2];
        auto run = [&](int me) {
            if (me == first) {
                EXPECT_EQ(parts[me].fail(), -1);
            }
            turn.arrive_and_wait();
            if (me != first) {
                EXPECT_EQ(SFN2INDEX(&d.sd, "temperature", 11), 0);
                EXPECT_EQ(parts[me].fail(), -1);
            }
            turn.arrive_and_wait();
            latest[me] = HEvalue(1);
            reason[me] = HEvalue(2);
            printed[me] = printed_errors();
        };
        std::thread a(run, 0), b(run, 1);
        a.join();
        b.join();
        for (int me = 0; me < 2; me++) {
            SCOPED_TRACE(parts[me].stub);
            EXPECT_EQ(latest[me], NQX_E_FORTRAN_CALL);
            EXPECT_EQ(reason[me], parts[me].reason);
            ASSERT_FALSE(printed[me].empty());
            EXPECT_EQ(printed[me].back().function, parts[me].stub);
            for (const auto &e : printed[me]) EXPECT_NE(e.function, parts[1 - me].stub);
        }
    }
}

}  // namespace
