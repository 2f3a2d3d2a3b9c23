// What a failed write leaves behind: with a full disk or an injected I/O
// error at any write of an operation, the failing call returns -1, the file
// opens again, and every element that was readable before reads its old
// contents (or, when the failure came only after the operation was wholly on
// disk, its new ones).  Also: the library's own tags take no public write.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "element_fixtures.h"
#include "nqx.h"
#include "support.h"
#include "write_faults.h"

using namespace nqxtest;

namespace {

constexpr uint16_t kTag = 500;
using Key = std::pair<uint16_t, uint16_t>;
using Contents = std::map<Key, std::vector<uint8_t>>;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Every element but empty slots and internal storage, read whole; ok false
// when the file does not open or an element does not read.
Contents snapshot(const std::string &path, bool *ok, std::string *why = nullptr) {
    Contents c;
    *ok = false;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    if (fid == -1) {
        if (why) *why = std::string("open: ") + HEstring(HEvalue(1));
        return c;
    }
    bool good = true;
    std::vector<Key> keys;
    int32_t aid = Hstartread(fid, NQX_TAG_WILDCARD, NQX_WILDCARD);
    for (int32_t st = aid == -1 ? -1 : 0; st == 0; st = Hnextread(aid, 0, 0, NQX_SEEK_CUR)) {
        uint16_t tag = 0, ref = 0;
        if (Hinquire(aid, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) good = false;
        if (tag != NQX_TAG_NULL && tag != NQX_TAG_SPECIAL_DATA) keys.emplace_back(tag, ref);
    }
    if (aid != -1) Hendaccess(aid);
    for (const Key &k : keys) {
        bool read_ok = false;
        c[k] = read_element(fid, k.first, k.second, &read_ok);
        if (!read_ok && why)
            *why += std::to_string(k.first) + "/" + std::to_string(k.second) + ": " + HEstring(last_read_error()) + "; ";
        good = good && read_ok;
    }
    *ok = Hclose(fid) == 0 && good;
    return c;
}

// The file every case starts from: two plain elements, a vgroup and a file
// label.
void make_base(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_NE(fid, -1);
    auto big = pattern(3000, 1);
    ASSERT_EQ(Hputelement(fid, kTag, 1, big.data(), 3000), 3000);
    ASSERT_EQ(Hputelement(fid, kTag, 2, "ten bytes!", 10), 10);
    int32_t vg = Vattach(fid, -1, "w");
    ASSERT_NE(vg, -1);
    ASSERT_EQ(Vsetname(vg, "the old vgroup"), 0);
    ASSERT_EQ(Vdetach(vg), 0);
    ASSERT_EQ(DFANaddfid(fid, "file label"), 0);
    // A linked element of two 1500-byte blocks, and a chunked array of four
    // 1000-byte chunks, two of them written.
    int32_t aid = HLcreate(fid, kTag, 3, 1500, 4);
    ASSERT_NE(aid, -1);
    auto linked = pattern(3000, 3);
    ASSERT_EQ(Hwrite(aid, 3000, linked.data()), 3000);
    ASSERT_EQ(Hendaccess(aid), 0);
    nqx_chunk_layout l{};
    l.value_size = 1;
    l.rank = 1;
    l.dims[0] = 4000;
    l.chunk_dims[0] = 1000;
    l.comp_type = NQX_COMP_NONE;
    aid = HMCcreate(fid, kTag, 4, &l);
    ASSERT_NE(aid, -1);
    for (int32_t c : {0, 2}) {
        auto chunk = pattern(1000, static_cast<uint8_t>(c));
        ASSERT_EQ(HMCwritechunk(aid, &c, chunk.data()), 0);
    }
    ASSERT_EQ(Hendaccess(aid), 0);
    // A compressed element.
    auto text = pattern(2000, 5);
    ASSERT_EQ(Hputelement(fid, kTag, 5, text.data(), 2000), 2000);
    aid = HCcreate(fid, kTag, 5, NQX_MODEL_STANDARD, NQX_COMP_DEFLATE, nullptr);
    ASSERT_NE(aid, -1);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
}

struct Operation {
    const char *name;
    // True when every call succeeded.
    bool (*run)(int32_t fid);
};
void PrintTo(const Operation &op, std::ostream *os) { *os << op.name; }

bool put(int32_t fid, uint16_t tag, uint16_t ref, const std::vector<uint8_t> &b) {
    return Hputelement(fid, tag, ref, b.data(), static_cast<int32_t>(b.size())) == static_cast<int32_t>(b.size());
}

const Operation kOperations[] = {
    {"ReplaceLonger", [](int32_t fid) { return put(fid, kTag, 1, pattern(5000, 9)); }},
    {"ReplaceSameLength", [](int32_t fid) { return put(fid, kTag, 1, pattern(3000, 9)); }},
    {"ReplaceShorter", [](int32_t fid) { return put(fid, kTag, 1, pattern(100, 9)); }},
    {"OverwriteThroughAccess",
     [](int32_t fid) {
         auto b = pattern(2000, 9);
         int32_t aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
         if (aid == -1) return false;
         bool ok = Hwrite(aid, 2000, b.data()) == 2000;
         return Hendaccess(aid) == 0 && ok;
     }},
    {"Append",
     [](int32_t fid) {
         auto b = pattern(5000, 9);
         int32_t aid = Hstartaccess(fid, kTag, 2, NQX_ACCESS_WRITE);
         if (aid == -1) return false;
         bool ok = Hseek(aid, 0, NQX_SEEK_END) == 0 && Hwrite(aid, 5000, b.data()) == 5000;
         return Hendaccess(aid) == 0 && ok;
     }},
    {"NewElement", [](int32_t fid) { return put(fid, 600, 9, pattern(4000, 9)); }},
    {"LinkedOverwriteAndAppend",
     [](int32_t fid) {
         auto b = pattern(4000, 9);
         int32_t aid = Hstartaccess(fid, kTag, 3, NQX_ACCESS_WRITE);
         if (aid == -1) return false;
         bool ok = Hseek(aid, 500, NQX_SEEK_SET) == 0 && Hwrite(aid, 4000, b.data()) == 4000;
         return Hendaccess(aid) == 0 && ok;
     }},
    {"ChunksRewritten",
     [](int32_t fid) {
         int32_t aid = Hstartaccess(fid, kTag, 4, NQX_ACCESS_WRITE);
         if (aid == -1) return false;
         bool ok = true;
         for (int32_t c : {0, 1, 2}) {
             auto chunk = pattern(1000, static_cast<uint8_t>(50 + c));
             ok = ok && HMCwritechunk(aid, &c, chunk.data()) == 0;
         }
         return Hendaccess(aid) == 0 && ok;
     }},
    {"CompressedRewrite",
     [](int32_t fid) {
         auto b = pattern(1500, 11);
         int32_t aid = Hstartaccess(fid, kTag, 5, NQX_ACCESS_WRITE);
         if (aid == -1) return false;
         bool ok = Hseek(aid, 1000, NQX_SEEK_SET) == 0 && Hwrite(aid, 1500, b.data()) == 1500;
         return Hendaccess(aid) == 0 && ok;
     }},
    {"VgroupRewrite",
     [](int32_t fid) {
         int32_t ref = -1;
         int32_t aid = Hstartread(fid, NQX_TAG_VGROUP, NQX_WILDCARD);
         uint16_t r = 0;
         if (aid == -1 || Hinquire(aid, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
             return false;
         Hendaccess(aid);
         ref = r;
         int32_t vg = Vattach(fid, ref, "w");
         if (vg == -1) return false;
         bool ok = Vsetname(vg, std::string(60, 'n').c_str()) == 0 && Vsetclass(vg, "a new class") == 0;
         return Vdetach(vg) == 0 && ok;
     }},
};

// Each pre-existing element reads its old contents, or (only where allowed)
// its new ones; every element of the file reads.
void expect_sound(const std::string &path, const Contents &before, const Contents &after_success,
                  bool allow_new, const std::string &what) {
    bool ok = false;
    std::string why;
    Contents now = snapshot(path, &ok, &why);
    ASSERT_TRUE(ok) << what << ": the file opens and every element reads: " << why;
    for (const auto &[key, bytes] : before) {
        if (key.first == NQX_TAG_VERSION) continue;
        auto it = now.find(key);
        ASSERT_NE(it, now.end()) << what << ": element " << key.first << "/" << key.second << " lost";
        auto done = after_success.find(key);
        bool is_old = it->second == bytes;
        bool is_new = allow_new && done != after_success.end() && it->second == done->second;
        EXPECT_TRUE(is_old || is_new) << what << ": element " << key.first << "/" << key.second
                                      << " reads neither its old nor its new contents";
    }
}

class FailedWrites : public ::testing::TestWithParam<Operation> {
protected:
    void SetUp() override {
        base_ = dir_.file("base.nqx");
        make_base(base_);
        bool ok = false;
        before_ = snapshot(base_, &ok);
        ASSERT_TRUE(ok);
        // What the operation gives when nothing fails, and how many writes it makes.
        const std::string p = dir_.file("clean.nqx");
        write_file(p, read_file(base_));
        int32_t fid = Hopen(p.c_str(), NQX_ACC_RDWR, 0);
        ASSERT_NE(fid, -1);
        WriteFaults counter(1 << 30);
        ASSERT_TRUE(GetParam().run(fid));
        ASSERT_EQ(Hclose(fid), 0);
        after_ = snapshot(p, &ok);
        ASSERT_TRUE(ok);
    }

    TempDir dir_;
    std::string base_;
    Contents before_;
    Contents after_;
};

// An I/O error at the n-th write and every later one, for every n the
// operation reaches; and one passing error at the n-th write alone.
TEST_P(FailedWrites, InjectedErrorsAtEveryWrite) {
    for (bool once : {false, true}) {
        for (int skip = 0;; skip++) {
            const std::string what = std::string(once ? "one error" : "errors from") + " at write " +
                                     std::to_string(skip + 1);
            const std::string p = dir_.file("f.nqx");
            write_file(p, read_file(base_));
            int32_t fid = Hopen(p.c_str(), NQX_ACC_RDWR, 0);
            ASSERT_NE(fid, -1);
            int refused = 0;
            bool op_ok = false, close_ok = false;
            {
                WriteFaults faults(skip, once);
                op_ok = GetParam().run(fid);
                close_ok = Hclose(fid) == 0;
                refused = faults.refused();
            }
            if (refused == 0) {
                EXPECT_TRUE(op_ok && close_ok) << what;
                break;
            }
            EXPECT_FALSE(op_ok && close_ok) << what << ": a refused write was reported as success";
            // Old or new, never a mix: a failure may come after the switch to
            // the new contents (a directory write that removes what they
            // replaced), and is reported then too.
            expect_sound(p, before_, after_, true, what);
            ASSERT_LT(skip, 200) << "the operation never ends";
        }
    }
}

// The file may not grow: the operation fails and changes nothing.
TEST_P(FailedWrites, FullDisk) {
    const std::string p = dir_.file("f.nqx");
    const std::vector<uint8_t> bytes = read_file(base_);
    write_file(p, bytes);
    const Operation op = GetParam();
    int status = with_file_size_limit(static_cast<int64_t>(bytes.size()), [&] {
        int32_t fid = Hopen(p.c_str(), NQX_ACC_RDWR, 0);
        if (fid == -1) return 10;
        bool op_ok = op.run(fid);
        bool close_ok = Hclose(fid) == 0;
        return (op_ok ? 1 : 0) | (close_ok ? 2 : 0);
    });
    ASSERT_GE(status, 0);
    ASSERT_NE(status, 10) << "the open failed";
    EXPECT_NE(status, 3) << "the operation needs room, yet everything succeeded";
    if (status & 1) {
        expect_sound(p, before_, after_, true, "full disk");
    } else {
        expect_sound(p, before_, after_, false, "full disk");
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, FailedWrites, ::testing::ValuesIn(kOperations),
                         [](const auto &info) { return std::string(info.param.name); });

// A directory write that fails stays pending: that Hendaccess fails, and the
// close writes it when it can (or fails too when it cannot).
TEST(FailedDirectoryWrite, StaysPendingAndIsReported) {
    TempDir dir;
    const std::string base = dir.file("base.nqx");
    make_base(base);
    for (bool lasting : {false, true}) {
        const std::string p = dir.file("f.nqx");
        write_file(p, read_file(base));
        int32_t fid = Hopen(p.c_str(), NQX_ACC_RDWR, 0);
        ASSERT_NE(fid, -1);
        const int64_t first_block_end = 4 + 6 + 12 * NQX_DEFAULT_NDDS;
        int32_t close_status;
        {
            WriteFaults faults(0, !lasting);
            faults.range(4, first_block_end);
            int32_t aid = Hstartwrite(fid, 700, 3, 4);
            ASSERT_NE(aid, -1);
            ASSERT_EQ(Hwrite(aid, 4, "data"), 4);
            EXPECT_EQ(Hendaccess(aid), -1) << "lasting " << lasting;
            EXPECT_EQ(HEvalue(1), NQX_E_WRITE);
            EXPECT_EQ(faults.refused(), 1);
            close_status = Hclose(fid);
        }
        bool ok = false;
        Contents now = snapshot(p, &ok);
        ASSERT_TRUE(ok);
        if (lasting) {
            EXPECT_EQ(close_status, -1);
            EXPECT_EQ(now.count(Key{700, 3}), 0u);
        } else {
            EXPECT_EQ(close_status, 0) << "the close wrote the pending entry";
            ASSERT_EQ(now.count(Key{700, 3}), 1u);
            EXPECT_EQ(now[(Key{700, 3})], (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
        }
    }
}

// A file the open created but could not lay out is removed again.
TEST(FailedCreate, LeavesNoFileBehind) {
    TempDir dir;
    for (int32_t mode : {NQX_ACC_CREATE, NQX_ACC_RDWR, NQX_ACC_ALL}) {
        const std::string p = dir.file("new.nqx");
        int status = with_file_size_limit(0, [&] { return Hopen(p.c_str(), mode, 0) == -1 ? 0 : 1; });
        EXPECT_EQ(status, 0) << "mode " << mode;
        EXPECT_FALSE(file_exists(p)) << "mode " << mode;
        // With room, the same name works.
        int32_t fid = Hopen(p.c_str(), mode, 0);
        ASSERT_NE(fid, -1) << "mode " << mode;
        ASSERT_EQ(Hclose(fid), 0);
        std::filesystem::remove(p);
    }
    // An injected error: the same.
    const std::string p = dir.file("new.nqx");
    {
        WriteFaults faults(1);
        EXPECT_EQ(Hopen(p.c_str(), NQX_ACC_CREATE, 0), -1);
    }
    EXPECT_FALSE(file_exists(p));
}

// The library's own tags: empty slots, internal storage and the version
// element take no public write, whichever call tries.
TEST(ReservedTags, PublicWritesRefused) {
    TempDir dir;
    const std::string p = dir.file("f.nqx");
    make_base(p);
    const auto before = read_file(p);
    int32_t fid = Hopen(p.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    struct Case {
        const char *call;
        uint16_t tag, ref;
    };
    for (Case c : {Case{"put", NQX_TAG_VERSION, 1}, Case{"put", NQX_TAG_VERSION, 2},
                   Case{"put", NQX_TAG_SPECIAL_DATA, 777}, Case{"put", NQX_SPECIAL_TAG(NQX_TAG_VERSION), 1},
                   Case{"startwrite", NQX_TAG_VERSION, 1}, Case{"startwrite", NQX_TAG_SPECIAL_DATA, 5},
                   Case{"access", NQX_TAG_VERSION, 1}, Case{"access", NQX_TAG_SPECIAL_DATA, 5},
                   Case{"dup", NQX_TAG_VERSION, 9}, Case{"dup", NQX_TAG_SPECIAL_DATA, 9},
                   Case{"deldd", NQX_TAG_VERSION, 1}, Case{"linked", NQX_TAG_VERSION, 1},
                   Case{"linked", NQX_TAG_SPECIAL_DATA, 40}}) {
        const std::string what = std::string(c.call) + " " + std::to_string(c.tag) + "/" + std::to_string(c.ref);
        std::string call = c.call;
        int32_t r = 0;
        if (call == "put") r = Hputelement(fid, c.tag, c.ref, "x", 1);
        if (call == "startwrite") r = Hstartwrite(fid, c.tag, c.ref, 4);
        if (call == "access") r = Hstartaccess(fid, c.tag, c.ref, NQX_ACCESS_WRITE);
        if (call == "dup") r = Hdupdd(fid, c.tag, c.ref, kTag, 2);
        if (call == "deldd") r = Hdeldd(fid, c.tag, c.ref);
        if (call == "linked") r = HLcreate(fid, c.tag, c.ref, 16, 4);
        EXPECT_EQ(r, -1) << what;
        EXPECT_EQ(HEvalue(1), NQX_E_RESERVED_TAG) << what;
    }
    // Tag 1 names no element: a bad argument, as before.
    EXPECT_EQ(Hputelement(fid, NQX_TAG_NULL, 3, "x", 1), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    // Reading them stays allowed.
    int32_t aid = Hstartread(fid, NQX_TAG_VERSION, 1);
    EXPECT_NE(aid, -1);
    EXPECT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    EXPECT_EQ(read_file(p), before) << "nothing was written";
}

}  // namespace
