// Opens the input read only and exercises every special element it holds:
// whole reads, seeks back and forth with reads, the special information, and
// for a chunked element every chunk by its coordinates.  Nothing may crash,
// hang, leak or read outside a buffer, and every read stays within its
// buffer's length.  Work per input is capped so that a legitimately large
// declared size cannot time out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "nqx.h"

namespace {

constexpr int kMaxElements = 128;           // DDs looked at per input
constexpr int32_t kMaxRead = 1 << 22;       // bytes read per element
constexpr int32_t kPiece = 1 << 16;         // bytes per Hread
constexpr int32_t kMaxChunkBytes = 1 << 22; // chunks read only up to this size
constexpr int kMaxChunks = 512;             // chunks read per element


// Reads at most `limit` bytes from the current position; the bytes read.
int32_t read_on(int32_t aid, int32_t limit) {
    uint8_t *buf = fuzz::scratch(kPiece);
    int32_t total = 0;
    while (total < limit) {
        int32_t n = Hread(aid, std::min(kPiece, limit - total), buf);
        if (n < 0) break;
        if (n > kPiece) std::abort();
        if (n == 0) break;
        total += n;
    }
    return total;
}

// Seeks with reads by every kind of offset.  A read before the decoder's
// position restarts a compressed element's decoding, so the order keeps the
// restarts near the start of the data and the long reads forward: one pass
// up to the end, after the caller's whole read.  Reading from the start again
// after a restart is left to the caller's last read.
void seek_and_read(int32_t aid, int32_t length) {
    uint8_t b[16];
    auto read_at = [&](int32_t p) {
        if (Hseek(aid, p, NQX_SEEK_SET) == 0) {
            int32_t n = Hread(aid, static_cast<int32_t>(sizeof b), b);
            if (n > static_cast<int32_t>(sizeof b)) std::abort();
        }
    };
    read_at(0);
    Hseek(aid, -2, NQX_SEEK_CUR);
    Hread(aid, 2, b);
    for (int32_t p : {1, length / 3, length / 2}) read_at(p);
    Hseek(aid, -1, NQX_SEEK_END);
    Hread(aid, 1, b);
    for (int32_t p : {length, length + 1, -1}) read_at(p);
}

// Reads the chunks in row-major order of their coordinates.  The number of
// chunks along each dimension is not given, so each coordinate runs until the
// library refuses it as out of range.
void read_chunks(int32_t aid, const nqx_special_info &info) {
    if (info.ndims < 0 || info.ndims > NQX_MAX_RANK) std::abort();
    if (info.chunk_size <= 0 || info.chunk_size > kMaxChunkBytes) return;
    uint8_t *buf = fuzz::scratch(static_cast<size_t>(info.chunk_size));
    int32_t origin[NQX_MAX_RANK] = {};
    const int rank = info.ndims;
    int reads = 0;
    while (reads++ < kMaxChunks) {
        int rc = HMCreadchunk(aid, origin, buf);
        bool out_of_range = rc != 0 && HEvalue(1) == NQX_E_BAD_ARGS;
        if (rank == 0) break;
        if (!out_of_range) {
            origin[rank - 1]++;
            continue;
        }
        // Carry: the first dimension (from the last) whose coordinate is not 0
        // overflowed; reset it and move the one before it on.
        int d = rank - 1;
        while (d >= 0 && origin[d] == 0) d--;
        if (d <= 0) break;  // past the last chunk (or none at all)
        origin[d] = 0;
        origin[d - 1]++;
    }
    const int32_t bad[NQX_MAX_RANK] = {-1};
    HMCreadchunk(aid, bad, buf);
    HMCreadchunk(aid, nullptr, buf);
}

void exercise(int32_t fid, uint16_t tag, uint16_t ref) {
    int32_t aid = Hstartread(fid, tag, ref);
    if (aid == -1) return;
    int32_t length = 0;
    int16_t special = 0;
    // A special element whose header cannot be read fails the inquiry (and
    // reports the DD's length, which may be anything): then read blind.
    const bool known = Hinquire(aid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr,
                                &special) == 0;
    if (!known) length = kPiece;
    if (length < 0) std::abort();
    nqx_special_info info;
    std::memset(&info, 0, sizeof info);
    const bool described = HDget_special_info(aid, &info) == 0;
    int32_t got = read_on(aid, std::min(length, kMaxRead));
    if (known && got > length) std::abort();
    seek_and_read(aid, length);
    if (described && info.key == NQX_SPECIAL_CHUNKED) read_chunks(aid, info);
    // Reading again after the chunk reads: the caches must agree with a fresh walk.
    Hseek(aid, 0, NQX_SEEK_SET);
    read_on(aid, std::min(length, kPiece));
    if (described) std::free(info.cdims);
    Hendaccess(aid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = fuzz::input_path(data, size);
    int32_t fid = Hopen(path, NQX_ACC_READ, 0);
    if (fid == -1) return 0;
    struct Element {
        uint16_t tag, ref;
    };
    std::vector<Element> elements;
    int32_t walk = Hstartread(fid, NQX_WILDCARD, NQX_WILDCARD);
    if (walk != -1) {
        do {
            uint16_t tag = 0, ref = 0;
            int16_t special = 0;
            if (Hinquire(walk, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, &special) != 0)
                continue;
            // Plain elements are fuzzed by open_walk; here the special ones
            // and the internal elements they point at.
            if (tag != NQX_TAG_NULL && (special != NQX_SPECIAL_NONE || NQX_IS_SPECIAL_TAG(tag)))
                elements.push_back({tag, ref});
        } while (elements.size() < kMaxElements && Hnextread(walk, 0, 0, NQX_SEEK_CUR) == 0);
        Hendaccess(walk);
    }
    for (const Element &e : elements) exercise(fid, e.tag, e.ref);
    // Two accesses on one element at once share nothing they should not.
    if (!elements.empty()) {
        int32_t a = Hstartread(fid, elements[0].tag, elements[0].ref);
        int32_t b = Hstartread(fid, elements[0].tag, elements[0].ref);
        uint8_t x[64];
        if (a != -1) Hread(a, sizeof x, x);
        if (b != -1) Hread(b, sizeof x, x);
        if (a != -1) Hread(a, sizeof x, x);
        if (b != -1) Hendaccess(b);
        if (a != -1) Hendaccess(a);
    }
    Hclose(fid);
    fuzz::end_input();
    return 0;
}
