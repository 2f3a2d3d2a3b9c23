// Compressed elements: creation, streaming writes, reads with seeks, writes
// that re-encode, information, refused types, stored types the library cannot
// decode and damaged streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/byte_order.h"
#include "nqx.h"
#include "support.h"

namespace {

constexpr uint16_t kTag = 702;

std::vector<uint8_t> sample(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i / 64) % 7 + (rng() % 50 == 0 ? rng() % 5 : 0));
    return v;
}

std::vector<uint8_t> read_all(int32_t fid, uint16_t tag, uint16_t ref, int32_t piece = 999) {
    int32_t aid = Hstartread(fid, tag, ref);
    EXPECT_NE(aid, -1);
    std::vector<uint8_t> out, buf(static_cast<size_t>(piece));
    for (;;) {
        int32_t n = Hread(aid, piece, buf.data());
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(Hendaccess(aid), 0);
    return out;
}

struct TypeCase {
    int32_t type;
    int32_t param;
};
const TypeCase kTypes[] = {{NQX_COMP_RLE, 0}, {NQX_COMP_SKPHUFF, 4}, {NQX_COMP_DEFLATE, 6}};

TEST(Compressed, StreamsWritesAndReadsBack) {
    for (const auto &t : kTypes) {
        SCOPED_TRACE(t.type);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        auto data = sample(300000, 1);
        nqx_comp_params p{};
        p.words[0] = t.param;
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        ASSERT_NE(fid, -1);
        int32_t aid = HCcreate(fid, kTag, 5, NQX_MODEL_STANDARD, t.type, &p);
        ASSERT_NE(aid, -1);
        for (size_t at = 0; at < data.size(); at += 70001) {
            int32_t n = static_cast<int32_t>(std::min<size_t>(70001, data.size() - at));
            ASSERT_EQ(Hwrite(aid, n, data.data() + at), n);
        }
        int32_t len = 0;
        ASSERT_EQ(Hinquire(aid, nullptr, nullptr, nullptr, &len, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(len, 300000);
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);

        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        ASSERT_NE(fid, -1);
        EXPECT_EQ(Hlength(fid, kTag, 5), 300000);
        EXPECT_EQ(read_all(fid, kTag, 5), data);
        aid = Hstartread(fid, kTag, 5);
        uint16_t tag = 0;
        int16_t kind = 0;
        ASSERT_EQ(Hinquire(aid, nullptr, &tag, nullptr, &len, nullptr, nullptr, nullptr, &kind), 0);
        EXPECT_EQ(tag, NQX_SPECIAL_TAG(kTag));
        EXPECT_EQ(kind, NQX_SPECIAL_COMPRESSED);
        EXPECT_EQ(len, 300000);
        nqx_special_info info;
        ASSERT_EQ(HDget_special_info(aid, &info), 0);
        EXPECT_EQ(info.key, NQX_SPECIAL_COMPRESSED);
        EXPECT_EQ(info.comp_type, t.type);
        EXPECT_EQ(info.model_type, NQX_MODEL_STANDARD);
        EXPECT_EQ(info.comp_params.words[0], t.param);
        EXPECT_GT(info.comp_size, 0);
        EXPECT_LT(info.comp_size, 300000 / 2);
        // The stream is the one tag-20 element, of comp_size bytes.
        EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);
        int32_t sid = Hstartread(fid, NQX_TAG_SPECIAL_DATA, 0);
        int32_t slen = 0;
        Hinquire(sid, nullptr, nullptr, nullptr, &slen, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(slen, info.comp_size);
        Hendaccess(sid);
        if (t.type == NQX_COMP_DEFLATE) {  // zlib judges the stored stream
            std::vector<uint8_t> packed(static_cast<size_t>(slen)), back(data.size());
            sid = Hstartread(fid, NQX_TAG_SPECIAL_DATA, 0);
            ASSERT_EQ(Hread(sid, slen, packed.data()), slen);
            Hendaccess(sid);
            uLongf n = back.size();
            ASSERT_EQ(uncompress(back.data(), &n, packed.data(), packed.size()), Z_OK);
            EXPECT_EQ(back, data);
        }
        // Seeking back restarts the decoder; seeking ahead skips.
        std::vector<uint8_t> buf(5000);
        for (int32_t at : {250000, 10, 123456, 0, 299999}) {
            ASSERT_EQ(Hseek(aid, at, NQX_SEEK_SET), 0);
            int32_t want = std::min<int32_t>(5000, 300000 - at);
            ASSERT_EQ(Hread(aid, 5000, buf.data()), want);
            EXPECT_EQ(0, std::memcmp(buf.data(), data.data() + at, static_cast<size_t>(want))) << at;
        }
        EXPECT_EQ(Hread(aid, 10, buf.data()), 0);
        Hendaccess(aid);
        Hclose(fid);
    }
}

TEST(Compressed, WritesElsewhereReencode) {
    for (const auto &t : kTypes) {
        SCOPED_TRACE(t.type);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        auto data = sample(100000, 2);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HCcreate(fid, kTag, 1, NQX_MODEL_STANDARD, t.type, nullptr);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hwrite(aid, 60000, data.data()), 60000);
        // Overwrite inside, then go on appending.
        std::vector<uint8_t> patch(300, 0xEE);
        ASSERT_EQ(Hseek(aid, 1000, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 300, patch.data()), 300);
        std::memcpy(data.data() + 1000, patch.data(), 300);
        ASSERT_EQ(Hseek(aid, 60000, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 20000, data.data() + 60000), 20000);
        // Reading back in the same access, then writing at the end again.
        std::vector<uint8_t> buf(100);
        ASSERT_EQ(Hseek(aid, 59950, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hread(aid, 100, buf.data()), 100);
        EXPECT_EQ(0, std::memcmp(buf.data(), data.data() + 59950, 100));
        ASSERT_EQ(Hseek(aid, 80000, NQX_SEEK_SET), 0);
        ASSERT_EQ(Hwrite(aid, 10000, data.data() + 80000), 10000);
        ASSERT_EQ(Hendaccess(aid), 0);
        // A later access appends the rest.
        aid = Hstartaccess(fid, kTag, 1, NQX_ACCESS_WRITE);
        ASSERT_NE(aid, -1);
        ASSERT_EQ(Hseek(aid, 0, NQX_SEEK_END), 0);
        ASSERT_EQ(Hwrite(aid, 10000, data.data() + 90000), 10000);
        ASSERT_EQ(Hendaccess(aid), 0);
        ASSERT_EQ(Hclose(fid), 0);
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        EXPECT_EQ(read_all(fid, kTag, 1), data);
        EXPECT_EQ(Hnumber(fid, NQX_TAG_SPECIAL_DATA), 1);  // old streams are gone
        Hclose(fid);
    }
}

TEST(Compressed, ExistingElementAndEmptyElement) {
    nqxtest::TempDir dir;
    auto path = dir.file("c.nqx");
    auto data = sample(5000, 3);
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    ASSERT_EQ(Hputelement(fid, kTag, 2, data.data(), 5000), 5000);
    int32_t aid = HCcreate(fid, kTag, 2, NQX_MODEL_STANDARD, NQX_COMP_DEFLATE, nullptr);
    ASSERT_NE(aid, -1);
    int32_t pos = -1;
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, nullptr, &pos, nullptr, nullptr);
    EXPECT_EQ(pos, 5000);
    ASSERT_EQ(Hwrite(aid, 5, "tail!"), 5);
    ASSERT_EQ(Hendaccess(aid), 0);
    aid = HCcreate(fid, kTag, 3, NQX_MODEL_STANDARD, NQX_COMP_RLE, nullptr);
    ASSERT_EQ(Hendaccess(aid), 0);
    ASSERT_EQ(Hclose(fid), 0);
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    data.insert(data.end(), {'t', 'a', 'i', 'l', '!'});
    EXPECT_EQ(read_all(fid, kTag, 2), data);
    EXPECT_EQ(Hlength(fid, kTag, 3), 0);
    EXPECT_TRUE(read_all(fid, kTag, 3).empty());
    Hclose(fid);
}

TEST(Compressed, UnsupportedTypesAreRefused) {
    struct Row {
        int32_t model, type;
        nqx_error_t code;
    } rows[] = {
        {0, NQX_COMP_NONE, NQX_E_BAD_ARGS}, {0, NQX_COMP_NBIT, NQX_E_BAD_ARGS},
        {0, NQX_COMP_SZIP, NQX_E_BAD_ARGS}, {0, NQX_COMP_JPEG, NQX_E_UNSUPPORTED},
        {0, 6, NQX_E_UNSUPPORTED}, {0, -1, NQX_E_UNSUPPORTED}, {1, NQX_COMP_RLE, NQX_E_UNSUPPORTED},
    };
    nqxtest::TempDir dir;
    auto path = dir.file("c.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    for (const auto &r : rows) {
        EXPECT_EQ(HCcreate(fid, kTag, 9, r.model, r.type, nullptr), -1) << r.type;
        EXPECT_EQ(HEvalue(1), r.code) << r.type;
        EXPECT_EQ(Hexist(fid, kTag, 9), -1);
    }
    nqx_comp_params p{};
    p.deflate.level = 12;
    EXPECT_EQ(HCcreate(fid, kTag, 9, 0, NQX_COMP_DEFLATE, &p), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_BAD_ARGS);
    Hclose(fid);
}

// Patches the header of the compressed element (kTag, 1) of a file.
void patch_header(const std::string &path, int at, const std::vector<uint8_t> &bytes) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, kTag, 1);
    int32_t offset = 0;
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, &offset, nullptr, nullptr, nullptr);
    Hendaccess(aid);
    Hclose(fid);
    auto file = nqxtest::read_file(path);
    std::memcpy(file.data() + offset + at, bytes.data(), bytes.size());
    nqxtest::write_file(path, file);
}

TEST(Compressed, StoredTypeWithoutCodecFailsOnlyTheRead) {
    nqxtest::TempDir dir;
    auto path = dir.file("c.nqx");
    int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
    int32_t aid = HCcreate(fid, kTag, 1, 0, NQX_COMP_RLE, nullptr);
    ASSERT_EQ(Hwrite(aid, 6, "abcdef"), 6);
    Hendaccess(aid);
    ASSERT_EQ(Hclose(fid), 0);
    patch_header(path, 6, {0, 0, 0, 1, 0, 0, 0, 7});  // modeling type 1, compression type 7
    fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    ASSERT_NE(fid, -1);
    EXPECT_EQ(Hlength(fid, kTag, 1), 6);
    aid = Hstartread(fid, kTag, 1);
    nqx_special_info info;
    ASSERT_EQ(HDget_special_info(aid, &info), 0);
    EXPECT_EQ(info.comp_type, 7);
    EXPECT_EQ(info.model_type, 1);
    char buf[8];
    EXPECT_EQ(Hread(aid, 6, buf), -1);
    EXPECT_EQ(HEvalue(1), NQX_E_UNSUPPORTED);
    Hendaccess(aid);
    Hclose(fid);
}

TEST(Compressed, DamagedStreamFailsTheRead) {
    for (const auto &t : kTypes) {
        SCOPED_TRACE(t.type);
        nqxtest::TempDir dir;
        auto path = dir.file("c.nqx");
        auto data = sample(20000, 4);
        int32_t fid = Hopen(path.c_str(), NQX_ACC_CREATE, 0);
        int32_t aid = HCcreate(fid, kTag, 1, 0, t.type, nullptr);
        ASSERT_EQ(Hwrite(aid, 20000, data.data()), 20000);
        Hendaccess(aid);
        Hclose(fid);
        // Claim more bytes than the stream holds: the read must fail, not hang.
        patch_header(path, 2, {0, 0, 0x9c, 0x40});  // 40000
        fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
        std::vector<uint8_t> buf(40000);
        aid = Hstartread(fid, kTag, 1);
        EXPECT_EQ(Hread(aid, 40000, buf.data()), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_CODEC);
        Hendaccess(aid);
        Hclose(fid);
    }
}

}  // namespace
