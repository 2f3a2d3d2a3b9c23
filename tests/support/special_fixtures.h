// Helpers for the tests of special elements: chunk layouts, sample data that
// compresses (or not), reading an access in pieces, and patching the bytes of a
// special header in a file the library wrote, as a damaged or foreign file would
// hold them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nqx.h"
#include "support.h"

namespace nqxtest {

// A chunk layout of value size vs, dimensions dims and chunk lengths cdims,
// compressed with comp (first parameter word param), fill value zero.
inline nqx_chunk_layout chunk_layout(int32_t vs, std::vector<int32_t> dims, std::vector<int32_t> cdims,
                                     int32_t comp = NQX_COMP_NONE, int32_t param = 0) {
    nqx_chunk_layout l{};
    l.value_size = vs;
    l.rank = static_cast<int32_t>(dims.size());
    for (size_t i = 0; i < dims.size(); i++) {
        l.dims[i] = dims[i];
        l.chunk_dims[i] = cdims[i];
    }
    l.comp_type = comp;
    l.comp_params.words[0] = param;
    return l;
}

// Bytes that no codec makes smaller.
inline std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Runs of a few values with some noise: compresses with every codec.
inline std::vector<uint8_t> runs(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i / 37) % 5 + (rng() % 40 == 0 ? rng() % 200 : 0));
    return v;
}

// Everything an access gives from its position on, read piece bytes at a time.
inline std::vector<uint8_t> read_in_pieces(int32_t aid, int32_t piece) {
    std::vector<uint8_t> out, buf(static_cast<size_t>(piece));
    for (;;) {
        int32_t n = Hread(aid, piece, buf.data());
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        EXPECT_LE(n, piece);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

// The file offset the DD of (tag, ref) gives: a special element's header, a
// plain element's data; -1 when there is none.
inline int32_t header_offset(const std::string &path, uint16_t tag, uint16_t ref) {
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    int32_t aid = Hstartread(fid, tag, ref);
    int32_t offset = -1;
    Hinquire(aid, nullptr, nullptr, nullptr, nullptr, &offset, nullptr, nullptr, nullptr);
    Hendaccess(aid);
    Hclose(fid);
    return offset;
}

// Overwrites bytes of a file at position at.
inline void patch(const std::string &path, int32_t at, const std::vector<uint8_t> &bytes) {
    auto file = read_file(path);
    ASSERT_GE(at, 0);
    ASSERT_LE(static_cast<size_t>(at) + bytes.size(), file.size());
    std::memcpy(file.data() + at, bytes.data(), bytes.size());
    write_file(path, file);
}

// Overwrites bytes of the special header of (tag, ref), at position at in it.
inline void patch_header(const std::string &path, uint16_t tag, uint16_t ref, int32_t at,
                         const std::vector<uint8_t> &bytes) {
    int32_t offset = header_offset(path, tag, ref);
    ASSERT_GE(offset, 0) << "no element " << tag << "/" << ref;
    patch(path, offset + at, bytes);
}

// A signed 32-bit value as it is stored: big-endian.
inline std::vector<uint8_t> be32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
            static_cast<uint8_t>(u)};
}

// The codecs a special element is written with, each with a parameter.
struct SpecialCodec {
    const char *name;
    int32_t type, param;
};
inline const SpecialCodec kSpecialCodecs[] = {
    {"run-length", NQX_COMP_RLE, 0},
    {"skipping Huffman 1", NQX_COMP_SKPHUFF, 1},
    {"skipping Huffman 3", NQX_COMP_SKPHUFF, 3},
    {"deflate 1", NQX_COMP_DEFLATE, 1},
    {"deflate 9", NQX_COMP_DEFLATE, 9},
};

// First parameter words that no codec accepts, as a damaged or foreign file
// could store them in a header.
struct BadStoredParam {
    const char *what;
    int32_t type, word0;
};
inline const BadStoredParam kBadStoredParams[] = {
    {"skip size 0", NQX_COMP_SKPHUFF, 0},
    {"skip size -1", NQX_COMP_SKPHUFF, -1},
    {"skip size 257", NQX_COMP_SKPHUFF, 257},
    {"skip size 2^31-1", NQX_COMP_SKPHUFF, 0x7fffffff},
    {"level 10", NQX_COMP_DEFLATE, 10},
    {"level -2", NQX_COMP_DEFLATE, -2},
};

}  // namespace nqxtest
