// externalize: plain scientific data moved out end to end into a data file
// (read back with plain file reads and through the library), the special
// forms left alone, the command line, and the faults that would overwrite
// data: offsets beyond 32 bits, damaged lengths, failed moves, the data file
// being the NQX file itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "directory_damage.h"
#include "element_fixtures.h"
#include "nqx.h"
#include "support.h"

namespace {

using nqxtest::run_program;
using Bytes = std::vector<uint8_t>;

// The usage text for the bare command name. UsageLeavesTheFileAsItWas spells out the text for a
// command typed with a path, since the name in it follows what was typed.
const std::string kUsage = "Usage: externalize [-d <datafilename>] <nqxfile>\n";
constexpr uint16_t kSd = NQX_TAG_SD_DATA;

// What the library reports about one element of kSd. The defaults mark what does not apply: a kind
// of -1 means the read failed, and an offset of -1 with an empty path means the element is not
// external.
struct Element {
    int16_t kind = -1;  // special kind, -1 when the element cannot be read
    Bytes bytes;
    int32_t offset = -1;  // external offset, for external elements
    std::string path;     // external path
};

// Reads the bytes first, through whatever special form the element has, and opens a second access
// only to ask for its kind. A failed read returns early, so kind stays -1 and matches none of the
// kinds the tests expect.
Element inspect(int32_t fid, uint16_t ref) {
    Element e;
    bool ok = false;
    e.bytes = nqxtest::read_element(fid, kSd, ref, &ok);
    if (!ok) return e;
    int32_t aid = Hstartread(fid, kSd, ref);
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &e.kind);
    nqx_special_info info{};
    // Only an external element has an offset and a path to report. The path is copied into a
    // std::string before the access ends, so the result outlives the access.
    if (e.kind == NQX_SPECIAL_EXTERNAL && HDget_special_info(aid, &info) == 0) {
        e.offset = info.offset;
        e.path = info.path;
    }
    Hendaccess(aid);
    return e;
}

// Opens the file read-only and inspects each listed ref. If the file cannot be opened the map is
// empty; a test that then indexes it with [] gets a default Element of kind -1 without bytes, so
// its expectations fail rather than crash.
std::map<uint16_t, Element> elements(const std::string &path, const std::vector<uint16_t> &refs) {
    std::map<uint16_t, Element> out;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    if (fid == -1) return out;
    for (uint16_t ref : refs) out[ref] = inspect(fid, ref);
    Hclose(fid);
    return out;
}

// Reads with plain stdio, without the library, so a test can check that the bytes really lie at
// the recorded offset. The offset is 64 bits wide for data files beyond 2 GiB. A failed open, seek
// or short read gives an empty result, which differs from any non-empty expected bytes.
Bytes read_at(const std::string &path, int64_t offset, size_t n) {
    Bytes out(n);
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr || fseeko(f, offset, SEEK_SET) != 0 || std::fread(out.data(), 1, n, f) != n) out.clear();
    if (f != nullptr) std::fclose(f);
    return out;
}

// Three plain elements of tag 702 (refs 2, 3, 4), a compressed one (5) and a
// chunked one (6), and a plain element of another tag (720, ref 2).
struct Fixture {
    // Expected bytes by ref, for the kSd elements only. refs lists the same elements in the order
    // they were written, the plain ones first and then the compressed and the chunked one.
    std::map<uint16_t, Bytes> contents;
    std::vector<uint16_t> refs{2, 3, 4, 5, 6};
};

// Writes one plain element for each size, from ref 2 up, then the compressed and the chunked one
// on the next two refs. The default sizes add up to 300 + 17 + 4000 = 4317 bytes, the data file
// size that several tests count on. It uses EXPECT because gtest's ASSERT macros cannot be used in
// a function that returns a value.
Fixture make_file(const std::string &path, const std::vector<size_t> &plain_sizes = {300, 17, 4000}) {
    Fixture fx;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    EXPECT_NE(fid, -1);
    uint16_t ref = 2;
    for (size_t n : plain_sizes) {
        fx.contents[ref] = nqxtest::pattern(n, ref);
        EXPECT_EQ(Hputelement(fid, kSd, ref, fx.contents[ref].data(), static_cast<int32_t>(n)), static_cast<int32_t>(n));
        ref++;
    }
    // The default refs fit three plain elements only. With sizes {64, 5} the plain refs are 2 and
    // 3, the compressed element is 4 and the chunked one is 5, so the list is built anew.
    fx.refs.assign({});
    for (uint16_t r = 2; r < ref; r++) fx.refs.push_back(r);
    const uint16_t compressed = ref, chunked = static_cast<uint16_t>(ref + 1);
    fx.contents[compressed] = Bytes(5000, 7);
    int32_t aid = HCcreate(fid, kSd, compressed, NQX_MODEL_STANDARD, NQX_COMP_DEFLATE, nullptr);
    EXPECT_NE(aid, -1);
    EXPECT_EQ(Hwrite(aid, 5000, fx.contents[compressed].data()), 5000);
    EXPECT_EQ(Hendaccess(aid), 0);
    // One dimension of 100 one-byte values in chunks of 30 makes four chunks, the last holding
    // only 10 values, so reading back also covers a partly filled chunk.
    nqx_chunk_layout l{};
    l.value_size = 1;
    l.rank = 1;
    l.dims[0] = 100;
    l.chunk_dims[0] = 30;
    l.comp_type = NQX_COMP_NONE;
    fx.contents[chunked] = nqxtest::pattern(100, 9);
    aid = HMCcreate(fid, kSd, chunked, &l);
    EXPECT_NE(aid, -1);
    EXPECT_EQ(Hwrite(aid, 100, fx.contents[chunked].data()), 100);
    EXPECT_EQ(Hendaccess(aid), 0);
    // An element with another tag that shares ref 2 with a kSd element. It is kept out of contents
    // and refs; if the tool went by ref alone and moved it too, the data file would hold 40 bytes
    // too many.
    Bytes other = nqxtest::pattern(40, 1);
    EXPECT_EQ(Hputelement(fid, 720, 2, other.data(), 40), 40);
    EXPECT_EQ(Hclose(fid), 0);
    fx.refs.push_back(compressed);
    fx.refs.push_back(chunked);
    return fx;
}

// The line the tool prints as it starts a move. It comes before the write, so a move that then
// fails has still printed it, while an element refused by an earlier check has not.
std::string moving(uint16_t ref, const std::string &data) {
    return "moving Scientific Data (702," + std::to_string(ref) + ") to " + data + "\n";
}

// gtest builds a new fixture object for each test, so each test gets its own directory. dir must
// stay the first member: members are initialized in declaration order, and nqx and cwd are
// computed from it.
class ExternalizeTest : public ::testing::Test {
protected:
    nqxtest::TempDir dir;
    std::string nqx = dir.file("f.nqx");
    std::string cwd = dir.path().string();
    std::string in_dir(const std::string &name) const { return dir.file(name); }

    // Every element reads its old contents.
    void expect_contents(const Fixture &fx) {
        // Reads through the library, so it holds for elements that moved as well as for those that
        // stayed. After an external move it therefore also proves that the data file is found and
        // that offset and length are right.
        auto now = elements(nqx, fx.refs);
        for (uint16_t ref : fx.refs) EXPECT_EQ(now[ref].bytes, fx.contents.at(ref)) << "ref " << ref;
    }
};

TEST_F(ExternalizeTest, PlainElementsMoveEndToEndAndSpecialOnesStay) {
    Fixture fx = make_file(nqx);
    auto r = run_program("externalize", {"-d", "data.bin", "f.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, moving(2, "data.bin") + moving(3, "data.bin") + moving(4, "data.bin"));
    EXPECT_EQ(r.err, "");

    // The data file must be exactly the three plain elements in ref order, with no gap, header or
    // padding between them.
    Bytes all;
    for (uint16_t ref : {2, 3, 4}) all.insert(all.end(), fx.contents[ref].begin(), fx.contents[ref].end());
    EXPECT_EQ(nqxtest::read_file(in_dir("data.bin")), all);

    auto now = elements(nqx, fx.refs);
    // The expected offset is the sum of the sizes before: 0 for ref 2, 300 for ref 3 and 317 for
    // ref 4.
    int64_t offset = 0;
    for (uint16_t ref : {2, 3, 4}) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(now[ref].kind, NQX_SPECIAL_EXTERNAL);
        EXPECT_EQ(now[ref].path, "data.bin");
        EXPECT_EQ(now[ref].offset, offset);
        EXPECT_EQ(read_at(in_dir("data.bin"), offset, fx.contents[ref].size()), fx.contents[ref]);
        offset += static_cast<int64_t>(fx.contents[ref].size());
    }
    EXPECT_EQ(now[5].kind, NQX_SPECIAL_COMPRESSED);
    EXPECT_EQ(now[6].kind, NQX_SPECIAL_CHUNKED);
    expect_contents(fx);

    // A second program must report the same three records, so the check does not rest on this
    // process's own reading alone.
    auto l = run_program("elemlist", {"-s", "f.nqx"}, "", cwd);
    EXPECT_EQ(l.status, 0);
    EXPECT_NE(l.out.find("\tExternal File: path data.bin  offset 0\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\tExternal File: path data.bin  offset 300\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\tExternal File: path data.bin  offset 317\n"), std::string::npos) << l.out;
}

// Both runs use the default data file. The first leaves 4317 bytes, so the second file's elements
// of 64 and 5 bytes start at 4317 and 4381 and the data file ends at 4386.
TEST_F(ExternalizeTest, ASecondFileAppendsAfterTheFirst) {
    Fixture a = make_file(nqx);
    Fixture b = make_file(in_dir("g.nqx"), {64, 5});
    ASSERT_EQ(run_program("externalize", {"f.nqx"}, "", cwd).status, 0);
    auto r = run_program("externalize", {"g.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "External file DataFile already exists.  Using append mode.\n" + moving(2, "DataFile") +
                         moving(3, "DataFile"));
    auto now = elements(in_dir("g.nqx"), {2, 3});
    EXPECT_EQ(now[2].offset, 4317);
    EXPECT_EQ(now[3].offset, 4317 + 64);
    EXPECT_EQ(now[2].bytes, b.contents[2]);
    EXPECT_EQ(now[3].bytes, b.contents[3]);
    EXPECT_EQ(std::filesystem::file_size(in_dir("DataFile")), 4317u + 64 + 5);
    // The first file's elements still point into the shared data file; appending must not have
    // touched their bytes.
    expect_contents(a);
}

TEST_F(ExternalizeTest, DataFileNames) {
    struct Case {
        std::vector<std::string> args;
        std::string data;
    };
    // The argument after -d is taken as the name even if it starts with a dash. An argument that
    // merely begins with -d counts as -d too: the rest of it is ignored and the next argument is
    // the name. When -d is repeated, the last one wins.
    const std::vector<Case> cases = {
        {{"-d", "-x", "f.nqx"}, "-x"},
        {{"-dname", "x", "f.nqx"}, "x"},
        {{"-d", "", "f.nqx"}, "DataFile"},
        {{"-d", "a", "-d", "b", "f.nqx"}, "b"},
        {{"f.nqx"}, "DataFile"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        // Each case needs an empty directory. A data file left by an earlier case would put the
        // append message ahead of the first moving line, and would break the size check and the
        // count of two files.
        nqxtest::TempDir d;
        make_file(d.file("f.nqx"));
        auto r = run_program("externalize", c.args, "", d.path().string());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, moving(2, c.data).size()), moving(2, c.data));
        EXPECT_EQ(std::filesystem::file_size(d.file(c.data)), 4317u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 2);  // no other file
    }
}

TEST_F(ExternalizeTest, UsageLeavesTheFileAsItWas) {
    make_file(nqx);
    const Bytes before = nqxtest::read_file(nqx);
    // Among these, a -d without a value, a -d after the file name, two file names and a lone dash
    // are all errors. In the last line x is taken as the data file name, which leaves no NQX file
    // to work on.
    const std::vector<std::vector<std::string>> lines = {
        {"-q", "f.nqx"}, {"f.nqx", "-d"}, {"-d"}, {}, {"f.nqx", "f.nqx"}, {"-", "f.nqx"}, {"-d", "x"}};
    for (const auto &args : lines) {
        auto r = run_program("externalize", args, "", cwd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
    }
    // The command name as typed.
    auto r = run_program("externalize", {}, "", cwd, "./bin/externalize");
    EXPECT_EQ(r.err, "Usage: ./bin/externalize [-d <datafilename>] <nqxfile>\n");
    // Checked once after all the runs: none of them may have written to the NQX file or created a
    // data file, be it the default one or the x named in the last line.
    EXPECT_EQ(nqxtest::read_file(nqx), before);
    EXPECT_FALSE(nqxtest::file_exists(in_dir("DataFile")));
    EXPECT_FALSE(nqxtest::file_exists(in_dir("x")));
}

TEST_F(ExternalizeTest, FilesWithNothingToMove) {
    nqxtest::write_file(in_dir("text.nqx"), std::string("not an NQX file at all"));
    // A valid NQX file whose only element has tag 720, so there is nothing for the tool to move.
    int32_t fid = Hopen(in_dir("empty.nqx").c_str(), NQX_ACC_CREATE, 0);
    Bytes other(10, 1);
    ASSERT_EQ(Hputelement(fid, 720, 2, other.data(), 10), 10);
    ASSERT_EQ(Hclose(fid), 0);
    const Bytes empty_before = nqxtest::read_file(in_dir("empty.nqx"));

    auto r = run_program("externalize", {"text.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "externalize: given file is not an NQX file\n\n");
    r = run_program("externalize", {"missing.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "externalize: given file is not an NQX file\n\n");
    // Opening a name that does not exist must not create the file.
    EXPECT_FALSE(nqxtest::file_exists(in_dir("missing.nqx")));
    r = run_program("externalize", {"empty.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 tests for a prefix. Only the first line is fixed; the library's error
    // stack follows it, so the next check asks just that there is more text.
    EXPECT_EQ(r.err.rfind("externalize: no scientific data in empty.nqx\n", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::string("externalize: no scientific data in empty.nqx\n").size());  // the stack
    EXPECT_EQ(nqxtest::read_file(in_dir("empty.nqx")), empty_before);
    EXPECT_FALSE(nqxtest::file_exists(in_dir("DataFile")));
}

// ---- Faults that would overwrite data ---------------------------------------

// A sparse data file of `size` bytes whose first bytes are known.
void make_data_file(const std::string &path, int64_t size) {
    // truncate extends the file past the 12 known bytes without writing the rest, so a file of
    // several GiB is made at once and needs hardly any disk space on file systems with sparse
    // files.
    nqxtest::write_file(path, std::string("earlier data"));
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST_F(ExternalizeTest, ADataFileBeyondTheOffsetLimitIsRefused) {
    Fixture fx = make_file(nqx);
    const Bytes before = nqxtest::read_file(nqx);
    // 4 GiB + 100 is 4294967396. Cut to 32 bits it would be 100, an offset that looks valid but
    // lies inside the existing data, so the size has to be compared in 64 bits before it becomes
    // an offset.
    const int64_t size = (int64_t{4} << 30) + 100;  // 100 in 32 bits
    make_data_file(in_dir("big.dat"), size);
    auto r = run_program("externalize", {"-d", "big.dat", "f.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "External file big.dat already exists.  Using append mode.\n");
    EXPECT_EQ(r.err, "externalize: big.dat holds 4294967396 bytes; external data cannot start beyond offset 2147483647\n");
    // The size is checked before the first move, so no moving line was printed and the NQX file is
    // unchanged to the byte.
    EXPECT_EQ(nqxtest::read_file(nqx), before);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(in_dir("big.dat"))), size);
    const std::string earlier = "earlier data";
    EXPECT_EQ(read_at(in_dir("big.dat"), 0, earlier.size()), Bytes(earlier.begin(), earlier.end()));
}

TEST_F(ExternalizeTest, AnElementThatWouldEndBeyondTheLimitStopsTheRun) {
    Fixture fx = make_file(nqx, {300, 17, 4000});
    // The start is 2147483327. Ref 2 ends at 2147483627 and ref 3 at 2147483644, which leaves 3
    // bytes below the limit, far too few for the 4000 of ref 4. The end of an element is checked,
    // not just its start.
    const int64_t start = INT32_MAX - 320;  // room for 2 and 3, not for 4
    make_data_file(in_dir("d.dat"), start);
    auto r = run_program("externalize", {"-d", "d.dat", "f.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 1);
    // No moving line for ref 4: the limit is checked before the move is announced. The two moves
    // already made stay in force.
    EXPECT_EQ(r.out, "External file d.dat already exists.  Using append mode.\n" + moving(2, "d.dat") + moving(3, "d.dat"));
    EXPECT_EQ(r.err, "externalize: (702,4) of 4000 bytes at offset 2147483644 would end beyond offset 2147483647 of d.dat\n");
    auto now = elements(nqx, fx.refs);
    EXPECT_EQ(now[2].offset, start);
    EXPECT_EQ(now[3].offset, start + 300);
    EXPECT_EQ(now[4].kind, NQX_SPECIAL_NONE);
    expect_contents(fx);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(in_dir("d.dat"))), start + 317);
}

// A directory entry of tag 702 with a negative length, first or between two
// good ones: the offset must not move backwards over the first one's data.
TEST_F(ExternalizeTest, ADamagedElementIsLeftInPlace) {
    const Bytes a = nqxtest::pattern(10, 1), c = nqxtest::pattern(12, 3);
    for (bool damaged_first : {false, true}) {
        SCOPED_TRACE(damaged_first ? "damaged first" : "damaged between");
        nqxtest::TempDir d;
        // Fields are tag, ref, offset and length; the empty entries fill the block up to eight. If
        // the length -5 were added to the running offset, ref 4 would start at 10 - 5 = 5 and
        // overwrite the second half of ref 2's data.
        std::vector<nqxtest::RawDD> dds = {{kSd, 2, 0, 10}, {kSd, 3, 0, -5}, {kSd, 4, 0, 12}, {}, {}, {}, {}, {}};
        if (damaged_first) std::swap(dds[0], dds[1]);
        size_t data = nqxtest::raw_directory_size({dds});
        // The offsets can be set only now, since the data begin after the directory, whose size is
        // known once the entries are. Entries are found by ref because the swap may have changed
        // their slots. Refs 3 and 4 both point just past the 10 bytes of ref 2.
        for (auto &dd : dds) {
            if (dd.ref == 2) dd.offset = static_cast<int32_t>(data);
            if (dd.ref == 3 || dd.ref == 4) dd.offset = static_cast<int32_t>(data + 10);
        }
        Bytes file = nqxtest::raw_directory({dds});
        file.insert(file.end(), a.begin(), a.end());
        file.insert(file.end(), c.begin(), c.end());
        nqxtest::write_file(d.file("f.nqx"), file);

        auto r = run_program("externalize", {"f.nqx"}, "", d.path().string());
        // A damaged entry does not stop the run: the others are still moved, but the exit status
        // reports that something was left behind.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, moving(2, "DataFile") + moving(4, "DataFile"));
        EXPECT_EQ(r.err, "externalize: (702,3) is damaged; left in place\n");
        Bytes both = a;
        both.insert(both.end(), c.begin(), c.end());
        EXPECT_EQ(nqxtest::read_file(d.file("DataFile")), both);
        auto now = elements(d.file("f.nqx"), {2, 4});
        EXPECT_EQ(now[2].bytes, a);
        EXPECT_EQ(now[4].bytes, c);
        // Ref 4 starts right after the 10 bytes of ref 2 in both orders, so the damaged entry adds
        // nothing to the offset.
        EXPECT_EQ(now[4].offset, 10);
    }
}

TEST_F(ExternalizeTest, ADataFileThatCannotBeWrittenStopsTheRun) {
    Fixture fx = make_file(nqx);
    auto r = run_program("externalize", {"-d", "no/such/dir/d.dat", "f.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 1);
    // The first move is announced and then fails, and the run ends there: refs 3 and 4 are not
    // tried, and all three elements stay plain.
    EXPECT_EQ(r.out, moving(2, "no/such/dir/d.dat"));
    EXPECT_NE(r.err.find("NQX error"), std::string::npos) << r.err;  // the error stack
    auto now = elements(nqx, fx.refs);
    for (uint16_t ref : {2, 3, 4}) EXPECT_EQ(now[ref].kind, NQX_SPECIAL_NONE);
    expect_contents(fx);
}

// The data file fills up during the third move: the two before it stay
// moved and valid, the third stays in the file.
TEST_F(ExternalizeTest, AFullDiskKeepsTheMovesDone) {
    Fixture fx = make_file(nqx);
    const int64_t start = 1 << 20;  // the data file is beyond the NQX file, which may still grow
    make_data_file(in_dir("d.dat"), start);
    // The limit leaves room for refs 2 and 3 (317 bytes) and 100 bytes more, so the 4000 bytes of
    // ref 4 fail partway through the write rather than at its start.
    auto r = nqxtest::run_program_with_file_limit(static_cast<uint64_t>(start) + 317 + 100, "externalize",
                                                  {"-d", "d.dat", "f.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "External file d.dat already exists.  Using append mode.\n" + moving(2, "d.dat") +
                         moving(3, "d.dat") + moving(4, "d.dat"));
    EXPECT_NE(r.err.find("NQX error"), std::string::npos) << r.err;
    auto now = elements(nqx, fx.refs);
    EXPECT_EQ(now[2].kind, NQX_SPECIAL_EXTERNAL);
    EXPECT_EQ(now[3].kind, NQX_SPECIAL_EXTERNAL);
    EXPECT_EQ(now[3].offset, start + 300);
    // The element must become external only once its data are completely written; otherwise a
    // failed write would leave it pointing at 100 of its 4000 bytes.
    EXPECT_EQ(now[4].kind, NQX_SPECIAL_NONE);
    expect_contents(fx);
}

TEST_F(ExternalizeTest, TheNqxFileItselfIsNoDataFile) {
    Fixture fx = make_file(nqx);
    const Bytes before = nqxtest::read_file(nqx);
    // A hard link is the same file under an unrelated name, so comparing paths would miss it;
    // ./f.nqx covers a different spelling of the same path. Were the data appended, they would
    // land in the very file being changed.
    ASSERT_EQ(::link(nqx.c_str(), in_dir("alias.nqx").c_str()), 0);
    for (std::string data : {"f.nqx", "./f.nqx", "alias.nqx"}) {
        auto r = run_program("externalize", {"-d", data, "f.nqx"}, "", cwd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "externalize: the data file " + data + " is the NQX file itself\n");
        EXPECT_EQ(nqxtest::read_file(nqx), before);
    }
}

TEST_F(ExternalizeTest, LongDataFileNames) {
    Fixture fx = make_file(nqx);
    // 320 characters: beyond any fixed 256-byte buffer, within the path limit.
    std::string sub = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
    std::filesystem::create_directories(in_dir(sub));
    std::string data = sub + "/" + std::string(18, 'd');
    auto r = run_program("externalize", {"-d", data, "f.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    auto now = elements(nqx, fx.refs);
    // The recorded path must be the whole name, not cut short, or the data could not be found
    // again.
    EXPECT_EQ(now[2].path, data);
    expect_contents(fx);

    // Beyond the library's path limit: its message, and nothing moved.
    Fixture gx = make_file(in_dir("g.nqx"));
    std::string huge(5000, 'x');
    r = run_program("externalize", {"-d", huge, "g.nqx"}, "", cwd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("NQX error"), std::string::npos) << r.err;
    // The failure comes at the first element, so ref 2 is still plain and every element, special
    // ones included, reads as before.
    auto g = elements(in_dir("g.nqx"), gx.refs);
    for (uint16_t ref : gx.refs) EXPECT_EQ(g[ref].bytes, gx.contents[ref]);
    EXPECT_EQ(g[2].kind, NQX_SPECIAL_NONE);
}

// Without -x the copy holds the data itself; with -x it keeps external elements that point into
// the same DataFile as f.nqx, at the same offsets.
TEST_F(ExternalizeTest, CompactorBringsTheDataBackOrKeepsItExternal) {
    Fixture fx = make_file(nqx);
    ASSERT_EQ(run_program("externalize", {"f.nqx"}, "", cwd).status, 0);
    auto r = run_program("compactor", {"f.nqx", "in.nqx"}, "", cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program("compactor", {"-x", "f.nqx", "ext.nqx"}, "", cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    // With the data file out of the way, reading in.nqx proves that its elements are stored
    // inside. The name is put back afterwards because ext.nqx still refers to it.
    std::filesystem::rename(in_dir("DataFile"), in_dir("moved.dat"));  // in.nqx no longer needs it
    auto in = elements(in_dir("in.nqx"), fx.refs);
    for (uint16_t ref : fx.refs) EXPECT_EQ(in[ref].bytes, fx.contents[ref]) << ref;
    for (uint16_t ref : {2, 3, 4}) EXPECT_EQ(in[ref].kind, NQX_SPECIAL_NONE);
    std::filesystem::rename(in_dir("moved.dat"), in_dir("DataFile"));
    auto ext = elements(in_dir("ext.nqx"), fx.refs);
    for (uint16_t ref : fx.refs) EXPECT_EQ(ext[ref].bytes, fx.contents[ref]) << ref;
    EXPECT_EQ(ext[2].kind, NQX_SPECIAL_EXTERNAL);
    EXPECT_EQ(ext[3].offset, 300);
    EXPECT_EQ(ext[4].path, "DataFile");
}

}  // namespace

namespace {

// A second DD of 702/2 over other bytes, and a 702/4 over the DDs themselves:
// the damaged entry stays as it is (moving it would move 702/2 twice, or move
// bytes the directory write then changes), the others move end to end.
TEST(Externalize, DamagedDirectoryEntriesAreLeftInPlace) {
    using nqxtest::DirDamage;
    using S = nqxtest::DamageSample;
    for (DirDamage how : nqxtest::kDirDamages) {
        SCOPED_TRACE(nqxtest::dir_damage_name(how));
        nqxtest::TempDir d;
        const std::string f = d.file("f.nqx");
        const auto damaged = nqxtest::write_damaged_sample(f, how);
        const S &s = damaged.sample;
        const size_t bad = damaged.bad_slot;
        const Bytes &before = damaged.bytes;
        // The 12 bytes of the bad directory entry as they were before the run, compared at the end
        // with the same slot, so even a rewrite of the directory must leave that entry alone.
        const Bytes bad_dd(before.begin() + static_cast<long>(nqxtest::first_block_dd(bad)),
                           before.begin() + static_cast<long>(nqxtest::first_block_dd(bad) + 12));

        auto r = run_program("externalize", {"f.nqx"}, "", d.path().string());
        EXPECT_EQ(r.status, 1);
        const bool dup = how == DirDamage::kDuplicate;
        // With the duplicate, ref 2 moves once, through its good entry, and ref 4 follows. In the
        // other case ref 4 is the damaged one, so ref 3 follows instead.
        const uint16_t moved_second = dup ? 4 : 3;
        EXPECT_EQ(r.out, moving(2, "DataFile") + moving(moved_second, "DataFile"));
        EXPECT_EQ(r.err, std::string("externalize: (702,") + (dup ? "2" : "4") + ") is damaged; left in place\n");
        Bytes data = s.a;
        const Bytes &second = dup ? s.c : s.b;
        data.insert(data.end(), second.begin(), second.end());
        EXPECT_EQ(nqxtest::read_file(d.file("DataFile")), data);

        auto now = elements(f, {2, moved_second});
        EXPECT_EQ(now[2].bytes, s.a);
        EXPECT_EQ(now[2].offset, 0);
        EXPECT_EQ(now[moved_second].bytes, second);
        // The sample's first element is 100 bytes long, so the second one moved starts at 100
        // whichever it is.
        EXPECT_EQ(now[moved_second].offset, 100);
        int32_t fid = Hopen(f.c_str(), NQX_ACC_READ, 0);
        ASSERT_NE(fid, -1);
        // Elements of another tag must still read their old bytes: neither the moves nor the
        // directory writes may touch data that stay in the file.
        EXPECT_EQ(nqxtest::read_element(fid, S::kOther, 6), s.b);
        EXPECT_EQ(nqxtest::read_element(fid, S::kOther, 5), s.d);
        EXPECT_EQ(Hclose(fid), 0);
        const Bytes after = nqxtest::read_file(f);
        EXPECT_EQ(Bytes(after.begin() + static_cast<long>(nqxtest::first_block_dd(bad)),
                        after.begin() + static_cast<long>(nqxtest::first_block_dd(bad) + 12)),
                  bad_dd);
    }
}

}  // namespace
