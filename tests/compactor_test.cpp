// compactor: a fixture with every storage kind is compacted with each way of
// copying; every element must come out with the same logical bytes, in the
// order of its data, in the expected storage form.  Options, the coalescing
// question and the reports are compared as whole outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/byte_order.h"
#include "nqx.h"
#include "special_fixtures.h"
#include "support.h"

namespace {

using nqxtest::run_program;

constexpr int32_t kBigFirstBlock = 1048576 + 1000;  // longer than the copy buffer

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * seed + i / 100) % 251);
    return v;
}

void put(int32_t fid, uint16_t tag, uint16_t ref, const std::vector<uint8_t> &data) {
    ASSERT_EQ(Hputelement(fid, tag, ref, data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
}

void put_linked(int32_t fid, uint16_t tag, uint16_t ref, int32_t first, int32_t block, int32_t per_unit,
                const std::vector<uint8_t> &data) {
    int32_t aid = Hstartwrite(fid, tag, ref, first);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hwrite(aid, first, data.data()), first);
    ASSERT_EQ(Hendaccess(aid), 0);
    aid = HLcreate(fid, tag, ref, block, per_unit);
    ASSERT_NE(aid, -1);
    int32_t rest = static_cast<int32_t>(data.size()) - first;
    ASSERT_EQ(Hwrite(aid, rest, data.data() + first), rest);
    ASSERT_EQ(Hendaccess(aid), 0);
}

void put_compressed(int32_t fid, uint16_t tag, uint16_t ref, int32_t type, int32_t param,
                    const std::vector<uint8_t> &data) {
    nqx_comp_params p{};
    p.words[0] = param;
    int32_t aid = HCcreate(fid, tag, ref, NQX_MODEL_STANDARD, type, &p);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(data.size()), data.data()), static_cast<int32_t>(data.size()));
    ASSERT_EQ(Hendaccess(aid), 0);
}

// Every storage kind, shared data and empty slots.  External paths are
// relative to the fixture's directory, where the program runs.
void make_fixture(const nqxtest::TempDir &dir, const std::string &name, bool big) {
    nqxtest::write_file(dir.file("ext.dat"), pattern(2000, 3));
    nqxtest::write_file(dir.file("myext.dat"), pattern(300, 5));
    std::string path = dir.file(name);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 8);
    ASSERT_NE(fid, -1);
    put(fid, 700, 40, pattern(10, 1));           // removed again: an empty slot
    put(fid, 500, 2, pattern(3000, 7));
    put(fid, 500, 9, {});                        // empty element
    if (big) put_linked(fid, 501, 3, kBigFirstBlock, 5000, 3, pattern(kBigFirstBlock + 4 * 5000 + 1234, 11));
    else put_linked(fid, 501, 3, 700, 5000, 3, pattern(700 + 4 * 5000 + 1234, 11));
    put_linked(fid, 501, 4, 100, 1000, 2, pattern(100 + 5 * 1000, 13));  // ends on a block boundary
    int32_t aid = HXcreate(fid, 502, 5, "ext.dat", 10, 500);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    aid = HXcreate(fid, 502, 14, "myext.dat", 0, 300);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    put_compressed(fid, 503, 6, NQX_COMP_RLE, 0, std::vector<uint8_t>(5000, 'r'));
    put_compressed(fid, 503, 7, NQX_COMP_SKPHUFF, 2, pattern(7000, 17));
    put_compressed(fid, 503, 8, NQX_COMP_DEFLATE, 9, pattern(9000, 19));
    auto l = nqxtest::chunk_layout(2, {5, 7}, {2, 3}, NQX_COMP_DEFLATE);
    l.fill_value[0] = 9;
    aid = HMCcreate(fid, 504, 10, &l);
    ASSERT_NE(aid, -1);
    auto half = pattern(40, 23);
    ASSERT_EQ(Hwrite(aid, 40, half.data()), 40);  // the rest stays fill
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hdupdd(fid, 600, 11, 500, 2), 0);
    ASSERT_EQ(Hdupdd(fid, 601, 12, 501, 4), 0);
    ASSERT_EQ(Hdeldd(fid, 700, 40), 0);
    ASSERT_EQ(Hclose(fid), 0);
}

struct Element {
    uint16_t tag;  // as stored
    uint16_t ref;
    int32_t offset;
    int16_t kind;
    std::vector<uint8_t> data;
    nqx_special_info info;
};

// Every element of a file but empty slots, internal storage and the version,
// by (base tag, ref), read through the library.
std::map<std::pair<uint16_t, uint16_t>, Element> elements(const std::string &path) {
    std::map<std::pair<uint16_t, uint16_t>, Element> out;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1) << path;
    if (fid == -1) return out;
    int32_t walk = Hstartread(fid, 0, 0);
    std::vector<std::pair<uint16_t, uint16_t>> names;
    do {
        uint16_t tag, ref;
        Hinquire(walk, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (tag != NQX_TAG_NULL && tag != NQX_TAG_SPECIAL_DATA && tag != NQX_TAG_VERSION) names.push_back({tag, ref});
    } while (Hnextread(walk, 0, 0, NQX_SEEK_CUR) == 0);
    Hendaccess(walk);
    for (auto [tag, ref] : names) {
        Element e{};
        e.tag = tag;
        e.ref = ref;
        int32_t aid = Hstartread(fid, tag, ref);
        int32_t len = 0;
        Hinquire(aid, nullptr, nullptr, nullptr, &len, &e.offset, nullptr, nullptr, &e.kind);
        e.data.resize(static_cast<size_t>(len));
        EXPECT_EQ(Hread(aid, len, e.data.data()), len) << tag << "/" << ref;
        std::memset(&e.info, 0, sizeof e.info);
        if (e.kind != 0) {
            EXPECT_EQ(HDget_special_info(aid, &e.info), 0);
            std::free(e.info.cdims);
            e.info.cdims = nullptr;
        }
        Hendaccess(aid);
        out[{NQX_BASE_TAG(tag), ref}] = e;
    }
    Hclose(fid);
    return out;
}

using Elements = std::map<std::pair<uint16_t, uint16_t>, Element>;

Element &get(Elements &m, uint16_t tag, uint16_t ref) { return m[{tag, ref}]; }

// (base tag, ref) in the order of their data (ties by tag and ref).
std::vector<std::pair<uint16_t, uint16_t>> data_order(
    const std::map<std::pair<uint16_t, uint16_t>, Element> &els) {
    std::vector<std::tuple<int32_t, uint16_t, uint16_t>> v;
    for (const auto &[key, e] : els) v.emplace_back(e.offset, key.first, key.second);
    std::sort(v.begin(), v.end());
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (auto [o, t, r] : v) out.push_back({t, r});
    return out;
}

struct Form {
    uint16_t tag, ref;
    int16_t kind;
};

void check_copy(const nqxtest::TempDir &dir, const std::vector<Form> &forms) {
    auto in = elements(dir.file("in.nqx"));
    auto out = elements(dir.file("out.nqx"));
    ASSERT_EQ(in.size(), out.size());
    for (const auto &[key, e] : in) {
        SCOPED_TRACE(std::to_string(key.first) + "/" + std::to_string(key.second));
        ASSERT_TRUE(out.count(key));
        EXPECT_EQ(out[key].data, e.data);
    }
    EXPECT_EQ(data_order(out), data_order(in));
    for (const auto &f : forms) {
        SCOPED_TRACE(std::to_string(f.tag) + "/" + std::to_string(f.ref));
        const Element &o = get(out, f.tag, f.ref);
        EXPECT_EQ(o.kind, f.kind);
        EXPECT_EQ(o.tag, f.kind == 0 ? f.tag : NQX_SPECIAL_TAG(f.tag));
        const Element &i = get(in, f.tag, f.ref);
        if (f.kind == NQX_SPECIAL_COMPRESSED) {
            EXPECT_EQ(o.info.comp_type, i.info.comp_type);
            EXPECT_EQ(o.info.model_type, i.info.model_type);
            EXPECT_EQ(o.info.comp_params.words[0], i.info.comp_params.words[0]);
        }
    }
    // Shared data stays shared.
    EXPECT_EQ(get(out, 600, 11).offset, get(out, 500, 2).offset);
    EXPECT_EQ(get(out, 601, 12).offset, get(out, 501, 4).offset);
}

TEST(Compactor, DefaultCoalescesAndBringsExternalDataIn) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", true);
    auto r = run_program("compactor", {"in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    check_copy(dir, {{500, 2, 0}, {501, 3, 0}, {501, 4, 0}, {502, 5, 0}, {502, 14, 0}, {503, 6, 3},
                     {503, 7, 3}, {503, 8, 3}, {504, 10, 0}, {600, 11, 0}, {601, 12, 0}});
    // The internal storage is the 3 compressed streams, nothing else.
    int32_t fid = Hopen(dir.file("out.nqx").c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 3);
    Hclose(fid);
}

struct BlockCase {
    std::vector<std::string> args;
    int32_t per_unit_3, per_unit_4;  // blocks per unit expected for (501, 3) and (501, 4)
};

TEST(Compactor, KeepsLinkedBlocksWithTheirSizes) {
    const BlockCase cases[] = {
        {{"-b"}, 3, 2}, {{"-b", "-t7"}, 7, 7}, {{"-b", "-t0"}, 3, 2}, {{"-t-3", "-b"}, 3, 2}};
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto args = c.args;
        args.push_back("in.nqx");
        args.push_back("out.nqx");
        auto r = run_program("compactor", args, "", dir.path().string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        check_copy(dir, {{501, 3, 1}, {501, 4, 1}, {601, 12, 1}, {502, 5, 0}});
        auto out = elements(dir.file("out.nqx"));
        EXPECT_EQ(get(out, 501, 3).info.first_len, kBigFirstBlock);
        EXPECT_EQ(get(out, 501, 3).info.block_len, 5000);
        EXPECT_EQ(get(out, 501, 3).info.nblocks, c.per_unit_3);
        EXPECT_EQ(get(out, 501, 4).info.first_len, 100);
        EXPECT_EQ(get(out, 501, 4).info.block_len, 1000);
        EXPECT_EQ(get(out, 501, 4).info.nblocks, c.per_unit_4);
    }
}

TEST(Compactor, KeepsExternalElementsAndRenames) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    nqxtest::write_file(dir.file("new.dat"), pattern(2000, 3));
    auto r = run_program("compactor", {"-x", "-r", "ext.dat", "new.dat", "in.nqx", "out.nqx"}, "",
                         dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Going to rename external file ext.dat to new.dat\n");
    EXPECT_EQ(r.err, "");
    check_copy(dir, {{502, 5, 2}, {502, 14, 2}, {501, 3, 0}});
    auto out = elements(dir.file("out.nqx"));
    EXPECT_STREQ(get(out, 502, 5).info.path, "new.dat");
    EXPECT_EQ(get(out, 502, 5).info.offset, 10);
    EXPECT_STREQ(get(out, 502, 14).info.path, "myext.dat");  // contains "ext.dat", not equal

    // -r without -x: the data are brought in, nothing renamed.
    r = run_program("compactor", {"-r", "ext.dat", "new.dat", "in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Going to rename external file ext.dat to new.dat\n");
    check_copy(dir, {{502, 5, 0}, {502, 14, 0}});
}

using nqxtest::patch_header;

TEST(Compactor, ReportsElementsPassedOver) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    patch_header(dir.file("in.nqx"), 502, 14, 10, {0, 0, 0, 0});  // path length 0: damaged
    auto r = run_program("compactor", {"-x", "in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "compactor: tag 16886 ref 14 passed over (no external file information); "
                     "it is missing from out.nqx\n");
    auto out = elements(dir.file("out.nqx"));
    EXPECT_EQ(out.count(std::make_pair(uint16_t{502}, uint16_t{14})), 0u);
    EXPECT_EQ(out.size(), 11u);  // everything else is there
    EXPECT_EQ(get(out, 503, 8).data, pattern(9000, 19));
}

TEST(Compactor, UndecodableCompressedElementIsAnErrorReport) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    patch_header(dir.file("in.nqx"), 503, 7, 10, {0, 0, 0, 7});  // compression type 7
    auto r = run_program("compactor", {"in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The library's entry, then ours (line numbers vary with the sources).
    auto first_nl = r.err.find('\n');
    ASSERT_NE(first_nl, std::string::npos);
    EXPECT_EQ(r.err.rfind("NQX error 20: Storage kind or compression not supported, in ", 0), 0u) << r.err;
    std::string ours = r.err.substr(first_nl + 1);
    EXPECT_EQ(ours.rfind("NQX error 61: Application error, in copy_compressed() [util/compactor line ", 0), 0u)
        << r.err;
}

struct OptionCase {
    std::vector<std::string> args;
    int status;
    std::string err;
};

TEST(Compactor, OptionsAndTheirErrors) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    ASSERT_EQ(link(dir.file("in.nqx").c_str(), dir.file("hard.nqx").c_str()), 0);
    nqxtest::write_file(dir.file("text.txt"), std::string("not an NQX file\n"));
    const std::string usage =
        "Usage:  compactor [-i | -b] [-d#] [-t#] [-x] [-r <from> <to>] <infile> <outfile>\n"
        "\t-t# : reset the linked block sizing\n"
        "\t-d# : reset the number of DDs per DD block\n"
        "\t-i  : interactively merge linked blocks\n"
        "\t-b  : maintain linked blocking sizes\n"
        "\t-x  : keep external elements external\n"
        "\t-r <from> <to> :\n"
        "\t      change external element names matching <from> to <to>\n";
    const std::string names = "compactor: need 2 unique file names\n";
    const std::string incompatible = "compactor: incompatible options: -i and -b\n";
    const OptionCase cases[] = {
        {{}, 1, usage},
        {{"in.nqx"}, 1, usage},
        {{"-b", "in.nqx"}, 1, names},
        {{"in.nqx", "in.nqx"}, 1, names},
        {{"in.nqx", "./in.nqx"}, 1, names},
        {{"in.nqx", "hard.nqx"}, 1, names},
        {{"-x", "-d4"}, 1, names},
        {{"-i", "-b", "in.nqx", "out.nqx"}, 1, incompatible},
        {{"-b", "-i", "in.nqx", "out.nqx"}, 1, incompatible},
        {{"-b", "-b", "in.nqx", "out.nqx"}, 1, incompatible},
        {{"-i", "-i", "in.nqx", "out.nqx"}, 1, incompatible},
        {{"in.nqx", "out.nqx", "-r"}, 1, usage},
        {{"in.nqx", "out.nqx", "-r", "a"}, 1, usage},
        {{"-q", "in.nqx", "out.nqx"}, 0, "Unknown option -q ignored\n"},
        {{"-d", "in.nqx", "out.nqx", "third.nqx"}, 0, ""},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = run_program("compactor", c.args, "", dir.path().string());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(nqxtest::file_exists(dir.file("third.nqx")));
    // The input is intact after every refusal.
    EXPECT_EQ(elements(dir.file("in.nqx")).size(), 12u);
    // The command name is the last piece of the first word.
    for (std::string argv0 : {"/usr/local/bin/compactor", "disk:[bin]compactor", "c:\\bin\\compactor"}) {
        auto r = run_program("compactor", {}, "", "", argv0);
        EXPECT_EQ(r.err, usage);
    }
    // Not an NQX file, or missing: the error stack.
    for (std::string bad : {"text.txt", "missing.nqx"}) {
        auto r = run_program("compactor", {bad, "out2.nqx"}, "", dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("NQX error ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Names of any length.
    std::string long_name(120, 'n');
    long_name += ".nqx";
    auto r = run_program("compactor", {"in.nqx", long_name}, "", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(elements(dir.file(long_name)).size(), 12u);
}

TEST(Compactor, DDBlockSizeOfTheNewFile) {
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    for (auto [arg, ndds] : {std::pair<std::string, int>{"-d4", 4}, {"-d", NQX_DEFAULT_NDDS}, {"-d100", 100}}) {
        auto r = run_program("compactor", {arg, "in.nqx", "out.nqx"}, "", dir.path().string());
        EXPECT_EQ(r.status, 0) << arg;
        auto bytes = nqxtest::read_file(dir.file("out.nqx"));
        EXPECT_EQ(nqx::load_be16s(bytes.data() + 4), ndds) << arg;
        EXPECT_EQ(elements(dir.file("out.nqx")).size(), 12u);
    }
}

struct AnswerCase {
    const char *name;
    std::string input;
    bool first, second;  // coalesced?
};

TEST(Compactor, CoalescingQuestion) {
    const AnswerCase cases[] = {
        {"y and n", "y\nn\n", true, false},
        {"Yes and no", "Yes\nno\n", true, false},
        {"n and Y", "n\nY\n", false, true},
        {"empty lines", "\n\n", false, false},
        {"end of input", "", false, false},
        {"long line", "y" + std::string(99, 'x') + "\ny\n", true, false},  // its rest is the second answer
    };
    const std::string question =
        "Would you like to coalesce the following linked-block element:\n\ttag = 16885\n\tref = 3\n(y/n): "
        "Would you like to coalesce the following linked-block element:\n\ttag = 16885\n\tref = 4\n(y/n): ";
    nqxtest::TempDir dir;
    make_fixture(dir, "in.nqx", false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_program("compactor", {"-i", "in.nqx", "out.nqx"}, c.input, dir.path().string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, question);
        EXPECT_EQ(r.err, "");
        check_copy(dir, {{501, 3, static_cast<int16_t>(c.first ? 0 : 1)},
                         {501, 4, static_cast<int16_t>(c.second ? 0 : 1)}});
    }
}

TEST(Compactor, FileWithOnlyItsVersion) {
    nqxtest::TempDir dir;
    int32_t fid = Hopen(dir.file("in.nqx").c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hclose(fid), 0);
    auto r = run_program("compactor", {"in.nqx", "out.nqx"}, "", dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(elements(dir.file("out.nqx")).empty());
}

}  // namespace

namespace {

// -b copies the rest of a linked-block element in buffer-sized reads until a
// short one: a rest of exactly the copy buffer ends with a read of 0 bytes,
// which must add no block.
TEST(Compactor, KeptLinkedBlocksAroundTheCopyBufferSize) {
    constexpr int32_t kBuffer = 1048576;
    constexpr int32_t kBlock = 262144;
    const int32_t rests[] = {0, kBuffer - 1, kBuffer, kBuffer + 1};
    nqxtest::TempDir dir;
    for (int32_t rest : rests) {
        SCOPED_TRACE(rest);
        std::string in = dir.file("in.nqx");
        int32_t fid = Hopen(in.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        put_linked(fid, 501, 3, 10, kBlock, 8, pattern(10 + static_cast<size_t>(rest), 29));
        ASSERT_EQ(Hclose(fid), 0);
        auto r = run_program("compactor", {"-b", "in.nqx", "out.nqx"}, "", dir.path().string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto out_elements = elements(dir.file("out.nqx"));
        EXPECT_EQ(get(out_elements, 501, 3).data, pattern(10 + static_cast<size_t>(rest), 29));
        int32_t blocks_in = 0, blocks_out = 0;
        fid = Hopen(in.c_str(), NQX_ACC_READ, 0);
        blocks_in = Hnumber(fid, NQX_TAG_SPECIAL_DATA);
        Hclose(fid);
        fid = Hopen(dir.file("out.nqx").c_str(), NQX_ACC_READ, 0);
        blocks_out = Hnumber(fid, NQX_TAG_SPECIAL_DATA);
        Hclose(fid);
        EXPECT_EQ(blocks_out, blocks_in);
        const Element &e = get(out_elements, 501, 3);
        EXPECT_EQ(e.kind, NQX_SPECIAL_LINKED);
        EXPECT_EQ(e.info.first_len, 10);
        EXPECT_EQ(e.info.block_len, kBlock);
        EXPECT_EQ(e.info.nblocks, 8);
    }
}

}  // namespace
