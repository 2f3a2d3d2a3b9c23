// Big-endian encoding of the on-disk integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nqx {

inline uint16_t load_be16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Each byte is widened to uint32_t before its shift, because a plain int shifted by 24 would run
// into the sign bit for bytes of 0x80 and up. The bytes 00 01 02 03 give 0x00010203.
inline uint32_t load_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
           (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// The cast keeps the bit pattern, so FF FE reads as -2.
inline int16_t load_be16s(const uint8_t *p) { return static_cast<int16_t>(load_be16(p)); }
inline int32_t load_be32s(const uint8_t *p) { return static_cast<int32_t>(load_be32(p)); }

inline void store_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Appends big-endian fields to a byte vector; reads them back with bounds checks.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t> &out) : out_(out) {}
    void u16(uint16_t v) { store_be16(grow(2), v); }
    void u32(uint32_t v) { store_be32(grow(4), v); }
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    // The check on n lets an empty field come with a null p, which memcpy does not accept even for
    // zero bytes.
    void bytes(const void *p, size_t n) {
        if (n > 0) std::memcpy(grow(n), p, n);
    }

private:
    // The returned pointer holds only until the next append, since resize may move the vector's
    // data.
    uint8_t *grow(size_t n) {
        size_t at = out_.size();
        out_.resize(at + n);
        return out_.data() + at;
    }
    std::vector<uint8_t> &out_;
};

// Reads fields from untrusted bytes; once a read runs past the end, ok() stays false
// and every further read yields 0.
class ByteReader {
public:
    // The reader keeps a pointer, not a copy, so the bytes must outlive it.
    ByteReader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    explicit ByteReader(const std::vector<uint8_t> &v) : p_(v.data()), n_(v.size()) {}
    uint16_t u16() { return take(2) ? load_be16(p_ + pos_ - 2) : 0; }
    uint32_t u32() { return take(4) ? load_be32(p_ + pos_ - 4) : 0; }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    const uint8_t *bytes(size_t n) { return take(n) ? p_ + pos_ - n : nullptr; }
    bool ok() const { return ok_; }
    size_t remaining() const { return ok_ ? n_ - pos_ : 0; }

private:
    // pos_ never exceeds n_, so the subtraction cannot wrap, whereas pos_ + n could for a huge n.
    // With 5 bytes, a u32 succeeds and leaves 1, and a following u16 fails without moving pos_.
    bool take(size_t n) {
        if (!ok_ || n > n_ - pos_) { ok_ = false; return false; }
        pos_ += n;
        return true;
    }
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace nqx
