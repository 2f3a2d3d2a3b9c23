// Small pieces that several programs of the suite need.  Kept out of the
// programs' own modules so that util/ holds one module per program.
#ifndef NQX_UTIL_PROGSUPPORT_H
#define NQX_UTIL_PROGSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace nqxprog {

// True when both paths name one existing file (same device and inode).  A
// missing path is never the same file as anything.
bool same_file(const char *a, const char *b);

// True when `other` is the NQX file `nqx` itself or the external file of one
// of its elements (found as the library finds it: the stored path, then a
// relative one against the NQX file's directory), so that writing `other`
// would destroy what `nqx` holds.
bool refers_to(const char *nqx, const char *other);

// Reads a number as atoi does (leading blanks, an optional sign, decimal
// digits, anything after them ignored, 0 when there are no digits), but gives
// no value when the number does not fit in 32 bits, so that callers can refuse
// it instead of using a wrapped value.
std::optional<int32_t> atoi32(const char *text);

// Like atoi32, with a value beyond 32 bits reported as `out_of_range`.
int32_t atoi32_or(const char *text, int32_t out_of_range);

// The program's name for messages: the last path component of argv[0], or
// `fallback` when the command line has no argv[0] (argc == 0) or it is empty.
const char *program_name(int argc, char **argv, const char *fallback);

// A heap buffer for a whole image, released with std::free.  Large buffers are
// aligned for huge pages and marked for them: filling hundreds of megabytes
// otherwise spends most of its time in page faults.  Null when there is not
// enough memory; a size of 0 still gives a buffer.
struct FreeDeleter {
    void operator()(void *p) const;
};
template <class T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;
void *allocate_image_bytes(size_t bytes);
template <class T>
Buffer<T> allocate_image(size_t count) {
    return Buffer<T>(static_cast<T *>(allocate_image_bytes(count * sizeof(T))));
}

}  // namespace nqxprog

#endif
