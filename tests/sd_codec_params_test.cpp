// Codec parameters of datasets: words that cannot fit the dataset are refused
// when the storage is chosen, and the same words found in a damaged file's
// compressed-data header fail the read instead of giving wrong values.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "mfnqx.h"
#include "sd_fixtures.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

using nqxtest::sd_nbit;

// Quality is fixed and only the shape varies. In the cases below a 0 for rows or columns stands
// for the size of the data.
nqx_comp_params jpeg(int32_t rows, int32_t columns) {
    nqx_comp_params p{};
    p.jpeg.quality = 75;
    p.jpeg.rows = rows;
    p.jpeg.columns = columns;
    return p;
}

// A codec choice for a new dataset and whether the library should take it. keeps_earlier matters
// only for refused choices.
struct ChoiceCase {
    const char *name;
    int32_t number_type;
    bool chunked;  // SDsetchunk with 3 x 5 chunks, else SDsetcompress
    int32_t type;
    nqx_comp_params params;
    bool accepted;
    // Refused words that only the codec's range check sees come to the
    // storage library after the earlier unwritten choice is dropped.
    bool keeps_earlier = true;
};

// A 6 x 10 dataset; chunks are 3 x 5.
int32_t choose(int32_t sds, const ChoiceCase &c) {
    if (!c.chunked) return SDsetcompress(sds, c.type, &c.params);
    // Zeroed first, so the fields not set here do not hold stray values.
    nqx_chunk_def def{};
    def.comp.chunk_lengths[0] = 3;
    def.comp.chunk_lengths[1] = 5;
    def.comp.comp_type = c.type;
    def.comp.params = c.params;
    return SDsetchunk(sds, &def, NQX_CHUNK | NQX_COMP);
}

// Each case makes an earlier deflate choice, tries its own, writes, and reopens the file to see
// which storage was really used.
TEST(SdCodecParams, WordsThatCannotFitTheDatasetAreRefusedWhenChosen) {
    // The sd_nbit arguments are value size, start bit and bit count; size 0 is filled in from the
    // number type. JPEG shapes are held against what is encoded at once: the whole 6 x 10 dataset,
    // or one 3 x 5 chunk. So jpeg(6, 5) is refused for chunks although 6 is the dataset's row
    // count, and jpeg(0, 9) is refused because 9 is not 10, though its rows are left open.
    const ChoiceCase cases[] = {
        {"nbit size from the type", NQX_NT_INT16, false, NQX_COMP_NBIT, sd_nbit(0, 15, 16), true},
        {"nbit size of the type", NQX_NT_INT16, false, NQX_COMP_NBIT, sd_nbit(2, 11, 12), true},
        {"nbit size 4 on int16", NQX_NT_INT16, false, NQX_COMP_NBIT, sd_nbit(4, 15, 16), false},
        {"nbit size 1 on int32", NQX_NT_INT32, false, NQX_COMP_NBIT, sd_nbit(1, 7, 8), false},
        {"nbit size 4 on int16 chunks", NQX_NT_INT16, true, NQX_COMP_NBIT, sd_nbit(4, 15, 16), false},
        {"nbit start INT_MIN", NQX_NT_INT16, false, NQX_COMP_NBIT, sd_nbit(2, INT_MIN, 10), false, false},
        {"nbit start INT_MIN chunks", NQX_NT_INT16, true, NQX_COMP_NBIT, sd_nbit(2, INT_MIN, 10), false, false},
        {"nbit start INT_MIN count INT_MAX", NQX_NT_INT16, false, NQX_COMP_NBIT, sd_nbit(2, INT_MIN, INT_MAX), false, false},
        {"nbit count INT_MIN", NQX_NT_INT16, false, NQX_COMP_NBIT, sd_nbit(2, 15, INT_MIN), false, false},
        {"jpeg shape from the data", NQX_NT_UINT8, false, NQX_COMP_JPEG, jpeg(0, 0), true},
        {"jpeg shape of the data", NQX_NT_UINT8, false, NQX_COMP_JPEG, jpeg(6, 10), true},
        {"jpeg rows too many", NQX_NT_UINT8, false, NQX_COMP_JPEG, jpeg(7, 10), false},
        {"jpeg columns too few", NQX_NT_UINT8, false, NQX_COMP_JPEG, jpeg(0, 9), false},
        {"jpeg transposed", NQX_NT_UINT8, false, NQX_COMP_JPEG, jpeg(10, 6), false},
        {"jpeg chunk shape", NQX_NT_UINT8, true, NQX_COMP_JPEG, jpeg(3, 5), true},
        {"jpeg chunk rows of the dataset", NQX_NT_UINT8, true, NQX_COMP_JPEG, jpeg(6, 5), false},
        {"jpeg chunk columns too many", NQX_NT_UINT8, true, NQX_COMP_JPEG, jpeg(3, 6), false},
    };
    const std::vector<int32_t> dims = {6, 10};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nqxtest::TempDir dir;
        auto path = dir.file("p.nqx");
        int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
        ASSERT_NE(sd, -1);
        int32_t sds = SDcreate(sd, "d", c.number_type, 2, dims.data());
        ASSERT_NE(sds, -1);
        int32_t size = nqxtest::sd_value_size(c.number_type);
        // An earlier choice, to show that a refused one leaves it in place.
        nqx_comp_params deflate{};
        deflate.deflate.level = 1;
        ASSERT_EQ(SDsetcompress(sds, NQX_COMP_DEFLATE, &deflate), 0);
        // Clears the error stack, so the code read after a refusal comes from choose and not from
        // an earlier call.
        HEclear();
        int32_t got = choose(sds, c);
        if (!c.accepted) {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
        } else {
            EXPECT_EQ(got, 0) << HEstring(HEvalue(1));
        }
        Bytes data = nqxtest::sd_pattern(nqxtest::sd_product(dims), size);
        const int32_t start[2] = {0, 0};
        // The write must work after a refusal too: the dataset stays usable with the earlier
        // choice or with none.
        ASSERT_EQ(SDwritedata(sds, start, nullptr, dims.data(), data.data()), 0) << HEstring(HEvalue(1));
        ASSERT_EQ(SDendaccess(sds), 0);
        ASSERT_EQ(SDend(sd), 0);

        sd = SDstart(path.c_str(), NQX_SD_READ);
        sds = SDselect(sd, 0);
        int32_t type = -1;
        nqx_comp_params p{};
        ASSERT_EQ(SDgetcompinfo(sds, &type, &p), 0);
        // Three outcomes: an accepted choice is reported itself; a refused one leaves deflate, or
        // no compression where the earlier choice was dropped before the range check.
        EXPECT_EQ(type, c.accepted ? c.type : c.keeps_earlier ? NQX_COMP_DEFLATE : NQX_COMP_NONE);
        if (c.accepted && c.type == NQX_COMP_NBIT) {
            // Holds for size 0 as well: the file stores the size that was filled in, 2 for int16.
            EXPECT_EQ(p.nbit.value_size, size);
        }
        // Lossless storage gives the values back; n-bit keeps a 12-bit field.
        if (!c.accepted || (c.type == NQX_COMP_NBIT && c.params.nbit.bit_count == 16)) {
            // Reached by the refused cases and by the 16-bit field, which holds the whole int16.
            // JPEG is lossy and is left out.
            EXPECT_EQ(nqxtest::sd_read_whole(sds, dims, size), data);
        }
        SDend(sd);
    }
}

// One patched n-bit parameter word and the error that reading must then give. Word 0 is the value
// size, word 3 the start bit and word 4 the bit count.
struct DamageCase {
    const char *name;
    size_t word;  // parameter word patched
    int32_t value;
    nqx_error_t want;
};

// Writes four bytes, highest first, over what is there; b must reach at least to at + 4. The
// unsigned cast keeps the shifts plain for negative values: INT_MIN becomes 80 00 00 00.
void put_be32(Bytes &b, size_t at, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (24 - 8 * i));
}

// The header of the data element of a dataset of 20 int16 values, and where
// its five n-bit words begin: compressed (kind 3: logical length 40, modeling
// 0, type 2) or chunked in two chunks of 10 (kind 5: length 40, value size 2,
// rank 1, size 20, chunk length 10, type 2).
struct Storage {
    bool chunked;
    Bytes header;
    size_t words;
};

// Writes a sound n-bit dataset, finds its header in the file's bytes, overwrites one parameter
// word and reads the dataset again, for each kind of storage.
TEST(SdCodecParams, DamagedNbitWordsInAFileFailTheRead) {
    const DamageCase cases[] = {
        {"start bit INT_MIN", 3, INT_MIN, NQX_E_UNSUPPORTED},
        {"start bit INT_MIN + 9", 3, INT_MIN + 9, NQX_E_UNSUPPORTED},
        {"bit count INT_MIN", 4, INT_MIN, NQX_E_UNSUPPORTED},
        {"bit count INT_MAX", 4, INT_MAX, NQX_E_UNSUPPORTED},
        {"start bit -1", 3, -1, NQX_E_UNSUPPORTED},
        {"value size 4 on int16", 0, 4, NQX_E_DAMAGED_DATASET},
        {"value size 1 on int16", 0, 1, NQX_E_DAMAGED_DATASET},
    };
    // The last number is the offset of the first n-bit word from the start of the header. In the
    // compressed header the words 2, 0, 0, 11, 12 begin at byte 14, so the start bit lies at 14 +
    // 4 * 3 = 26. The chunked pattern ends after the first two words, which is enough to find the
    // header; its start bit, at 26 + 12 = 38, lies beyond the pattern.
    const Storage storages[] = {
        {false, {0, 3, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 12},
         14},
        {true, {0, 5, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 20, 0, 0, 0, 10, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0},
         26},
    };
    const std::vector<int32_t> dims = {20};
    Bytes data = nqxtest::sd_pattern(20, 2);
    for (const auto &st : storages) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (st.chunked ? ", chunked" : ", compressed"));
            nqxtest::TempDir dir;
            auto path = dir.file("d.nqx");
            int32_t sd = SDstart(path.c_str(), NQX_SD_CREATE);
            int32_t sds = SDcreate(sd, "d", NQX_NT_INT16, 1, dims.data());
            ASSERT_NE(sds, -1);
            // 12 bits kept: the chunks shrink, so they are stored with the codec.
            auto p = sd_nbit(2, 11, 12);
            if (st.chunked) {
                nqx_chunk_def def{};
                def.comp.chunk_lengths[0] = 10;
                def.comp.comp_type = NQX_COMP_NBIT;
                def.comp.params = p;
                ASSERT_EQ(SDsetchunk(sds, &def, NQX_CHUNK | NQX_COMP), 0) << HEstring(HEvalue(1));
            } else {
                ASSERT_EQ(SDsetcompress(sds, NQX_COMP_NBIT, &p), 0);
            }
            const int32_t start[1] = {0};
            ASSERT_EQ(SDwritedata(sds, start, nullptr, dims.data(), data.data()), 0) << HEstring(HEvalue(1));
            ASSERT_EQ(SDend(sd), 0);

            Bytes file = nqxtest::read_file(path);
            // Looks for the header by its bytes, as its place in the file is not fixed here. If
            // the header's layout changes, the test stops at the next line instead of patching
            // something else.
            auto at = std::search(file.begin(), file.end(), st.header.begin(), st.header.end());
            ASSERT_NE(at, file.end());
            // Four bytes replace four bytes, so the file keeps its length and nothing after them
            // moves.
            put_be32(file, static_cast<size_t>(at - file.begin()) + st.words + 4 * c.word, c.value);
            nqxtest::write_file(path, file);

            sd = SDstart(path.c_str(), NQX_SD_READ);
            ASSERT_NE(sd, -1);
            sds = SDselect(sd, 0);
            // Opening the file and selecting the dataset still succeed; the bad word must be
            // reported by the read.
            ASSERT_NE(sds, -1);
            Bytes back(data.size(), 0xEE);
            HEclear();
            EXPECT_EQ(SDreaddata(sds, start, nullptr, dims.data(), back.data()), -1);
            // The wanted code tells two kinds of damage apart: a bit field that cannot exist is
            // unsupported, while a value size that disagrees with the int16 dataset is a damaged
            // dataset.
            EXPECT_EQ(HEvalue(1), c.want);
            SDend(sd);
        }
    }
}

}  // namespace
