// Calls that append an object commit all of its entries together or none:
// run in a child process with one write failing (or every write from one
// on, as on a full disk), a call that reports a failure leaves the file, as
// the next process finds it after the child's exit, exactly as it was; one
// that reports success adds one whole object.  A process that stops in the
// middle of a new object (special element, vdata) leaves none of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"
#include "nqx.h"
#include "support.h"
#include "write_faults.h"

using namespace nqxtest;

namespace {

constexpr int32_t kW = 12, kH = 9;

std::vector<uint8_t> pixels(int ncomp, unsigned seed) {
    std::vector<uint8_t> p(static_cast<size_t>(kW * kH * ncomp));
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * seed + seed);
    return p;
}

std::vector<uint8_t> palette(unsigned seed) {
    std::vector<uint8_t> p(NQX_PALETTE_BYTES);
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 7 + seed);
    return p;
}

int32_t count_tag(const std::string &path, uint16_t tag) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    if (fid == -1) return -1;
    int32_t n = Hnumber(fid, tag);
    Hclose(fid);
    return n;
}

bool gr_named_image(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    if (fid == -1) return false;
    int32_t gr = GRstart(fid);
    const int32_t dims[2] = {kW, kH}, start[2] = {0, 0};
    int32_t ri = gr == -1 ? -1 : GRcreate(gr, "named", 1, NQX_NT_UINT8, 0, dims);
    auto px = pixels(1, 9);
    bool ok = ri != -1 && GRwriteimage(ri, start, nullptr, dims, px.data()) == 0;
    ok = (ri == -1 || GRendaccess(ri) == 0) && ok;
    ok = (gr == -1 || GRend(gr) == 0) && ok;
    return Hclose(fid) == 0 && ok;
}

bool file_text(const std::string &path, bool label) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    if (fid == -1) return false;
    const char text[] = "a file's own text";
    bool ok = (label ? DFANaddfid(fid, text) : DFANaddfds(fid, text, sizeof text - 1)) == 0;
    return Hclose(fid) == 0 && ok;
}

bool new_vset(const std::string &path, bool vdata) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    if (fid == -1) return false;
    bool ok = Vinitialize(fid) == 0;
    if (vdata) {
        int32_t vs = VSattach(fid, -1, "w");
        const int32_t v[3] = {7, 8, 9};
        ok = ok && vs != -1 && VSfdefine(vs, "x", NQX_NT_INT32, 1) == 0 && VSsetfields(vs, "x") == 0 &&
             VSwrite(vs, v, 3, NQX_FULL_INTERLACE) == 3;
        ok = (vs == -1 || VSdetach(vs) == 0) && ok;
    } else {
        int32_t vg = Vattach(fid, -1, "w");
        ok = ok && vg != -1 && Vsetname(vg, "grid") == 0;
        ok = (vg == -1 || Vdetach(vg) == 0) && ok;
    }
    ok = Vfinish(fid) == 0 && ok;
    return Hclose(fid) == 0 && ok;
}

struct AppendCase {
    const char *name;
    std::function<bool(const std::string &)> append;
    std::function<int32_t(const std::string &)> count;  // objects of the kind appended
    int32_t added = 1;  // what count grows by with a whole object
    // Closes the file itself (through Hopen), under the faults: what a failed
    // close did not write stays unwritten at the exit.
    bool closes = false;
};

std::vector<AppendCase> append_cases() {
    auto image8 = [](uint16_t comp, bool with_palette) {
        return [comp, with_palette](const std::string &p) {
            auto pal = palette(3);
            DFR8setpalette(with_palette ? pal.data() : nullptr);
            auto px = pixels(1, 5);
            bool ok = DFR8addimage(p.c_str(), px.data(), kW, kH, comp) == 0;
            DFR8setpalette(nullptr);
            return ok;
        };
    };
    auto nimages = [](const std::string &p) { return DFR8nimages(p.c_str()); };
    return {
        {"DFPaddpal", [](const std::string &p) { return DFPaddpal(p.c_str(), palette(11).data()) == 0; },
         [](const std::string &p) { return DFPnpals(p.c_str()); }},
        {"DFPputpal", [](const std::string &p) { return DFPputpal(p.c_str(), palette(12).data(), 0, "a") == 0; },
         [](const std::string &p) { return DFPnpals(p.c_str()); }},
        {"DFR8addimage", image8(NQX_RASTER_COMP_NONE, false), nimages},
        {"DFR8addimage with a palette", image8(NQX_RASTER_COMP_NONE, true),
         [](const std::string &p) { return DFPnpals(p.c_str()) * 1000 + DFR8nimages(p.c_str()); }, 1001},
        {"DFR8addimage run-length", image8(NQX_RASTER_COMP_RLE, true),
         [](const std::string &p) { return DFPnpals(p.c_str()) * 1000 + DFR8nimages(p.c_str()); }, 1001},
        {"DF24addimage",
         [](const std::string &p) { return DF24addimage(p.c_str(), pixels(3, 7).data(), kW, kH) == 0; },
         [](const std::string &p) { return DF24nimages(p.c_str()); }},
        {"GR image with a name", gr_named_image,
         [](const std::string &p) { return count_tag(p, NQX_TAG_RASTER_GROUP) * 1000 + count_tag(p, NQX_TAG_LABEL); },
         1001, true},
        {"DFANputlabel",
         [](const std::string &p) { return DFANputlabel(p.c_str(), NQX_TAG_RASTER_GROUP, 77, "a label") == 0; },
         [](const std::string &p) { return count_tag(p, NQX_TAG_LABEL); }},
        {"DFANputdesc",
         [](const std::string &p) { return DFANputdesc(p.c_str(), NQX_TAG_RASTER_GROUP, 77, "a text", 6) == 0; },
         [](const std::string &p) { return count_tag(p, NQX_TAG_DESC); }},
        {"DFANaddfid", [](const std::string &p) { return file_text(p, true); },
         [](const std::string &p) { return count_tag(p, NQX_TAG_FILE_LABEL); }, 1, true},
        {"DFANaddfds", [](const std::string &p) { return file_text(p, false); },
         [](const std::string &p) { return count_tag(p, NQX_TAG_FILE_DESC); }, 1, true},
        {"DFSDadddata",
         [](const std::string &p) {
             const int32_t dims[2] = {4, 5};
             std::vector<float> v(20, 1.5f);
             return DFSDadddata(p.c_str(), 2, dims, v.data()) == 0;
         },
         [](const std::string &p) { return count_tag(p, NQX_TAG_SD_GROUP); }},
        {"new vdata", [](const std::string &p) { return new_vset(p, true); },
         [](const std::string &p) { return count_tag(p, NQX_TAG_VDATA_HEADER); }, 1, true},
        {"new vgroup", [](const std::string &p) { return new_vset(p, false); },
         [](const std::string &p) { return count_tag(p, NQX_TAG_VGROUP); }, 1, true},
    };
}

// A file with one object of each kind, in small DD blocks so that new
// objects straddle them.
void make_existing(const std::string &path) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 4);
    ASSERT_NE(fid, -1);
    ASSERT_EQ(Hclose(fid), 0);
    auto pal = palette(1);
    ASSERT_EQ(DFR8setpalette(pal.data()), 0);
    ASSERT_EQ(DFR8addimage(path.c_str(), pixels(1, 1).data(), kW, kH, 0), 0);
    ASSERT_EQ(DFR8setpalette(nullptr), 0);
    ASSERT_EQ(DF24addimage(path.c_str(), pixels(3, 2).data(), kW, kH), 0);
    ASSERT_EQ(DFPaddpal(path.c_str(), palette(2).data()), 0);
    ASSERT_EQ(DFANputlabel(path.c_str(), NQX_TAG_RASTER_GROUP, 2, "first"), 0);
    const int32_t dims[1] = {3};
    const float v[3] = {1, 2, 3};
    ASSERT_EQ(DFSDadddata(path.c_str(), 1, dims, v), 0);
}

class AppendsWhole : public testing::TestWithParam<AppendCase> {};

void PrintTo(const AppendCase &c, std::ostream *os) { *os << c.name; }

// The result of one run in a child: what the call said, and whether any
// write was refused.
struct ChildRun {
    bool ok = false;
    bool refused = false;
};

// How the writes fail: one of them; all from one on, the disk then writable
// again for the exit; all from one on, the exit's too (a full disk).
enum class Failing { one, some, all };

ChildRun run_in_child(const std::function<bool()> &call, int skip, Failing failing) {
    int status = with_file_size_limit(int64_t{1} << 40, [&] {
        WriteFaults faults(skip, failing == Failing::one);
        bool ok = call();
        bool refused = faults.refused() > 0;
        if (failing != Failing::all) faults.stop();
        // A normal exit: what the library still holds reaches the file now.
        std::exit((ok ? 0 : 1) | (refused ? 2 : 0));
        return 0;
    });
    EXPECT_GE(status, 0);
    return {status >= 0 && (status & 1) == 0, status >= 0 && (status & 2) != 0};
}

TEST_P(AppendsWhole, AFailedCallLeavesNothing) {
    const AppendCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("a.nqx");
    make_existing(path);
    const std::vector<uint8_t> original = read_file(path);
    const ElementSnapshot before = snapshot_elements(path);
    const int32_t count_before = c.count(path);
    ASSERT_GE(count_before, 0);
    for (Failing failing : {Failing::one, Failing::some, Failing::all}) {
        const bool once = failing == Failing::one;
        int failures = 0;
        for (int skip = 0;; skip++) {
            SCOPED_TRACE(std::string(once ? "write " : "writes from ") + std::to_string(skip + 1) + " failing" +
                         (failing == Failing::all ? ", the exit's too" : ""));
            write_file(path, original);
            ChildRun r = run_in_child([&] { return c.append(path); }, skip, failing);
            const ElementSnapshot now = snapshot_elements(path);
            ASSERT_TRUE(now.opens);
            if (!r.ok) {
                failures++;
                EXPECT_EQ(c.count(path), count_before);
                for (const auto &[key, bytes] : before.elements) {
                    auto it = now.elements.find(key);
                    ASSERT_NE(it, now.elements.end()) << key.first << "/" << key.second << " lost";
                    EXPECT_EQ(it->second, bytes) << key.first << "/" << key.second << " changed";
                }
                // With the file writable again at the exit, not one entry of the
                // call is left.  (Under a lasting fault, entries of an object
                // that straddles DD blocks may stay without it: its records,
                // never its group.)
                if (failing == Failing::one || (failing == Failing::some && !c.closes)) {
                    for (const auto &[key, bytes] : now.elements)
                        EXPECT_EQ(before.elements.count(key), 1u)
                            << "a failed call added " << key.first << "/" << key.second;
                }
            } else {
                EXPECT_EQ(c.count(path) - count_before, c.added);
                EXPECT_EQ(old_or_new_contents(before, now, now), "");
            }
            if (!r.refused) {
                EXPECT_TRUE(r.ok);
                break;
            }
        }
        EXPECT_GT(failures, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, AppendsWhole, testing::ValuesIn(append_cases()),
                         [](const testing::TestParamInfo<AppendCase> &info) { return nqxtest::case_name(info.param.name); });

// The palette of the only image as DFR8 and GR read it (through 301), and as
// DFP reads it (through 201); empty when it cannot be read.
struct ImagePalettes {
    std::vector<uint8_t> dfr8, gr, dfp;
};

ImagePalettes image_palettes(const std::string &path) {
    ImagePalettes out;
    std::vector<uint8_t> pal(NQX_PALETTE_BYTES), img(static_cast<size_t>(kW * kH));
    int32_t w = 0, h = 0, has = 0;
    DFR8restart();
    if (DFR8getdims(path.c_str(), &w, &h, &has) == 0 && has &&
        DFR8getimage(path.c_str(), img.data(), w, h, pal.data()) == 0)
        out.dfr8 = pal;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    int32_t gr = fid == -1 ? -1 : GRstart(fid);
    int32_t ri = gr == -1 ? -1 : GRselect(gr, 0);
    int32_t lut = ri == -1 ? -1 : GRgetlutid(ri, 0);
    if (lut != -1 && GRreadlut(lut, pal.data()) == 0) out.gr = pal;
    if (ri != -1) GRendaccess(ri);
    if (gr != -1) GRend(gr);
    if (fid != -1) Hclose(fid);
    DFPrestart();
    if (DFPgetpal(path.c_str(), pal.data()) == 0) out.dfp = pal;
    return out;
}

// A palette read through DFP and written back over itself is one palette
// for every reader, with a failing write at any point too: the image's 301
// entry follows its 201 entry, or neither moves.
TEST(PaletteRewrite, BothEntriesMoveTogether) {
    TempDir dir;
    const std::string path = dir.file("p.nqx");
    const auto p1 = palette(1), p2 = palette(2);
    ASSERT_EQ(DFR8setpalette(p1.data()), 0);
    ASSERT_EQ(DFR8addimage(path.c_str(), pixels(1, 1).data(), kW, kH, 0), 0);
    ASSERT_EQ(DFR8setpalette(nullptr), 0);
    const std::vector<uint8_t> original = read_file(path);
    int failures = 0;
    for (int skip = 0;; skip++) {
        SCOPED_TRACE("write " + std::to_string(skip + 1) + " failing");
        write_file(path, original);
        ChildRun r = run_in_child(
            [&] {
                std::vector<uint8_t> got(NQX_PALETTE_BYTES);
                DFPrestart();
                if (DFPgetpal(path.c_str(), got.data()) != 0 || got != p1) return false;
                return DFPputpal(path.c_str(), p2.data(), 1, "a") == 0;
            },
            skip, Failing::one);
        const ImagePalettes now = image_palettes(path);
        const std::vector<uint8_t> &want = r.ok ? p2 : now.dfp;
        EXPECT_TRUE(now.dfp == p1 || now.dfp == p2);
        EXPECT_EQ(now.dfr8, want);
        EXPECT_EQ(now.gr, want);
        EXPECT_EQ(DFPnpals(path.c_str()), 1);
        if (!r.ok) failures++;
        if (!r.refused) {
            EXPECT_TRUE(r.ok);
            break;
        }
    }
    EXPECT_GT(failures, 0);
}

// A process stopped (here: _exit, as a kill leaves it) between two batches of
// a new vdata's records, or before its detach, leaves no vdata; one detached
// is whole.
TEST(NewVdata, StoppedBeforeItsDetachLeavesNone) {
    for (int batches : {1, 2, 3}) {
        for (bool detach : {false, true}) {
            SCOPED_TRACE(std::to_string(batches) + " batches, " + (detach ? "detached" : "stopped"));
            TempDir dir;
            const std::string path = dir.file("v.nqx");
            int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
            ASSERT_NE(fid, -1);
            ASSERT_EQ(Hclose(fid), 0);
            int status = with_file_size_limit(int64_t{1} << 40, [&] {
                int32_t f = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
                if (f == -1 || Vinitialize(f) != 0) return 1;
                int32_t vs = VSattach(f, -1, "w");
                if (vs == -1 || VSfdefine(vs, "x", NQX_NT_INT32, 1) != 0 || VSsetfields(vs, "x") != 0 ||
                    VSsetname(vs, "rows") != 0)
                    return 1;
                for (int32_t b = 0; b < batches; b++) {
                    const int32_t values[2] = {2 * b, 2 * b + 1};
                    if (VSwrite(vs, values, 2, NQX_FULL_INTERLACE) != 2) return 1;
                }
                if (!detach) ::_exit(0);
                return VSdetach(vs) == 0 && Vfinish(f) == 0 && Hclose(f) == 0 ? 0 : 1;
            });
            ASSERT_EQ(status, 0);
            fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
            ASSERT_NE(fid, -1);
            ASSERT_EQ(Vinitialize(fid), 0);
            int32_t ref = 0;
            if (int32_t aid = Hstartread(fid, NQX_TAG_VDATA_HEADER, NQX_WILDCARD); aid != -1) {
                uint16_t r = 0;
                Hinquire(aid, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, nullptr);
                ref = r;
                Hendaccess(aid);
            }
            if (!detach) {
                EXPECT_EQ(ref, 0);
                EXPECT_EQ(Hnumber(fid, NQX_TAG_VDATA_HEADER), 0);
            } else {
                ASSERT_GT(ref, 0);
                int32_t vs = VSattach(fid, ref, "r");
                ASSERT_NE(vs, -1);
                EXPECT_EQ(VSelts(vs), 2 * batches);
                std::vector<int32_t> got(static_cast<size_t>(2 * batches));
                ASSERT_EQ(VSsetfields(vs, "x"), 0);
                ASSERT_EQ(VSread(vs, got.data(), 2 * batches, NQX_FULL_INTERLACE), 2 * batches);
                for (int32_t i = 0; i < 2 * batches; i++) EXPECT_EQ(got[static_cast<size_t>(i)], i);
                EXPECT_EQ(VSdetach(vs), 0);
            }
            EXPECT_EQ(Vfinish(fid), 0);
            EXPECT_EQ(Hclose(fid), 0);
        }
    }
}

// A new special element whose access never ends (the process stops with its
// data half written) leaves no entry behind; one whose access ends has its
// data.
struct SpecialCase {
    const char *name;
    std::function<int32_t(int32_t fid, const std::string &dir)> create;
};

TEST(NewSpecialElement, StoppedBeforeItsEndLeavesNoEntry) {
    const std::vector<SpecialCase> cases = {
        {"compressed", [](int32_t fid, const std::string &) {
             nqx_comp_params p{};
             p.words[0] = 6;
             return HCcreate(fid, 303, 5, NQX_MODEL_STANDARD, NQX_COMP_DEFLATE, &p);
         }},
        {"run-length", [](int32_t fid, const std::string &) {
             return HCcreate(fid, 303, 5, NQX_MODEL_STANDARD, NQX_COMP_RLE, nullptr);
         }},
        {"linked", [](int32_t fid, const std::string &) { return HLcreate(fid, 303, 5, 64, 4); }},
        {"external", [](int32_t fid, const std::string &d) {
             return HXcreate(fid, 303, 5, (d + "/ext.dat").c_str(), 0, 0);
         }},
    };
    for (const SpecialCase &c : cases) {
        for (bool end : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (end ? ", ended" : ", stopped"));
            TempDir dir;
            const std::string path = dir.file("s.nqx");
            // An existing file: a new file stopped before its close is not
            // there at all, which would prove nothing about the entry.
            int32_t made = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
            ASSERT_NE(made, -1);
            ASSERT_EQ(Hclose(made), 0);
            int status = with_file_size_limit(int64_t{1} << 40, [&] {
                int32_t fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
                if (fid == -1) return 1;
                int32_t aid = c.create(fid, dir.path().string());
                if (aid == -1) return 1;
                std::vector<uint8_t> data(3000, 0x5a);
                if (Hwrite(aid, 1000, data.data()) != 1000) return 1;
                if (!end) ::_exit(0);
                if (Hwrite(aid, 2000, data.data()) != 2000) return 1;
                return Hendaccess(aid) == 0 && Hclose(fid) == 0 ? 0 : 1;
            });
            ASSERT_EQ(status, 0);
            int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
            ASSERT_NE(fid, -1);
            if (end) {
                EXPECT_EQ(Hlength(fid, 303, 5), 3000);
            } else {
                EXPECT_EQ(Hexist(fid, 303, 5), -1);
            }
            EXPECT_EQ(Hclose(fid), 0);
        }
    }
}

}  // namespace
