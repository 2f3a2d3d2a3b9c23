#include "progsupport.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "nqx.h"

namespace nqxprog {

bool same_file(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool refers_to(const char *nqx, const char *other) {
    if (nqx == nullptr || other == nullptr) return false;
    if (same_file(nqx, other)) return true;
    struct stat so;
    if (::stat(other, &so) != 0) return false;
    const int32_t fid = Hopen(nqx, NQX_ACC_READ, 0);
    if (fid == -1) return false;
    const std::filesystem::path directory = std::filesystem::path(nqx).parent_path();
    bool found = false;
    const int32_t walk = Hstartread(fid, NQX_TAG_WILDCARD, NQX_WILDCARD);
    for (int32_t more = walk == -1 ? -1 : 0; more != -1 && !found;
         more = Hnextread(walk, NQX_TAG_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR)) {
        uint16_t tag = 0, ref = 0;
        if (Hinquire(walk, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr) == -1 ||
            !NQX_IS_SPECIAL_TAG(tag))
            continue;
        const int32_t aid = Hstartread(fid, tag, ref);
        if (aid == -1) continue;
        nqx_special_info info;
        std::memset(&info, 0, sizeof info);
        if (HDget_special_info(aid, &info) != -1 && info.key == NQX_SPECIAL_EXTERNAL &&
            info.path != nullptr) {
            const std::filesystem::path path(info.path);
            found = same_file(info.path, other) ||
                    (path.is_relative() && same_file((directory / path).c_str(), other));
        }
        std::free(info.cdims);
        Hendaccess(aid);
    }
    if (walk != -1) Hendaccess(walk);
    Hclose(fid);
    return found;
}

std::optional<int32_t> atoi32(const char *text) {
    if (text == nullptr) return 0;
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Accumulate in 64 bits and stop as soon as the value leaves 32 bits, so
    // that numbers of any length are handled without overflow.
    int64_t value = 0;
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
    const char *name = argv[0];
    for (const char *p = argv[0]; *p != '\0'; p++)
        if (*p == '/') name = p + 1;
    return *name != '\0' ? name : fallback;
}

void FreeDeleter::operator()(void *p) const { std::free(p); }

void *allocate_image_bytes(size_t bytes) {
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes < kHugePage) return std::malloc(bytes > 0 ? bytes : 1);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (rounded < bytes) return nullptr;
    void *p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
    // Only advice: where huge pages are not available nothing changes.
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

}  // namespace nqxprog
