/*
 * Helper routines for command-line programs that handle NQX files, raw palettes and image buffers.
 * Before a program overwrites a file, the path checks tell whether that file is the NQX file
 * itself or one that its external elements name; the walk that collects those paths runs at most
 * once per object and its result is kept. The remaining helpers are independent of each other:
 * number parsing, aligned allocation, palette conversion and I/O, and file name templates. They
 * report failure through return values, so callers must check them.
 */
#include "progsupport.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "nqx.h"

namespace nqxprog {

// Compares device and inode rather than text, so links and different spellings of one path match.
// If either file cannot be examined, the answer is false.
bool same_file(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The flag is set and the NQX path stored before the open, so a file that does not open is still
// matched against itself, and the walk is not tried again.
void ReferredFiles::gather() {
    gathered_ = true;
    paths_.push_back(nqx_);
    const int32_t fid = Hopen(nqx_.c_str(), NQX_ACC_READ, 0);
    if (fid == -1) return;
    const std::filesystem::path directory = std::filesystem::path(nqx_).parent_path();
    // Many elements may share one external file: each path is kept once.
    std::set<std::string> seen;
    auto keep = [&](std::string path) {
        if (seen.insert(path).second) paths_.push_back(std::move(path));
    };
    const int32_t walk = Hstartread(fid, NQX_TAG_WILDCARD, NQX_WILDCARD);
    for (int32_t more = walk == -1 ? -1 : 0; more != -1;
         more = Hnextread(walk, NQX_TAG_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR)) {
        uint16_t tag = 0, ref = 0;
        if (Hinquire(walk, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr) == -1 ||
            !NQX_IS_SPECIAL_TAG(tag))
            continue;
        // A second access looks at the element, leaving the walk's own access in place for the
        // next step.
        const int32_t aid = Hstartread(fid, tag, ref);
        if (aid == -1) continue;
        nqx_special_info info;
        std::memset(&info, 0, sizeof info);
        if (HDget_special_info(aid, &info) != -1 && info.key == NQX_SPECIAL_EXTERNAL &&
            info.path != nullptr) {
            const std::filesystem::path path(info.path);
            // A relative path is kept both as written, which resolves against the working
            // directory, and joined to the NQX file's directory: "x.bin" named in "data/a.nqx"
            // yields "x.bin" and "data/x.bin".
            keep(path.string());
            if (path.is_relative()) keep((directory / path).string());
        }
        // The memset above makes this harmless when no cdims was filled in.
        std::free(info.cdims);
        Hendaccess(aid);
    }
    if (walk != -1) Hendaccess(walk);
    Hclose(fid);
}

bool ReferredFiles::contain(const char *other) {
    // A missing file destroys nothing: the NQX file need not be walked.
    struct stat so, sp;
    if (other == nullptr || ::stat(other, &so) != 0) return false;
    if (!gathered_) gather();
    for (const std::string &path : paths_)
        if (::stat(path.c_str(), &sp) == 0 && sp.st_dev == so.st_dev && sp.st_ino == so.st_ino)
            return true;
    return false;
}

// Builds a fresh object, and so may walk the file, on each call; for several questions about one
// file, keep a ReferredFiles.
bool refers_to(const char *nqx, const char *other) {
    return nqx != nullptr && ReferredFiles(nqx).contain(other);
}

// Null or text without digits gives 0, and parsing stops at the first non-digit; only a value
// outside 32 bits gives nullopt.
std::optional<int32_t> atoi32(const char *text) {
    if (text == nullptr) return 0;
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Accumulate in 64 bits and stop as soon as the value leaves 32 bits, so
    // that numbers of any length are handled without overflow.
    int64_t value = 0;
    // One above INT32_MAX, so the digits of -2147483648 pass the loop; the check after the sign is
    // applied then refuses +2147483648.
    constexpr int64_t limit = int64_t{INT32_MAX} + 1;
    for (; std::isdigit(static_cast<unsigned char>(*p)); p++) {
        value = value * 10 + (*p - '0');
        if (value > limit) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<int32_t>(value);
}

int32_t atoi32_or(const char *text, int32_t out_of_range) {
    return atoi32(text).value_or(out_of_range);
}

const char *program_name(int argc, char **argv, const char *fallback) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return fallback;
    return argv[0];
}

void *allocate_image_bytes(size_t bytes) {
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes < kHugePage) return std::malloc(bytes > 0 ? bytes : 1);
    // aligned_alloc wants a multiple of the alignment: 3 MiB becomes 4 MiB.
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // Near the top of size_t the addition wraps and gives a smaller result.
    if (rounded < bytes) return nullptr;
    void *p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
    // Only advice: where huge pages are not available nothing changes.
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

PixelBuffer alloc_pixels(std::int64_t size) {
    if (size < 1 || size > INT32_MAX) return nullptr;
    return allocate_image<std::uint8_t>(static_cast<size_t>(size));
}

void planar_to_interleaved(const std::uint8_t planar[kPaletteBytes],
                           std::uint8_t rgb[kPaletteBytes]) {
    for (int i = 0; i < kPaletteEntries; i++)
        for (int c = 0; c < 3; c++) rgb[3 * i + c] = planar[c * kPaletteEntries + i];
}

void interleaved_to_planar(const std::uint8_t rgb[kPaletteBytes],
                           std::uint8_t planar[kPaletteBytes]) {
    for (int i = 0; i < kPaletteEntries; i++)
        for (int c = 0; c < 3; c++) planar[c * kPaletteEntries + i] = rgb[3 * i + c];
}

// A short file succeeds with its missing planar bytes read as zero; on failure rgb is left
// untouched.
PaletteRead read_raw_palette(const char *path, std::uint8_t rgb[kPaletteBytes]) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return PaletteRead::open_failed;
    std::uint8_t planar[kPaletteBytes] = {};
    std::size_t got = std::fread(planar, 1, kPaletteBytes, f);
    // A directory opens fine and fails only here; a short count alone is a
    // short file.
    bool failed = got < kPaletteBytes && std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return PaletteRead::read_failed;
    planar_to_interleaved(planar, rgb);
    return PaletteRead::ok;
}

// Opening truncates an existing file, so a later failure leaves it incomplete.
PaletteWrite write_raw_palette(const char *path, const std::uint8_t rgb[kPaletteBytes]) {
    std::uint8_t planar[kPaletteBytes];
    interleaved_to_planar(rgb, planar);
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return PaletteWrite::open_failed;
    for (int c = 0; c < 3; c++) {
        if (std::fwrite(planar + c * kPaletteEntries, 1, kPaletteEntries, f) !=
            static_cast<std::size_t>(kPaletteEntries)) {
            std::fclose(f);
            return PaletteWrite::write_failed;
        }
    }
    // The bytes reach the file only here; a full disk shows up now.
    return std::fclose(f) == 0 ? PaletteWrite::ok : PaletteWrite::close_failed;
}

// Each run of '#', '@' or '%' becomes one number, zero-padded to the run's length but to at least
// three characters: with 7, "#" gives "007" and "#####" gives "00007". When the result is too
// long, name is left empty.
bool expand_template(const char *tmpl, std::int32_t number, std::int32_t first,
                     std::int32_t second, char name[kMaxExpandedName + 1]) {
    std::string out;
    for (const char *p = tmpl; *p != '\0' && out.size() <= kMaxExpandedName;) {
        char c = *p;
        if (c != '#' && c != '@' && c != '%') {
            out += c;
            p++;
            continue;
        }
        std::size_t run = 0;
        while (p[run] == c) run++;
        p += run;
        std::int32_t value = c == '#' ? number : c == '@' ? first : second;
        char digits[16];
        int n = std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(value));
        std::size_t width = static_cast<std::size_t>(n);
        // The zeros only: a run longer than any name is refused without
        // building it.
        if (run > width) out.append(std::min(run - width, kMaxExpandedName + 1), '0');
        out.append(digits, width);
    }
    name[0] = '\0';
    if (out.size() > kMaxExpandedName) return false;
    std::memcpy(name, out.c_str(), out.size() + 1);
    return true;
}

}  // namespace nqxprog
