// Helpers for the element-layer tests: reading whole elements through the
// public calls, and laying out files by hand, byte by byte, where a test
// needs a directory the library would never write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nqx.h"
#include "support.h"

namespace nqxtest {

// The bytes of an element read through Hstartread/Hread in small pieces, or
// nothing with ok false when any call fails.
// The code of the first failure of the last read_element, for messages.
inline nqx_error_t &last_read_error() {
    static nqx_error_t code = 0;
    return code;
}

inline std::vector<uint8_t> read_element(int32_t fid, uint16_t tag, uint16_t ref, bool *ok = nullptr) {
    std::vector<uint8_t> out;
    bool good = false;
    int32_t aid = Hstartread(fid, tag, ref);
    last_read_error() = HEvalue(1);
    if (aid != -1) {
        uint8_t buf[97];  // odd size: crosses block boundaries at odd places
        good = true;
        for (;;) {
            int32_t n = Hread(aid, static_cast<int32_t>(sizeof buf), buf);
            if (n < 0) {
                last_read_error() = HEvalue(1);
                good = false;
                break;
            }
            if (n == 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        if (Hendaccess(aid) != 0) good = false;
    }
    if (ok) *ok = good;
    return out;
}

// One DD of a hand-made file.
struct RawDD {
    uint16_t tag = NQX_TAG_NULL;
    uint16_t ref = 0;
    int32_t offset = 0;
    int32_t length = 0;
};

inline void put_be16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
inline void put_be32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
inline uint16_t get_be16(const std::vector<uint8_t> &v, size_t at) {
    return static_cast<uint16_t>((v[at] << 8) | v[at + 1]);
}
inline uint32_t get_be32(const std::vector<uint8_t> &v, size_t at) {
    return (uint32_t{v[at]} << 24) | (uint32_t{v[at + 1]} << 16) | (uint32_t{v[at + 2]} << 8) | v[at + 3];
}

inline const std::vector<uint8_t> &nqx_magic() {
    static const std::vector<uint8_t> m{0x89, 'N', 'Q', 'X'};
    return m;
}

// Bytes taken by the magic number and these DD blocks, laid end to end.
inline size_t raw_directory_size(const std::vector<std::vector<RawDD>> &blocks) {
    size_t n = 4;
    for (const auto &b : blocks) n += 6 + 12 * b.size();
    return n;
}

// The magic number, then the blocks end to end from offset 4, chained in order.
inline std::vector<uint8_t> raw_directory(const std::vector<std::vector<RawDD>> &blocks) {
    std::vector<uint8_t> v(raw_directory_size(blocks), 0);
    std::copy(nqx_magic().begin(), nqx_magic().end(), v.begin());
    size_t at = 4;
    for (size_t b = 0; b < blocks.size(); b++) {
        size_t next = at + 6 + 12 * blocks[b].size();
        put_be16(v, at, static_cast<uint16_t>(blocks[b].size()));
        put_be32(v, at + 2, b + 1 < blocks.size() ? static_cast<uint32_t>(next) : 0);
        for (size_t i = 0; i < blocks[b].size(); i++) {
            size_t p = at + 6 + 12 * i;
            put_be16(v, p, blocks[b][i].tag);
            put_be16(v, p + 2, blocks[b][i].ref);
            put_be32(v, p + 4, static_cast<uint32_t>(blocks[b][i].offset));
            put_be32(v, p + 8, static_cast<uint32_t>(blocks[b][i].length));
        }
        at = next;
    }
    return v;
}

// The position of the DD of (tag, ref), either form of the tag, in the raw
// bytes of a file, following the chain of DD blocks; 0 when there is none.
inline size_t dd_position(const std::vector<uint8_t> &b, uint16_t tag, uint16_t ref) {
    size_t block = 4;
    for (int hops = 0; block != 0 && block + 6 <= b.size() && hops < 1000; hops++) {
        const size_t n = get_be16(b, block);
        for (size_t i = 0; i < n && block + 6 + 12 * (i + 1) <= b.size(); i++) {
            const size_t at = block + 6 + 12 * i;
            const uint16_t t = get_be16(b, at);
            if ((t == tag || t == (tag | 0x4000)) && get_be16(b, at + 2) == ref) return at;
        }
        block = get_be32(b, block + 2);
    }
    return 0;
}

// Rewrites the length in the DD of (tag, ref) of the file at path; false
// when it has no such DD.
inline bool set_dd_length(const std::string &path, uint16_t tag, uint16_t ref, int32_t length) {
    std::vector<uint8_t> b = read_file(path);
    const size_t at = dd_position(b, tag, ref);
    if (at == 0) return false;
    put_be32(b, at + 8, static_cast<uint32_t>(length));
    write_file(path, b);
    return true;
}

// Position on disk of DD number i of the first block (a file made with Hopen).
inline size_t first_block_dd(size_t i) { return 4 + 6 + 12 * i; }

// The DDs of a file, read straight from its bytes along the chain of blocks.
inline std::vector<RawDD> raw_dds(const std::vector<uint8_t> &f) {
    std::vector<RawDD> out;
    for (size_t at = 4; at != 0 && at + 6 <= f.size();) {
        size_t n = get_be16(f, at);
        for (size_t i = 0; i < n && at + 6 + 12 * (i + 1) <= f.size(); i++) {
            size_t p = at + 6 + 12 * i;
            out.push_back({get_be16(f, p), get_be16(f, p + 2), static_cast<int32_t>(get_be32(f, p + 4)),
                           static_cast<int32_t>(get_be32(f, p + 8))});
        }
        at = get_be32(f, at + 2);
    }
    return out;
}

// A compressed element as the file stores it, read from the file's bytes: the
// 40-byte header without its stream ref (its last two bytes), and the bytes
// of the stream element.  Both empty when the file has no such element.
struct StoredCompressed {
    std::vector<uint8_t> header;
    std::vector<uint8_t> stream;
};
inline StoredCompressed stored_compressed(const std::string &path, uint16_t tag, uint16_t ref) {
    const std::vector<uint8_t> f = read_file(path);
    const auto dds = raw_dds(f);
    auto bytes_of = [&f](const RawDD &dd) {
        if (dd.offset < 0 || dd.length < 0 || size_t(dd.offset) + size_t(dd.length) > f.size()) return std::vector<uint8_t>{};
        return std::vector<uint8_t>(f.begin() + dd.offset, f.begin() + dd.offset + dd.length);
    };
    StoredCompressed s;
    for (const auto &dd : dds) {
        if (dd.tag != NQX_SPECIAL_TAG(tag) || dd.ref != ref || dd.length != 40) continue;
        std::vector<uint8_t> header = bytes_of(dd);
        if (header.size() != 40) continue;
        uint16_t stream_ref = get_be16(header, 38);
        s.header.assign(header.begin(), header.begin() + 38);
        for (const auto &t : dds)
            if (t.tag == NQX_TAG_SPECIAL_DATA && t.ref == stream_ref) s.stream = bytes_of(t);
    }
    return s;
}

// Every entry of the walk over (tag, ref) with tag and ref wildcards allowed.
struct WalkEntry {
    uint16_t tag;
    uint16_t ref;
    int32_t length;
    int32_t offset;
    int16_t special;
    int32_t inquire_status;
};
inline std::vector<WalkEntry> walk(int32_t fid, uint16_t tag = 0, uint16_t ref = 0) {
    std::vector<WalkEntry> out;
    int32_t aid = Hstartread(fid, tag, ref);
    if (aid == -1) return out;
    do {
        WalkEntry e{};
        e.inquire_status = Hinquire(aid, nullptr, &e.tag, &e.ref, &e.length, &e.offset, nullptr, nullptr,
                                    &e.special);
        out.push_back(e);
    } while (Hnextread(aid, tag, ref, NQX_SEEK_CUR) == 0);
    Hendaccess(aid);
    return out;
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

}  // namespace nqxtest
