// Vdatas: round trips of every number type, the big-endian bytes on disk,
// appends that leave the stored records in place, field selection on read,
// argument errors, and damaged headers refused cleanly.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "nqx.h"
#include "support.h"

namespace {

// Fixture for the vdata tests. Googletest builds a fresh fixture object for each test, so files do
// not carry over from one test to the next. dir must stay declared before path: members are
// initialised in declaration order, and path is made from dir.
class VdataTest : public ::testing::Test {
protected:
    nqxtest::TempDir dir;
    std::string path = dir.file("v.nqx");

    // Checks with EXPECT_NE because the ASSERT macros return without a value and so do not compile
    // in a function that returns int32_t. After a failure the caller carries on with -1.
    int32_t create() {
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        EXPECT_NE(fid, -1);
        return fid;
    }
};

// Packs values into a record in the machine's byte order.
template <typename T>
void put(std::vector<uint8_t> &rec, T v) {
    // The write position is the old size, taken before the resize. Values land back to back with
    // no alignment padding, which is how VSwrite is given its records here.
    size_t at = rec.size();
    rec.resize(at + sizeof v);
    std::memcpy(rec.data() + at, &v, sizeof v);
}

// Appends the bytes of v with the most significant first, without any nqx call, so the expected
// bytes do not depend on the library under test. On a little-endian machine int16_t 1 lies in
// memory as 01 00 and is pushed as 00 01.
template <typename T>
void put_be(std::vector<uint8_t> &out, T v) {
    uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        for (size_t i = 0; i < sizeof v; i++) out.push_back(b[sizeof v - 1 - i]);
    else
        out.insert(out.end(), b, b + sizeof v);
}

// One field of the all-types vdata. order is the number of values of that type in a single record,
// so "ch" with order 3 takes three bytes.
struct TypeCase {
    const char *name;
    int32_t type;
    int32_t order;
};

// The order of the rows matters: field_list names the fields in this order, all_types_record packs
// its values in it, and the read loop compares field i with row i. A new row needs matching values
// in all_types_record and a new term in the record size sum.
constexpr TypeCase kAllTypes[] = {
    {"u8c", NQX_NT_UCHAR8, 1}, {"ch", NQX_NT_CHAR8, 3},   {"f32", NQX_NT_FLOAT32, 2},
    {"f64", NQX_NT_FLOAT64, 1}, {"i8", NQX_NT_INT8, 1},   {"u8", NQX_NT_UINT8, 2},
    {"i16", NQX_NT_INT16, 1},  {"u16", NQX_NT_UINT16, 1}, {"i32", NQX_NT_INT32, 2},
    {"u32", NQX_NT_UINT32, 1},
};

// Record i of the all-types vdata, packed, and the same record as stored.
void all_types_record(int i, std::vector<uint8_t> *packed, std::vector<uint8_t> *stored) {
    // The size written follows from the type of v, so the casts below are needed. c + i, for
    // example, is an int and would add four bytes instead of one.
    auto both = [&](auto v) {
        put(*packed, v);
        put_be(*stored, v);
    };
    // 200 and up lies beyond the signed 8-bit range, as 65000 and 4000000000 do for their widths
    // further down, so treating an unsigned field as signed in a widening step could show up.
    both(static_cast<uint8_t>(200 + i));
    for (char c : {'a', 'b', 'c'}) both(static_cast<char>(c + i));
    both(1.5f + static_cast<float>(i));
    // Negative zero equals zero as a number but differs in its sign bit. The tests compare bytes,
    // so a lost sign is noticed.
    both(-0.0f);
    both(1e300 * (i + 1));
    both(static_cast<int8_t>(-100 - i));
    both(static_cast<uint8_t>(250));
    both(static_cast<uint8_t>(i));
    both(static_cast<int16_t>(-30000 + i));
    both(static_cast<uint16_t>(65000 + i));
    both(static_cast<int32_t>(-2000000000 - i));
    // Four different bytes, so any wrong byte order gives a different result: big-endian storage
    // is 01 02 03 04.
    both(static_cast<int32_t>(0x01020304));
    both(static_cast<uint32_t>(4000000000u + static_cast<uint32_t>(i)));
}

// Joins the names as "u8c,ch,f32,...". The test for an empty s keeps a comma off the front, since
// a leading comma would ask for a field with an empty name.
std::string field_list() {
    std::string s;
    for (const TypeCase &t : kAllTypes) s += std::string(s.empty() ? "" : ",") + t.name;
    return s;
}

TEST_F(VdataTest, EveryNumberTypeRoundTripsAndIsBigEndianOnDisk) {
    int32_t fid = create();
    int32_t vs = VSattach(fid, -1, "w");
    ASSERT_NE(vs, -1);
    // The ref is known as soon as the new vdata is attached. It is kept because vs stops being
    // valid at VSdetach, and the ref is what finds both the header and the records later.
    int32_t ref = VSQueryref(vs);
    ASSERT_GT(ref, 0);
    for (const TypeCase &t : kAllTypes) ASSERT_EQ(VSfdefine(vs, t.name, t.type, t.order), 0) << t.name;
    ASSERT_EQ(VSsetname(vs, "every type"), 0);
    // VSfdefine only makes a field known. VSsetfields picks the fields that make up a record and
    // their order, and has to come before the first VSwrite.
    ASSERT_EQ(VSsetfields(vs, field_list().c_str()), 0);
    std::vector<uint8_t> packed, stored;
    for (int i = 0; i < 3; i++) all_types_record(i, &packed, &stored);
    // Three records were appended to one buffer, so 117 bytes give a record size of 39, the sum
    // spelled out in the next check.
    const int32_t record_size = static_cast<int32_t>(packed.size() / 3);
    EXPECT_EQ(record_size, 1 + 3 + 8 + 8 + 1 + 2 + 2 + 2 + 8 + 4);
    ASSERT_EQ(VSwrite(vs, packed.data(), 3, NQX_FULL_INTERLACE), 3);
    ASSERT_EQ(VSdetach(vs), 0);
    ASSERT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    // The records element holds the values big-endian.
    std::vector<uint8_t> disk(static_cast<size_t>(Hlength(fid, NQX_TAG_VDATA_STORAGE, static_cast<uint16_t>(ref))));
    // The records are stored under the same ref as the header but with their own tag. Reading them
    // as a plain element skips the conversion VSread does and shows the bytes as they lie in the
    // file.
    ASSERT_EQ(Hgetelement(fid, NQX_TAG_VDATA_STORAGE, static_cast<uint16_t>(ref), disk.data()),
              static_cast<int32_t>(disk.size()));
    EXPECT_EQ(disk, stored);

    // The answer for an existing vdata is 1 and not its ref, unlike vexistvg for a vgroup.
    EXPECT_EQ(vexistvs(fid, static_cast<uint16_t>(ref)), 1);
    vs = VSattach(fid, ref, "r");
    ASSERT_NE(vs, -1);
    EXPECT_EQ(VSelts(vs), 3);
    ASSERT_EQ(VSnfields(vs), 10);
    for (int i = 0; i < 10; i++) {
        EXPECT_STREQ(VSfieldname(vs, i), kAllTypes[i].name);
        EXPECT_EQ(VSfieldtype(vs, i), kAllTypes[i].type);
        EXPECT_EQ(VSfieldorder(vs, i), kAllTypes[i].order);
    }
    // Field indexes run from 0 to 9 here. One past the end gives a null name and a negative index
    // gives type -1, so both ends of the range are covered.
    EXPECT_EQ(VSfieldname(vs, 10), nullptr);
    EXPECT_EQ(VSfieldtype(vs, -1), -1);
    char name[NQX_VS_NAME_MAX + 1];
    ASSERT_EQ(VSgetname(vs, name), 0);
    EXPECT_STREQ(name, "every type");
    // Filled with 0xEE so that bytes VSread leaves alone cannot pass for data.
    std::vector<uint8_t> back(packed.size() + 16, 0xEE);
    // No VSsetfields was called on this attachment, so whole records come back. Reading goes on
    // from where the last call stopped: records 0 and 1 fill the first 78 bytes, and the next call
    // puts record 2 after them.
    EXPECT_EQ(VSread(vs, back.data(), 2, NQX_FULL_INTERLACE), 2);
    EXPECT_EQ(VSread(vs, back.data() + 2 * record_size, 5, NQX_FULL_INTERLACE), 1);  // fewer at the end
    // Passes the start of the buffer on purpose. If a read at the end wrote anything there, the
    // comparison with packed below would fail.
    EXPECT_EQ(VSread(vs, back.data(), 1, NQX_FULL_INTERLACE), 0);
    back.resize(packed.size());
    EXPECT_EQ(back, packed);
    EXPECT_EQ(VSwrite(vs, packed.data(), 1, NQX_FULL_INTERLACE), -1);  // attached for reading
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ACCESS_MODE);
    EXPECT_EQ(VSdetach(vs), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// Pins the header byte for byte. It has 14 fixed bytes, then type, order, name length and name for
// each field, then the length and text of the vdata name: 14 + 7 + 8 + 4 = 33. Names have no
// terminating zero.
TEST_F(VdataTest, HeaderLayout) {
    int32_t fid = create();
    int32_t vs = VSattach(fid, -1, "w");
    ASSERT_EQ(VSfdefine(vs, "X", NQX_NT_FLOAT32, 1), 0);
    ASSERT_EQ(VSfdefine(vs, "Yy", NQX_NT_INT16, 2), 0);
    ASSERT_EQ(VSsetname(vs, "xy"), 0);
    ASSERT_EQ(VSsetfields(vs, "X,Yy"), 0);
    std::vector<uint8_t> rec;
    // One float and two int16 values make 4 + 2 + 2 = 8 bytes, the record size expected in the
    // header.
    put(rec, 1.0f);
    put(rec, int16_t{1});
    put(rec, int16_t{-2});
    ASSERT_EQ(VSwrite(vs, rec.data(), 1, 0), 1);
    uint16_t ref = static_cast<uint16_t>(VSQueryref(vs));
    ASSERT_EQ(VSdetach(vs), 0);
    std::vector<uint8_t> header(64);
    // The header is read after VSdetach but before Hclose, so detaching alone must make it
    // readable through the same file identifier. The buffer is larger than needed, and the
    // returned length is what proves the size.
    ASSERT_EQ(Hgetelement(fid, NQX_TAG_VDATA_HEADER, ref, header.data()), 33);
    header.resize(33);
    const std::vector<uint8_t> want = {
        0, 1, 0, 0,               // layout version 1, interlace 0
        0, 0, 0, 1, 0, 0, 0, 8,   // 1 record of 8 bytes
        0, 2,                     // 2 fields
        0, 5, 0, 1, 0, 1, 'X',    // float32, order 1, "X"
        0, 22, 0, 2, 0, 2, 'Y', 'y',
        0, 2, 'x', 'y'};
    EXPECT_EQ(header, want);
    EXPECT_EQ(Hclose(fid), 0);
}

// Successive writes append after the stored records: the records element
// keeps its offset and earlier bytes, and a later attachment appends too.
TEST_F(VdataTest, WritesAppendInPlace) {
    int32_t fid = create();
    int32_t vs = VSattach(fid, -1, "w");
    ASSERT_EQ(VSfdefine(vs, "V", NQX_NT_INT32, 1), 0);
    ASSERT_EQ(VSsetfields(vs, "V"), 0);
    const uint16_t ref = static_cast<uint16_t>(VSQueryref(vs));
    std::vector<int32_t> all;
    int32_t first_offset = -1;
    for (int batch = 0; batch < 4; batch++) {
        std::vector<int32_t> values;
        // Batches hold 100, 200, 300 and 400 values starting at 0, 1000, 2000 and 3000. The ranges
        // do not overlap, so a lost or repeated batch shows in the final comparison.
        for (int i = 0; i < 100 * (batch + 1); i++) values.push_back(batch * 1000 + i);
        ASSERT_EQ(VSwrite(vs, values.data(), static_cast<int32_t>(values.size()), 0),
                  static_cast<int32_t>(values.size()));
        all.insert(all.end(), values.begin(), values.end());
        // Looks at the records element through a separate read access, which is ended before the
        // next batch is written.
        int32_t aid = Hstartread(fid, NQX_TAG_VDATA_STORAGE, ref);
        ASSERT_NE(aid, -1);
        int32_t offset = -1, length = -1;
        ASSERT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, &length, &offset, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(Hendaccess(aid), 0);
        if (batch == 0) first_offset = offset;
        EXPECT_EQ(offset, first_offset) << "batch " << batch;
        // The length grows to 400, 1200, 2400 and then 4000 bytes while the offset stays put.
        EXPECT_EQ(length, static_cast<int32_t>(all.size() * 4));
    }
    EXPECT_EQ(VSelts(vs), static_cast<int32_t>(all.size()));
    ASSERT_EQ(VSdetach(vs), 0);
    ASSERT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_RDWR, 0);
    vs = VSattach(fid, ref, "w");
    ASSERT_NE(vs, -1);
    EXPECT_EQ(VSfdefine(vs, "W", NQX_NT_INT32, 1), -1);  // the layout is fixed once records exist
    int32_t more[2] = {-1, -2};
    // There is no VSsetfields on this attachment: the fields come from the stored header. The
    // write also shows that the refused VSfdefine left the vdata usable, and that writing starts
    // after the stored records, not at record 0.
    ASSERT_EQ(VSwrite(vs, more, 2, 0), 2);
    all.push_back(-1);
    all.push_back(-2);
    ASSERT_EQ(VSdetach(vs), 0);
    vs = VSattach(fid, ref, "r");
    ASSERT_EQ(VSelts(vs), static_cast<int32_t>(all.size()));
    std::vector<int32_t> back(all.size());
    ASSERT_EQ(VSread(vs, back.data(), static_cast<int32_t>(back.size()), 0), static_cast<int32_t>(back.size()));
    EXPECT_EQ(back, all);
    EXPECT_EQ(VSdetach(vs), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST_F(VdataTest, FieldListsRepeatNamesAndSelectOnRead) {
    int32_t fid = create();
    int32_t vs = VSattach(fid, -1, "w");
    // A name defined twice is matched in order: the list "A,B,A" takes both As.
    ASSERT_EQ(VSfdefine(vs, "A", NQX_NT_INT8, 1), 0);
    ASSERT_EQ(VSfdefine(vs, "B", NQX_NT_INT16, 1), 0);
    ASSERT_EQ(VSfdefine(vs, "A", NQX_NT_INT32, 1), 0);
    // An empty name is a legal field name. A list reaches it through an empty item, such as the
    // one after the last comma in "A,B,A,".
    ASSERT_EQ(VSfdefine(vs, "", NQX_NT_UINT8, 1), 0);
    // One unknown name refuses the whole list. A is not set either, as the failing write on the
    // next line shows.
    EXPECT_EQ(VSsetfields(vs, "A,Q"), -1);
    EXPECT_EQ(VSwrite(vs, "x", 1, 0), -1);  // no fields set yet
    ASSERT_EQ(VSsetfields(vs, "A,B,A,"), 0);
    ASSERT_EQ(VSnfields(vs), 4);
    // Index 2 is the second A, the int32 one, so the repeated name moved on to the next definition
    // instead of taking the int8 one again.
    EXPECT_EQ(VSfieldtype(vs, 2), NQX_NT_INT32);
    EXPECT_STREQ(VSfieldname(vs, 3), "");
    std::vector<uint8_t> rec;
    put(rec, int8_t{-1});
    put(rec, int16_t{-2});
    put(rec, int32_t{-3});
    put(rec, uint8_t{4});
    ASSERT_EQ(VSwrite(vs, rec.data(), 1, 0), 1);
    const int32_t ref = VSQueryref(vs);
    ASSERT_EQ(VSdetach(vs), 0);

    vs = VSattach(fid, ref, "r");
    ASSERT_EQ(VSsetfields(vs, ",A,A"), 0);  // the unnamed field, then both As
    // One uint8, one int8 and one int32 make 6 bytes. They are packed in the order of the list and
    // not in the stored order, where B lies between the two As.
    uint8_t out[6];
    ASSERT_EQ(VSread(vs, out, 1, 0), 1);
    std::vector<uint8_t> want;
    put(want, uint8_t{4});
    put(want, int8_t{-1});
    put(want, int32_t{-3});
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), want);
    // Only one B exists, so the second has nothing left to match.
    EXPECT_EQ(VSsetfields(vs, "B,B"), -1);
    EXPECT_EQ(VSdetach(vs), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST_F(VdataTest, ArgumentErrors) {
    int32_t fid = create();
    // Refs are 16 bits wide, so 65536 is one too many. Cut to 16 bits it would turn into 0.
    EXPECT_EQ(VSattach(fid, 65536, "r"), -1);
    // HEvalue(1) is read straight after the failing call, before another call has a chance to
    // change the error.
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    EXPECT_EQ(VSattach(fid, -1, "r"), -1);
    EXPECT_EQ(VSattach(fid, -2, "w"), -1);
    EXPECT_EQ(VSattach(fid, 0, "r"), -1);
    EXPECT_EQ(VSattach(fid, -1, "x"), -1);
    EXPECT_EQ(VSattach(fid, -1, nullptr), -1);
    EXPECT_EQ(VSattach(fid + 99, -1, "w"), -1);
    EXPECT_EQ(VSattach(fid, 7, "r"), -1);  // no such vdata
    EXPECT_EQ(HEvalue(1), NQX_E_NOT_FOUND);
    EXPECT_EQ(vexistvs(fid, 7), -1);
    int32_t vs = VSattach(fid, -1, "w");
    ASSERT_NE(vs, -1);
    EXPECT_EQ(VSfdefine(vs, "X", 7, 1), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_NUMBER_TYPE);
    EXPECT_EQ(VSfdefine(vs, "X", NQX_NT_INT8, -1), -1);
    // The header keeps the order in 16 bits, so 65536 would not fit.
    EXPECT_EQ(VSfdefine(vs, "X", NQX_NT_INT8, 65536), -1);
    // A comma separates the names in a field list, so a name holding one could not be selected.
    EXPECT_EQ(VSfdefine(vs, "a,b", NQX_NT_INT8, 1), -1);
    EXPECT_EQ(VSfdefine(vs, nullptr, NQX_NT_INT8, 1), -1);
    // One character over the limit is refused and exactly the limit is accepted.
    EXPECT_EQ(VSsetname(vs, std::string(NQX_VS_NAME_MAX + 1, 'n').c_str()), -1);
    EXPECT_EQ(VSsetname(vs, std::string(NQX_VS_NAME_MAX, 'n').c_str()), 0);
    // The refused definitions of X above left nothing behind that stops a valid one.
    ASSERT_EQ(VSfdefine(vs, "X", NQX_NT_INT8, 1), 0);
    ASSERT_EQ(VSsetfields(vs, "X"), 0);
    // The next three writes each break one rule: a record count of 0, an interlace other than 0,
    // and a null buffer.
    EXPECT_EQ(VSwrite(vs, "a", 0, 0), -1);
    EXPECT_EQ(VSwrite(vs, "a", 1, 1), -1);
    EXPECT_EQ(VSwrite(vs, nullptr, 1, 0), -1);
    EXPECT_EQ(VSread(vs, nullptr, 1, 0), -1);
    EXPECT_EQ(VSdetach(vs), 0);
    EXPECT_EQ(VSdetach(vs), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ID);
    EXPECT_EQ(VSelts(12345), -1);
    EXPECT_EQ(Hclose(fid), 0);

    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_EQ(VSattach(fid, -1, "w"), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_READ_ONLY);
    EXPECT_EQ(Hclose(fid), 0);
}

TEST_F(VdataTest, VinsertTakesAVdata) {
    int32_t fid = create();
    ASSERT_EQ(Vinitialize(fid), 0);
    int32_t vs = VSattach(fid, -1, "w");
    int32_t vg = Vattach(fid, -1, "w");
    // The vdata goes in while still attached and before it has any fields. The member is kept as a
    // tag and ref pair, and the tag is that of the header element, not of the records.
    ASSERT_EQ(Vinsert(vg, vs), 0);
    int32_t tag = 0, ref = 0;
    ASSERT_EQ(Vgettagrefs(vg, &tag, &ref, 1), 1);
    EXPECT_EQ(tag, NQX_TAG_VDATA_HEADER);
    EXPECT_EQ(ref, VSQueryref(vs));
    EXPECT_EQ(VSdetach(vs), 0);
    EXPECT_EQ(Vinsert(vg, vs), -1);  // detached
    EXPECT_EQ(Vdetach(vg), 0);
    EXPECT_EQ(Vfinish(fid), 0);
    EXPECT_EQ(Hclose(fid), 0);
}

// A header element made by hand; records gives the records element's length.
struct DamageCase {
    const char *what;
    std::vector<uint8_t> header;
    // The value -2 also means no records element, and in addition tells the loop to cut the header
    // to 6 bytes.
    int32_t records;  // bytes of the records element, -1 for none
};

// Builds a header with at most one field, whatever nfields says. The field has order 2 and the
// one-byte name "V", while name_len is only what the header claims, so both can be made to
// disagree with the bytes. tail holds the vdata name with its length, plus any extra bytes.
std::vector<uint8_t> header_bytes(uint16_t version, int32_t count, int32_t size, uint16_t nfields,
                                  uint16_t type, uint16_t name_len, const std::string &tail) {
    std::vector<uint8_t> h;
    nqx::ByteWriter w(h);
    w.u16(version);
    w.u16(0);
    w.i32(count);
    w.i32(size);
    w.u16(nfields);
    if (nfields > 0) {
        w.u16(type);
        w.u16(2);
        w.u16(name_len);
        w.bytes("V", 1);
    }
    w.bytes(tail.data(), tail.size());
    return h;
}

TEST_F(VdataTest, DamagedHeadersAreRefused) {
    // The length argument is needed: without it the string would end at the first zero byte and be
    // empty. The two zeros are a vdata name length of 0.
    const std::string no_name("\0\0", 2);
    // The good header has 3 records of 8 bytes, an int32 of order 2, with 24 bytes stored. The
    // others mostly change one thing. A size of 9 comes with 27 bytes so that only the fields
    // disagree with it. 0x40000000 times 8 is 2^33, which wraps to 0 in 32 bits and would then
    // seem to fit in 24. Octal 101 is 65, the true length of the name after it.
    const std::vector<DamageCase> cases = {
        {"good", header_bytes(1, 3, 8, 1, NQX_NT_INT32, 1, no_name), 24},
        {"empty element", {}, -1},
        {"cut in the counts", header_bytes(1, 3, 8, 1, NQX_NT_INT32, 1, no_name), -2},
        {"version 2", header_bytes(2, 3, 8, 1, NQX_NT_INT32, 1, no_name), 24},
        {"unknown type", header_bytes(1, 3, 8, 1, 7, 1, no_name), 24},
        {"name runs past the end", header_bytes(1, 3, 8, 1, NQX_NT_INT32, 200, no_name), 24},
        {"record size disagrees", header_bytes(1, 3, 9, 1, NQX_NT_INT32, 1, no_name), 27},
        {"negative count", header_bytes(1, -1, 8, 1, NQX_NT_INT32, 1, no_name), 24},
        {"more records than stored", header_bytes(1, 4, 8, 1, NQX_NT_INT32, 1, no_name), 24},
        {"no records element", header_bytes(1, 3, 8, 1, NQX_NT_INT32, 1, no_name), -1},
        {"count times size overflows", header_bytes(1, 0x40000000, 8, 1, NQX_NT_INT32, 1, no_name), 24},
        {"too many fields", header_bytes(1, 0, 0, 300, NQX_NT_INT32, 1, no_name), -1},
        {"vdata name too long", header_bytes(1, 0, 8, 1, NQX_NT_INT32, 1, std::string("\0\101", 2) + std::string(65, 'n')), -1},
        {"trailing bytes", header_bytes(1, 3, 8, 1, NQX_NT_INT32, 1, no_name + "x"), 24},
        {"no field count", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const DamageCase &c = cases[i];
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> header = c.header;
        // Six bytes hold the version, the interlace and half of the record count.
        if (c.records == -2) header.resize(6);
        int32_t fid = create();
        const uint16_t ref = 5;
        ASSERT_EQ(Hputelement(fid, NQX_TAG_VDATA_HEADER, ref, header.data(), static_cast<int32_t>(header.size())),
                  static_cast<int32_t>(header.size()));
        if (c.records >= 0) {
            std::vector<uint8_t> records(static_cast<size_t>(c.records), 0x11);
            ASSERT_EQ(Hputelement(fid, NQX_TAG_VDATA_STORAGE, ref, records.data(), c.records), c.records);
        }
        int32_t vs = VSattach(fid, ref, "r");
        // Case 0 has to stay the good one. It shows that the hand-made header is accepted, so the
        // refusals of the rest come from their damage.
        if (i == 0) {
            ASSERT_NE(vs, -1);
            EXPECT_EQ(VSelts(vs), 3);
            int32_t back[6];
            EXPECT_EQ(VSread(vs, back, 3, 0), 3);
            // The four bytes of a value are alike, so the result is the same in either byte order.
            EXPECT_EQ(back[0], 0x11111111);
            EXPECT_EQ(VSdetach(vs), 0);
        } else {
            EXPECT_EQ(vs, -1);
            EXPECT_EQ(HEvalue(1), NQX_E_BAD_RECORD);
            EXPECT_NE(vexistvs(fid, ref), -1);  // it exists, it just cannot be attached
        }
        EXPECT_EQ(Hclose(fid), 0);
    }
}

}  // namespace
