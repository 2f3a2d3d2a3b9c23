// What each SF entry point of fbridge hands its stub, checked against the
// recording stand-in of mfnqx_fcstub.  The calls are made as a Fortran
// caller makes them (every visible argument an address, then one hidden
// length per character argument, by value, 64 bits); the expected argument
// lists are written out here from the interface's description, independently
// of the table the library is generated from.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
// Bit i of copy_positions marks word i as the address of a 32-bit length copy, whose value
// recorder_copy then reports; recorder_word gives the raw word. The result passed here is what the
// stub returns.
void recorder_reset(uint32_t copy_positions, int32_t result);
const char *recorder_name(void);
uintptr_t recorder_word(int32_t i);
int32_t recorder_copy(int32_t i);
int32_t recorder_calls(void);
}

namespace {

using Words = uintptr_t;
using AnyCall = int32_t (*)(Words, Words, Words, Words, Words, Words, Words, Words, Words, Words, Words, Words,
                            Words, Words, Words, Words);

// k counts the visible address arguments and s the hidden lengths. The list gives the stub's words
// in order: aN is the caller's address, lenN the address of a 32-bit copy of length N, and hN the
// hidden length itself.
struct Bridged {
    const char *sf;
    const char *sc;
    int k;
    int s;
    std::vector<std::string> list;  // a1.., len1.., h1..
};

// The lenN words do not always follow the last address: SFGDTSTR puts its four before a6. SFSCATT
// and SFSATTR hand on two hidden lengths but a copy of the first only.
const Bridged kBridged[] = {
    {"SFSTART", "SCSTART", 2, 1, {"a1", "a2", "len1", "h1"}},
    {"SFN2INDEX", "SCN2INDEX", 2, 1, {"a1", "a2", "len1", "h1"}},
    {"SFCREATE", "SCCREATE", 5, 1, {"a1", "a2", "a3", "a4", "a5", "len1", "h1"}},
    {"SFSDMSTR", "SCSDIMSTR", 4, 3, {"a1", "a2", "a3", "a4", "len1", "len2", "len3", "h1", "h2", "h3"}},
    {"SFSDMNAME", "SCSDIMNAME", 2, 1, {"a1", "a2", "len1", "h1"}},
    {"SFSDTSTR", "SCSDATSTR", 5, 4,
     {"a1", "a2", "a3", "a4", "a5", "len1", "len2", "len3", "len4", "h1", "h2", "h3", "h4"}},
    {"SFGDTSTR", "SCGDATSTRS", 6, 4,
     {"a1", "a2", "a3", "a4", "a5", "len1", "len2", "len3", "len4", "a6", "h1", "h2", "h3", "h4"}},
    {"SFGDMSTR", "SCGDIMSTRS", 5, 3, {"a1", "a2", "a3", "a4", "len1", "len2", "len3", "a5", "h1", "h2", "h3"}},
    {"SFGINFO", "SCGINFO", 6, 1, {"a1", "a2", "a3", "a4", "a5", "a6", "len1", "h1"}},
    {"SFGAINFO", "SCGAINFO", 5, 1, {"a1", "a2", "a3", "a4", "a5", "len1", "h1"}},
    {"SFGDINFO", "SCGDINFO", 5, 1, {"a1", "a2", "a3", "a4", "a5", "len1", "h1"}},
    {"SFSCATT", "SCSCATT", 5, 2, {"a1", "a2", "a3", "a4", "a5", "len1", "h1", "h2"}},
    {"SFSNATT", "SCSNATT", 5, 1, {"a1", "a2", "a3", "a4", "a5", "len1", "h1"}},
    {"SFSATTR", "SCSATTR", 5, 2, {"a1", "a2", "a3", "a4", "a5", "len1", "h1", "h2"}},
    {"SFFATTR", "SCFATTR", 2, 1, {"a1", "a2", "len1", "h1"}},
    {"SFSEXTF", "SCSEXTF", 3, 1, {"a1", "a2", "a3", "len1", "h1"}},
    {"SFGETFNAME", "SCGETFNAME", 2, 1, {"a1", "a2", "len1", "h1"}},
    {"SFGNVARS_BYNAME", "SCGNVARS_BYNAME", 3, 1, {"a1", "a2", "len1", "a3", "h1"}},
    {"SFN2INDICES", "SCN2INDICES", 5, 1, {"a1", "a2", "len1", "a3", "a4", "a5", "h1"}},
};

const std::pair<const char *, const char *> kPassThrough[] = {
    {"SFGICHNK", "SCGICHNK"},       {"SFRCCHNK", "SCRCCHNK"},       {"SFRCHNK", "SCRCHNK"},
    {"SFSCCHNK", "SCSCCHNK"},       {"SFSCHNK", "SCSCHNK"},         {"SFWCCHNK", "SCWCCHNK"},
    {"SFWCHNK", "SCWCHNK"},         {"SFSCOMPRESS", "SCSCOMPRESS"}, {"SFGCOMPRESS", "SCGCOMPRESS"},
    {"SFCHEMPTY", "SCCHEMPTY"},     {"SFGETNAMELEN", "SCGETNAMELEN"}, {"SFIDTYPE", "SCIDTYPE"},
    {"SFGMAXOPENF", "SCGMAXOPENF"}, {"SFGNUMOPENF", "SCGNUMOPENF"}, {"SFRMAXOPENF", "SCRMAXOPENF"},
};

}  // namespace

// The entry points, declared as a caller outside the library sees them.
#define ENTRY(name) extern "C" int32_t name();
// The empty parameter lists serve only to take the addresses; the calls go through AnyCall. A new
// table row also needs an ENTRY here and a CASE in entry().
ENTRY(SFSTART) ENTRY(SFN2INDEX) ENTRY(SFCREATE) ENTRY(SFSDMSTR) ENTRY(SFSDMNAME) ENTRY(SFSDTSTR)
ENTRY(SFGDTSTR) ENTRY(SFGDMSTR) ENTRY(SFGINFO) ENTRY(SFGAINFO) ENTRY(SFGDINFO) ENTRY(SFSCATT)
ENTRY(SFSNATT) ENTRY(SFSATTR) ENTRY(SFFATTR) ENTRY(SFSEXTF) ENTRY(SFGETFNAME) ENTRY(SFGNVARS_BYNAME)
ENTRY(SFN2INDICES) ENTRY(SFGICHNK) ENTRY(SFRCCHNK) ENTRY(SFRCHNK) ENTRY(SFSCCHNK) ENTRY(SFSCHNK)
ENTRY(SFWCCHNK) ENTRY(SFWCHNK) ENTRY(SFSCOMPRESS) ENTRY(SFGCOMPRESS) ENTRY(SFCHEMPTY)
ENTRY(SFGETNAMELEN) ENTRY(SFIDTYPE) ENTRY(SFGMAXOPENF) ENTRY(SFGNUMOPENF) ENTRY(SFRMAXOPENF)
ENTRY(SCSTART) ENTRY(SCIDTYPE)
#undef ENTRY

namespace {

// Returns nullptr for a name without a CASE, and call16 would then call through a null pointer.
AnyCall entry(const std::string &name) {
#define CASE(n) \
    if (name == #n) return reinterpret_cast<AnyCall>(reinterpret_cast<void (*)()>(&n));
    CASE(SFSTART) CASE(SFN2INDEX) CASE(SFCREATE) CASE(SFSDMSTR) CASE(SFSDMNAME) CASE(SFSDTSTR)
    CASE(SFGDTSTR) CASE(SFGDMSTR) CASE(SFGINFO) CASE(SFGAINFO) CASE(SFGDINFO) CASE(SFSCATT)
    CASE(SFSNATT) CASE(SFSATTR) CASE(SFFATTR) CASE(SFSEXTF) CASE(SFGETFNAME) CASE(SFGNVARS_BYNAME)
    CASE(SFN2INDICES) CASE(SFGICHNK) CASE(SFRCCHNK) CASE(SFRCHNK) CASE(SFSCCHNK) CASE(SFSCHNK)
    CASE(SFWCCHNK) CASE(SFWCHNK) CASE(SFSCOMPRESS) CASE(SFGCOMPRESS) CASE(SFCHEMPTY)
    CASE(SFGETNAMELEN) CASE(SFIDTYPE) CASE(SFGMAXOPENF) CASE(SFGNUMOPENF) CASE(SFRMAXOPENF)
    CASE(SCSTART) CASE(SCIDTYPE)
#undef CASE
    return nullptr;
}

// Calls with sixteen words: the callee takes as many as it declares.
int32_t call16(AnyCall f, const std::vector<Words> &w) {
    // Missing words are filled with zeros and anything beyond sixteen would be cut off. Passing
    // more words than the callee declares relies on a calling convention in which the caller
    // cleans up the stack.
    std::vector<Words> a(w);
    a.resize(16, 0);
    return f(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
}

// Hidden lengths of every kind the issue of widths can spoil.
const uint64_t kLengths[][4] = {
    {0, 0, 0, 0},
    {(1ull << 32) + 7, 3, (1ull << 31) + 5, 1ull << 32},
    {5, (1ull << 32) + 7, 1ull << 32, (1ull << 31) + 5},
    {(1ull << 31) + 5, 1ull << 32, 0, (1ull << 32) + 7},
};

TEST(FbridgeConvention, BridgedWrappersPassTheListOfTheirTable) {
    for (const auto &b : kBridged) {
        for (const auto &lengths : kLengths) {
            for (int32_t result : {-1, INT_MAX, INT_MIN, 0}) {
                SCOPED_TRACE(std::string(b.sf) + " result " + std::to_string(result));
                int32_t vars[8];
                // Distinct values in eight slots, more than the largest k of 6, so an overwritten
                // variable can be told from the others.
                for (int i = 0; i < 8; i++) vars[i] = 1000 + i;
                std::vector<Words> args;
                for (int i = 0; i < b.k; i++) args.push_back(reinterpret_cast<Words>(&vars[i]));
                for (int i = 0; i < b.s; i++) args.push_back(static_cast<Words>(lengths[i]));
                // The mask has a bit for each lenN position. For SFSTART the list is a1, a2, len1,
                // h1, so only bit 2 is set and the mask is 4.
                uint32_t copies = 0;
                for (size_t i = 0; i < b.list.size(); i++)
                    if (b.list[i].rfind("len", 0) == 0) copies |= 1u << i;
                recorder_reset(copies, result);

                ASSERT_EQ(call16(entry(b.sf), args), result);
                ASSERT_EQ(recorder_calls(), 1);
                EXPECT_STREQ(recorder_name(), b.sc);
                for (size_t i = 0; i < b.list.size(); i++) {
                    const std::string &what = b.list[i];
                    // Turns the number in the token into a zero-based index: "len3" gives 2 and
                    // "a1" gives 0.
                    int n = std::stoi(what.substr(what[0] == 'l' ? 3 : 1)) - 1;
                    SCOPED_TRACE(what);
                    if (what[0] == 'a') {
                        EXPECT_EQ(recorder_word(static_cast<int32_t>(i)), reinterpret_cast<Words>(&vars[n]));
                    } else if (what[0] == 'h') {
                        // The hidden length must arrive with all 64 bits: (1 << 32) + 7 may not
                        // shrink to 7 on the way.
                        EXPECT_EQ(recorder_word(static_cast<int32_t>(i)), static_cast<Words>(lengths[n]));
                    } else {
                        // The copy holds only the low 32 bits, so (1 << 32) + 7 becomes 7, 1 << 32
                        // becomes 0 and (1 << 31) + 5 becomes -2147483643.
                        EXPECT_EQ(recorder_copy(static_cast<int32_t>(i)),
                                  static_cast<int32_t>(static_cast<uint32_t>(lengths[n])));
                    }
                }
                // The stub wrote over the copies: the caller's values are untouched.
                for (int i = 0; i < 8; i++) EXPECT_EQ(vars[i], 1000 + i);
            }
        }
    }
}

TEST(FbridgeConvention, PassThroughWrappersHandEveryWordOnUntouched) {
    for (const auto &p : kPassThrough) {
        for (int32_t result : {-1, INT_MAX, INT_MIN}) {
            SCOPED_TRACE(p.first);
            // More words than any of them takes: registers and stack alike.
            std::vector<Words> words;
            // The multiples run from 0x1111... to 0xAAAA..., without overflow. Each word is
            // distinct and has both halves filled, so a swapped or narrowed word shows up.
            for (int i = 0; i < 10; i++) words.push_back(0x1111111111111111ull * static_cast<Words>(i + 1));
            recorder_reset(0, result);
            ASSERT_EQ(call16(entry(p.first), words), result);
            EXPECT_STREQ(recorder_name(), p.second);
            for (int i = 0; i < 10; i++) EXPECT_EQ(recorder_word(i), words[static_cast<size_t>(i)]) << i;
        }
    }
}

// Entry point and stub share one name here, so the recorded name and the returned 42 show that the
// call got through to the stub.
TEST(FbridgeConvention, ScEntryPointsForwardToTheStubsOfTheSameName) {
    for (const char *name : {"SCSTART", "SCIDTYPE"}) {
        SCOPED_TRACE(name);
        std::vector<Words> words = {1, 2, 3, 4, 5, 6, 7, 8};
        recorder_reset(0, 42);
        ASSERT_EQ(call16(entry(name), words), 42);
        EXPECT_STREQ(recorder_name(), name);
        for (int i = 0; i < 8; i++) EXPECT_EQ(recorder_word(i), words[static_cast<size_t>(i)]);
    }
}

}  // namespace
