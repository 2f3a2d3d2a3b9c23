// A random (seeded) sequence of element operations applied both to a file and
// to an in-memory model; after every step that can lose data (closes, reopens)
// every element of the file must equal the model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "element_fixtures.h"
#include "nqx.h"
#include "support.h"

using namespace nqxtest;

namespace {

using Key = std::pair<uint16_t, uint16_t>;

// What the file should hold for one key. An entry changes in step with the library calls made on
// that key, and `verify` compares the two.
struct ModelElement {
    std::vector<uint8_t> bytes;
    std::string history;  // the operations applied, for failure messages
    bool linked = false;
    bool shared = false;  // shares its bytes with a duplicate: never written again
};

// Drives one file through `fid_` and mirrors each change in `elements_`. An operation picks its
// key, calls the library, asserts the result and adjusts the model; `reopen` then closes the file,
// opens it again and compares everything. A new operation must leave both sides equal, or a later
// `verify` fails far from its cause.
class Model {
public:
    Model(uint32_t seed, int32_t ndds) : rng_(seed), ndds_(ndds) {}

    void run(const std::string &path, int steps) {
        path_ = path;
        fid_ = Hopen(path.c_str(), NQX_ACC_CREATE, ndds_);
        ASSERT_NE(fid_, -1);
        for (int i = 0; i < steps; i++) {
            SCOPED_TRACE("step " + std::to_string(i));
            step();
            // A failed ASSERT returns just from the helper it stands in, so the loop has to ask
            // whether to stop. Going on would compare a file and a model that already differ.
            if (::testing::Test::HasFatalFailure()) return;
        }
        reopen(NQX_ACC_READ);
        verify();
        ASSERT_EQ(Hclose(fid_), 0);
    }

private:
    // Gives 0 to n - 1, so n must be at least 1. Callers add 1 to a size or rule out empty
    // containers first.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // The length runs from 0 to max inclusive, so empty puts and empty writes are part of the mix.
    std::vector<uint8_t> bytes(int max) {
        return pattern(static_cast<size_t>(pick(max + 1)), static_cast<uint32_t>(rng_()));
    }
    // Redraws until the key is unused. Four tags times 200 refs give 800 keys, and a step adds at
    // most one element, so the default 400 steps cannot use them up; a run with 800 live elements
    // would loop here forever.
    Key new_key() {
        for (;;) {
            Key k{static_cast<uint16_t>(600 + pick(4)), static_cast<uint16_t>(1 + pick(200))};
            if (!elements_.count(k)) return k;
        }
    }
    // An element that may be written (not shared), or false.
    bool writable_key(Key *k, bool want_linked = false, bool plain_only = false) {
        // Candidates are gathered in map order, so the choice depends on the seed and the model
        // alone.
        std::vector<Key> keys;
        for (auto &[key, e] : elements_)
            if (!e.shared && (!want_linked || e.linked) && (!plain_only || !e.linked)) keys.push_back(key);
        // With no candidate `*k` stays unset, and callers must either return or take a new key.
        if (keys.empty()) return false;
        *k = keys[static_cast<size_t>(pick(static_cast<int>(keys.size())))];
        return true;
    }
    // Shared elements qualify here too, because duplicating or deleting an element does not write
    // its bytes.
    bool any_key(Key *k) {
        if (elements_.empty()) return false;
        auto it = elements_.begin();
        std::advance(it, pick(static_cast<int>(elements_.size())));
        *k = it->first;
        return true;
    }

    // Twelve equally likely numbers; `put_new` and `append` own two each and so run twice as often
    // as the rest. An operation that finds no suitable element returns at once, and the step then
    // changes nothing.
    void step() {
        int op = pick(12);
        if (std::getenv("NQX_MODEL_TRACE")) std::fprintf(stderr, "op %d\n", op);
        switch (op) {
        case 0:
        case 1: put_new(); break;
        case 2: put_replace(); break;
        case 3: write_at(); break;
        case 4:
        case 5: append(); break;
        case 6: dup(); break;
        case 7: del(); break;
        case 8: make_linked(); break;
        case 9: append_linked(); break;
        case 10: reopen(pick(2) ? NQX_ACC_RDWR : NQX_ACC_ALL); break;
        case 11: close_with_open_access(); break;
        }
    }

    void put_new() {
        Key k = new_key();
        auto b = bytes(300);
        ASSERT_EQ(Hputelement(fid_, k.first, k.second, b.data(), static_cast<int32_t>(b.size())),
                  static_cast<int32_t>(b.size()));
        elements_[k] = ModelElement{b, "", false, false};
        elements_[k].history = "put " + std::to_string(b.size());
    }
    void put_replace() {
        Key k;
        if (!writable_key(&k, false, true)) return;
        auto b = bytes(400);
        ASSERT_EQ(Hputelement(fid_, k.first, k.second, b.data(), static_cast<int32_t>(b.size())),
                  static_cast<int32_t>(b.size()));
        // The new bytes replace the whole content, so a put of 20 bytes over 300 must leave an
        // element of 20.
        elements_[k].bytes = b;
        elements_[k].history += "; replace " + std::to_string(b.size());
    }
    void write_at() {
        Key k;
        if (!writable_key(&k)) return;
        auto &e = elements_[k];
        // The position may equal the size, which makes the write a pure append; an empty element
        // gives pick(1), which is 0.
        int32_t pos = pick(static_cast<int>(e.bytes.size()) + 1);
        auto b = bytes(200);
        int32_t aid = Hstartaccess(fid_, k.first, k.second, NQX_ACCESS_WRITE);
        ASSERT_NE(aid, -1) << HEstring(HEvalue(1));
        ASSERT_EQ(Hseek(aid, pos, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(b.size()), b.data()), static_cast<int32_t>(b.size()));
        ASSERT_EQ(Hendaccess(aid), 0);
        e.history += "; write " + std::to_string(b.size()) + " at " + std::to_string(pos);
        // The model grows just when the write passes its end: 50 bytes at position 80 of 100 make
        // 130, while 10 bytes there leave 100.
        if (e.bytes.size() < pos + b.size()) e.bytes.resize(pos + b.size());
        std::copy(b.begin(), b.end(), e.bytes.begin() + pos);
    }
    void append() {
        Key k;
        // One time in three, or when nothing is writable, a new element is started. The order of
        // the test matters: `k` is filled by `writable_key` just when the first half is false.
        bool fresh = pick(3) == 0 || !writable_key(&k);
        if (fresh) k = new_key();
        int32_t aid = Hstartaccess(fid_, k.first, k.second, NQX_ACCESS_WRITE);
        ASSERT_NE(aid, -1) << HEstring(HEvalue(1));
        // For a fresh key this lookup inserts an empty, plain entry, matching the element that the
        // write access has just created.
        auto &e = elements_[k];
        e.history += "; append";
        ASSERT_EQ(Hseek(aid, 0, NQX_SEEK_END), 0);
        // Counts down to 0 inclusive, so one to four pieces go through the same access and the
        // element may have to grow several times while open.
        for (int n = pick(4); n >= 0; n--) {
            auto b = bytes(150);
            ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(b.size()), b.data()), static_cast<int32_t>(b.size()));
            e.bytes.insert(e.bytes.end(), b.begin(), b.end());
        }
        ASSERT_EQ(Hendaccess(aid), 0);
    }
    void dup() {
        Key from;
        if (!any_key(&from)) return;
        Key to = new_key();
        ASSERT_EQ(Hdupdd(fid_, to.first, to.second, from.first, from.second), 0);
        // Set before the copy two lines below, so both entries carry the flag. It is not cleared
        // when one of the pair is deleted; the survivor simply stays unwritten.
        elements_[from].shared = true;
        elements_[from].history += "; duplicated";
        elements_[to] = elements_[from];
        elements_[to].history += "; (the duplicate)";
    }
    // May remove one half of a duplicated pair; the next `verify` then shows that the other half
    // kept its bytes.
    void del() {
        Key k;
        if (!any_key(&k)) return;
        ASSERT_EQ(Hdeldd(fid_, k.first, k.second), 0);
        elements_.erase(k);
    }
    void make_linked() {
        Key k;
        bool fresh = pick(3) == 0 || !writable_key(&k, false, true);
        if (fresh) k = new_key();
        int32_t block = 1 + pick(64), per_unit = 1 + pick(6);
        // Turns an existing plain element into a linked one or starts a new one. Either way the
        // access stands at the end of the data, which is why the model appends the bytes written
        // next.
        int32_t aid = HLcreate(fid_, k.first, k.second, block, per_unit);
        ASSERT_NE(aid, -1) << HEstring(HEvalue(1));
        auto &e = elements_[k];
        e.linked = true;
        auto b = bytes(300);
        e.history += "; linked " + std::to_string(block) + "x" + std::to_string(per_unit) + " +" +
                     std::to_string(b.size());
        ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(b.size()), b.data()), static_cast<int32_t>(b.size()));
        e.bytes.insert(e.bytes.end(), b.begin(), b.end());
        ASSERT_EQ(Hendaccess(aid), 0);
    }
    void append_linked() {
        Key k;
        if (!writable_key(&k, true)) return;
        auto &e = elements_[k];
        int32_t aid = Hstartaccess(fid_, k.first, k.second, NQX_ACCESS_WRITE);
        ASSERT_NE(aid, -1);
        e.history += "; linked append";
        // Sometimes overwrite inside first, then append.
        if (!e.bytes.empty() && pick(2)) {
            int32_t pos = pick(static_cast<int>(e.bytes.size()));
            // The length is capped at what lies behind `pos`, so this write never lengthens the
            // element: with 50 bytes and position 30 it covers 0 to 20.
            auto b = bytes(static_cast<int>(e.bytes.size()) - pos);
            ASSERT_EQ(Hseek(aid, pos, NQX_SEEK_SET), 0);
            ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(b.size()), b.data()), static_cast<int32_t>(b.size()));
            std::copy(b.begin(), b.end(), e.bytes.begin() + pos);
        }
        ASSERT_EQ(Hseek(aid, 0, NQX_SEEK_END), 0);
        auto b = bytes(200);
        ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(b.size()), b.data()), static_cast<int32_t>(b.size()));
        e.bytes.insert(e.bytes.end(), b.begin(), b.end());
        ASSERT_EQ(Hendaccess(aid), 0);
    }
    // Writes through an access that is never ended: the close must keep it.
    void close_with_open_access() {
        Key k = new_key();
        int32_t aid = Hstartaccess(fid_, k.first, k.second, NQX_ACCESS_WRITE);
        ASSERT_NE(aid, -1);
        auto b = bytes(100);
        ASSERT_EQ(Hwrite(aid, static_cast<int32_t>(b.size()), b.data()), static_cast<int32_t>(b.size()));
        elements_[k] = ModelElement{b, "", false, false};
        elements_[k].history = "unended write";
        reopen(NQX_ACC_RDWR);
    }

    // The handle in `fid_` is replaced, so no access identifier may be carried across this call.
    // The block size is passed as 0 because the file already exists.
    void reopen(int32_t mode) {
        for (auto &[k, e] : elements_) e.history += "; reopen";
        ASSERT_EQ(Hclose(fid_), 0);
        fid_ = Hopen(path_.c_str(), mode, 0);
        ASSERT_NE(fid_, -1) << HEstring(HEvalue(1));
        verify();
    }

    // Checks both directions: each model entry must be readable from the file, and each directory
    // entry must be known to the model or belong to the library.
    void verify() {
        // Every element of the model, whole and through the walk.
        for (auto &[k, e] : elements_) {
            bool ok = false;
            auto got = read_element(fid_, k.first, k.second, &ok);
            ASSERT_TRUE(ok) << k.first << "/" << k.second << ": " << HEstring(last_read_error())
                            << "; history: " << e.history;
            ASSERT_EQ(got.size(), e.bytes.size()) << k.first << "/" << k.second << "; history: " << e.history;
            ASSERT_TRUE(got == e.bytes) << k.first << "/" << k.second << "; history: " << e.history;
            ASSERT_EQ(Hlength(fid_, k.first, k.second), static_cast<int32_t>(e.bytes.size()));
        }
        std::set<Key> listed;
        auto all = walk(fid_);
        ASSERT_EQ(static_cast<int32_t>(all.size()), Hnumber(fid_, 0));
        std::vector<std::pair<int64_t, int64_t>> ranges;
        std::set<std::pair<int64_t, int64_t>> seen_ranges;
        for (const auto &w : all) {
            uint16_t base = NQX_BASE_TAG(w.tag);
            if (w.tag == NQX_TAG_NULL || base == NQX_TAG_VERSION || base == NQX_TAG_SPECIAL_DATA) {
                // The library's own entries are unknown to the model, yet their bytes take part in
                // the overlap check.
                if (w.tag != NQX_TAG_NULL && w.length > 0 && seen_ranges.insert({w.offset, w.length}).second)
                    ranges.emplace_back(w.offset, w.offset + w.length);
                continue;
            }
            EXPECT_TRUE(listed.insert({base, w.ref}).second) << "listed twice";
            ASSERT_TRUE(elements_.count({base, w.ref})) << "unknown element " << w.tag << "/" << w.ref;
            const bool special = NQX_IS_SPECIAL_TAG(w.tag);
            EXPECT_EQ(special, elements_[Key(base, w.ref)].linked);
            // Duplicates share one range; no two distinct ranges overlap.
            int32_t dd_len = w.special ? -1 : w.length;
            // A special element reports its logical length, not the bytes stored at its offset, so
            // it adds no range. Two duplicates at 400 with 50 bytes add 400 to 450 once, while
            // another element at 420 would still be caught.
            if (dd_len > 0 && seen_ranges.insert({w.offset, dd_len}).second)
                ranges.emplace_back(w.offset, w.offset + dd_len);
        }
        // Listed keys are distinct and known to the model by now, so equal counts mean that
        // nothing is absent from the directory.
        EXPECT_EQ(listed.size(), elements_.size());
        // Once sorted by start, comparing neighbours is enough to find an overlap; ranges that
        // touch are allowed.
        std::sort(ranges.begin(), ranges.end());
        for (size_t i = 1; i < ranges.size(); i++)
            ASSERT_LE(ranges[i - 1].second, ranges[i].first) << "overlap at " << ranges[i].first;
    }

    std::mt19937 rng_;
    int32_t ndds_;
    std::string path_;
    int32_t fid_ = -1;
    std::map<Key, ModelElement> elements_;
};

}  // namespace

class ElementModel : public ::testing::TestWithParam<std::pair<uint32_t, int32_t>> {};

TEST_P(ElementModel, FileAgreesWithTheModel) {
    TempDir dir;
    // The variable shifts every seed of the table, so 100 runs seeds 101 to 105. The test names
    // keep showing the table's own seed.
    uint32_t seed = GetParam().first + (std::getenv("NQX_MODEL_SEED") ? static_cast<uint32_t>(std::atoi(std::getenv("NQX_MODEL_SEED"))) : 0u);
    Model m(seed, GetParam().second);
    m.run(dir.file("model.nqx"), std::getenv("NQX_MODEL_STEPS") ? std::atoi(std::getenv("NQX_MODEL_STEPS")) : 400);
}

// Small block sizes such as 1 and 3 spread the directory over many blocks, while 0 asks for the
// default size.
INSTANTIATE_TEST_SUITE_P(Seeds, ElementModel,
                         ::testing::Values(std::make_pair(1u, 3), std::make_pair(2u, 16), std::make_pair(3u, 1),
                                           std::make_pair(4u, 7), std::make_pair(5u, 0)),
                         [](const auto &info) {
                             return "Seed" + std::to_string(info.param.first) + "_BlockSize" +
                                    std::to_string(info.param.second);
                         });
