// GIF89a stream writer: one function per block of the stream that gifexport
// writes, and WriteGIF, the LZW encoder for a frame's image data.
//
// A stream is: signature, screen descriptor, looping extension (once); then
// per frame an optional graphic control extension, the image descriptor, an
// optional local colour table, the code-size byte, WriteGIF's data
// sub-blocks and the block terminator; then the trailer.
//
// b is the colour-table exponent (1 to 8): a colour table has 2^b entries.
// The block writers take a b outside 1..8 as the nearest of the two.
// Every block writer gives 0, or -1 when the stream took fewer bytes than it
// was given.
#ifndef NQX_UTIL_GIF_ENCODER_H
#define NQX_UTIL_GIF_ENCODER_H

#include <cstdint>
#include <cstdio>

namespace nqxgif {

constexpr int kMinColourExponent = 1;
constexpr int kMaxColourExponent = 8;
// Smallest LZW root width a GIF code-size byte may give.
constexpr int kMinCodeSize = 2;

// "GIF89a".
int put_signature(std::FILE* out);
// Logical screen of width x height (low 16 bits each), no global colour table,
// colour resolution 8 bits, table size field b-1.
int put_screen_descriptor(std::FILE* out, std::int32_t width, std::int32_t height, int b);
// Application extension that makes viewers loop the frames without end.
int put_loop_extension(std::FILE* out);
// Graphic control extension: leave the frame in place, no transparency,
// delay in hundredths of a second (low 16 bits).
int put_graphic_control(std::FILE* out, std::int32_t delay);
// Image descriptor at offset (0, 0); with local_table it announces a local
// colour table of 2^b entries, which put_colour_table must write next.
int put_image_descriptor(std::FILE* out, std::int32_t width, std::int32_t height,
                         bool local_table, int b);
// The first 2^b (red, green, blue) triples of rgb (at least 3 * 2^b bytes).
int put_colour_table(std::FILE* out, const std::uint8_t* rgb, int b);
// LZW minimum code size: b, but at least 2.
int put_code_size(std::FILE* out, int b);
// Block terminator after a frame's image data.
int put_terminator(std::FILE* out);
// End of the stream.
int put_trailer(std::FILE* out);

}  // namespace nqxgif

// Encodes width x height pixels (row after row) as a frame's image data: each
// pixel byte p is written as map[p], which must be below 2^max(b, 2).  Writes
// the LZW codes in data sub-blocks of at most 254 bytes and flushes the stream.
// Gives 1 without a stream (after a message on standard error), for an image
// of no pixels, and for b outside 1..8, with nothing written; -1 when the
// stream's error indicator is set afterwards; otherwise 0.
int WriteGIF(std::FILE* stream, const std::uint8_t* pixels, std::int32_t width,
             std::int32_t height, const std::uint8_t* map, int b);

#endif
