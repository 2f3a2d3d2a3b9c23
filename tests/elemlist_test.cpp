// elemlist: whole standard output and standard error for the option
// combinations, on fixtures made through the library and on hand-made files
// for the DD-block dump and damaged directories.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "directory_damage.h"
#include "nqx.h"
#include "support.h"

namespace {

using nqxtest::run_program;

// The version line of a file written by this library.
std::string version_lines() {
    // The library linked into the test supplies the numbers, so the goldens hold no fixed version
    // and stay valid when the library's version changes. The expectation is that elemlist was
    // built with the same library.
    uint32_t major, minor, release;
    char text[81];
    Hgetlibversion(&major, &minor, &release, text);
    // 200 bytes are enough: about 56 fixed characters, up to 10 digits for each of three numbers
    // and at most 80 characters of text, since text holds 81 with its terminator.
    char buf[200];
    std::snprintf(buf, sizeof buf, "File library version: Major= %u, Minor=%u, Release=%u\nString=%s\n",
                  major, minor, release, text);
    return buf;
}

// The error stack as HEprint prints it, for the failure that `fail` causes.
template <typename F>
std::string error_stack_of(F fail) {
    // The failure is provoked in the test process itself, so the stack it leaves can be printed
    // here and compared with what elemlist prints for the same failure in its own process.
    fail();
    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    HEprint(mem, 0);
    // The stream has to be closed before text and size are read: open_memstream sets them only on
    // a flush or close. The buffer then belongs to the caller, hence the copy into a string and
    // the free.
    std::fclose(mem);
    std::string s(text, size);
    std::free(text);
    return s;
}

// The sample file: a version element, a file label and description, a raster
// image group with a label and description, groups, vgroups, a linked-block
// and an external element, a tag scattered through the directory, and empty
// slots (a block size of 8).
struct Sample {
    // Both paths lie in the test's temporary directory. The external one is also stored inside the
    // sample file, which is why the goldens print it with @DIR@.
    std::string path;
    std::string external;
};

// Builds the file whose exact layout the goldens describe. Refs, lengths and directory order all
// follow from the order of the calls below, so adding, removing or moving one changes several
// goldens at once. The version element has ref 1, so the first element put here is given ref 2.
Sample make_sample(const nqxtest::TempDir &dir) {
    Sample s{dir.file("sample.nqx"), dir.file("sample.ext")};
    const char *p = s.path.c_str();
    // With 8 slots to a block the file ends with four blocks, 32 slots. 25 of them are in use; the
    // 7 empty ones are the deleted 602/18 and 6 left over in the last block, which gives the "7
    // slots" of the goldens.
    int32_t fid = Hopen(p, NQX_ACC_CREATE, 8);
    EXPECT_NE(fid, -1);
    // Tag 600 is used here and again near the end with ref 17, so that other tags lie between the
    // two. This is what tells sorted from unsorted listings.
    EXPECT_EQ(Hputelement(fid, 600, 2, "scattered", 9), 9);  // ref 2
    EXPECT_EQ(DFANaddfid(fid, "file label"), 0);              // ref 3
    EXPECT_EQ(DFANaddfds(fid, "file description", 16), 0);    // ref 4
    // Image 5: dimensions, data and the group of both.
    EXPECT_EQ(Hputelement(fid, NQX_TAG_IMAGE_DIM, 5, "dims", 4), 4);
    EXPECT_EQ(Hputelement(fid, NQX_TAG_RASTER_IMAGE, 5, "0123456789abcdef", 16), 16);
    // The group is built in memory and written by DFdiwrite as tag and ref pairs of 4 bytes, so
    // two members make the 8 bytes that kLong shows for tag 306.
    int32_t g = DFdisetup(2);
    DFdiput(g, NQX_TAG_IMAGE_DIM, 5);
    DFdiput(g, NQX_TAG_RASTER_IMAGE, 5);
    EXPECT_EQ(DFdiwrite(fid, g, NQX_TAG_RASTER_GROUP, 5), 0);
    // The annotation calls take the path, not fid, and run while fid is still open. The stored
    // element is 4 bytes longer than its text: "image label" has 11 characters and is listed with
    // 15 bytes.
    EXPECT_EQ(DFANputlabel(p, NQX_TAG_RASTER_GROUP, 5, "image label"), 0);        // ref 6
    EXPECT_EQ(DFANputdesc(p, NQX_TAG_RASTER_GROUP, 5, "image description", 17), 0);  // ref 7
    // An empty numeric data group and a damaged scientific data group.
    EXPECT_EQ(DFdiwrite(fid, DFdisetup(1), NQX_TAG_NUMERIC_GROUP, 8), 0);
    // Five bytes are not a whole number of 4-byte tag and ref pairs, so no member list can be read
    // and -g prints "None!". The empty group before it is readable and gets a bare "Contents:"
    // line instead.
    EXPECT_EQ(Hputelement(fid, NQX_TAG_SD_GROUP, 9, "abcde", 5), 5);
    // Vgroups: "grid" holds "cell"; a vgroup written by hand holds a vdata
    // and an unknown tag; one vgroup element is damaged.
    Vinitialize(fid);
    // A ref of -1 asks for a new vgroup. The refs are handed out at the attach, so the order of
    // these two lines decides that grid is 10 and cell is 11.
    int32_t grid = Vattach(fid, -1, "w");  // ref 10
    int32_t cell = Vattach(fid, -1, "w");  // ref 11
    Vsetname(grid, "grid");
    Vsetname(cell, "cell");
    EXPECT_EQ(Vinsert(grid, cell), 0);
    // A new vgroup is written at its detach: grid first, so that the
    // directory lists 10 before 11.
    EXPECT_EQ(Vdetach(grid), 0);
    EXPECT_EQ(Vdetach(cell), 0);
    Vfinish(fid);
    // Laid out as the library writes a vgroup: a counted name, an empty counted string, the member
    // count 2, then the members, 19 bytes in all. The tags are big-endian: 0x07AA is 1962 and
    // 0x1388 is 5000, which the -g listing shows with refs 9 and 1.
    const uint8_t mixed[] = {0, 5, 'm', 'i', 'x', 'e', 'd', 0, 0, 0, 2,
                             0x07, 0xAA, 0, 9, 0x13, 0x88, 0, 1};
    EXPECT_EQ(Hputelement(fid, NQX_TAG_VGROUP, 12, mixed, sizeof mixed), 19);
    // Two bytes cannot hold a vgroup. The entry is still listed with its length, but kAll has no
    // "Contents" line for ref 13.
    EXPECT_EQ(Hputelement(fid, NQX_TAG_VGROUP, 13, "\xff\xff", 2), 2);
    EXPECT_EQ(DFANputlabel(p, NQX_TAG_VGROUP, 10, "the grid"), 0);  // ref 14
    // A linked-block element: a first block of 10 bytes, then blocks of 8.
    int32_t aid = Hstartwrite(fid, NQX_TAG_SD_DATA, 15, 10);
    EXPECT_EQ(Hwrite(aid, 10, "0123456789"), 10);
    Hendaccess(aid);
    // The conversion sets the 0x4000 bit in the tag, so 702 is listed as 17086. Blocks of 8 and 2
    // per unit are the numbers that -s prints back.
    aid = HLcreate(fid, NQX_TAG_SD_DATA, 15, 8, 2);
    EXPECT_NE(aid, -1);
    // This write appends: the element is listed with 22 bytes, 10 and 12. The 12 new bytes need
    // two blocks of 8, and the storage under tag 20 comes to five elements of 10, 6, 8, 6 and 8
    // bytes.
    EXPECT_EQ(Hwrite(aid, 12, "abcdefghijkl"), 12);
    Hendaccess(aid);
    // An external element.
    EXPECT_EQ(Hputelement(fid, 501, 16, "external", 8), 8);
    // The existing 8 bytes move to the external file at offset 3. As with the linked blocks, the
    // tag gains 0x4000, so 501 is listed as 16885.
    aid = HXcreate(fid, 501, 16, s.external.c_str(), 3, 8);
    EXPECT_NE(aid, -1);
    Hendaccess(aid);
    EXPECT_EQ(Hputelement(fid, 600, 17, "again", 5), 5);
    // An empty slot inside the directory, and the rest of the last block.
    EXPECT_EQ(Hputelement(fid, 602, 18, "gone", 4), 4);
    // A zero-length element is valid and returns 0. It must be written before 602 is deleted, or
    // it could take the freed slot and leave no gap inside the directory.
    EXPECT_EQ(Hputelement(fid, 603, 19, "", 0), 0);
    EXPECT_EQ(Hdeldd(fid, 602, 18), 0);
    // The file has to be closed before elemlist is started on it, since the program reads it from
    // disk in a separate process.
    EXPECT_EQ(Hclose(fid), 0);
    return s;
}

// Expands the placeholders of a golden text.
std::string expand(std::string text, const nqxtest::TempDir &dir) {
    // The golden texts are constants, while the directory and the library version are known only
    // at run time, so both are filled in here just before the comparison.
    const std::pair<std::string, std::string> subst[] = {{"@DIR@", dir.path().string()},
                                                         {"@VERSION@", version_lines()}};
    // The search starts again from the beginning after each replacement, until the placeholder is
    // gone. A replacement that contained its own placeholder would therefore loop for ever.
    for (const auto &[from, to] : subst)
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
}

// Goldens of the sample file (placeholders: @DIR@ the test directory,
// @VERSION@ the version lines of this library).
const char *const kShort =
    "@DIR@/sample.nqx:\n"
    "@VERSION@"
    "\n"
    "Special Element Storage       : (tag 20)\n"
    "\tRef nos: 1 2 3 4 5\n"
    "Library Version               : (tag 30)\n"
    "\tRef nos: 1\n"
    "File Label                    : (tag 100)\n"
    "\tRef nos: 3\n"
    "File Description              : (tag 101)\n"
    "\tRef nos: 4\n"
    "Element Label                 : (tag 104)\n"
    "\tRef nos: 6 14\n"
    "Element Description           : (tag 105)\n"
    "\tRef nos: 7\n"
    "Image Dimensions              : (tag 300)\n"
    "\tRef nos: 5\n"
    "Raster Image Data             : (tag 303)\n"
    "\tRef nos: 5\n"
    "Raster Image Group            : (tag 306)\n"
    "\tRef nos: 5\n"
    "Unknown Tag                   : (tag 600)\n"
    "\tRef nos: 2 17\n"
    "Unknown Tag                   : (tag 603)\n"
    "\tRef nos: 19\n"
    "Scientific Data Group         : (tag 700)\n"
    "\tRef nos: 9\n"
    "Numeric Data Group            : (tag 720)\n"
    "\tRef nos: 8\n"
    "Vgroup                        : (tag 1965)\n"
    "\tRef nos: 10 11 12 13\n"
    "Unknown Tag                   : (tag 16885)\n"
    "\tRef nos: 16\n"
    "Special Scientific Data       : (tag 17086)\n"
    "\tRef nos: 15\n"
    "Empty (tag 1): 7 slots\n"
    "\n";

// The long format lists one ref to a line with its length. For special elements this is the length
// of the data they stand for, not that of the DD: 22 bytes for 17086. Sorting uses the tag as
// stored, so tags with the 0x4000 bit come after 1965.
const char *const kLong =
    "@DIR@/sample.nqx:\n"
    "@VERSION@"
    "\n"
    "Special Element Storage       : (tag 20)\n"
    "\tRef no      1\t      10 bytes\n"
    "\tRef no      2\t       6 bytes\n"
    "\tRef no      3\t       8 bytes\n"
    "\tRef no      4\t       6 bytes\n"
    "\tRef no      5\t       8 bytes\n"
    "\n"
    "Library Version               : (tag 30)\n"
    "\tRef no      1\t      92 bytes\n"
    "\n"
    "File Label                    : (tag 100)\n"
    "\tRef no      3\t      10 bytes\n"
    "\n"
    "File Description              : (tag 101)\n"
    "\tRef no      4\t      16 bytes\n"
    "\n"
    "Element Label                 : (tag 104)\n"
    "\tRef no      6\t      15 bytes\n"
    "\tRef no     14\t      12 bytes\n"
    "\n"
    "Element Description           : (tag 105)\n"
    "\tRef no      7\t      21 bytes\n"
    "\n"
    "Image Dimensions              : (tag 300)\n"
    "\tRef no      5\t       4 bytes\n"
    "\n"
    "Raster Image Data             : (tag 303)\n"
    "\tRef no      5\t      16 bytes\n"
    "\n"
    "Raster Image Group            : (tag 306)\n"
    "\tRef no      5\t       8 bytes\n"
    "\n"
    "Unknown Tag                   : (tag 600)\n"
    "\tRef no      2\t       9 bytes\n"
    "\tRef no     17\t       5 bytes\n"
    "\n"
    "Unknown Tag                   : (tag 603)\n"
    "\tRef no     19\t       0 bytes\n"
    "\n"
    "Scientific Data Group         : (tag 700)\n"
    "\tRef no      9\t       5 bytes\n"
    "\n"
    "Numeric Data Group            : (tag 720)\n"
    "\tRef no      8\t       0 bytes\n"
    "\n"
    "Vgroup                        : (tag 1965)\n"
    "\tRef no     10\t      14 bytes\n"
    "\tRef no     11\t      10 bytes\n"
    "\tRef no     12\t      19 bytes\n"
    "\tRef no     13\t       2 bytes\n"
    "\n"
    "Unknown Tag                   : (tag 16885)\n"
    "\tRef no     16\t       8 bytes\n"
    "\n"
    "Special Scientific Data       : (tag 17086)\n"
    "\tRef no     15\t      22 bytes\n"
    "\n"
    "Empty (tag 1): 7 slots\n"
    "\n";

// The order of the details under an entry is fixed: label, description, then contents or the
// special element's description. Entries without annotations get no such lines, and neither do
// plain elements that are not groups.
const char *const kAll =
    "@DIR@/sample.nqx:\n"
    "@VERSION@"
    "\n"
    "Special Element Storage       : (tag 20)\n"
    "\tRef no      1\t      10 bytes\n"
    "\tRef no      2\t       6 bytes\n"
    "\tRef no      3\t       8 bytes\n"
    "\tRef no      4\t       6 bytes\n"
    "\tRef no      5\t       8 bytes\n"
    "\n"
    "Library Version               : (tag 30)\n"
    "\tRef no      1\t      92 bytes\n"
    "\n"
    "File Label                    : (tag 100)\n"
    "\tRef no      3\t      10 bytes\n"
    "\n"
    "File Description              : (tag 101)\n"
    "\tRef no      4\t      16 bytes\n"
    "\n"
    "Element Label                 : (tag 104)\n"
    "\tRef no      6\t      15 bytes\n"
    "\tRef no     14\t      12 bytes\n"
    "\n"
    "Element Description           : (tag 105)\n"
    "\tRef no      7\t      21 bytes\n"
    "\n"
    "Image Dimensions              : (tag 300)\n"
    "\tRef no      5\t       4 bytes\n"
    "\n"
    "Raster Image Data             : (tag 303)\n"
    "\tRef no      5\t      16 bytes\n"
    "\n"
    "Raster Image Group            : (tag 306)\n"
    "\tRef no      5\t       8 bytes\n"
    "\t  Label: image label\n"
    "\t  Description: image description\n"
    "\tContents:\n"
    "\t\tImage Dimensions              : (tag=   300) ref=5\n"
    "\t\tRaster Image Data             : (tag=   303) ref=5\n"
    "\n"
    "Unknown Tag                   : (tag 600)\n"
    "\tRef no      2\t       9 bytes\n"
    "\tRef no     17\t       5 bytes\n"
    "\n"
    "Unknown Tag                   : (tag 603)\n"
    "\tRef no     19\t       0 bytes\n"
    "\n"
    "Scientific Data Group         : (tag 700)\n"
    "\tRef no      9\t       5 bytes\n"
    "\tContents:\n"
    "\t\tNone!\n"
    "\n"
    "Numeric Data Group            : (tag 720)\n"
    "\tRef no      8\t       0 bytes\n"
    "\tContents:\n"
    "\n"
    "Vgroup                        : (tag 1965)\n"
    "\tRef no     10\t      14 bytes\n"
    "\t  Label: the grid\n"
    "\tContents: 1 items\n"
    "\t\tVgroup                        : (tag=  1965) ref=11\n"
    "\tRef no     11\t      10 bytes\n"
    "\tContents: 0 items\n"
    "\tRef no     12\t      19 bytes\n"
    "\tContents: 2 items\n"
    "\t\tVdata Description             : (tag=  1962) ref=9\n"
    "\t\tUnknown Tag                   : (tag=  5000) ref=1\n"
    "\tRef no     13\t       2 bytes\n"
    "\n"
    "Unknown Tag                   : (tag 16885)\n"
    "\tRef no     16\t       8 bytes\n"
    "\tExternal File: path @DIR@/sample.ext  offset 3\n"
    "\n"
    "Special Scientific Data       : (tag 17086)\n"
    "\tRef no     15\t      22 bytes\n"
    "\tLinked Block: first 10 standard 8 per unit 2\n"
    "\n"
    "Empty (tag 1): 7 slots\n"
    "\n";

// In directory order a heading covers a run of neighbours with the same tag. The four vgroups
// share one heading, but 600 and 104 appear twice because other tags lie between their entries.
const char *const kUnsorted =
    "@DIR@/sample.nqx:\n"
    "@VERSION@"
    "\n"
    "Library Version               : (tag 30)\n"
    "\tRef nos: 1\n"
    "Unknown Tag                   : (tag 600)\n"
    "\tRef nos: 2\n"
    "File Label                    : (tag 100)\n"
    "\tRef nos: 3\n"
    "File Description              : (tag 101)\n"
    "\tRef nos: 4\n"
    "Image Dimensions              : (tag 300)\n"
    "\tRef nos: 5\n"
    "Raster Image Data             : (tag 303)\n"
    "\tRef nos: 5\n"
    "Raster Image Group            : (tag 306)\n"
    "\tRef nos: 5\n"
    "Element Label                 : (tag 104)\n"
    "\tRef nos: 6\n"
    "Element Description           : (tag 105)\n"
    "\tRef nos: 7\n"
    "Numeric Data Group            : (tag 720)\n"
    "\tRef nos: 8\n"
    "Scientific Data Group         : (tag 700)\n"
    "\tRef nos: 9\n"
    "Vgroup                        : (tag 1965)\n"
    "\tRef nos: 10 11 12 13\n"
    "Element Label                 : (tag 104)\n"
    "\tRef nos: 14\n"
    "Special Scientific Data       : (tag 17086)\n"
    "\tRef nos: 15\n"
    "Special Element Storage       : (tag 20)\n"
    "\tRef nos: 1 2 3 4 5\n"
    "Unknown Tag                   : (tag 16885)\n"
    "\tRef nos: 16\n"
    "Unknown Tag                   : (tag 600)\n"
    "\tRef nos: 17\n"
    "Unknown Tag                   : (tag 603)\n"
    "\tRef nos: 19\n"
    "Empty (tag 1): 7 slots\n"
    "\n";

// The two entries keep separate headings although the filter hides everything between them, so
// runs are formed over the whole directory and not over the filtered list. The count of empty
// slots ignores the filter too.
const char *const kTag600 =
    "@DIR@/sample.nqx:\n"
    "@VERSION@"
    "\n"
    "Unknown Tag                   : (tag 600)\n"
    "\tRef nos: 2\n"
    "Unknown Tag                   : (tag 600)\n"
    "\tRef nos: 17\n"
    "Empty (tag 1): 7 slots\n"
    "\n";

// The lengths show that -g alone switches to the long format, without -l.
const char *const kGroups700 =
    "@DIR@/sample.nqx:\n"
    "@VERSION@"
    "\n"
    "Scientific Data Group         : (tag 700)\n"
    "\tRef no      9\t       5 bytes\n"
    "\tContents:\n"
    "\t\tNone!\n"
    "\n"
    "Empty (tag 1): 7 slots\n"
    "\n";

// A tag that occurs nowhere is not an error: the version, the count of empty slots and exit status
// 0 are unchanged.
const char *const kAbsent =
    "@DIR@/sample.nqx:\n"
    "@VERSION@"
    "\n"
    "Empty (tag 1): 7 slots\n"
    "\n";

// Without -o the entries are sorted by tag first, so both refs of 600 come together under one
// heading, unlike in kTag600.
const char *const kTag600Sorted =
    "@DIR@/sample.nqx:\n"
    "@VERSION@"
    "\n"
    "Unknown Tag                   : (tag 600)\n"
    "\tRef nos: 2 17\n"
    "Empty (tag 1): 7 slots\n"
    "\n";

// Compared byte for byte, including the space before the line end after foo.nqx. The program's
// name in it is the one it was started by, here plain elemlist.
const char *const kUsage =
    "elemlist,  version: 2.0   date: March 1, 1994\n"
    "elemlist [-o] [-l] [-d] [-v] [-g] [-s] [-h] [-t #] fn ....\n"
    "        This program displays information about the data elements in\n"
    "        NQX file.\n"
    "    -d: offset & length info of each element in the file\n"
    "    -o: Ordered - display in reference number order\n"
    "    -l: Long format - display more information\n"
    "    -v: Verbose format - display text of annotations and labels.\n"
    "        (Verbose format automatically puts you in Long format).\n"
    "    -t #: List only information about a specific type of tag.\n"
    "          For example 'elemlist -t 700 foo.nqx' \n"
    "          will list information only about Scientific Data\n"
    "          Groups.\n"
    "    -s: Give detailed descriptions of \"special elements\"\n"
    "    -g: List items in groups\n"
    "    -h: Dump DD Block information\n";

class ElemlistTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture object for each test, so each test has its own
    // directory and file names may repeat between tests.
    nqxtest::TempDir dir;
};

TEST_F(ElemlistTest, SampleListingsForEachOptionCombination) {
    // One sample serves all the cases, which relies on elemlist leaving the file unchanged.
    Sample s = make_sample(dir);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // An unknown option is reported on standard output ahead of the listing and does not stop the
    // run. 66136 is 65536 + 600, so cutting it to 16 bits leaves 600.
    const Case cases[] = {
        {{}, kShort},
        {{"-t", "1"}, kShort},  // tag 1 lists every tag
        {{"-l"}, kLong},
        {{"-long"}, kLong},     // only the second character counts
        {{"-x", "-l"}, std::string("Unknown option : -x\n") + kLong},
        {{"-v", "-g", "-s"}, kAll},
        {{"-o"}, kUnsorted},
        {{"-o", "-t", "600"}, kTag600},
        {{"-g", "-t700"}, kGroups700},
        {{"-t", "999"}, kAbsent},
        {{"-t", "66136"}, kTag600Sorted},  // kept to 16 bits: tag 600
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto args = c.args;
        // The file name goes last because option parsing ends at the first argument that is not an
        // option.
        args.push_back(s.path);
        auto r = run_program("elemlist", args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expand(c.out, dir));
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(ElemlistTest, UsageWhenNoFileNameIsLeft) {
    // In the last case 700 is taken as the number for -t, so no file name remains. A -t with
    // nothing after it ends the same way.
    const std::vector<std::string> cases[] = {{}, {"-l"}, {"-t"}, {"-l", "-t"}, {"-t", "700"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args.size());
        auto r = run_program("elemlist", args);
        EXPECT_EQ(r.status, 1);
        // The usage goes to standard output, not standard error, even though the exit status is 1.
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
    // The usage text carries the name the program was called by.
    auto r = run_program("elemlist", {}, "", "", "./el");
    // Only the first line is compared in full. The check below covers the second place where the
    // name is inserted, the -t example.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "./el,  version: 2.0   date: March 1, 1994");
    EXPECT_NE(r.out.find("For example './el -t 700 foo.nqx' \n"), std::string::npos);
}

// Big-endian bytes, for hand-made files.
struct Bytes {
    // The appending methods return the object itself, so a file can be written as one chain in the
    // order of its bytes. Nothing checks that counts and offsets agree with what follows, which is
    // what lets the damaged files be made.
    std::vector<uint8_t> v;
    Bytes &u16(uint32_t x) {
        // Bits above the low 16 are dropped, so a larger value is cut without notice.
        v.push_back(static_cast<uint8_t>(x >> 8));
        v.push_back(static_cast<uint8_t>(x));
        return *this;
    }
    Bytes &u32(uint32_t x) { return u16(x >> 16).u16(x & 0xffff); }
    Bytes &text(const std::string &t) {
        v.insert(v.end(), t.begin(), t.end());
        return *this;
    }
    // The magic takes 4 bytes, so the first block begins at offset 4, the number seen in every
    // first "current block" line.
    Bytes &magic() { return u32(0x894E5158); }
    // A block header is 6 bytes: the number of DDs and the file offset of the next block, 0 for
    // the last one. The caller appends the DDs.
    Bytes &block(uint32_t n, uint32_t next) { return u16(n).u32(next); }
    // A DD is 12 bytes, 2 + 2 + 4 + 4, so a block of n DDs takes 6 + 12n bytes: 42 for three and 6
    // for none.
    Bytes &dd(uint32_t tag, uint32_t ref, uint32_t offset, uint32_t length) {
        return u16(tag).u16(ref).u32(offset).u32(length);
    }
    size_t size() const { return v.size(); }
};

// A valid file made by hand: three blocks (the second without DDs), an empty
// slot, an element of a special kind the library does not know (4), no
// version element.
Bytes hand_made_file() {
    Bytes b;
    b.magic();
    // 4 + 6 + 3 * 12 gives 46, the offset of the next block. The third tag is 0x4000 | 500 =
    // 16884, the special form of 500.
    b.block(3, 46).dd(500, 1, 82, 5).dd(1, 0, 0, 0).dd(0x4000 | 500, 2, 87, 6);  // 4..46
    b.block(0, 52);                                                              // 46..52
    // The data follows the last block at 52 + 6 + 2 * 12 = 82. Element 600/1 points at the same 5
    // bytes as 500/1; two DDs may share data.
    b.block(2, 0).dd(500, 3, 93, 3).dd(600, 1, 82, 5);                           // 52..82
    b.text("hello");                                                             // 82
    // The special element's own header is 6 bytes, which is its DD's length, and states a data
    // length of 10. The two differ on purpose, to show which one a listing uses.
    b.u16(4).u32(10);                                                            // 87: kind 4
    b.text("abc");                                                               // 93
    // Guards the offsets written by hand above: a change in any part that moves the end of the
    // file fails here and not in some golden.
    EXPECT_EQ(b.size(), 96u);
    return b;
}

TEST_F(ElemlistTest, DumpOffsetsAndSpecialKindsOfAHandMadeFile) {
    std::string path = dir.file("hand.nqx");
    nqxtest::write_file(path, hand_made_file().v);
    auto r = run_program("elemlist", {"-h", "-d", "-s", path});
    // The -h dump shows DDs as stored, so 16884 has length 6 and the index restarts in each block.
    // The -d list and the listing go through the library: there the length is 10 and the index
    // runs on over all blocks. The empty slot is in both dumps but is only counted in the listing.
    const std::string expected =
        path + ":\n"
        "current block: 4, size of block: 42, number of DDs:3, next block: 46\n"
        "\t[    0] tag=  500 ref=    1 offset=        82 length=         5\n"
        "\t[    1] tag=    1 ref=    0 offset=         0 length=         0\n"
        "\t[    2] tag=16884 ref=    2 offset=        87 length=         6\n"
        "current block: 46, size of block: 6, number of DDs:0, next block: 52\n"
        "current block: 52, size of block: 30, number of DDs:2, next block: 0\n"
        "\t[    0] tag=  500 ref=    3 offset=        93 length=         3\n"
        "\t[    1] tag=  600 ref=    1 offset=        82 length=         5\n"
        "(Does not have libraray version information)\n"
        "\n"
        "     0) tag    500 ref      1  offset         82 length          5\n"
        "     1) tag      1 ref      0  offset          0 length          0\n"
        "     2) tag  16884 ref      2  offset         87 length         10\n"
        "     3) tag    500 ref      3  offset         93 length          3\n"
        "     4) tag    600 ref      1  offset         82 length          5\n"
        "\n"
        "Unknown Tag                   : (tag 500)\n"
        "\tRef no      1\t       5 bytes\n"
        "\tRef no      3\t       3 bytes\n"
        "\n"
        "Unknown Tag                   : (tag 600)\n"
        "\tRef no      1\t       5 bytes\n"
        "\n"
        "Unknown Tag                   : (tag 16884)\n"
        "\tRef no      2\t      10 bytes\n"
        "\tDo not understand special element type 4\n"
        "\n"
        "Empty (tag 1): 1 slots\n"
        "\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");

    // The offset list is in walk order and not limited by the tag filter.
    r = run_program("elemlist", {"-t", "600", "-d", "-o", path});
    EXPECT_EQ(r.out, path + ":\n"
                     "(Does not have libraray version information)\n"
                     "\n"
                     "     0) tag    500 ref      1  offset         82 length          5\n"
                     "     1) tag      1 ref      0  offset          0 length          0\n"
                     "     2) tag  16884 ref      2  offset         87 length         10\n"
                     "     3) tag    500 ref      3  offset         93 length          3\n"
                     "     4) tag    600 ref      1  offset         82 length          5\n"
                     "\n"
                     "Unknown Tag                   : (tag 600)\n"
                     "\tRef nos: 1\n"
                     "Empty (tag 1): 1 slots\n"
                     "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ElemlistTest, DumpFailuresEndTheFileAndTheRunGoesOn) {
    struct Case {
        const char *name;
        Bytes bytes;
        std::string out;  // after the "name:" line; @F@ is the file's path
    };
    // Offset 34 is where data would start after 4 + 6 + 6 + 18 bytes, that is, behind both blocks
    // of the looping file.
    const std::string dd_line = "\t[    0] tag=  500 ref=    1 offset=        34 length=         1\n";
    // A header is printed once it is read, and DDs only when the whole block could be read, so
    // truncated-dds shows no DD. A count of 0x8000 is negative as a signed 16-bit number and fails
    // before any output. A loop is caught when a block would be visited again. Offset 100000 can
    // be sought but not read, while 0xFFFFFFF8 is -8 and the seek itself fails, hence the other
    // message.
    const Case cases[] = {
        {"truncated-dds", Bytes().magic().block(3, 0).dd(500, 1, 34, 1),
         "current block: 4, size of block: 42, number of DDs:3, next block: 0\n"
         "Error reading in file: @F@\n"},
        {"truncated-header", Bytes().magic().u16(1).u16(0), "Error reading in file: @F@\n"},
        {"too-short", Bytes().text("ab"), "Error reading in file: @F@\n"},
        {"looping", Bytes().magic().block(0, 10).block(1, 4).dd(500, 1, 34, 1),
         "current block: 4, size of block: 6, number of DDs:0, next block: 10\n"
         "current block: 10, size of block: 18, number of DDs:1, next block: 4\n" +
             dd_line + "Error reading in file: @F@\n"},
        {"self-loop", Bytes().magic().block(0, 4),
         "current block: 4, size of block: 6, number of DDs:0, next block: 4\n"
         "Error reading in file: @F@\n"},
        {"negative-count", Bytes().magic().block(0x8000, 0), "Error reading in file: @F@\n"},
        {"outside", Bytes().magic().block(0, 100000),
         "current block: 4, size of block: 6, number of DDs:0, next block: 100000\n"
         "Error reading in file: @F@\n"},
        {"negative-next", Bytes().magic().block(0, 0xFFFFFFF8),
         "current block: 4, size of block: 6, number of DDs:0, next block: -8\n"
         "Error seeking in file: @F@\n"},
        // Not an NQX file, but its bytes read as a block: dumped, then refused.
        {"not-nqx", Bytes().text("JUNK").block(0, 0).text("plain text"),
         "current block: 4, size of block: 6, number of DDs:0, next block: 0\n"
         "\tNot an NQX file.\n"},
    };
    // All files go to a single run, so the expected text also proves that a failure in one does
    // not stop or disturb those after it. The two must be extended in the same order.
    std::vector<std::string> args = {"-h"};
    std::string expected;
    for (const auto &c : cases) {
        std::string path = dir.file(c.name);
        nqxtest::write_file(path, c.bytes.v);
        args.push_back(path);
        std::string out = c.out;
        // The marker is 3 characters long. The path is known only inside the loop, so it is put in
        // here and not in the table.
        for (size_t at; (at = out.find("@F@")) != std::string::npos;) out.replace(at, 3, path);
        expected += path + ":\n" + out;
    }
    // A file that does not exist, and a good one after all of them.
    std::string missing = dir.file("missing.nqx");
    args.push_back(missing);
    expected += missing + ":\nError opening file: " + missing + "\n";
    std::string good = dir.file("good.nqx");
    // The data offset is 4 + 6 + 12 = 22. The one slot is in use, so the expected text ends
    // without an "Empty" line and without the blank line that follows it.
    nqxtest::write_file(good, Bytes().magic().block(1, 0).dd(500, 1, 22, 1).text("x").v);
    args.push_back(good);
    expected += good + ":\n"
                "current block: 4, size of block: 18, number of DDs:1, next block: 0\n"
                "\t[    0] tag=  500 ref=    1 offset=        22 length=         1\n"
                "(Does not have libraray version information)\n"
                "\n"
                "Unknown Tag                   : (tag 500)\n"
                "\tRef nos: 1\n";
    auto r = run_program("elemlist", args);
    // Failed files do not change the exit status, and with -h their messages go to standard
    // output, so standard error stays empty.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(ElemlistTest, FilesTheLibraryCannotOpenOrWalk) {
    Sample s = make_sample(dir);
    std::string tiny = dir.file("tiny");
    // Two bytes are too few even for the magic. This is answered with a line on standard output
    // and adds nothing to the expected standard error.
    nqxtest::write_file(tiny, std::string("ab"));
    std::string missing = dir.file("missing.nqx");
    // A valid directory without a single slot: the walk cannot start.
    std::string empty = dir.file("empty.nqx");
    // The library opens this file without error, so the failure comes one step later, at the
    // search for the first element.
    nqxtest::write_file(empty, Bytes().magic().block(0, 0).v);

    std::string missing_stack = error_stack_of([&] { Hopen(missing.c_str(), NQX_ACC_READ, -1); });
    int32_t empty_fid = -1;
    std::string walk_stack = error_stack_of([&] {
        // The open succeeds and the wildcard read fails, so the stack printed is that of the walk.
        // The id is kept outside the lambda so that the file can be closed after the stack has
        // been captured.
        empty_fid = Hopen(empty.c_str(), NQX_ACC_READ, -1);
        Hstartread(empty_fid, 0, 0);
    });
    Hclose(empty_fid);
    // If a stack were empty, the comparison at the end could pass without testing anything, so
    // both are checked first.
    ASSERT_NE(missing_stack, "");
    ASSERT_NE(walk_stack, "");
    // An option after the first file name is a file name.
    auto r = run_program("elemlist", {"-t", "30", tiny, missing, empty, s.path, "-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tiny + ":\n\tNot an NQX file.\n" + missing + ":\n" + empty +
                         ":\n(Does not have libraray version information)\n" + s.path + ":\n" +
                         version_lines() + "\nLibrary Version               : (tag 30)\n\tRef nos: 1\n"
                         "Empty (tag 1): 7 slots\n\n-l:\n");
    // The name is relative, so this expects no file called -l in the current directory. The stacks
    // are joined in the order of the arguments, with nothing for the two files that gave no
    // library error.
    std::string dash_stack = error_stack_of([&] { Hopen("-l", NQX_ACC_READ, -1); });
    EXPECT_EQ(r.err, missing_stack + walk_stack + dash_stack);
}

TEST_F(ElemlistTest, AtMost8192RecordsAreListed) {
    // One block of 8191 slots, all of them filled: the version element and
    // elements 500/2 to 500/8191.
    std::string path = dir.file("many.nqx");
    // A block size of 8191 gives one block that the version element and the 8190 elements below
    // fill exactly.
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 8191);
    ASSERT_NE(fid, -1);
    // An ASSERT inside a lambda returns from the lambda only, so a failed put is reported but the
    // loop around it goes on.
    auto add = [&](uint16_t ref) { ASSERT_EQ(Hputelement(fid, 500, ref, "x", 1), 1); };
    for (uint32_t ref = 2; ref <= 8191; ref++) add(static_cast<uint16_t>(ref));
    ASSERT_EQ(Hclose(fid), 0);

    // The refs stand under one heading because the listing is sorted. With no empty slots the text
    // ends right after the last ref; otherwise the "Empty" line and a blank one follow.
    auto listing = [&](uint32_t last_ref, int empty) {
        std::string out = path + ":\n" + version_lines() +
                          "\nUnknown Tag                   : (tag 500)\n\tRef nos:";
        for (uint32_t ref = 2; ref <= last_ref; ref++) out += " " + std::to_string(ref);
        if (empty > 0) out += "\nEmpty (tag 1): " + std::to_string(empty) + " slots\n";
        return out + "\n";
    };
    const std::string warning = "Warning:  File may have more DD's than elemlist can display\n";
    struct Step {
        uint32_t add_up_to;  // refs added before this run
        uint32_t listed_up_to;
        int empty;
        bool warned;
    };
    // 8191 records; then exactly 8192 (a second block starts); then 8193 and
    // more, of which the first 8192 of the walk are listed.
    const Step steps[] = {{8191, 8191, 0, false}, {8192, 8192, 0, true}, {8193, 8192, 0, true}};
    // The highest ref in the file so far. It carries over between steps, so one file grows: the
    // first step adds nothing, the second adds ref 8192 and the third 8193.
    uint32_t added = 8191;
    for (const auto &st : steps) {
        SCOPED_TRACE(st.add_up_to);
        fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
        ASSERT_NE(fid, -1);
        for (; added < st.add_up_to; added++) add(static_cast<uint16_t>(added + 1));
        ASSERT_EQ(Hclose(fid), 0);
        auto r = run_program("elemlist", {"-t", "500", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, listing(st.listed_up_to, st.empty));
        // The warning goes to standard error alone; the listing and the exit status are those of a
        // normal run.
        EXPECT_EQ(r.err, st.warned ? warning : "");
    }
}

}  // namespace

namespace {

// Damaged entries are listed like any other, with their DD's length, but
// without the details looked up by tag and ref: those belong to the first of
// two DDs that name one element, or to nothing readable.
TEST(ElemlistDamage, DamagedEntriesAreListedWithoutDetails) {
    using nqxtest::DirDamage;
    for (DirDamage how : nqxtest::kDirDamages) {
        SCOPED_TRACE(nqxtest::dir_damage_name(how));
        nqxtest::TempDir dir;
        const std::string path = dir.file("f.nqx");
        nqxtest::write_damage_sample(path);
        // The labels are added while the directory is still intact. They make the lookup by tag
        // and ref visible: a label is printed where that lookup leads to the entry itself.
        ASSERT_EQ(DFANputlabel(path.c_str(), NQX_TAG_SD_DATA, 2, "two"), 0);
        ASSERT_EQ(DFANputlabel(path.c_str(), NQX_TAG_SD_DATA, 4, "four"), 0);
        nqxtest::damage_directory(path, how);
        // Taken after the damage, to show at the end that elemlist did not change or repair the
        // file.
        const auto before = nqxtest::read_file(path);
        auto r = run_program("elemlist", {"-v", "-t", "702", path});
        // With a duplicate, the entry that was ref 3 also names ref 2, and only the first of the
        // pair gets the label "two". In the other cases entry 4 is the damaged one: its 60 bytes
        // are still listed but its label is not. Ref 3 has no label because none was put.
        const std::string listing =
            how == DirDamage::kDuplicate
                ? "\tRef no      2\t     100 bytes\n\t  Label: two\n"
                  "\tRef no      2\t     100 bytes\n"
                  "\tRef no      4\t      60 bytes\n\t  Label: four\n"
                : "\tRef no      2\t     100 bytes\n\t  Label: two\n"
                  "\tRef no      3\t     100 bytes\n"
                  "\tRef no      4\t      60 bytes\n";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, path + ":\n" + version_lines() + "\nScientific Data               : (tag 702)\n" + listing +
                             "\nEmpty (tag 1): 8 slots\n\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(nqxtest::read_file(path), before);
    }
}

}  // namespace
