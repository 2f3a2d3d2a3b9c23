// GIF89a block writers and the LZW image-data encoder.
//
// The encoder is the classic open-addressing LZW compressor: a string (prefix
// code P followed by pixel index c) has the key (c << 12) + P and the home
// slot (c << 4) ^ P in a table of 5003 slots (a prime, so the secondary step
// 5003 - i reaches every slot).  The code width grows by one bit right after
// a code has been written at the old width once the next free code passes the
// width's limit; when code 4095 has been assigned the next miss writes its
// prefix and a clear code, both at 12 bits, and starts over at the root width.
#include "gif_encoder.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace nqxgif {
namespace {

constexpr std::uint8_t kExtensionIntroducer = 0x21;
constexpr std::uint8_t kApplicationLabel = 0xFF;
constexpr std::uint8_t kGraphicControlLabel = 0xF9;
constexpr std::uint8_t kImageSeparator = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kTerminator = 0x00;
// Screen packed byte: no global table, colour resolution 8 bits, not sorted.
constexpr std::uint8_t kScreenFlags = 0x70;
// Image packed byte: local colour table present.
constexpr std::uint8_t kLocalTableFlag = 0x80;
// Graphic control packed byte: disposal 1 (leave in place), no transparency.
constexpr std::uint8_t kLeaveInPlace = 0x04;
constexpr std::uint8_t kUnusedTransparentIndex = 0xFF;

int put_bytes(std::FILE* out, const std::uint8_t* bytes, std::size_t n) {
    return std::fwrite(bytes, 1, n, out) == n ? 0 : -1;
}

// Low 16 bits, little-endian.
void store16(std::uint8_t* at, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    at[0] = static_cast<std::uint8_t>(v & 0xFF);
    at[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

// Exponents outside 1..8 are taken as the nearest one, so a table never
// announces (or reads) more than 256 entries.
int clamp_exponent(int b) {
    return b < kMinColourExponent ? kMinColourExponent : b > kMaxColourExponent ? kMaxColourExponent : b;
}

std::uint8_t table_size_field(int b) { return static_cast<std::uint8_t>(clamp_exponent(b) - 1); }

}  // namespace

int put_signature(std::FILE* out) {
    static constexpr std::uint8_t sig[] = {'G', 'I', 'F', '8', '9', 'a'};
    return put_bytes(out, sig, sizeof sig);
}

int put_screen_descriptor(std::FILE* out, std::int32_t width, std::int32_t height, int b) {
    std::uint8_t d[7];
    store16(d, width);
    store16(d + 2, height);
    d[4] = static_cast<std::uint8_t>(kScreenFlags | table_size_field(b));
    d[5] = 0x00;  // background colour index
    d[6] = 0x00;  // pixel aspect ratio: not given
    return put_bytes(out, d, sizeof d);
}

int put_loop_extension(std::FILE* out) {
    // Identifier and authentication code, then one sub-block: sub-block id 1
    // and a loop count of 0 (for ever), then the terminator.
    static constexpr std::uint8_t ext[] = {
        kExtensionIntroducer, kApplicationLabel, 0x0B,
        'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
        0x03, 0x01, 0x00, 0x00, kTerminator};
    return put_bytes(out, ext, sizeof ext);
}

int put_graphic_control(std::FILE* out, std::int32_t delay) {
    std::uint8_t g[8] = {kExtensionIntroducer, kGraphicControlLabel, 0x04, kLeaveInPlace,
                         0, 0, kUnusedTransparentIndex, kTerminator};
    store16(g + 4, delay);
    return put_bytes(out, g, sizeof g);
}

int put_image_descriptor(std::FILE* out, std::int32_t width, std::int32_t height,
                         bool local_table, int b) {
    std::uint8_t d[10] = {kImageSeparator, 0, 0, 0, 0};
    store16(d + 5, width);
    store16(d + 7, height);
    d[9] = local_table ? static_cast<std::uint8_t>(kLocalTableFlag | table_size_field(b)) : 0x00;
    return put_bytes(out, d, sizeof d);
}

int put_colour_table(std::FILE* out, const std::uint8_t* rgb, int b) {
    const std::size_t entries = std::size_t{1} << clamp_exponent(b);
    return put_bytes(out, rgb, 3 * entries);
}

int put_code_size(std::FILE* out, int b) {
    b = clamp_exponent(b);
    const std::uint8_t size = static_cast<std::uint8_t>(b < kMinCodeSize ? kMinCodeSize : b);
    return put_bytes(out, &size, 1);
}

int put_terminator(std::FILE* out) {
    const std::uint8_t t = kTerminator;
    return put_bytes(out, &t, 1);
}

int put_trailer(std::FILE* out) {
    const std::uint8_t t = kTrailer;
    return put_bytes(out, &t, 1);
}

}  // namespace nqxgif

namespace {

constexpr int kTableSlots = 5003;
constexpr std::uint32_t kCodeSpace = 4096;  // codes 0 to 4095
constexpr int kMaxWidth = 12;
constexpr int kKeyShift = 12;   // key = (c << 12) + P
constexpr int kHomeShift = 4;   // home slot = (c << 4) ^ P
constexpr std::size_t kSubBlockData = 254;
// Code bytes are gathered in a raw buffer and cut into sub-blocks when at
// least kRawBlocks sub-blocks' worth is there; every sub-block but the last
// is full, so only whole ones are cut before the end.
constexpr std::size_t kRawBlocks = 64;
constexpr std::size_t kRawBytes = kSubBlockData * kRawBlocks;
// Pixels encoded between two looks at the raw buffer's fill.  A pixel writes
// at most two codes (a prefix and a clear code), three bytes at 12 bits.
constexpr std::size_t kChunkPixels = 1024;
constexpr std::size_t kMaxBytesPerPixel = 3;
// Room for a chunk, the final two codes and one 8-byte accumulator store.
constexpr std::size_t kRawSlack = kChunkPixels * kMaxBytesPerPixel + 32;

// A slot holds (key << 12) | code in one word, so a probe is one load.  Codes
// in the table are at least 6 (the first free code), so 0 never is an entry
// and marks an empty slot; an entry matches when entry ^ (key << 12) is a
// code, that is 1 to 4095.
using Slot = std::uint32_t;
constexpr Slot kEmptySlot = 0;

bool holds(Slot slot, Slot tagged) { return (slot ^ tagged) - 1 < kCodeSpace - 1; }

// Cuts n code bytes into sub-blocks (254 bytes each, the last 1 to 254) and
// writes them with one call.  framed has room for the sub-blocks of n bytes.
void write_sub_blocks(std::FILE* stream, const std::uint8_t* raw, std::size_t n,
                      std::uint8_t* framed) {
    std::uint8_t* q = framed;
    while (n > 0) {
        const std::size_t len = n < kSubBlockData ? n : kSubBlockData;
        *q++ = static_cast<std::uint8_t>(len);
        std::memcpy(q, raw, len);
        q += len;
        raw += len;
        n -= len;
    }
    std::fwrite(framed, 1, static_cast<std::size_t>(q - framed), stream);
}

// Stores the low 8 bytes of the accumulator at p, least significant first.
inline void store_bits(std::uint8_t* p, std::uint64_t acc) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &acc, sizeof acc);
    } else {
        for (int j = 0; j < 8; ++j) p[j] = static_cast<std::uint8_t>(acc >> (8 * j));
    }
}

constexpr std::size_t kRawCapacity = kRawBytes + kRawSlack;
constexpr std::size_t kFramedCapacity =
    (kRawCapacity + kSubBlockData - 1) / kSubBlockData * (kSubBlockData + 1);

}  // namespace

int WriteGIF(std::FILE* stream, const std::uint8_t* pixels, std::int32_t width,
             std::int32_t height, const std::uint8_t* map, int b) {
    if (stream == nullptr) {
        std::fputs("WriteGIF: file not open for writing\n", stderr);
        return 1;
    }
    if (width <= 0 || height <= 0 || pixels == nullptr || map == nullptr ||
        b < nqxgif::kMinColourExponent || b > nqxgif::kMaxColourExponent)
        return 1;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    const int w0 = (b < nqxgif::kMinCodeSize ? nqxgif::kMinCodeSize : b) + 1;
    const std::uint32_t clear = 1u << (w0 - 1);
    const std::uint32_t end = clear + 1;

    // Everything the loop touches is local, so the compiler keeps the coder
    // state in registers across the stores into the buffers.
    Slot table[kTableSlots];
    std::memset(table, 0, sizeof table);
    // memo[P] is (c << 12) | code for the string P + c that was last found or
    // added: in runs and gradients the next string is most often the one met
    // last time after the same prefix, and the memo answers without probing.
    // It holds only strings that are in the table: a root's entry is cleared
    // with the table, any other code's when the code is assigned.
    std::uint32_t memo[kCodeSpace];
    std::memset(memo, 0, sizeof memo);
    std::uint8_t raw[kRawCapacity];
    std::uint8_t framed[kFramedCapacity];
    std::uint8_t* put = raw;  // the byte that holds the accumulator's first bit

    std::uint32_t next_code = clear + 2;
    // Codes are written at width w.  The width changes right after a code has
    // been written: once the next free code has passed the limit (the largest
    // code the width can carry; 4096 at 12 bits, which the table never
    // reaches), and back to w0 after a clear code.  width_after is what w
    // becomes after the next code.
    int w = w0;
    int width_after = w0;
    std::uint32_t limit = (1u << w0) - 1;
    std::uint64_t acc = 0;  // bits not yet complete bytes: fewer than 8
    int nbits = 0;

    auto emit = [&](std::uint32_t code) {
        acc |= static_cast<std::uint64_t>(code) << nbits;
        nbits += w;
        store_bits(put, acc);
        put += nbits >> 3;
        acc >>= nbits & ~7;
        nbits &= 7;
        w = width_after;
    };
    auto add_code = [&](std::uint32_t code) {
        ++next_code;
        if (next_code > limit) [[unlikely]] {
            width_after = w + 1;
            limit = width_after == kMaxWidth ? kCodeSpace : (1u << width_after) - 1;
        }
        return code;
    };

    emit(clear);
    std::uint32_t prefix = map[pixels[0]];
    std::size_t n = 1;
    while (n < count) {
        // Hand whole sub-blocks to the stream once enough are gathered.
        if (put >= raw + kRawBytes) {
            const std::size_t whole = static_cast<std::size_t>(put - raw) / kSubBlockData * kSubBlockData;
            write_sub_blocks(stream, raw, whole, framed);
            std::memmove(raw, raw + whole, static_cast<std::size_t>(put - raw) - whole + 1);
            put -= whole;
        }
        const std::size_t chunk_end = count - n > kChunkPixels ? n + kChunkPixels : count;
        for (; n < chunk_end; ++n) {
            const std::uint32_t c = map[pixels[n]];
            const std::uint32_t remembered = memo[prefix] ^ (c << kKeyShift);
            if (remembered - 1 < kCodeSpace - 1) {
                prefix = remembered;
                continue;
            }
            const Slot tagged = ((c << kKeyShift) + prefix) << kKeyShift;
            int i = static_cast<int>((c << kHomeShift) ^ prefix);
            Slot slot = table[i];
            if (slot != kEmptySlot && !holds(slot, tagged)) {
                // Secondary probe: steps of 5003 - i, wrapping below 0.
                const int step = i == 0 ? 1 : kTableSlots - i;
                do {
                    i -= step;
                    if (i < 0) i += kTableSlots;
                    slot = table[i];
                } while (slot != kEmptySlot && !holds(slot, tagged));
            }
            if (slot != kEmptySlot) {
                memo[prefix] = (c << kKeyShift) | (slot ^ tagged);
                prefix = slot ^ tagged;
                continue;
            }
            // Not in the table: write the prefix, then add the string or, with
            // the table full, start over after a clear code at the full width.
            emit(prefix);
            if (next_code < kCodeSpace) [[likely]] {
                table[i] = tagged | next_code;
                memo[next_code] = 0;
                memo[prefix] = (c << kKeyShift) | add_code(next_code);
            } else {
                std::memset(table, 0, sizeof table);
                std::memset(memo, 0, clear * sizeof memo[0]);
                next_code = clear + 2;
                width_after = w0;
                limit = (1u << w0) - 1;
                emit(clear);
            }
            prefix = c;
        }
    }
    emit(prefix);
    emit(end);

    // The end code's last bits are in the byte at put.
    if (nbits > 0) ++put;
    write_sub_blocks(stream, raw, static_cast<std::size_t>(put - raw), framed);
    std::fflush(stream);
    return std::ferror(stream) ? -1 : 0;
}
