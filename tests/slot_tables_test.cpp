// The directory's flat tables against the standard containers, over long
// runs of random inserts and erases: small key spaces force probe chains
// that wrap around the table's end and erases in the middle of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>

#include "core/slot_tables.h"

namespace {

struct IndexCase {
    uint32_t keys;   // key space
    uint32_t shift;  // keys are spread by this many bits
    int steps;
};

class SlotIndexModel : public ::testing::TestWithParam<IndexCase> {};

TEST_P(SlotIndexModel, AgreesWithAMap) {
    const IndexCase c = GetParam();
    std::mt19937 rng(c.keys * 31 + c.shift);
    nqx::SlotIndex index;
    std::map<uint32_t, size_t> model;
    for (int step = 0; step < c.steps; step++) {
        // Room made ahead in the middle of the run rehashes what is there.
        if (step == c.steps / 2) index.reserve(model.size() + 3000);
        const uint32_t key = (static_cast<uint32_t>(rng()) % c.keys) << c.shift;
        const size_t slot = rng() % 1000;
        switch (rng() % 3) {
            case 0: {
                const bool fresh = model.emplace(key, slot).second;
                ASSERT_EQ(index.insert(key, slot), fresh) << "step " << step;
                break;
            }
            case 1: {
                // Erasing under another slot leaves the key alone.
                auto it = model.find(key);
                const size_t as = it != model.end() && rng() % 4 != 0 ? it->second : slot + 1000;
                if (it != model.end() && it->second == as) model.erase(it);
                index.erase(key, as);
                break;
            }
            default:
                break;
        }
        const uint32_t probe = (static_cast<uint32_t>(rng()) % c.keys) << c.shift;
        auto it = model.find(probe);
        ASSERT_EQ(index.find(probe), it == model.end() ? nqx::kNoSlot : it->second) << "step " << step;
    }
    for (const auto &[key, slot] : model) EXPECT_EQ(index.find(key), slot);
    index.clear();
    for (const auto &[key, slot] : model) EXPECT_EQ(index.find(key), nqx::kNoSlot);
}

INSTANTIATE_TEST_SUITE_P(Table, SlotIndexModel,
                         ::testing::Values(IndexCase{8, 0, 4000}, IndexCase{64, 0, 20000},
                                           IndexCase{64, 16, 20000}, IndexCase{5000, 3, 40000},
                                           IndexCase{1u << 20, 12, 40000}));

TEST(FreeSlots, TheLowestIsTheSetsFirst) {
    std::mt19937 rng(7);
    nqx::FreeSlots free;
    std::set<size_t> model;
    EXPECT_EQ(free.first(), nqx::kNoSlot);
    for (int step = 0; step < 50000; step++) {
        // Mostly low slots, some far beyond every word made so far.
        const size_t slot = rng() % 8 == 0 ? rng() % 300000 : rng() % 5000;
        if (rng() % 2 == 0) {
            free.insert(slot);
            model.insert(slot);
        } else {
            free.erase(slot);
            model.erase(slot);
        }
        if (rng() % 3 == 0 && !model.empty()) {
            // Taking the lowest, as a new element does.
            const size_t low = *model.begin();
            free.erase(low);
            model.erase(low);
        }
        ASSERT_EQ(free.first(), model.empty() ? nqx::kNoSlot : *model.begin()) << "step " << step;
    }
    free.clear();
    EXPECT_EQ(free.first(), nqx::kNoSlot);
}

}  // namespace
