// What the stubs hand the dataset library, seen by a recording stand-in of
// it (sd_recorder.c): attribute values that fit the caller's string, every
// compression word the type uses and no more, string lengths within what the
// library can hold, and no chunk call on data that is not chunked.  The
// caller's arrays end where an unreadable page begins, so a word read or
// written past them faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "mfnqx.h"
#include "nqx_sd_records.h"
#include "sd_recorder.h"
#include "sf_entries.h"
#include "shared_lib_support.h"


namespace {

using Guarded = nqxshared::GuardedBytes;

const int32_t kSds = 1234;

// The values must fit the hidden length: count times the size of the type may equal h but not
// exceed it. Three INT16 values take 6 bytes, so h 6 passes and h 5 is refused; two FLOAT64 values
// need 16, so 15 is one short.
TEST(RecordedStubs, AttributeValuesHandedOnFitTheString) {
    struct Case {
        int32_t nt, count;
        size_t h;
    } cases[] = {
        {NQX_NT_CHAR8, 6, 6},  {NQX_NT_CHAR8, 7, 6},   {NQX_NT_INT32, 4, 4},  {NQX_NT_INT32, 1, 4},
        {NQX_NT_INT16, 3, 6},  {NQX_NT_INT16, 3, 5},   {NQX_NT_FLOAT64, 2, 15}, {NQX_NT_FLOAT64, 2, 16},
        {NQX_NT_UINT8, 0, 0},  {NQX_NT_INT32 | NQX_NT_NATIVE, 2, 8},
    };
    // Both entry points have the same signature and must give the same answers.
    for (auto set : {&SFSCATT, &SFSATTR}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "nt " << c.nt << " count " << c.count << " h " << c.h);
            sd_record *r = sd_recorder_reset();
            // Exactly h bytes can be read, so a stub that looks past the string faults instead of
            // passing unnoticed.
            Guarded text(c.h);
            std::memset(text.bytes(), 'v', c.h);
            // The product is taken in size_t, so it cannot wrap as a 32-bit one might. The type
            // size is asked for with the native flag still set, as the caller gives it.
            const bool fits = static_cast<size_t>(c.count) * static_cast<size_t>(nqx_sd_type_size(c.nt)) <= c.h;
            EXPECT_EQ(set(&kSds, "name", &c.nt, &c.count, text.bytes(), 4, c.h), fits ? 0 : -1);
            if (fits) {
                EXPECT_STREQ(r->last, "SDsetattr");
                EXPECT_EQ(r->attr_type, c.nt);
                EXPECT_EQ(r->attr_count, c.count);
            } else {
                // No recorded call at all: the refusal has to come before the library is reached.
                EXPECT_EQ(r->calls, 0);
                EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
            }
        }
    }
}

// Words each type uses, from the contract's description of nqx_comp_params.
struct Comp {
    // NBIT uses the most words, five, which is why the loops over the library's parameters below
    // run to 5.
    int32_t type, words;
} const kComps[] = {
    {NQX_COMP_NONE, 0}, {NQX_COMP_RLE, 0},  {NQX_COMP_SKPHUFF, 1}, {NQX_COMP_DEFLATE, 1},
    {NQX_COMP_NBIT, 5}, {NQX_COMP_SZIP, 4}, {NQX_COMP_JPEG, 4},
};

// Sends each type's words through a stub to the library, then has SFGCOMPRESS bring other values
// back, so both directions are checked against the same count.
TEST(RecordedStubs, CompressionWordsCrossAsTheTypeUsesThem) {
    for (const auto &c : kComps) {
        for (bool chunk : {true, false}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << (chunk ? " chunked" : " compressed"));
            sd_record *r = sd_recorder_reset();
            // The block ends with the last word the type uses. For a type with none, reading even
            // one word faults.
            Guarded words(static_cast<size_t>(c.words) * 4);
            for (int32_t i = 0; i < c.words; i++) words.words()[i] = 100 + i;
            const int32_t lengths[2] = {3, 5};
            ASSERT_EQ(chunk ? SFSCHNK(&kSds, lengths, &c.type, words.words())
                            : SFSCOMPRESS(&kSds, &c.type, words.words()),
                      0);
            const nqx_chunk_def &got = r->chunk_def;
            if (chunk) {
                EXPECT_EQ(got.chunk_lengths[0], 5);  // reversed
                EXPECT_EQ(got.chunk_lengths[1], 3);
            }
            // Chunking without compression shows in the flags alone, so the compression part is
            // not checked and the way back is skipped. The unchunked NONE case does go on.
            if (c.type == NQX_COMP_NONE && chunk) {
                EXPECT_EQ(r->chunk_def_flags, NQX_CHUNK);
                continue;
            }
            EXPECT_EQ(got.comp.comp_type, c.type);
            // Words the type does not use must arrive as 0, not as leftovers: SKPHUFF gives 100,
            // 0, 0, 0, 0.
            for (int32_t i = 0; i < 5; i++) EXPECT_EQ(got.comp.params.words[i], i < c.words ? 100 + i : 0) << i;

            // And back: the words the type uses, not one more.
            r->comp_type = c.type;
            // All five are set although back has room only for the type's own, so a stub that
            // copies them all writes into the guarded page.
            for (int32_t i = 0; i < 5; i++) r->comp_params.words[i] = 200 + i;
            Guarded back(static_cast<size_t>(c.words) * 4);
            int32_t type = -1;
            ASSERT_EQ(SFGCOMPRESS(&kSds, &type, back.words()), 0);
            EXPECT_EQ(type, c.type);
            for (int32_t i = 0; i < c.words; i++) EXPECT_EQ(back.words()[i], 200 + i) << i;
        }
    }
}

// The expected len is the smallest of h, max_len and kLongest, plus one for the NUL. So h 100 with
// limit 3 gives 4, and h 0 gives 1. With a limit of 0x7fffffff, adding one before the cut would
// overflow an int32_t.
TEST(RecordedStubs, StringLengthsHandedOnStayWithinTheLibrarysLongest) {
    constexpr int32_t kLongest = NQX_SD_MAX_TEXT;
    struct Case {
        size_t h;
        int32_t max_len, len;  // the len the library is given
    } cases[] = {
        {5, 100, 6},
        {100, 3, 4},
        {0, 100, 1},
        {9, 0, 1},
        {70000, 0x7fffffff, kLongest + 1},
        {static_cast<size_t>(kLongest), 0x7fffffff, kLongest + 1},
        {20, 0x7fffffff, 21},
    };
    for (bool dataset : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << (dataset ? "SFGDTSTR" : "SFGDMSTR") << " h " << c.h << " limit "
                                            << c.max_len);
            sd_record *r = sd_recorder_reset();
            r->texts[0] = r->texts[1] = r->texts[2] = r->texts[3] = "recorded text";
            // Each string is exactly h bytes of '#', so any byte the stub fails to fill shows up
            // in the comparison.
            std::string o[4] = {std::string(c.h, '#'), std::string(c.h, '#'), std::string(c.h, '#'),
                                std::string(c.h, '#')};
            int32_t got = dataset ? SFGDTSTR(&kSds, o[0].data(), o[1].data(), o[2].data(), o[3].data(), &c.max_len,
                                             c.h, c.h, c.h, c.h)
                                  : SFGDMSTR(&kSds, o[0].data(), o[1].data(), o[2].data(), &c.max_len, c.h, c.h,
                                             c.h);
            ASSERT_EQ(got, 0);
            const int n = dataset ? 4 : 3;
            // One library call per string, because each string has its own hidden length while a
            // call takes one len.
            ASSERT_EQ(r->text_calls, n);
            for (int i = 0; i < n; i++) EXPECT_EQ(r->text_len[i], c.len) << i;
            // "recorded text" has 13 characters. With h 100 and limit 3, "rec" is kept and 97
            // blanks follow.
            size_t kept = std::min({size_t{13}, c.h, static_cast<size_t>(c.max_len)});
            EXPECT_EQ(o[0], std::string("recorded text").substr(0, kept) + std::string(c.h - kept, ' '));
        }
    }
}

// Chunks of 2 by 3 CHAR8 values take 6 bytes, so h 6 passes and h 5 does not. The lengths above
// 2^31 - 1 would turn negative or small if cut to 32 bits: 2^32 + 3 would become 3. The last case
// has a second flag set, so the chunk flag must be tested as a bit.
TEST(RecordedStubs, CharacterChunksReachTheLibraryOnlyWhenTheyFit) {
    struct Case {
        int32_t flags;
        size_t h;
        bool reaches;
    } cases[] = {
        {NQX_CHUNK, 6, true},        {NQX_CHUNK, 5, false},
        {NQX_CHUNK, size_t{1} << 31, false}, {NQX_CHUNK, (size_t{1} << 32) + 3, false},
        {NQX_NONE, 64, false},       {NQX_CHUNK | NQX_COMP, 6, true},
    };
    for (bool write : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << (write ? "SFWCCHNK" : "SFRCCHNK") << " flags " << c.flags << " h "
                                            << c.h);
            sd_record *r = sd_recorder_reset();
            // Replaces the UINT8 that the reset sets, so the dataset holds characters.
            r->number_type = NQX_NT_CHAR8;
            r->chunk_flags = c.flags;
            r->chunk_lengths[0] = 2;
            r->chunk_lengths[1] = 3;
            const int32_t origin[2] = {0, 0};
            // Smaller than some of the lengths claimed; those calls must be refused before the
            // data is touched.
            char data[64] = {};
            int32_t got = write ? SFWCCHNK(&kSds, origin, data, c.h) : SFRCCHNK(&kSds, origin, data, c.h);
            EXPECT_EQ(got, c.reaches ? 0 : -1);
            // Queries are not counted, so the stub may ask for the layout first and still show one
            // call.
            EXPECT_EQ(r->calls, c.reaches ? 1 : 0);
            if (c.reaches) {
                EXPECT_STREQ(r->last, write ? "SDwritechunk" : "SDreadchunk");
            } else if (c.flags == NQX_NONE) {
                // Here h is ample, so the layout is the reason: the stub's entry is on top and the
                // cause below it.
                EXPECT_EQ(HEvalue(1), NQX_E_FORTRAN_CALL);
                EXPECT_EQ(HEvalue(2), NQX_E_NOT_CHUNKED);
            } else {
                EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
            }
        }
    }
}

}  // namespace
