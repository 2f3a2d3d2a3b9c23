// setforge: the dispatch and usage text, vdatas read from text (checked value
// by value through the library), the fixed limits, the value reader judged
// against the C library's own fscanf, and vgroups with their links.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nqx.h"
#include "support.h"

namespace {

using nqxtest::run_program;

// Printed on stderr in two situations: after the usage text, and after a "bad type [..]" line when
// a format is refused. The tests compare whole strings, so the tabs and the blanks before the line
// ends count as much as the words.
const std::string kTypeList =
    "\tvalid fmt types: \n"
    "\t  c - char    (char in NQX file)    \n"
    "\t  b - byte    (int8 in NQX file)    \n"
    "\t  s - short   (int16 in NQX file)   \n"
    "\t  l - long    (int32 in NQX file)   \n"
    "\t  f - float   (float32 in NQX file) \n";

// The half of the usage text that goes to stdout; kTypeList is the half that goes to stderr. The
// two are checked separately, so moving a line from one stream to the other fails the test even if
// a terminal would show the same text.
const std::string kUsageOut =
    "\nsetforge: creates vsets.\n"
    "\nUSAGE:\n"
    " (1) setforge file vgname             (adds a new vgroup)\n"
    " (2) setforge file vsname format      (adds a new vdata)\n"
    " (3) setforge file -l vgref v1 .. vn  (links v1 v2 .. vn into vgref)\n"
    "\nwhere\n"
    "  vgref is the ref of a vgroup\n"
    "  v1,..,vn are refs of vgroups and vdatas\n"
    "  format is <field=fmt,field=fmt,..>\n"
    "    field is any text string\n"
    "    fmt is one of the following optionally preceded by a decimal.\n"
    "\nTo create a vdata, setforge reads ascii data from stdin\n"
    "EXAMPLES:\n"
    "\t cat dat.txt | setforge hh.nqx \"triangles\" \"PLIST3=3l\"\n"
    "\t setforge abc.nqx \"xyvals\" \"X=d,Y=f\" < abc.dat\n"
    "\n";

// One field as the library reports it: type is an NQX_NT_ code and order is the number of values
// the field holds in a record, which may be 0. The defaulted equality lets a whole field list be
// compared with a single EXPECT_EQ.
struct FieldInfo {
    std::string name;
    int32_t type;
    int32_t order;
    bool operator==(const FieldInfo &) const = default;
};

// googletest finds this operator through the namespace of FieldInfo and uses it in failure
// messages; without it a differing field would be shown as raw bytes.
std::ostream &operator<<(std::ostream &os, const FieldInfo &f) {
    return os << "{" << f.name << "," << f.type << "," << f.order << "}";
}

// Width in bytes of one value in the packed records. It has to agree with the number of bytes
// value_at reads for the same type, because read_vdata steps through the buffer by this amount. A
// type not listed gives 0.
int value_size(int32_t type) {
    switch (type) {
        case NQX_NT_CHAR8: case NQX_NT_INT8: return 1;
        case NQX_NT_INT16: return 2;
        case NQX_NT_INT32: case NQX_NT_FLOAT32: return 4;
        case NQX_NT_FLOAT64: return 8;
        default: return 0;
    }
}

// Turns a packed value into a double, which holds each of these types exactly, so tests can
// compare with ==. The bytes are copied with memcpy because a value may lie at an unaligned
// address: with N=l,C=c a record is 5 bytes, so the second N starts at offset 5. An unlisted type
// gives NAN, which compares unequal to any expected value.
double value_at(int32_t type, const uint8_t *p) {
    switch (type) {
        case NQX_NT_CHAR8: return static_cast<unsigned char>(*p);
        case NQX_NT_INT8: return static_cast<int8_t>(*p);
        case NQX_NT_INT16: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case NQX_NT_INT32: { int32_t v; std::memcpy(&v, p, 4); return v; }
        case NQX_NT_FLOAT32: { float v; std::memcpy(&v, p, 4); return v; }
        case NQX_NT_FLOAT64: { double v; std::memcpy(&v, p, 8); return v; }
        default: return NAN;
    }
}

// The contents are kept in two shapes: packed serves comparisons bit for bit, records serves
// comparisons by value. When the file or the vdata cannot be opened, attached stays false and the
// rest stays empty.
struct VdataContents {
    bool attached = false;
    std::string name;
    std::vector<FieldInfo> fields;
    std::vector<uint8_t> packed;               // every record, as VSread packs them
    std::vector<std::vector<double>> records;  // the values of each record, in field order
};

// Reads a vdata back through the library, not through setforge, so what a test sees is what
// reached the file. The field list is collected first, since it gives the record size that the
// buffer and the walk over it depend on.
VdataContents read_vdata(const std::string &path, int32_t ref) {
    VdataContents c;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    if (fid == -1) return c;
    int32_t vs = VSattach(fid, ref, "r");
    if (vs != -1) {
        c.attached = true;
        char name[NQX_VS_NAME_MAX + 1];
        if (VSgetname(vs, name) == 0) c.name = name;
        int record_size = 0;
        for (int32_t i = 0; i < VSnfields(vs); i++) {
            c.fields.push_back({VSfieldname(vs, i), VSfieldtype(vs, i), VSfieldorder(vs, i)});
            // Sums the packed size over the fields: X=f,Y=2s gives 4 * 1 + 2 * 2 = 8 bytes a
            // record. A field of order 0 adds nothing.
            record_size += value_size(c.fields.back().type) * c.fields.back().order;
        }
        int32_t n = VSelts(vs);
        c.packed.resize(static_cast<size_t>(n) * static_cast<size_t>(record_size));
        // The buffer already has its full size here, so a failed or short read must empty it
        // again. Otherwise the zero bytes from resize would pass for values; the loop below does
        // nothing once packed is empty.
        if (n > 0 && VSread(vs, c.packed.data(), n, NQX_FULL_INTERLACE) != n) c.packed.clear();
        const uint8_t *p = c.packed.data();
        // The pointer p is set once and runs on through all records; no offset is computed per
        // record. That works because the inner loops advance it by exactly record_size bytes each
        // time round.
        for (int32_t r = 0; r < n && !c.packed.empty(); r++) {
            std::vector<double> values;
            // Flattens a record into one row of values: {1.5, 2, 3} stands for X=f followed by
            // both values of Y=2s. A field of order 0 puts nothing in the row, though it still
            // appears in fields.
            for (const FieldInfo &f : c.fields)
                for (int32_t k = 0; k < f.order; k++, p += value_size(f.type)) values.push_back(value_at(f.type, p));
            c.records.push_back(values);
        }
        VSdetach(vs);
    }
    Hclose(fid);
    return c;
}

class SetforgeTest : public ::testing::Test {
protected:
    nqxtest::TempDir dir;
    // Declared after dir because its initializer calls dir.file, and members are initialized in
    // order of declaration. This is a name only: the file does not exist until a run creates it,
    // which the tests for refused input rely on.
    std::string path = dir.file("v.nqx");
};

// ---- Dispatch and usage ---------------------------------------------------

TEST_F(SetforgeTest, UsageForEveryShortOrMisplacedCommandLine) {
    // The lines with -l show that the option takes precedence over the other forms: {path, "-l"}
    // has the shape of form 1 and {path, "-l", "x"} the shape of form 2, yet neither creates a
    // file. "-lx" is not taken as -l, and four arguments without -l match no form.
    const std::vector<std::vector<std::string>> lines = {
        {}, {path}, {path, "-l"}, {path, "-l", "x"}, {path, "a", "b", "c"}, {path, "-lx", "2", "3"}};
    for (const auto &args : lines) {
        auto r = run_program("setforge", args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsageOut);
        EXPECT_EQ(r.err, kTypeList);
        EXPECT_FALSE(nqxtest::file_exists(path));
    }
}

// ---- Form 2: vdatas from text -------------------------------------------------

struct VdataCase {
    const char *what;
    std::string format;
    std::string input;
    std::string out;
    std::string err;
    int status;
    // An empty list marks a case whose format is refused; the test then checks that no file was
    // made and does not try to read one.
    std::vector<FieldInfo> fields;            // of vdata 2, when it is checked
    std::vector<std::vector<double>> records;
};

// The explicit length of 13 keeps the NUL that setforge prints as the offending type letter of an
// empty format. Built from the literal alone, the string would end after "bad type [", at 10
// characters.
const std::string kBadTypeNul("bad type [\0]\n", 13);

TEST_F(SetforgeTest, VdatasFromText) {
    // In a new file the first vdata gets ref 2. Stdout has one "+n" line for each batch written,
    // and the last stderr line is "ref, records". Integers too wide for their field keep their low
    // bits: 70000 as int16 is 70000 - 65536 = 4464, 300 as int8 is 44, -129 is 127, and 2147483648
    // as int32 is -2147483648. Complete records read before a bad value are kept, though the exit
    // status is then 255.
    const std::vector<VdataCase> cases = {
        {"X=f,Y=2s", "X=f,Y=2s", "1.5 2 3\n-2.25 -4 70000\n", "vsadd: ref is 2\n+2  \n", "2, 2\n", 0,
         {{"X", NQX_NT_FLOAT32, 1}, {"Y", NQX_NT_INT16, 2}},
         {{1.5, 2, 3}, {-2.25, -4, 4464}}},
        {"PLIST3=3l", "PLIST3=3l", "1 2 3 4 5 6", "vsadd: ref is 2\n+2  \n", "2, 2\n", 0,
         {{"PLIST3", NQX_NT_INT32, 3}},
         {{1, 2, 3}, {4, 5, 6}}},
        {"blanks in the format", " X = f , Y = s ", "1 2\n3\t4", "vsadd: ref is 2\n+2  \n", "2, 2\n", 0,
         {{"X", NQX_NT_FLOAT32, 1}, {"Y", NQX_NT_INT16, 1}},
         {{1, 2}, {3, 4}}},
        {"empty format", "", "1 2", "", kBadTypeNul + kTypeList, 255, {}, {}},
        {"lower-case d", "X=d,Y=f", "1 2", "", "bad type [d]\n" + kTypeList, 255, {}, {}},
        {"a tab is a type letter", "X=\tf", "1", "", "bad type [\t]\n" + kTypeList, 255, {}, {}},
        {"a bad type after good fields", "A=l,B=2s,C=x", "1 2 3", "", "bad type [x]\n" + kTypeList, 255, {}, {}},
        {"record cut short", "A=l,B=2l", "1 2 3 4 5", "vsadd: ref is 2\n+1  \n", "2, 1\n", 0,
         {{"A", NQX_NT_INT32, 1}, {"B", NQX_NT_INT32, 2}},
         {{1, 2, 3}}},
        {"empty input", "X=f,Y=2s", "", "vsadd: ref is 2\n", "2, 0\n", 0,
         {{"X", NQX_NT_FLOAT32, 1}, {"Y", NQX_NT_INT16, 2}}, {}},
        {"only white space", "X=f", " \n\t\n", "vsadd: ref is 2\n", "2, 0\n", 0, {{"X", NQX_NT_FLOAT32, 1}}, {}},
        {"every type letter", "C=c,B=b,S=s,L=l,F=f,D=D",
         "x 300 -70000 2147483648 0x1p-3 1e300\n- -129 65535 -1 inf -0.5",
         "vsadd: ref is 2\n+2  \n", "2, 2\n", 0,
         {{"C", NQX_NT_CHAR8, 1}, {"B", NQX_NT_INT8, 1}, {"S", NQX_NT_INT16, 1}, {"L", NQX_NT_INT32, 1},
          {"F", NQX_NT_FLOAT32, 1}, {"D", NQX_NT_FLOAT64, 1}},
         {{'x', 44, -4464, -2147483648.0, 0.125, 1e300}, {'-', 127, -1, -1, INFINITY, -0.5}}},
        {"chars are the very next character", "C=2c", "ab c\n\n\nd e", "vsadd: ref is 2\n+2  \n", "2, 2\n", 0,
         {{"C", NQX_NT_CHAR8, 2}},
         {{'a', 'b'}, {'c', 'd'}}},
        {"a char after a number's white space", "N=l,C=c", "5  \n x 6 y", "vsadd: ref is 2\n+2  \n", "2, 2\n", 0,
         {{"N", NQX_NT_INT32, 1}, {"C", NQX_NT_CHAR8, 1}},
         {{5, 'x'}, {6, 'y'}}},
        {"fields of order 0 and unnamed fields", "Z=0l,l,=2b", "7 8 9 10 11 12", "vsadd: ref is 2\n+2  \n", "2, 2\n", 0,
         {{"Z", NQX_NT_INT32, 0}, {"", NQX_NT_INT32, 1}, {"", NQX_NT_INT8, 2}},
         {{7, 8, 9}, {10, 11, 12}}},
        {"a second = renames the field", "a=b=l", "1", "vsadd: ref is 2\n+1  \n", "2, 1\n", 0,
         {{"b", NQX_NT_INT32, 1}}, {{1}}},
        {"a letter where a number is expected", "A=l", "1 2 x 4",
         "vsadd: ref is 2\n+2  \n",
         "setforge: record 3: a value does not match its field's type; reading stopped\n2, 2\n", 255,
         {{"A", NQX_NT_INT32, 1}}, {{1}, {2}}},
        {"a bad value inside a record", "A=l,B=f", "1 2.5 3 x", "vsadd: ref is 2\n+1  \n",
         "setforge: record 2: a value does not match its field's type; reading stopped\n2, 1\n", 255,
         {{"A", NQX_NT_INT32, 1}, {"B", NQX_NT_FLOAT32, 1}}, {{1, 2.5}}},
        {"a bad value in the first record", "A=f", "abc", "vsadd: ref is 2\n",
         "setforge: record 1: a value does not match its field's type; reading stopped\n2, 0\n", 255,
         {{"A", NQX_NT_FLOAT32, 1}}, {}},
        {"record size 20000 is one record a batch", "X=5000f", [] {
             // Gives 10000 values, which makes two records of 5000 floats. Each is 5000 * 4 =
             // 20000 bytes and is written as a batch of its own, hence the two "+1" lines. The
             // values are not listed in the case; the loop below checks them by formula.
             std::string s;
             for (int i = 0; i < 10000; i++) s += std::to_string(i % 7) + " ";
             return s;
         }(),
         "vsadd: ref is 2\n+1  \n+1  \n", "2, 2\n", 0, {{"X", NQX_NT_FLOAT32, 5000}}, {}},
    };
    for (const VdataCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts in a fresh directory, because the expected output names ref 2, which a
        // vdata gets only as the first object of a new file.
        nqxtest::TempDir d;
        std::string file = d.file("v.nqx");
        auto r = run_program("setforge", {file, "xy", c.format}, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.fields.empty()) {
            // A refused format is found before the file is opened: none is created.
            EXPECT_FALSE(nqxtest::file_exists(file));
            continue;
        }
        VdataContents v = read_vdata(file, 2);
        // A failed ASSERT leaves the whole test, not just this case, so the cases after it are not
        // run. SCOPED_TRACE names the case that stopped it.
        ASSERT_TRUE(v.attached);
        EXPECT_EQ(v.name, "xy");
        EXPECT_EQ(v.fields, c.fields);
        if (c.format == "X=5000f") {
            ASSERT_EQ(v.records.size(), 2u);
            // Maps the position in the input back to record and value: number 5003 of the text,
            // counted from 0, is value 3 of record 1.
            for (int i = 0; i < 10000; i++) EXPECT_EQ(v.records[i / 5000][i % 5000], i % 7);
            continue;
        }
        EXPECT_EQ(v.records, c.records);
    }
}

TEST_F(SetforgeTest, TenThousandRecordsInBatchesOf4999) {
    std::string text;
    // Record 3, for instance, reads "3.5 3 -3". With i below 10000 the integers fit an int16 and i
    // + 0.5 is exact in a float, so the values can be compared for equality without a tolerance.
    for (int i = 0; i < 10000; i++) text += std::to_string(i) + ".5 " + std::to_string(i % 30000) + " -" + std::to_string(i) + "\n";
    auto r = run_program("setforge", {path, "big", "X=f,Y=2s"}, text);
    EXPECT_EQ(r.status, 0);
    // A record here is 4 + 2 * 2 = 8 bytes, and 10000 records are written as 4999 + 4999 + 2. The
    // short last batch shows that the rest is flushed when the input ends.
    EXPECT_EQ(r.out, "vsadd: ref is 2\n+4999  \n+4999  \n+2  \n");
    EXPECT_EQ(r.err, "2, 10000\n");
    VdataContents v = read_vdata(path, 2);
    ASSERT_EQ(v.records.size(), 10000u);
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(v.records[static_cast<size_t>(i)], (std::vector<double>{i + 0.5, double(i % 30000), double(-i)})) << i;
}

// The second run opens the file that the first one made and adds to it: it gets the next ref, 3,
// and the first vdata still reads back unchanged.
TEST_F(SetforgeTest, SuccessiveRunsAddVdatasToOneFile) {
    auto a = run_program("setforge", {path, "one", "A=l"}, "1 2");
    auto b = run_program("setforge", {path, "two", "B=s"}, "3");
    EXPECT_EQ(a.out, "vsadd: ref is 2\n+2  \n");
    EXPECT_EQ(b.out, "vsadd: ref is 3\n+1  \n");
    EXPECT_EQ(b.err, "3, 1\n");
    EXPECT_EQ(read_vdata(path, 2).records, (std::vector<std::vector<double>>{{1}, {2}}));
    EXPECT_EQ(read_vdata(path, 3).records, (std::vector<std::vector<double>>{{3}}));
}

// Every fixed limit is refused before the file is opened.
TEST_F(SetforgeTest, LimitsAreRefusedBeforeAnythingIsWritten) {
    std::string fields33;
    for (int i = 0; i < 33; i++) fields33 += "f" + std::to_string(i) + "=b,";
    // Drops the comma after the last field, so that the format holds exactly 33 fields and nothing
    // after them.
    fields33.pop_back();
    // 32 fields whose names take 67 characters: a list of 67 + 31 = 98 characters.
    std::string list_head;
    // Makes 31 two-letter names, nA to nZ and then nA to nE again, since i % 26 wraps. Repeated
    // names do not get a format refused: list_ok contains them and is accepted further down.
    for (int i = 0; i < 31; i++) list_head += "n" + std::string(1, static_cast<char>('A' + i % 26)) + "=b,";
    std::string list_ok = list_head + "nnnnn=b";
    // One letter more in the last name makes the list 68 + 31 = 99 characters, one above the
    // limit, while the number of fields stays at the permitted 32.
    std::string list_long = list_head + "nnnnnn=b";
    struct Limit {
        std::string format;
        std::string vsname;
        std::string err;
    };
    // Most rows exceed one limit by as little as the format allows. The message for 2147483647D
    // shows the true product, 2147483647 * 8 = 17179869176, so the size must be computed in more
    // than 32 bits. An order that does not fit in 32 bits at all, 99999999999, gets a message of
    // its own.
    const std::vector<Limit> limits = {
        {fields33, "v", "setforge: the format has more than 32 fields\n"},
        {std::string(100, 'n') + "=l", "v", "setforge: field 1: a field name is longer than 99 characters\n"},
        {"A=l,B=" + std::string(19, '0') + "1l", "v", "setforge: field 2: the fmt is longer than 19 characters\n"},
        {"A=" + std::string(297, '1'), "v", "setforge: the format is longer than 298 characters without its blanks\n"},
        {list_long, "v", "setforge: the field list is longer than 98 characters\n"},
        {"A=0l,B=0f", "v", "setforge: the record size is 0 (every field has order 0)\n"},
        {"A=99999999999l", "v", "setforge: field 1: the order is above 2147483647, the record size overflows\n"},
        {"A=2147483647D", "v", "setforge: the record size 17179869176 is above the limit of 20000 bytes\n"},
        {"X=5001f", "v", "setforge: the record size 20004 is above the limit of 20000 bytes\n"},
        {"X=2f,Y=2499D", "v", "setforge: the record size 20000 is above the limit of 20000 bytes\n"},
        {"A=l", std::string(NQX_VS_NAME_MAX + 1, 'v'), "setforge: the vdata name is longer than 64 characters\n"},
    };
    for (const Limit &l : limits) {
        SCOPED_TRACE(l.format.substr(0, 40));
        auto r = run_program("setforge", {path, l.vsname, l.format}, "1 2 3");
        if (l.format == "X=2f,Y=2499D") {
            // 8 + 19992 = 20000 bytes is still within the limit: one record a batch.
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "vsadd: ref is 2\n");
            EXPECT_EQ(r.err, "2, 0\n");
            // This accepted format did create the file. It has to go, because the next row checks
            // that path does not exist.
            std::remove(path.c_str());
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, l.err);
        EXPECT_FALSE(nqxtest::file_exists(path));
    }
    // Right at the limits the format is taken (a name of 99 characters would
    // already make a field list of 99).
    std::string at_limits = std::string(98, 'n') + "=" + std::string(17, '0') + "1l";
    // The first format has a name of 98 characters and a fmt of 17 + 2 = 19; the second has 32
    // fields and a list of 98. Both runs also use the longest permitted vdata name. Removing the
    // file after each run lets the next one get ref 2 again.
    for (const std::string &format : {at_limits, list_ok}) {
        auto r = run_program("setforge", {path, std::string(NQX_VS_NAME_MAX, 'v'), format}, "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "2, 0\n");
        std::remove(path.c_str());
    }
}

TEST_F(SetforgeTest, FileThatCannotBeOpened) {
    std::string bad = dir.file("no/such/dir/v.nqx");
    auto r = run_program("setforge", {bad, "v", "A=l"}, "1");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot open " + bad + ".  \n");
    // The second way an open can fail: the file exists but is not in the NQX format. The 15 bytes
    // written here must still be there afterwards, so a failed open may not fall back to creating
    // a new file.
    nqxtest::write_file(path, std::string("not an NQX file"));
    r = run_program("setforge", {path, "v", "A=l"}, "1");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot open " + path + ".  \n");
    EXPECT_EQ(nqxtest::read_file(path).size(), 15u);  // never overwritten
}

// ---- The value reader, judged by fscanf ------------------------------------

struct Reference {
    std::vector<uint8_t> packed;
    int records = 0;
    // Tells the two ways of stopping apart: true when a value did not match, false when the input
    // simply ended. setforge must answer the first with a message and status 255, the second with
    // status 0.
    bool mismatch = false;
};

// What the C library's fscanf reads from the text, value by value, with the
// format the type letter stands for.
Reference scanf_reference(char letter, const std::string &text) {
    Reference ref;
    // The length is passed explicitly, so NUL characters inside the text are read as data. Opening
    // with "r" means the buffer is only read, which is why casting away const does no harm to the
    // caller's string.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (f == nullptr) return ref;
    for (;;) {
        int got = 0;
        uint8_t bytes[8];
        size_t size = 0;
        // The blank after each conversion skips the white space that follows a value. For %c this
        // matters, since %c skips none itself: "ab c" gives a, b, c, whereas " x" gives the
        // leading blank as its first value and then x.
        if (letter == 'c') {
            char c;
            got = fscanf(f, "%c ", &c);
            // The last argument also assigns size, which the insert below needs to know how many
            // bytes of the buffer belong to this value. The other branches do the same.
            std::memcpy(bytes, &c, size = 1);
        } else if (letter == 'f') {
            float v;
            got = fscanf(f, "%f ", &v);
            std::memcpy(bytes, &v, size = 4);
        } else if (letter == 'D') {
            double v;
            got = fscanf(f, "%lf ", &v);
            std::memcpy(bytes, &v, size = 8);
        } else {
            int v;
            // The three integer letters share %d and are narrowed afterwards, so 300 becomes 44
            // for b and stays 300 for s. For numbers beyond the range of int, the value the C
            // library stores is the one setforge is held to.
            got = fscanf(f, "%d ", &v);
            if (letter == 'b') { int8_t b = static_cast<int8_t>(v); std::memcpy(bytes, &b, size = 1); }
            if (letter == 's') { int16_t s = static_cast<int16_t>(v); std::memcpy(bytes, &s, size = 2); }
            if (letter == 'l') { int32_t l = v; std::memcpy(bytes, &l, size = 4); }
        }
        // fscanf returns 0 when the text does not match and EOF when the input ends before a
        // conversion. For "1 2 x" the third call returns 0, which leaves records at 2 and mismatch
        // set.
        if (got != 1) {
            ref.mismatch = got == 0;
            break;
        }
        ref.packed.insert(ref.packed.end(), bytes, bytes + size);
        ref.records++;
    }
    fclose(f);
    return ref;
}

struct ScanCase {
    char letter;
    std::string text;
};

// setforge reads the text into a vdata of one field of the letter's type
// exactly as fscanf reads it: the same values, bit for bit, and the same stop.
void expect_read_as_fscanf(const ScanCase &c) {
    // Some texts run to thousands of digits; 60 characters are enough to recognize the case in a
    // failure message.
    SCOPED_TRACE(std::string(1, c.letter) + " [" + c.text.substr(0, 60) + "]");
    Reference want = scanf_reference(c.letter, c.text);
    nqxtest::TempDir d;
    std::string file = d.file("v.nqx");
    auto r = run_program("setforge", {file, "v", std::string("V=") + c.letter}, c.text);
    // Expects at most one "+n" line, which holds because these texts have few values and fit in
    // one batch. With no complete value there is no such line at all.
    std::string batches = want.records > 0 ? "+" + std::to_string(want.records) + "  \n" : "";
    EXPECT_EQ(r.out, "vsadd: ref is 2\n" + batches);
    // Records are counted from 1 in the message: after 2 good values the bad one is in record 3.
    // The field has order 1, so values and records are the same count.
    std::string stop = want.mismatch ? "setforge: record " + std::to_string(want.records + 1) +
                                           ": a value does not match its field's type; reading stopped\n"
                                     : "";
    EXPECT_EQ(r.err, stop + "2, " + std::to_string(want.records) + "\n");
    EXPECT_EQ(r.status, want.mismatch ? 255 : 0);
    // The comparison uses the packed bytes rather than records, because as doubles a NaN differs
    // from itself and -0 equals 0; neither would be checked properly by value.
    EXPECT_EQ(read_vdata(file, 2).packed, want.packed);  // bit for bit, NaN signs included
}

TEST_F(SetforgeTest, ValuesAreReadExactlyAsFscanfReadsThem) {
    // The texts cover unfinished exponents, partial spellings of inf and nan, hexadecimal and the
    // edges of the float range. The 16777217 entries are rounding ties: the number lies midway
    // between the floats 16777216 and 16777218 and goes to the even 16777216, but a 1 after 5000
    // zeros tips it to 16777218, so digits may not be cut off.
    const std::vector<std::string> floats = {
        "1e 5", "1e+ 5", "1.5e3x", ".5", ". 5", "-.e1", "+", "-", "- 5", "inf", "infx", "infinity",
        "infinit", "INFINITY5", "nan", "nan(12)", "nanx", "na", "-nan", "NaN", "0x", "0x 5", "0x1p3",
        "0xg", "0x.8p1", "0x1.8", "0x1p", "1.2.3", "00", "0e", "e5", "1.", "-0", "1e400", "-1e400",
        "1e-50", "0X1P-3", "i", "+inf", "0xp1", ".e1", "0x.p1", "3.40282356e38", "3.4028235677973366e38",
        "1,5", "nb5", "infix", "inx", "-x", "+.5", "-0x1p3", "0x1P+3", "0xe+1", "1ex", "1.5e-", "0.e5",
        "-0x ", "0x1e5", "-i", "+n", "-nan(", "inf inf", "00x1", "1e5e3", "\v5\f\r\t6\n",
        "0.1 0.2 0.30000001192092896 1.17549435e-38 1.4e-45 7e-46 7.1e-46",
        "123456789012345678901234567890", "0." + std::string(200, '3') + "4 16777217 16777219",
        "2.5 -3.75e2 +4E1 5e-1\n\n6", "0x1.fffffep127 0x1.ffffffp127 0x1p-149 0x1p-150 0x1.8p-150",
        "16777217." + std::string(5000, '0') + "1 16777217." + std::string(5000, '0') + " 0." + std::string(6000, '3') + "4",
        "-." + std::string(5000, '0') + "1e+ 1e+" + std::string(5000, '0') + "38 5",
    };
    // In several long entries the exponent undoes the digits: "0." with 5000 zeros and then 1e5001
    // is exactly 1, and 1 with 5000 zeros and e-4990 is 1e10. Neither the length of the digits nor
    // the exponent by itself tells whether a value overflows.
    const std::vector<std::string> doubles = {
        "1e300 0x1p-1074 2.2250738585072014e-308 1e", "1e400", "nan inf", "abc", "0.1 0.30000000000000004",
        "1.7976931348623157e308 1.7976931348623159e308 4.9e-324 2.4e-324 2.5e-324",
        "9007199254740993 0x1.0000000000001p0",
        // Values longer than any fixed text buffer, each followed by one more value:
        // far-out digits still decide the rounding of a halfway case.
        "9007199254740993." + std::string(5000, '0') + "1 2",
        "9007199254740993" + std::string(5000, '0') + "e-5000 2",
        "0." + std::string(5000, '0') + "1e5001 2",
        "1" + std::string(5000, '0') + "e-4990 1" + std::string(5000, '0'),
        "0x1.00000000000008" + std::string(5000, '0') + "1 0x1.00000000000008" + std::string(5000, '0') + " 2",
        "0x" + std::string(5000, '0') + "1p3 0x." + std::string(5000, '0') + "1p20003 -0x" + std::string(4000, 'f') + "p-16000",
        "1e" + std::string(5000, '0') + "5 1e-" + std::string(5000, '9') + " -" + std::string(5000, '0') + ".e5 "
            + std::string(5000, '0') + "x 3",
    };
    // Gathers on both sides of the 32-bit and 64-bit limits, such as 9223372036854775807 and the
    // number after it, or 18446744073709551616, which is 2 to the power 64. "1.5" and "12abc"
    // check that an integer ends at the first character that cannot belong to it and that reading
    // then stops there.
    const std::vector<std::string> ints = {
        "12", "-", "- 1", "+5", "--5", "2147483648", "4294967297", "-2147483649", "99999999999999999999",
        "-99999999999999999999", "0x10", "007", "12abc", "+", "1 2", "1.5",
        "9223372036854775807 9223372036854775808 -9223372036854775808 -9223372036854775809",
        "18446744073709551616 18446744073709551617 -18446744073709551617", "\n\t 42 \r\n 43",
        "300 -129 70000 -70000 65535 255 128 -32769 32768",
    };
    std::vector<ScanCase> cases;
    for (const auto &t : floats) cases.push_back({'f', t});
    for (const auto &t : doubles) cases.push_back({'D', t});
    for (const auto &t : ints)
        for (char letter : {'l', 's', 'b'}) cases.push_back({letter, t});
    // The string with NULs needs its length of 4, or it would be empty. In "\t\t" the first tab is
    // a value and the second is skipped as white space, so one record is expected.
    for (const std::string &t : std::vector<std::string>{"ab c\n\nd", " x", "a", std::string("\0 \0z", 4), "\t\t"})
        cases.push_back({'c', t});

    for (const ScanCase &c : cases) expect_read_as_fscanf(c);
}

// Every run of up to two signs before every shape of number and of text that
// looks like the start of one, after a plain value and before another or the
// end of the input: a second sign is where fscanf stops, whichever path the
// token takes.
TEST_F(SetforgeTest, SignsAndSignLikeTokensAreReadAsFscanfReadsThem) {
    // Combined with the bodies, the five letters and the two endings, this makes 7 * 25 * 5 * 2 =
    // 1750 runs. Some bodies carry a sign themselves, so "+" before "+1" gives another double
    // sign.
    const char *signs[] = {"", "+", "-", "++", "+-", "-+", "--"};
    const char *bodies[] = {"1",   "12", ".5",   ".",   "e1",      ".e1",  "1e5",  "1e+5", "1e-+5", "1e--5",
                            "0x1p3", "0x",  "0x.8", "inf", "infinity", "nan",  "i",    "n",    "",     "x",
                            "0",   "00",  "1.",   "-",   "+1"};
    std::vector<ScanCase> cases;
    for (const char *sign : signs)
        for (const char *body : bodies)
            for (char letter : {'f', 'D', 'l', 's', 'b'}) {
                // The leading 7 is a good first record, so a token that is refused must be
                // reported as record 2 with one record kept. The 9 shows whether reading goes on
                // correctly after a token that is accepted.
                cases.push_back({letter, std::string("7 ") + sign + body + " 9\n"});
                cases.push_back({letter, std::string("7 ") + sign + body});  // the input ends there
            }
    for (const ScanCase &c : cases) expect_read_as_fscanf(c);
}

// A seeded stream of random tokens of every shape: the shapes the fast path
// takes (and its boundaries: 64 and 65 characters, 18 and 19 digits), and the
// odd ones it hands over (hexadecimal, inf and nan spellings, "1e", long
// digit strings, exponents that overflow or underflow), separated by random
// white space.  Only tokens that scanf reads whole on their own are kept, so
// that the stream reads to its end; it is long enough to cross many input
// blocks, so tokens are also split between reads.
class TokenMaker {
public:
    explicit TokenMaker(uint32_t seed) : rng_(seed) {}

    // Integers draw from cases 0 to 5 and reals from 0 to 11, so the shapes with a point or an
    // exponent are never produced for %d.
    std::string number(bool real) {
        switch (pick(real ? 12 : 6)) {
            case 0: return sign() + digits(1 + pick(8));
            case 1: return sign() + digits(1 + pick(20));
            case 2: return sign() + digits(kFastIntDigits - 1 + pick(3));  // 17, 18, 19 digits
            case 3: return sign() + std::string(pick(3), '0') + digits(1 + pick(12));
            case 4: return sign() + digits(30 + pick(3000));
            // For integers, this makes 10 to 23 digits starting with 4294967. With three more
            // digits the numbers fall around 2 to the power 32, which is 4294967296, where the
            // wrap to 32 bits shows.
            case 5: return real ? odd() : sign() + "4294967" + digits(3 + pick(14));
            case 6: return sign() + digits(pick(8)) + "." + digits(1 + pick(10));
            case 7: return sign() + digits(1 + pick(8)) + (pick(2) ? "." : "") + digits(pick(4)) + exponent();
            case 8: return fixed_length(kFastToken - 1 + pick(4));  // 63 to 66 characters
            case 9: return sign() + "." + digits(1 + pick(6)) + exponent();
            case 10: return sign() + digits(1 + pick(3)) + "." + digits(pick(3)) + "e" + sign() + digits(2 + pick(3));
            default: return odd();
        }
    }

private:
    static constexpr int kFastToken = 64;
    static constexpr int kFastIntDigits = 18;

    // Uses the raw generator with a remainder, not a standard distribution, whose results may
    // differ between libraries. The stream can still change with the compiler, since C++ leaves
    // open in which order the operands of + call the generator; the test therefore relies on no
    // particular token.
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    std::string sign() {
        uint32_t s = pick(4);
        return s == 0 ? "-" : s == 1 ? "+" : "";
    }
    std::string digits(uint32_t n) {
        std::string d;
        for (uint32_t i = 0; i < n; i++) d += static_cast<char>('0' + pick(10));
        return d;
    }
    std::string exponent() {
        // Three times out of four the exponent has one or two digits, otherwise one to four. Most
        // values thus stay within range, while some overflow or underflow.
        return std::string(pick(2) ? "e" : "E") + sign() + digits(1 + pick(pick(4) == 0 ? 4 : 2));
    }
    // A decimal token of exactly n characters: sign, digits, '.', digits, exponent.
    std::string fixed_length(uint32_t n) {
        std::string head = sign() + digits(1 + pick(10)) + ".";
        std::string tail = pick(2) ? "e" + sign() + digits(1 + pick(2)) : "";
        // The subtraction is unsigned and must not go below zero. The head has at most 1 + 10 + 1
        // = 12 characters and the tail at most 4, so the smallest length asked for, 63, still
        // leaves 47 digits.
        return head + digits(n - static_cast<uint32_t>(head.size() + tail.size())) + tail;
    }
    std::string cased(const std::string &word) {
        std::string w = word;
        // Expects lower-case letters; anything else would be turned into another character by the
        // shift.
        for (char &ch : w)
            if (pick(2)) ch = static_cast<char>(ch - 'a' + 'A');
        return w;
    }
    std::string hex(uint32_t n) {
        std::string h;
        // There are 22 characters to choose from: ten digits, a to f and A to F. Mixed case within
        // one number is therefore common.
        for (uint32_t i = 0; i < n; i++) h += "0123456789abcdefABCDEF"[pick(22)];
        return h;
    }
    std::string odd() {
        switch (pick(9)) {
            case 0: return sign() + cased("inf") + (pick(2) ? cased("inity") : "");
            case 1: return sign() + cased("nan");
            case 2: return sign() + "0" + (pick(2) ? "x" : "X") + hex(1 + pick(16)) + (pick(2) ? "." + hex(pick(6)) : "") +
                           (pick(2) ? "p" + sign() + digits(1 + pick(3)) : "");
            case 3: return sign() + digits(1 + pick(4)) + "e";  // 1 with its 'e' consumed
            case 4: return sign() + "1e" + sign() + digits(3 + pick(3));  // overflow, underflow
            case 5: return sign() + digits(1 + pick(3)) + "e-" + std::to_string(36 + pick(12));  // float subnormals
            case 6: return sign() + digits(1 + pick(3)) + "e-" + std::to_string(300 + pick(30));  // double subnormals
            // Here the token is long but its value tiny, with 40 to 79 zeros after the point: the
            // size of the number comes from the position of the digits, not from an exponent.
            case 7: return sign() + "0." + std::string(40 + pick(40), '0') + digits(1 + pick(5));
            default: return sign() + digits(1 + pick(3)) + "e" + std::to_string(36 + pick(8));  // float overflow
        }
    }
    std::mt19937 rng_;
};

std::string white(std::mt19937 &rng) {
    static const char kSpace[] = " \t\n\v\f\r";
    std::string w;
    // Adds at least one character, because two tokens with nothing between them would be read as
    // one. The remainder by 6 also leaves out the NUL at the end of kSpace.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; i++) w += kSpace[rng() % 6];
    return w;
}

// scanf reads the token alone as one whole value.
bool reads_whole(char letter, const std::string &token) {
    int used = 0;
    double d;
    float f;
    int i;
    // The added blank puts the token in the same position as in the stream, followed by white
    // space and not by the end of the text. A token such as "12e" is thus judged under the
    // conditions in which it will be read.
    std::string text = token + " ";
    int got = letter == 'f'   ? std::sscanf(text.c_str(), "%f%n", &f, &used)
              : letter == 'D' ? std::sscanf(text.c_str(), "%lf%n", &d, &used)
                              : std::sscanf(text.c_str(), "%d%n", &i, &used);
    // %n stores how many characters were consumed and does not count as a conversion. If the
    // conversion fails it is not reached, and used stays 0. Comparing it with the length rejects
    // tokens of which only the beginning was read.
    return got == 1 && used == static_cast<int>(token.size());
}

TEST_F(SetforgeTest, RandomTokensOfEveryShapeAreReadAsFscanfReadsThem) {
    for (char letter : {'f', 'D', 'l', 's', 'b'}) {
        SCOPED_TRACE(std::string(1, letter));
        // Adding the letter to the seed gives each type its own tokens, and the same ones again on
        // each run of the same build.
        TokenMaker maker(20261220u + static_cast<uint32_t>(letter));
        std::mt19937 spaces(7u + static_cast<uint32_t>(letter));
        std::string text;
        int tokens = 0;
        while (text.size() < 600000) {
            std::string t = maker.number(letter == 'f' || letter == 'D');
            if (!reads_whole(letter, t)) continue;
            text += t + white(spaces);
            tokens++;
        }
        Reference want = scanf_reference(letter, text);
        // If the reference stopped early, the comparison below would cover part of the stream
        // only. This count also makes the division that finds the width of a value come out
        // exactly.
        ASSERT_EQ(want.records, tokens);
        nqxtest::TempDir d;
        std::string file = d.file("v.nqx");
        auto r = run_program("setforge", {file, "v", std::string("V=") + letter}, text);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<uint8_t> got = read_vdata(file, 2).packed;
        ASSERT_EQ(got.size(), want.packed.size());
        // The first differing value, with its token, rather than a dump of bytes.
        size_t size = want.packed.size() / static_cast<size_t>(tokens);
        // Compares value by value as bytes, so NaN and -0 are distinguished too. It stops at the
        // first difference: one value lost or added shifts the rest, and thousands of failures
        // would hide the place where it began.
        for (size_t k = 0; k < static_cast<size_t>(tokens); k++) {
            if (std::memcmp(got.data() + k * size, want.packed.data() + k * size, size) != 0) {
                ADD_FAILURE() << "value " << k << " differs";
                break;
            }
        }
    }
}

// ---- Forms 1 and 3: vgroups and links -------------------------------------------

std::vector<std::pair<int32_t, int32_t>> members_of(const std::string &path, int32_t ref) {
    // An empty result has several meanings: the file did not open, the vgroup did not attach, or
    // it has no members. Tests that need to know that the vgroup exists attach it themselves.
    std::vector<std::pair<int32_t, int32_t>> out;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    if (fid == -1) return out;
    Vinitialize(fid);
    int32_t vg = Vattach(fid, ref, "r");
    if (vg != -1) {
        int32_t n = Vntagrefs(vg);
        // Vntagrefs may report failure as a negative count, so the size is held at 0 or above
        // before the cast. refs takes its size from tags, which is declared before it in the same
        // statement.
        std::vector<int32_t> tags(static_cast<size_t>(std::max(n, 0))), refs(tags.size());
        if (n > 0 && Vgettagrefs(vg, tags.data(), refs.data(), n) == n)
            for (int32_t i = 0; i < n; i++) out.emplace_back(tags[static_cast<size_t>(i)], refs[static_cast<size_t>(i)]);
        Vdetach(vg);
    }
    // The calls are undone in reverse order: Vdetach, then Vfinish, then Hclose. Vfinish and
    // Hclose also run when the attach failed, so that the file is not left open for the next
    // setforge run.
    Vfinish(fid);
    Hclose(fid);
    return out;
}

class SetforgeLinkTest : public SetforgeTest {
protected:
    // grid (vgroup 2), sub (vgroup 3), tri (vdata 4).
    void SetUp() override {
        // Vgroups and vdatas draw their refs from one sequence, so the three runs must stay in
        // this order: the tests use 2, 3 and 4 as literals and expect 5 for the next object. A
        // failed ASSERT here keeps the test body from running.
        auto a = run_program("setforge", {path, "grid"});
        ASSERT_EQ(a.status, 0);
        ASSERT_EQ(a.out, "");
        ASSERT_EQ(a.err, "2\n");
        auto b = run_program("setforge", {path, "sub"});
        ASSERT_EQ(b.err, "3\n");
        auto c = run_program("setforge", {path, "tri", "PLIST3=3l"}, "1 2 3 4 5 6");
        ASSERT_EQ(c.out, "vsadd: ref is 4\n+2  \n");
    }
    const int32_t kVg = NQX_TAG_VGROUP;
    const int32_t kVs = NQX_TAG_VDATA_HEADER;
};

TEST_F(SetforgeTest, NewVgroupInANewFile) {
    auto r = run_program("setforge", {path, "grid"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "2\n");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    Vinitialize(fid);
    int32_t vg = Vattach(fid, 2, "r");
    ASSERT_NE(vg, -1);
    char name[NQX_VG_NAME_MAX + 1];
    ASSERT_EQ(Vgetname(vg, name), 0);
    EXPECT_STREQ(name, "grid");
    EXPECT_EQ(Vntagrefs(vg), 0);
    Vdetach(vg);
    Vfinish(fid);
    Hclose(fid);
}

TEST_F(SetforgeTest, VgaddFailures) {
    std::string bad = dir.file("no/such/v.nqx");
    auto r = run_program("setforge", {bad, "grid"});
    EXPECT_EQ(r.status, 255);
    // There is one blank after the period in this form; the vdata and link forms print two. The
    // comparison is exact, so the messages cannot be merged without changing a test.
    EXPECT_EQ(r.err, "cannot open " + bad + ". \n");
    r = run_program("setforge", {path, std::string(NQX_VG_NAME_MAX + 1, 'g')});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "setforge: the vgroup name is longer than 64 characters\n");
    // The name is checked before the file is opened, so a name that is one character too long
    // leaves no file behind.
    EXPECT_FALSE(nqxtest::file_exists(path));
}

TEST_F(SetforgeLinkTest, LinksVgroupsAndVdatasAndElemlistShowsThem) {
    auto r = run_program("setforge", {path, "-l", "2", "3", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "1\n");
    // Members are listed in the order in which they were given on the command line, and each is
    // stored with the tag of its kind, although the command line gives refs only.
    EXPECT_EQ(members_of(path, 2), (std::vector<std::pair<int32_t, int32_t>>{{kVg, 3}, {kVs, 4}}));
    // Runs inside the temporary directory with a bare file name, so that the first line of the
    // listing is "v.nqx:" and not a path that changes from run to run.
    auto l = run_program("elemlist", {"-g", "v.nqx"}, "", dir.path().string());
    EXPECT_EQ(l.status, 0);
    // The vdata's description and its records share ref 4 under different tags, and the 24 bytes
    // are the 2 records of 3 int32 values. The listing shows the links under vgroup 2 and leaves
    // vgroup 3, which is only a member, with no items of its own.
    EXPECT_EQ(l.out,
              "v.nqx:\n"
              "File library version: Major= 1, Minor=0, Release=0\n"
              "String=NQX storage library 1.0.0\n"
              "\n"
              "Library Version               : (tag 30)\n"
              "\tRef no      1\t      92 bytes\n"
              "\n"
              "Vdata Description             : (tag 1962)\n"
              "\tRef no      4\t      31 bytes\n"
              "\n"
              "Vdata Records                 : (tag 1963)\n"
              "\tRef no      4\t      24 bytes\n"
              "\n"
              "Vgroup                        : (tag 1965)\n"
              "\tRef no      2\t      18 bytes\n"
              "\tContents: 2 items\n"
              "\t\tVgroup                        : (tag=  1965) ref=3\n"
              "\t\tVdata Description             : (tag=  1962) ref=4\n"
              "\tRef no      3\t       9 bytes\n"
              "\tContents: 0 items\n"
              "\n"
              "Empty (tag 1): 11 slots\n"
              "\n");
    EXPECT_EQ(l.err, "");
}

// A status of 255 does not imply an empty member list: when a single member fails, the others are
// still linked. Errors in the arguments themselves are found before anything is written, and those
// cases set untouched.
struct LinkCase {
    const char *what;
    std::vector<std::string> args;  // after "file -l"
    std::string err;
    int status;
    std::vector<std::pair<int32_t, int32_t>> members;  // of vgroup 2 afterwards
    bool untouched;                                    // the file's bytes are unchanged
};

TEST_F(SetforgeLinkTest, LinkFailures) {
    const int32_t vg = NQX_TAG_VGROUP, vs = NQX_TAG_VDATA_HEADER;
    std::vector<std::string> too_many = {"2"};
    // The target 2 comes first, followed by 53 members, one more than the limit of 52.
    for (int i = 0; i < 53; i++) too_many.push_back("3");
    // The wide refs are chosen so that cutting them short would hit a real object: 65539 is 65536
    // + 3, and 4294967299 is 2 to the power 32 plus 3. Neither may end up as a link to vgroup 3.
    // In the case with 99 the member after the missing one is still linked.
    const std::vector<LinkCase> cases = {
        {"a missing member", {"2", "3", "99", "4"}, "no such vgroup or vdata [99]\n", 255, {{vg, 3}, {vs, 4}}, false},
        {"a bad target", {"9", "3", "4"}, "0\n", 255, {}, true},
        {"a vdata is no target", {"4", "3"}, "0\n", 255, {}, true},
        {"a member ref above 65535", {"2", "65539", "65540", "4"},
         "setforge: vgroup [65539] exists but cannot be attached\n"
         "setforge: vdata [65540] exists but cannot be attached\n",
         255, {{vs, 4}}, false},
        {"a member twice", {"2", "3", "3", "4", "4"}, "insert a vg (3)fails!!\ninsert a vs (4)fails!!\n", 255,
         {{vg, 3}, {vs, 4}}, false},
        {"a non-numeric member", {"2", "3", "x4"}, "setforge: member ref [x4] is not a number\n", 255, {}, true},
        {"a member with trailing text", {"2", "3x"}, "setforge: member ref [3x] is not a number\n", 255, {}, true},
        {"a member beyond 32 bits", {"2", "4294967299"}, "setforge: member ref [4294967299] is not a number\n", 255, {}, true},
        {"a non-numeric target", {"grid", "3"}, "setforge: vgref [grid] is not a number\n", 255, {}, true},
        {"a negative target", {"-1", "3"}, "setforge: vgref [-1] is negative; it must be the ref of a vgroup\n", 255, {}, true},
        {"53 members", too_many, "setforge: more than 52 member refs (53 given)\n", 255, {}, true},
        {"a negative member", {"2", "3", "-4"},
         "setforge: member ref [-4] is negative; it must be the ref of a vgroup or a vdata\n", 255, {}, true},
        {"leading blanks, as sscanf takes them", {" \t2", "\n3", " +4"}, "1\n", 0, {{vg, 3}, {vs, 4}}, false},
        {"a blank after the number", {"2", "3 "}, "setforge: member ref [3 ] is not a number\n", 255, {}, true},
    };
    const std::vector<uint8_t> before = nqxtest::read_file(path);
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the file back to its state after SetUp. Without this, links from one case would
        // remain in vgroup 2 and show up in the member list of the next.
        nqxtest::write_file(path, before);
        std::vector<std::string> args = {path, "-l"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program("setforge", args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(members_of(path, 2), c.members);
        if (c.untouched) {
            EXPECT_EQ(nqxtest::read_file(path), before);
        }
    }
    std::string bad = dir.file("no/such/v.nqx");
    auto r = run_program("setforge", {bad, "-l", "2", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot open " + bad + ".  \n");
}

// ---- Failures of the file: a full disk, an unreadable standard input -----------

// A format refused before the open leaves an existing file as it was: no
// empty, nameless vdata is added.
TEST_F(SetforgeLinkTest, RefusedFormatLeavesTheFileAsItWas) {
    const std::vector<uint8_t> before = nqxtest::read_file(path);
    // The formats fail at different points of the check: no type at all, a bad type in the first
    // field, a bad type after a good field, a record size of 0, and one above 20000 bytes.
    for (const char *format : {"", "X=d,Y=f", "A=l,B=q", "A=0l", "X=5001f"}) {
        SCOPED_TRACE(format);
        auto r = run_program("setforge", {path, "v", format}, "1 2 3");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(nqxtest::read_file(path), before);
    }
}

TEST_F(SetforgeTest, UnreadableStandardInputIsAFailureNotTheEnd) {
    // A directory as standard input: read() fails with EISDIR.
    auto r = run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" v A=l < \"$2\"", nqxtest::program_path("setforge"),
                                     path, dir.path().string()});
    // The shell receives setforge as $0, the file as $1 and the directory as $2; exec replaces the
    // shell, so status and messages are those of setforge itself. The vdata has its ref before the
    // first read, so stdout looks the same as for empty input, and only the status and the message
    // tell the two apart.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "vsadd: ref is 2\n");
    EXPECT_EQ(r.err, "setforge: record 1: cannot read standard input: Is a directory\n2, 0\n");
}

// The three forms on a disk that fills up at every point of their writes: the
// file may grow by `room` bytes.  A run that reports success has written what
// it reports; every other run fails with a message and never prints a ref of
// -1 or a link that was not made.
class SetforgeFullDiskTest : public SetforgeLinkTest {
protected:
    static std::vector<int> rooms() {
        std::vector<int> v;
        // Goes in steps of 4 bytes up to 100 and then in steps of 100, which gives 39 sizes. The
        // small steps are meant for the short records of a vgroup or a header, while the large
        // ones pass the 800 bytes of data that the vdata test writes.
        for (int room = 0; room <= 1400; room += room < 100 ? 4 : 100) v.push_back(room);
        return v;
    }
    std::vector<uint8_t> base;
    void SetUp() override {
        // The base class must run first, since base is the image of the file with its three
        // objects already in it.
        SetforgeLinkTest::SetUp();
        base = nqxtest::read_file(path);
    }
    nqxtest::RunResult run_with_room(int room, const std::vector<std::string> &args, const std::string &in = "") {
        // Each run starts from the same image, so the limit of base.size() + room is always the
        // room for growth that the trace names, whatever the previous run wrote.
        nqxtest::write_file(path, base);
        return nqxtest::run_program_with_file_limit(base.size() + static_cast<size_t>(room), "setforge", args, in);
    }
};

TEST_F(SetforgeFullDiskTest, NewVdata) {
    std::string text;
    // 200 int32 values take 800 bytes, so the disk can fill up before the records, within them or
    // when the header is written.
    for (int i = 0; i < 200; i++) text += std::to_string(i) + "\n";
    int succeeded = 0, failed = 0;
    for (int room : rooms()) {
        SCOPED_TRACE("room " + std::to_string(room));
        auto r = run_with_room(room, {path, "v", "A=l"}, text);
        // The run must end by its own exit, not by a signal that the file size limit may raise.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out.find("ref is -1"), std::string::npos);
        EXPECT_EQ(r.err.find("-1, "), std::string::npos);
        if (r.status == 0) {
            succeeded++;
            EXPECT_EQ(r.out, "vsadd: ref is 5\n+200  \n");
            EXPECT_EQ(r.err, "5, 200\n");
            VdataContents v = read_vdata(path, 5);
            EXPECT_EQ(v.name, "v");
            ASSERT_EQ(v.records.size(), 200u);
            for (int i = 0; i < 200; i++) EXPECT_EQ(v.records[static_cast<size_t>(i)][0], i);
        } else {
            failed++;
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(r.err.find("setforge: VSattach failed\n") != std::string::npos ||
                        r.err.find("setforge: VSdetach failed\n") != std::string::npos ||
                        r.err.find("Vswrite stat=-1\n") != std::string::npos)
                << r.err;
        }
    }
    // Both outcomes have to occur. If no run failed, or none succeeded, the sizes tried would not
    // have reached the point where the space runs out, and the test would prove little.
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(failed, 0);
    // No room at all: the new vdata is attached (nothing is written then), but
    // neither its records nor its header reach the file, which stays as it was.
    auto r = run_with_room(0, {path, "v", "A=l"}, text);
    EXPECT_EQ(r.status, 255);
    // The "+-1" is the result of the failed write, printed where the number of records otherwise
    // stands. The ref before it is the real one, 5, since attaching succeeded.
    EXPECT_EQ(r.out, "vsadd: ref is 5\n+-1  \n");
    EXPECT_NE(r.err.find("Vswrite stat=-1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("setforge: VSdetach failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(nqxtest::read_file(path), base);
}

TEST_F(SetforgeFullDiskTest, NewVgroup) {
    int succeeded = 0, failed = 0;
    for (int room : rooms()) {
        SCOPED_TRACE("room " + std::to_string(room));
        auto r = run_with_room(room, {path, "grid2"});
        EXPECT_EQ(r.signal, 0);
        if (r.status == 0) {
            succeeded++;
            EXPECT_EQ(r.err, "5\n");
            EXPECT_EQ(members_of(path, 5).size(), 0u);
            // members_of returns an empty list for a missing vgroup too, so the vgroup is attached
            // here to show that it exists and carries its name.
            int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
            ASSERT_NE(fid, -1);
            Vinitialize(fid);
            int32_t vg = Vattach(fid, 5, "r");
            ASSERT_NE(vg, -1);
            char name[NQX_VG_NAME_MAX + 1];
            ASSERT_EQ(Vgetname(vg, name), 0);
            EXPECT_STREQ(name, "grid2");
            Vdetach(vg);
            Vfinish(fid);
            Hclose(fid);
        } else {
            failed++;
            EXPECT_EQ(r.status, 255);
            // rfind with position 0 tests whether the text begins with the given string. Whichever
            // of the two steps runs out of space, its message must come first.
            EXPECT_TRUE(r.err.rfind("cannot attach vg\n", 0) == 0 || r.err.rfind("setforge: Vdetach failed\n", 0) == 0)
                << r.err;
        }
    }
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(failed, 0);
}

TEST_F(SetforgeFullDiskTest, Links) {
    const std::vector<std::pair<int32_t, int32_t>> linked = {{kVg, 3}, {kVs, 4}};
    int succeeded = 0, failed = 0;
    for (int room : rooms()) {
        SCOPED_TRACE("room " + std::to_string(room));
        auto r = run_with_room(room, {path, "-l", "2", "3", "4"});
        EXPECT_EQ(r.signal, 0);
        if (r.status == 0) {
            succeeded++;
            EXPECT_EQ(r.err, "1\n");
            // A reported success is checked against the file itself: both links must be readable,
            // in order.
            EXPECT_EQ(members_of(path, 2), linked);
        } else {
            failed++;
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err.rfind("setforge: Vdetach failed\n", 0), 0u) << r.err;
            // The "1" that stands for success must not appear anywhere in the messages of a failed
            // run, not even after the error line.
            EXPECT_EQ(r.err.find("1\n"), std::string::npos);
        }
    }
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
