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

std::uint8_t table_size_field(int b) { return static_cast<std::uint8_t>((b - 1) & 0x07); }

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
    const std::size_t entries = std::size_t{1} << (table_size_field(b) + 1);
    return put_bytes(out, rgb, 3 * entries);
}

int put_code_size(std::FILE* out, int b) {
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
// Sub-blocks gathered before one write to the stream.
constexpr std::size_t kSubBlocksPerWrite = 64;

// A slot holds (key << 12) | code in one word, so a probe is one load.  Codes
// in the table are at least 6 (the first free code), so 0 never is an entry
// and marks an empty slot; an entry matches key when
// entry ^ (key << 12) is a code, that is 1 to 4095.
using Slot = std::uint32_t;
constexpr Slot kEmptySlot = 0;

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
    // state in registers across the byte stores into the output buffer.
    Slot table[kTableSlots];
    std::memset(table, 0, sizeof table);
    std::uint8_t out[(kSubBlockData + 1) * kSubBlocksPerWrite];
    std::uint8_t* const out_end = out + sizeof out;
    std::uint8_t* block = out;    // count byte of the sub-block being filled
    std::uint8_t* put = out + 1;  // next data byte

    std::uint32_t next_code = clear + 2;
    int w = w0;
    std::uint32_t limit = (1u << w0) - 1;
    bool clear_pending = false;
    std::uint64_t acc = 0;
    int nbits = 0;

    auto put_byte = [&](std::uint8_t byte) {
        *put++ = byte;
        if (static_cast<std::size_t>(put - block) == kSubBlockData + 1) {
            *block = static_cast<std::uint8_t>(kSubBlockData);
            block = put;
            if (block == out_end) {
                std::fwrite(out, 1, sizeof out, stream);
                block = out;
            }
            put = block + 1;
        }
    };
    auto emit = [&](std::uint32_t code) {
        acc |= static_cast<std::uint64_t>(code) << nbits;
        nbits += w;
        while (nbits >= 8) {
            put_byte(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            nbits -= 8;
        }
        if (clear_pending) {
            w = w0;
            limit = (1u << w0) - 1;
            clear_pending = false;
        } else if (next_code > limit) {
            ++w;
            limit = w == kMaxWidth ? kCodeSpace : (1u << w) - 1;
        }
    };

    emit(clear);
    std::uint32_t prefix = map[pixels[0]];
    for (std::size_t n = 1; n < count; ++n) {
        const std::uint32_t c = map[pixels[n]];
        const std::uint32_t key = (c << kKeyShift) + prefix;
        const Slot tagged = key << kKeyShift;
        int i = static_cast<int>((c << kHomeShift) ^ prefix);
        Slot slot = table[i];
        if ((slot ^ tagged) - 1 < kCodeSpace - 1) {
            prefix = slot ^ tagged;
            continue;
        }
        if (slot != kEmptySlot) {
            const int step = i == 0 ? 1 : kTableSlots - i;
            bool found = false;
            for (;;) {
                i -= step;
                if (i < 0) i += kTableSlots;
                slot = table[i];
                if ((slot ^ tagged) - 1 < kCodeSpace - 1) {
                    found = true;
                    break;
                }
                if (slot == kEmptySlot) break;
            }
            if (found) {
                prefix = slot ^ tagged;
                continue;
            }
        }
        emit(prefix);
        prefix = c;
        if (next_code < kCodeSpace) {
            table[i] = tagged | next_code;
            ++next_code;
        } else {
            std::memset(table, 0, sizeof table);
            next_code = clear + 2;
            clear_pending = true;
            emit(clear);
        }
    }
    emit(prefix);
    emit(end);

    while (nbits > 0) {
        put_byte(static_cast<std::uint8_t>(acc));
        acc >>= 8;
        nbits -= 8;
    }
    if (put - block > 1) {
        *block = static_cast<std::uint8_t>(put - block - 1);
        block = put;
    }
    std::fwrite(out, 1, static_cast<std::size_t>(block - out), stream);
    std::fflush(stream);
    return std::ferror(stream) ? -1 : 0;
}
