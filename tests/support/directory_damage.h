// A small file written through the library whose directory is then patched
// into the two kinds of damage a sound directory never holds: a DD that
// names an element an earlier DD already names, and a DD whose bytes lie
// inside a DD block.  Shared by the library tests and the program tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "element_fixtures.h"
#include "nqx.h"
#include "support.h"

namespace nqxtest {

// The sample's elements, in directory order after the version element.
// 720/6 shares the data of 702/3 (as Hdupdd made it).
struct DamageSample {
    static constexpr uint16_t kSd = NQX_TAG_SD_DATA;
    static constexpr uint16_t kOther = 720;
    std::vector<uint8_t> a = pattern(100, 21);  // 702/2
    std::vector<uint8_t> b = pattern(100, 22);  // 702/3, shared by 720/6
    std::vector<uint8_t> c = pattern(60, 23);   // 702/4
    std::vector<uint8_t> d = pattern(30, 24);   // 720/5
};

// DD slots of the sample's elements in its one block of 16.
enum DamageSlot : size_t { kSlotA = 1, kSlotB = 2, kSlotShared = 3, kSlotC = 4, kSlotD = 5 };

inline DamageSample write_damage_sample(const std::string &path) {
    DamageSample s;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 16);
    if (fid == -1) return s;
    Hputelement(fid, s.kSd, 2, s.a.data(), static_cast<int32_t>(s.a.size()));
    Hputelement(fid, s.kSd, 3, s.b.data(), static_cast<int32_t>(s.b.size()));
    Hdupdd(fid, s.kOther, 6, s.kSd, 3);
    Hputelement(fid, s.kSd, 4, s.c.data(), static_cast<int32_t>(s.c.size()));
    Hputelement(fid, s.kOther, 5, s.d.data(), static_cast<int32_t>(s.d.size()));
    Hclose(fid);
    return s;
}

enum class DirDamage {
    kDuplicate,    // 702/3 renamed 702/2: a second 702/2 over 702/3's bytes
    kInsideBlock,  // 702/4 points at DDs of the first block
};

constexpr DirDamage kDirDamages[] = {DirDamage::kDuplicate, DirDamage::kInsideBlock};
inline const char *dir_damage_name(DirDamage how) {
    return how == DirDamage::kDuplicate ? "Duplicate" : "InsideBlock";
}

// Patches the sample's directory; the slot of the damaged DD.
inline size_t damage_directory(const std::string &path, DirDamage how) {
    auto bytes = read_file(path);
    if (how == DirDamage::kDuplicate) {
        put_be16(bytes, first_block_dd(kSlotB) + 2, 2);
        write_file(path, bytes);
        return kSlotB;
    }
    put_be32(bytes, first_block_dd(kSlotC) + 4, static_cast<uint32_t>(first_block_dd(0)));
    write_file(path, bytes);
    return kSlotC;
}

// The sample written and damaged: its contents, the damaged DD's slot, and
// the file's bytes after the damage.
struct DamagedSample {
    DamageSample sample;
    size_t bad_slot = 0;
    std::vector<uint8_t> bytes;
};
inline DamagedSample write_damaged_sample(const std::string &path, DirDamage how) {
    DamagedSample d;
    d.sample = write_damage_sample(path);
    d.bad_slot = damage_directory(path, how);
    d.bytes = read_file(path);
    return d;
}

}  // namespace nqxtest
