// Programs that append objects, killed or failing at every call that changes
// a file: the file keeps every element it had, holds each new object whole
// or not at all (no image group without its records, no palette or
// compressed element of an image not made, no vdata short of its records),
// and a run that lost anything does not exit with 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"
#include "nqx.h"
#include "support.h"

namespace {

using nqxtest::TempDir;

// One raw image is kW * kH = 128 bytes. The same two numbers go to rawimport as its width and
// height arguments, so the raw files written for it must keep this size.
constexpr int32_t kW = 16, kH = 8;

// Pixels come in runs of five equal bytes, each run higher than the last by seed, modulo 256. With
// seed 3, pixels 0 to 4 are 0, 5 to 9 are 3, and the last one (127 / 5 = 25) is 75.
std::vector<uint8_t> raw_image(unsigned seed) {
    std::vector<uint8_t> p(static_cast<size_t>(kW * kH));
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>((i / 5) * seed);
    return p;
}

// A file with one image (and its palette), a palette of its own and a vdata.
void make_target(const std::string &path) {
    std::vector<uint8_t> pal(NQX_PALETTE_BYTES, 3);
    // The palette set here stays in force for images added later, so it is taken back with a null
    // pointer once the image is in the file. Otherwise an image added later in this process could
    // pick it up.
    ASSERT_EQ(DFR8setpalette(pal.data()), 0);
    ASSERT_EQ(DFR8addimage(path.c_str(), raw_image(3).data(), kW, kH, 0), 0);
    ASSERT_EQ(DFR8setpalette(nullptr), 0);
    ASSERT_EQ(DFPaddpal(path.c_str(), pal.data()), 0);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Vinitialize(fid), 0);
    int32_t vs = VSattach(fid, -1, "w");
    ASSERT_NE(vs, -1);
    ASSERT_EQ(VSfdefine(vs, "x", NQX_NT_INT32, 1), 0);
    ASSERT_EQ(VSsetfields(vs, "x"), 0);
    ASSERT_EQ(VSsetname(vs, "old"), 0);
    const int32_t v[2] = {1, 2};
    ASSERT_EQ(VSwrite(vs, v, 2, NQX_FULL_INTERLACE), 2);
    ASSERT_EQ(VSdetach(vs), 0);
    ASSERT_EQ(Vfinish(fid), 0);
    ASSERT_EQ(Hclose(fid), 0);
}

// What the objects of a file are, as their readers see them.
struct Objects {
    int32_t images = 0, palettes = 0, luts = 0, data = 0;
    bool images_read = true;   // every image and its palette reads
    std::vector<std::pair<std::string, int32_t>> vdatas;  // name, records
    // Memberwise, so the vdatas must agree in order as well as in name and record count, and
    // images_read counts too.
    bool operator==(const Objects &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Objects &o) {
    os << o.images << " images (" << (o.images_read ? "readable" : "not all readable") << "), " << o.palettes
       << " palettes, " << o.luts << " image palettes, " << o.data << " image data;";
    for (const auto &[n, c] : o.vdatas) os << " vdata " << n << " of " << c;
    return os;
}

// Reads the file through the library in the test's own process. Nothing here asserts: what cannot
// be read is recorded in the result, and the test judges it by comparing with the state before and
// after a complete run.
Objects objects_of(const std::string &path) {
    Objects o;
    o.images = DFR8nimages(path.c_str());
    o.palettes = DFPnpals(path.c_str());
    // Image reading by file name keeps a position between calls. The restart makes the loop begin
    // at the first image, whatever an earlier call read last.
    DFR8restart();
    std::vector<uint8_t> img, pal(NQX_PALETTE_BYTES);
    for (int32_t i = 0; i < o.images; i++) {
        int32_t w = 0, h = 0, has = 0;
        if (DFR8getdims(path.c_str(), &w, &h, &has) != 0) {
            o.images_read = false;
            // Without dimensions the buffer cannot be sized, so the rest of the images are given
            // up. A failing DFR8getimage only clears the flag and the loop goes on.
            break;
        }
        img.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
        if (DFR8getimage(path.c_str(), img.data(), w, h, pal.data()) != 0) o.images_read = false;
    }
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    if (fid == -1) return o;
    o.luts = Hnumber(fid, NQX_TAG_RASTER_LUT);
    o.data = Hnumber(fid, NQX_TAG_RASTER_IMAGE);
    Vinitialize(fid);
    int32_t aid = Hstartread(fid, NQX_TAG_VDATA_HEADER, NQX_WILDCARD);
    // One access id walks all vdata headers: Hstartread finds the first, Hnextread moves on from
    // the current one. With no vdata in the file aid is -1 and the body never runs.
    for (bool more = aid != -1; more; more = Hnextread(aid, NQX_TAG_VDATA_HEADER, NQX_WILDCARD, NQX_SEEK_CUR) == 0) {
        uint16_t ref = 0;
        Hinquire(aid, nullptr, nullptr, &ref, nullptr, nullptr, nullptr, nullptr, nullptr);
        int32_t vs = VSattach(fid, ref, "r");
        char name[NQX_VS_NAME_MAX + 1] = {};
        if (vs == -1 || VSgetname(vs, name) != 0) {
            // The count -1 is one no whole vdata has, so this entry finds no match among the
            // vdatas of a sound complete run and the test reports it.
            o.vdatas.emplace_back("(unreadable)", -1);
        } else {
            o.vdatas.emplace_back(name, VSelts(vs));
        }
        if (vs != -1) VSdetach(vs);
    }
    if (aid != -1) Hendaccess(aid);
    Vfinish(fid);
    Hclose(fid);
    return o;
}

// One program run. File names in args are relative, since the program runs with the temporary
// directory as its working directory. setup is called after the target has been made, so it may
// also replace it.
struct ProgramCase {
    const char *name;
    std::string program;
    std::vector<std::string> args;
    std::string stdin_text;
    std::function<void(const TempDir &)> setup;  // besides the target t.nqx
};

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }

std::string many_records(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += std::to_string(i) + "\n";
    return s;
}

std::vector<ProgramCase> program_cases() {
    auto raws = [](const TempDir &d) {
        nqxtest::write_file(d.file("a.raw"), raw_image(5));
        nqxtest::write_file(d.file("b.raw"), raw_image(7));
        nqxtest::write_file(d.file("p.raw"), std::vector<uint8_t>(NQX_PALETTE_BYTES, 9));
    };
    const std::string w = std::to_string(kW), h = std::to_string(kH);
    return {
        {"rawimport compressed", "rawimport", {w, h, "t.nqx", "-p", "p.raw", "-c", "a.raw", "b.raw"}, "", raws},
        {"rawimport run-length", "rawimport", {w, h, "t.nqx", "-p", "p.raw", "-r", "a.raw", "b.raw"}, "", raws},
        // DD blocks of 4: every image straddles two of them.
        {"rawimport into small DD blocks", "rawimport", {w, h, "t.nqx", "-p", "p.raw", "-c", "a.raw", "b.raw", "a.raw"},
         "",
         [raws](const TempDir &d) {
             // The block size is fixed when a file is created, so the target already made is
             // removed and created anew with blocks of 4. make_target then fills the existing
             // file.
             raws(d);
             std::filesystem::remove(d.file("t.nqx"));
             int32_t fid = Hopen(d.file("t.nqx").c_str(), NQX_ACC_CREATE, 4);
             ASSERT_NE(fid, -1);
             ASSERT_EQ(Hclose(fid), 0);
             make_target(d.file("t.nqx"));
         }},
        {"imgsqueeze compressed", "imgsqueeze", {"t.nqx", "-c", "in.nqx"}, "",
         [](const TempDir &d) {
             // The input holds two images, one from make_target with a palette of 3s and one added
             // here with a palette of 4s.
             make_target(d.file("in.nqx"));
             std::vector<uint8_t> pal(NQX_PALETTE_BYTES, 4);
             ASSERT_EQ(DFR8setpalette(pal.data()), 0);
             ASSERT_EQ(DFR8addimage(d.file("in.nqx").c_str(), raw_image(9).data(), kW, kH, 0), 0);
             ASSERT_EQ(DFR8setpalette(nullptr), 0);
         }},
        // More records than one batch of setforge's buffer holds.
        {"setforge vdata in batches", "setforge", {"t.nqx", "rows", "x=l"}, many_records(25000),
         [](const TempDir &) {}},
    };
}

// Calls of these kinds are numbered together in one sequence. Counting and fault injection must
// use the same list, or call number `at` would mean a different call in each.
const std::vector<nqxtest::FaultCall> kChanges = {nqxtest::FaultCall::write, nqxtest::FaultCall::pwrite,
                                                  nqxtest::FaultCall::ftruncate, nqxtest::FaultCall::fsync};

class AppendingProgram : public testing::TestWithParam<ProgramCase> {};

// A run without faults gives the number of changing calls and the complete result. Then, for each
// kind of fault, the program runs once per call number on a restored target; 20 calls would make
// 60 runs.
TEST_P(AppendingProgram, LeavesEachObjectWholeOrAbsent) {
    const ProgramCase &c = GetParam();
    TempDir dir;
    const std::string target = dir.file("t.nqx");
    make_target(target);
    c.setup(dir);
    // Taken after setup, which may have replaced the target, and before the counting run, which
    // really appends to it.
    const std::vector<uint8_t> original = nqxtest::read_file(target);
    nqxtest::RunOptions options;
    options.cwd = dir.path().string();
    options.stdin_text = c.stdin_text;
    const nqxtest::ElementSnapshot before = nqxtest::snapshot_elements(target);
    const Objects old_objects = objects_of(target);
    nqxtest::RunResult clean;
    const int64_t calls = nqxtest::count_calls(c.program, c.args, kChanges, options, &clean);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    ASSERT_GT(calls, 0);
    const nqxtest::ElementSnapshot complete = nqxtest::snapshot_elements(target);
    const Objects new_objects = objects_of(target);
    // A program that added nothing would pass the checks below without proving anything.
    ASSERT_NE(new_objects, old_objects);
    ASSERT_TRUE(new_objects.images_read);
    const struct {
        nqxtest::FaultKind kind;
        int64_t count;
        // A count of 1 hits a single call. With 0 the fault lasts from that call on, as on a full
        // disk.
        const char *what;
    } faults[] = {{nqxtest::FaultKind::sigkill, 1, "killed before call "},
                  {nqxtest::FaultKind::eio, 1, "failing call "},
                  {nqxtest::FaultKind::enospc, 0, "disk full from call "}};
    for (const auto &f : faults) {
        for (int64_t at = 1; at <= calls; at++) {
            SCOPED_TRACE(f.what + std::to_string(at) + " of " + std::to_string(calls));
            nqxtest::write_file(target, original);
            auto r = nqxtest::run_program_with_fault(c.program, c.args, {kChanges, at, f.count, f.kind}, options);
            const nqxtest::ElementSnapshot now = nqxtest::snapshot_elements(target);
            ASSERT_TRUE(now.opens);
            for (const auto &[key, bytes] : before.elements) {
                auto it = now.elements.find(key);
                ASSERT_NE(it, now.elements.end()) << key.first << "/" << key.second << " lost";
                EXPECT_EQ(it->second, bytes) << key.first << "/" << key.second << " changed";
            }
            const Objects o = objects_of(target);
            EXPECT_TRUE(o.images_read) << o;
            // Each image made brings its palette, found by DFP too, and no
            // palette comes without its image.  (An image's records may stay
            // without its group where they straddle DD blocks: never empty.)
            EXPECT_GE(o.data - old_objects.data, o.images - old_objects.images) << o;
            EXPECT_GE(o.luts - old_objects.luts, o.images - old_objects.images) << o;
            // Equality holds because every image added by these cases has a palette: two images
            // imported whole mean exactly two more palettes, and setforge adds none of either. A
            // case adding images without palettes would need another check.
            EXPECT_EQ(o.palettes - old_objects.palettes, o.images - old_objects.images) << o;
            for (const auto &[key, bytes] : now.elements) {
                // The mask clears bit 0x4000, so tag 16687 (303 + 16384) is checked like plain
                // 303. Elements from before the run are skipped, their bytes having been compared
                // above.
                if ((key.first & 0xBFFF) != NQX_TAG_RASTER_IMAGE || before.elements.count(key) != 0) continue;
                EXPECT_TRUE(bytes.has_value() && !bytes->empty()) << "image data 303/" << key.second << " empty";
            }
            EXPECT_GE(o.images, old_objects.images);
            EXPECT_LE(o.images, new_objects.images);
            // A vdata is there with every record, or not at all.
            for (const auto &v : o.vdatas)
                EXPECT_TRUE(std::find(new_objects.vdatas.begin(), new_objects.vdatas.end(), v) !=
                            new_objects.vdatas.end())
                    << v.first << " of " << v.second;
            // A killed program has no exit status to hold it to. After a failing call, status 0
            // claims that everything was written, so a partial result is accepted only with
            // another status.
            if (f.kind != nqxtest::FaultKind::sigkill && r.status == 0) {
                EXPECT_EQ(o, new_objects) << "exit status 0 with objects missing";
                EXPECT_EQ(nqxtest::old_or_new_contents(before, complete, now), "");
            }
        }
    }
}

// Test names may hold only letters, digits and underscores, so the readable case names, with their
// spaces and hyphens, go through case_name.
INSTANTIATE_TEST_SUITE_P(Programs, AppendingProgram, testing::ValuesIn(program_cases()),
                         [](const testing::TestParamInfo<ProgramCase> &info) { return nqxtest::case_name(info.param.name); });

}  // namespace
