// Small pieces that several programs of the suite need.  Kept out of the
// programs' own modules so that util/ holds one module per program.
#ifndef NQX_UTIL_PROGSUPPORT_H
#define NQX_UTIL_PROGSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nqx.h"

namespace nqxprog {

// True when both paths name one existing file (same device and inode).  A
// missing path is never the same file as anything.
bool same_file(const char *a, const char *b);

// The files whose bytes the NQX file `nqx` holds its data in: the file itself
// and the external file of each of its elements (found as the library finds
// it: the stored path, then a relative one against the NQX file's directory).
// Gathered once, when first asked about a file that exists, so that a
// program writing many outputs walks the file at most once; each path is
// looked up again when asked about, as it may be made later.
class ReferredFiles {
public:
    explicit ReferredFiles(const char *nqx) : nqx_(nqx != nullptr ? nqx : "") {}
    // True when `other` is one of them (same device and inode), so that
    // writing `other` would destroy what the NQX file holds.
    bool contain(const char *other);

private:
    void gather();

    std::string nqx_;
    bool gathered_ = false;
    std::vector<std::string> paths_;
};

// ReferredFiles(nqx).contain(other), for a program with one output.
bool refers_to(const char *nqx, const char *other);

// Reads a number as atoi does (leading blanks, an optional sign, decimal
// digits, anything after them ignored, 0 when there are no digits), but gives
// no value when the number does not fit in 32 bits, so that callers can refuse
// it instead of using a wrapped value.
std::optional<int32_t> atoi32(const char *text);

// Like atoi32, with a value beyond 32 bits reported as `out_of_range`.
int32_t atoi32_or(const char *text, int32_t out_of_range);

// The program's name for its usage text: argv[0] as typed, directory part
// included, or `fallback` when the command line has no argv[0] (argc == 0)
// or it is empty.
const char *program_name(int argc, char **argv, const char *fallback);

// ---- Image buffers ------------------------------------------------------------
// A heap buffer for a whole image, released with std::free.  Large buffers are
// aligned for huge pages and marked for them: filling hundreds of megabytes of
// fresh small pages otherwise spends most of its time in page faults.  Null
// when there is not enough memory; a size of 0 still gives a buffer.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;
void *allocate_image_bytes(size_t bytes);
template <class T>
Buffer<T> allocate_image(size_t count) {
    return Buffer<T>(static_cast<T *>(allocate_image_bytes(count * sizeof(T))));
}
using PixelBuffer = Buffer<std::uint8_t>;
// The same for a size that must be 1 to 2^31 - 1 bytes (else null).
PixelBuffer alloc_pixels(std::int64_t size);

// ---- Raw palette files ----------------------------------------------------
// A raw palette file is 768 bytes, planar: the 256 red values, then the 256
// green ones, then the 256 blue ones.  The library takes and gives palettes
// interleaved instead: red, green, blue of entry 0, then of entry 1, ...
constexpr int kPaletteEntries = NQX_PALETTE_ENTRIES;
constexpr std::size_t kPaletteBytes = NQX_PALETTE_BYTES;

void planar_to_interleaved(const std::uint8_t planar[kPaletteBytes],
                           std::uint8_t rgb[kPaletteBytes]);
void interleaved_to_planar(const std::uint8_t rgb[kPaletteBytes],
                           std::uint8_t planar[kPaletteBytes]);

enum class PaletteRead { ok, open_failed, read_failed };
// Reads a raw palette file into interleaved form.  A file shorter than 768
// bytes leaves the missing bytes zero (black entries, or missing blue and
// green planes); a file that cannot be read (a directory, an I/O error) is
// read_failed.
PaletteRead read_raw_palette(const char *path, std::uint8_t rgb[kPaletteBytes]);

enum class PaletteWrite { ok, open_failed, write_failed, close_failed };
// Writes an interleaved palette as a raw palette file, replacing the file.
// Stops at the first plane not written whole.
PaletteWrite write_raw_palette(const char *path, const std::uint8_t rgb[kPaletteBytes]);

// ---- File-name templates -----------------------------------------------------
// Longest name a template may expand to (the name buffer holds one more byte).
constexpr std::size_t kMaxExpandedName = 255;

// Expands a template: every run of k '#' becomes `number`, of '@' `first`, of
// '%' `second`, each formatted with at least three digits ("%03d") and with
// zeros before it when k is longer; other characters are copied.  Gives false,
// with `name` left empty, when the name would be longer than kMaxExpandedName.
bool expand_template(const char *tmpl, std::int32_t number, std::int32_t first,
                     std::int32_t second, char name[kMaxExpandedName + 1]);

}  // namespace nqxprog

#endif
