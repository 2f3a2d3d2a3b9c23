// The C-side stubs of the Fortran dataset interface: each takes its
// arguments as fbridge hands them on (Fortran's conventions: every visible
// argument by address, hidden character lengths by value as size_t, for the
// bridged calls 32-bit copies of some lengths by address) and does its work
// through mfnqx.
//
// Rules every stub keeps:
//   - strings from Fortran are blank-padded and unterminated, and may be
//     read-only literals: h bytes are copied, cut at the first NUL, trailing
//     blanks dropped, the caller's bytes never written;
//   - strings to Fortran are truncated to h bytes and blank-padded, never
//     terminated;
//   - Fortran arrays are column-major: every per-dimension array (sizes,
//     start, stride, edge, chunk lengths, chunk origins) is reversed, so that
//     A(i, j, k) of Fortran is data[k][j][i] of C; indexes stay 0-based;
//   - a hidden length above 2^31 - 1 is refused with NQX_E_BAD_ARGS;
//   - one process-wide lock: the dataset library is single-threaded (its
//     error stack is per thread, so each caller reads its own failures);
//   - a failing stub pushes NQX_E_FORTRAN_CALL under its own name, after the
//     reason the library pushed (or the stub found for it); an argument the
//     stub refuses itself gives NQX_E_BAD_ARGS alone.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "mfnqx.h"
#include "nqx_sd_records.h"
#include "api_guard.h"

#define FCSTUB_API extern "C" __attribute__((visibility("default")))
// As NQX_API_CATCH, with the stub's own entry on top of the reason, as for
// every failing stub.
#define FCSTUB_CATCH(failure)                                              \
    catch (...) {                                                          \
        ::nqx_guard::push_caught(__func__, __FILE_NAME__, __LINE__);       \
        HEpush(NQX_E_FORTRAN_CALL, __func__, __FILE_NAME__, __LINE__);     \
        return failure;                                                    \
    }

namespace {

std::mutex g_lock;

constexpr size_t kMaxLength = 0x7fffffff;

// Holds the lock for one stub call and records its name for error entries,
// which name this file and the line that failed, as the library's do.
class Call {
public:
    using Where = std::source_location;
    explicit Call(const char *name) : guard_(g_lock), name_(name) { HEclear(); }
    // Pushes the stub's own entry and gives the failure result.
    int32_t fail(nqx_error_t code = NQX_E_FORTRAN_CALL, Where where = Where::current()) {
        HEpush(code, name_, __FILE_NAME__, static_cast<int32_t>(where.line()));
        return -1;
    }
    // A failure the stub found for the library: its reason, then the stub's
    // entry on top, as when the library pushed it.
    int32_t fail_for(nqx_error_t reason, Where where = Where::current()) {
        fail(reason, where);
        return fail(NQX_E_FORTRAN_CALL, where);
    }
    // A library result: -1 gets the stub's entry on top of the library's.
    int32_t check(int32_t result, Where where = Where::current()) {
        return result == -1 ? fail(NQX_E_FORTRAN_CALL, where) : result;
    }

private:
    std::lock_guard<std::mutex> guard_;
    const char *name_;
};

// A Fortran string as C text: cut at the first NUL, trailing blanks dropped.
std::optional<std::string> in_string(const void *p, size_t h) {
    if (h > kMaxLength) return std::nullopt;
    if (h > 0 && p == nullptr) return std::nullopt;
    const char *s = static_cast<const char *>(p);
    size_t n = h == 0 ? 0 : static_cast<size_t>(std::find(s, s + h, '\0') - s);
    while (n > 0 && s[n - 1] == ' ') n--;
    return std::string(s, n);
}

// C text into a Fortran string of h bytes: truncated, blank-padded.
void out_string(void *p, size_t h, const char *text) {
    if (p == nullptr) return;
    char *d = static_cast<char *>(p);
    size_t n = std::min(std::strlen(text), h);
    std::memcpy(d, text, n);
    std::memset(d + n, ' ', h - n);
}

// Per-dimension arrays change order between Fortran and C.
std::array<int32_t, NQX_MAX_RANK> reversed(const int32_t *a, int32_t rank) {
    std::array<int32_t, NQX_MAX_RANK> r{};
    for (int32_t i = 0; i < rank; i++) r[static_cast<size_t>(i)] = a[rank - 1 - i];
    return r;
}

void copy_reversed(int32_t *out, const int32_t *in, int32_t rank) {
    for (int32_t i = 0; i < rank; i++) out[i] = in[rank - 1 - i];
}

int32_t rank_of(int32_t sds_id) {
    int32_t rank = -1;
    if (SDgetinfo(sds_id, nullptr, &rank, nullptr, nullptr, nullptr) != 0) return -1;
    return rank;
}

// The parameter words each compression type uses (nqx_comp_params), the
// words a Fortran caller's array holds for it.
int32_t param_words(int32_t comp_type) {
    switch (comp_type) {
    case NQX_COMP_NBIT: return 5;
    case NQX_COMP_SKPHUFF:
    case NQX_COMP_DEFLATE: return 1;
    case NQX_COMP_SZIP:
    case NQX_COMP_JPEG: return 4;
    default: return 0;
    }
}

nqx_comp_params params_from(int32_t comp_type, const int32_t *words) {
    nqx_comp_params p{};
    for (int32_t i = 0; i < param_words(comp_type); i++) p.words[i] = words[i];
    return p;
}

// Reads an output string of at most n bytes into a buffer of n + 1.
struct TextBuffer {
    std::vector<char> bytes;
    bool make(size_t n) {
        try {
            bytes.assign(n + 1, '\0');
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }
    char *data() { return bytes.data(); }
};

// The strings of a dataset or dimension into Fortran strings: each read on
// its own, through `get` with the other buffers null, into a buffer as long
// as the shortest of its Fortran string, the caller's limit and the longest
// string the library keeps, so that only what can be written is allocated.
template <size_t N, class Get>
int32_t strings_out(Call &c, const std::array<char *, N> &out, const std::array<size_t, N> &hs,
                    const int32_t *max_len, Get get) {
    if (*max_len < 0 || *std::max_element(hs.begin(), hs.end()) > kMaxLength) return c.fail(NQX_E_BAD_ARGS);
    std::array<TextBuffer, N> b;
    for (size_t i = 0; i < N; i++) {
        size_t n = std::min({hs[i], static_cast<size_t>(*max_len), size_t{NQX_SD_MAX_TEXT}});
        if (!b[i].make(n)) return c.fail(NQX_E_NO_MEMORY);
        std::array<char *, N> one{};
        one[i] = b[i].data();
        if (get(one.data(), static_cast<int32_t>(n + 1)) != 0) return c.fail();
    }
    for (size_t i = 0; i < N; i++) out_string(out[i], hs[i], b[i].data());
    return 0;
}

}  // namespace

// ---- files -------------------------------------------------------------------

FCSTUB_API int32_t SCSTART(const char *name, const int32_t *access, int32_t * /*len1*/, size_t h1) try {
    Call c("SCSTART");
    auto path = in_string(name, h1);
    if (!path) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDstart(path->c_str(), *access));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGETFNAME(const int32_t *sd_id, char *name, int32_t * /*len1*/, size_t h1) try {
    Call c("SCGETFNAME");
    if (h1 > kMaxLength) return c.fail(NQX_E_BAD_ARGS);
    int32_t full = SDgetfilename(*sd_id, nullptr, 0);
    if (full < 0) return c.fail();
    TextBuffer buf;
    if (!buf.make(static_cast<size_t>(full))) return c.fail(NQX_E_NO_MEMORY);
    if (SDgetfilename(*sd_id, buf.data(), full + 1) < 0) return c.fail();
    out_string(name, h1, buf.data());
    return full;
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGMAXOPENF(int32_t *current_max, int32_t *system_max) try {
    Call c("SCGMAXOPENF");
    return c.check(SDget_maxopenfiles(current_max, system_max));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGNUMOPENF(int32_t *count) try {
    Call c("SCGNUMOPENF");
    int32_t n = SDget_numopenfiles();
    if (n < 0) return c.fail();
    *count = n;
    return 0;
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCRMAXOPENF(const int32_t *requested) try {
    Call c("SCRMAXOPENF");
    return c.check(SDreset_maxopenfiles(*requested));
} FCSTUB_CATCH(-1)

// ---- datasets ----------------------------------------------------------------

FCSTUB_API int32_t SCN2INDEX(const int32_t *sd_id, const char *name, int32_t * /*len1*/, size_t h1) try {
    Call c("SCN2INDEX");
    auto n = in_string(name, h1);
    if (!n) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDnametoindex(*sd_id, n->c_str()));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCCREATE(const int32_t *sd_id, const char *name, const int32_t *number_type,
                            const int32_t *rank, const int32_t *dimsizes, int32_t * /*len1*/, size_t h1) try {
    Call c("SCCREATE");
    auto n = in_string(name, h1);
    if (!n || *rank < 0 || *rank > NQX_MAX_RANK) return c.fail(NQX_E_BAD_ARGS);
    auto dims = reversed(dimsizes, *rank);
    return c.check(SDcreate(*sd_id, n->c_str(), *number_type, *rank, dims.data()));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGINFO(const int32_t *sds_id, char *name, int32_t *rank, int32_t *dimsizes,
                           int32_t *number_type, int32_t *n_attrs, int32_t * /*len1*/, size_t h1) try {
    Call c("SCGINFO");
    if (h1 > kMaxLength) return c.fail(NQX_E_BAD_ARGS);
    char text[NQX_SD_NAME_MAX + 1] = {};
    int32_t r = 0;
    int32_t dims[NQX_MAX_RANK] = {};
    if (SDgetinfo(*sds_id, text, &r, dims, number_type, n_attrs) != 0) return c.fail();
    out_string(name, h1, text);
    *rank = r;
    copy_reversed(dimsizes, dims, std::clamp(r, 0, NQX_MAX_RANK));
    return 0;
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGNVARS_BYNAME(const int32_t *sd_id, const char *name, int32_t * /*len1*/,
                                   int32_t *n_vars, size_t h1) try {
    Call c("SCGNVARS_BYNAME");
    auto n = in_string(name, h1);
    if (!n) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDgetnumvars_byname(*sd_id, n->c_str(), n_vars));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCN2INDICES(const int32_t *sd_id, const char *name, int32_t * /*len1*/, int32_t *var_list,
                               int32_t *type_list, const int32_t *n_vars, size_t h1) try {
    Call c("SCN2INDICES");
    auto n = in_string(name, h1);
    if (!n || *n_vars < 0) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDnametoindices(*sd_id, n->c_str(), var_list, type_list, *n_vars));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCCHEMPTY(const int32_t *sds_id, int32_t *flag) try {
    Call c("SCCHEMPTY");
    return c.check(SDcheckempty(*sds_id, flag));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGETNAMELEN(const int32_t *id, int32_t *name_len) try {
    Call c("SCGETNAMELEN");
    return c.check(SDgetnamelen(*id, name_len));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCIDTYPE(const int32_t *id, int32_t *type) try {
    Call c("SCIDTYPE");
    *type = SDidtype(*id);
    return 0;
} FCSTUB_CATCH(-1)

// ---- strings -----------------------------------------------------------------

FCSTUB_API int32_t SCSDATSTR(const int32_t *sds_id, const char *label, const char *unit, const char *format,
                             const char *coordsys, int32_t *, int32_t *, int32_t *, int32_t *, size_t h1,
                             size_t h2, size_t h3, size_t h4) try {
    Call c("SCSDATSTR");
    auto l = in_string(label, h1), u = in_string(unit, h2), f = in_string(format, h3), s = in_string(coordsys, h4);
    if (!l || !u || !f || !s) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDsetdatastrs(*sds_id, l->c_str(), u->c_str(), f->c_str(), s->c_str()));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGDATSTRS(const int32_t *sds_id, char *label, char *unit, char *format, char *coordsys,
                              int32_t *, int32_t *, int32_t *, int32_t *, const int32_t *max_len, size_t h1,
                              size_t h2, size_t h3, size_t h4) try {
    Call c("SCGDATSTRS");
    return strings_out<4>(c, {label, unit, format, coordsys}, {h1, h2, h3, h4}, max_len,
                          [&](char *const *b, int32_t n) {
                              return SDgetdatastrs(*sds_id, b[0], b[1], b[2], b[3], n);
                          });
} FCSTUB_CATCH(-1)

// ---- dimensions --------------------------------------------------------------

FCSTUB_API int32_t SCSDIMNAME(const int32_t *dim_id, const char *name, int32_t *, size_t h1) try {
    Call c("SCSDIMNAME");
    auto n = in_string(name, h1);
    if (!n) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDsetdimname(*dim_id, n->c_str()));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCSDIMSTR(const int32_t *dim_id, const char *label, const char *unit, const char *format,
                             int32_t *, int32_t *, int32_t *, size_t h1, size_t h2, size_t h3) try {
    Call c("SCSDIMSTR");
    auto l = in_string(label, h1), u = in_string(unit, h2), f = in_string(format, h3);
    if (!l || !u || !f) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDsetdimstrs(*dim_id, l->c_str(), u->c_str(), f->c_str()));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGDIMSTRS(const int32_t *dim_id, char *label, char *unit, char *format, int32_t *,
                              int32_t *, int32_t *, const int32_t *max_len, size_t h1, size_t h2, size_t h3) try {
    Call c("SCGDIMSTRS");
    return strings_out<3>(c, {label, unit, format}, {h1, h2, h3}, max_len, [&](char *const *b, int32_t n) {
        return SDgetdimstrs(*dim_id, b[0], b[1], b[2], n);
    });
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGDINFO(const int32_t *dim_id, char *name, int32_t *size, int32_t *number_type,
                            int32_t *n_attrs, int32_t *, size_t h1) try {
    Call c("SCGDINFO");
    if (h1 > kMaxLength) return c.fail(NQX_E_BAD_ARGS);
    char text[NQX_SD_NAME_MAX + 1] = {};
    if (SDdiminfo(*dim_id, text, size, number_type, n_attrs) != 0) return c.fail();
    out_string(name, h1, text);
    return 0;
} FCSTUB_CATCH(-1)

// ---- attributes --------------------------------------------------------------

namespace {

// Values from a character string: the library reads count values of the
// caller's number type, which must all lie in the string.  A type the library
// does not know is counted as one byte a value and left to it to refuse.
int32_t set_char_attr(Call &c, const int32_t *id, const char *name, const int32_t *nt, const int32_t *count,
                      const char *data, size_t h1, size_t h2) {
    auto n = in_string(name, h1);
    if (!n || h2 > kMaxLength || *count < 0) return c.fail(NQX_E_BAD_ARGS);
    int64_t bytes = int64_t{*count} * std::max(1, nqx_sd_type_size(*nt));
    if (static_cast<uint64_t>(bytes) > h2) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDsetattr(*id, n->c_str(), *nt, *count, data));
}

}  // namespace

FCSTUB_API int32_t SCSCATT(const int32_t *id, const char *name, const int32_t *nt, const int32_t *count,
                           const char *data, int32_t *, size_t h1, size_t h2) try {
    Call c("SCSCATT");
    return set_char_attr(c, id, name, nt, count, data, h1, h2);
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCSATTR(const int32_t *id, const char *name, const int32_t *nt, const int32_t *count,
                           const char *data, int32_t *, size_t h1, size_t h2) try {
    Call c("SCSATTR");
    return set_char_attr(c, id, name, nt, count, data, h1, h2);
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCSNATT(const int32_t *id, const char *name, const int32_t *nt, const int32_t *count,
                           const void *data, int32_t *, size_t h1) try {
    Call c("SCSNATT");
    auto n = in_string(name, h1);
    if (!n) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDsetattr(*id, n->c_str(), *nt, *count, data));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGAINFO(const int32_t *id, const int32_t *index, char *name, int32_t *nt, int32_t *count,
                            int32_t *, size_t h1) try {
    Call c("SCGAINFO");
    if (h1 > kMaxLength) return c.fail(NQX_E_BAD_ARGS);
    char text[NQX_SD_NAME_MAX + 1] = {};
    if (SDattrinfo(*id, *index, text, nt, count) != 0) return c.fail();
    out_string(name, h1, text);
    return 0;
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCFATTR(const int32_t *id, const char *name, int32_t *, size_t h1) try {
    Call c("SCFATTR");
    auto n = in_string(name, h1);
    if (!n) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDfindattr(*id, n->c_str()));
} FCSTUB_CATCH(-1)

// ---- storage -----------------------------------------------------------------

FCSTUB_API int32_t SCSEXTF(const int32_t *sds_id, const char *fname, const int32_t *offset, int32_t *,
                           size_t h1) try {
    Call c("SCSEXTF");
    auto n = in_string(fname, h1);
    if (!n) return c.fail(NQX_E_BAD_ARGS);
    return c.check(SDsetexternalfile(*sds_id, n->c_str(), *offset));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCSCHNK(const int32_t *sds_id, const int32_t *dim_lengths, const int32_t *comp_type,
                           const int32_t *comp_params) try {
    Call c("SCSCHNK");
    int32_t rank = rank_of(*sds_id);
    if (rank < 0) return c.fail();
    nqx_chunk_def def{};
    copy_reversed(def.chunk_lengths, dim_lengths, rank);
    int32_t flags = NQX_CHUNK;
    if (*comp_type != NQX_COMP_NONE) {
        flags |= NQX_COMP;
        def.comp.comp_type = *comp_type;
        def.comp.params = params_from(*comp_type, comp_params);
    }
    return c.check(SDsetchunk(*sds_id, &def, flags));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGICHNK(const int32_t *sds_id, int32_t *dim_lengths, int32_t *flags) try {
    Call c("SCGICHNK");
    int32_t rank = rank_of(*sds_id);
    if (rank < 0) return c.fail();
    nqx_chunk_def def{};
    if (SDgetchunkinfo(*sds_id, &def, flags) != 0) return c.fail();
    if (*flags & NQX_CHUNK) copy_reversed(dim_lengths, def.chunk_lengths, rank);
    return 0;
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCSCCHNK(const int32_t *sds_id, const int32_t *max_cache, const int32_t *flags) try {
    Call c("SCSCCHNK");
    return c.check(SDsetchunkcache(*sds_id, *max_cache, *flags));
} FCSTUB_CATCH(-1)

namespace {

// A chunk's origin in C order, or a failure pushed under the stub's name.
// With `room` (the hidden length of a character chunk) also checks that a
// whole chunk fits in it, so that no string is read or written past its end;
// data that is not chunked has no chunk to fit, and gets the library's reason.
std::optional<std::array<int32_t, NQX_MAX_RANK>> chunk_origin(Call &c, int32_t sds_id, const int32_t *origin,
                                                              const size_t *room) {
    int32_t rank = 0, nt = 0;
    if (room != nullptr && *room > kMaxLength) {
        c.fail(NQX_E_BAD_ARGS);
        return std::nullopt;
    }
    if (SDgetinfo(sds_id, nullptr, &rank, nullptr, &nt, nullptr) != 0) {
        c.fail();
        return std::nullopt;
    }
    if (room != nullptr) {
        nqx_chunk_def def{};
        int32_t flags = 0;
        if (SDgetchunkinfo(sds_id, &def, &flags) != 0) {
            c.fail();
            return std::nullopt;
        }
        if (!(flags & NQX_CHUNK)) {
            c.fail_for(NQX_E_NOT_CHUNKED);
            return std::nullopt;
        }
        int64_t bytes = nqx_sd_type_size(nt);
        for (int32_t i = 0; i < rank; i++) bytes *= def.chunk_lengths[i];
        if (static_cast<uint64_t>(bytes) > *room) {
            c.fail(NQX_E_BAD_ARGS);
            return std::nullopt;
        }
    }
    return reversed(origin, rank);
}

}  // namespace

FCSTUB_API int32_t SCWCHNK(const int32_t *sds_id, const int32_t *origin, const void *data) try {
    Call c("SCWCHNK");
    auto o = chunk_origin(c, *sds_id, origin, nullptr);
    return o ? c.check(SDwritechunk(*sds_id, o->data(), data)) : -1;
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCRCHNK(const int32_t *sds_id, const int32_t *origin, void *data) try {
    Call c("SCRCHNK");
    auto o = chunk_origin(c, *sds_id, origin, nullptr);
    return o ? c.check(SDreadchunk(*sds_id, o->data(), data)) : -1;
} FCSTUB_CATCH(-1)

// Character chunks carry their length: a string shorter than a chunk is
// refused.
FCSTUB_API int32_t SCWCCHNK(const int32_t *sds_id, const int32_t *origin, const char *data, size_t h) try {
    Call c("SCWCCHNK");
    auto o = chunk_origin(c, *sds_id, origin, &h);
    return o ? c.check(SDwritechunk(*sds_id, o->data(), data)) : -1;
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCRCCHNK(const int32_t *sds_id, const int32_t *origin, char *data, size_t h) try {
    Call c("SCRCCHNK");
    auto o = chunk_origin(c, *sds_id, origin, &h);
    return o ? c.check(SDreadchunk(*sds_id, o->data(), data)) : -1;
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCSCOMPRESS(const int32_t *sds_id, const int32_t *comp_type, const int32_t *comp_params) try {
    Call c("SCSCOMPRESS");
    nqx_comp_params p = params_from(*comp_type, comp_params);
    return c.check(SDsetcompress(*sds_id, *comp_type, &p));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t SCGCOMPRESS(const int32_t *sds_id, int32_t *comp_type, int32_t *comp_params) try {
    Call c("SCGCOMPRESS");
    nqx_comp_params p{};
    if (SDgetcompinfo(*sds_id, comp_type, &p) != 0) return c.fail();
    for (int32_t i = 0; i < param_words(*comp_type); i++) comp_params[i] = p.words[i];
    return 0;
} FCSTUB_CATCH(-1)

// ---- calls the Fortran module adds -------------------------------------------
// Not among fbridge's entry points: without them a Fortran program could not
// select a dataset, move its values or end what it started.  Same rules as
// the stubs.

FCSTUB_API int32_t nqxf_sdend(const int32_t *sd_id) try {
    Call c("nqxf_sdend");
    return c.check(SDend(*sd_id));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t nqxf_sdselect(const int32_t *sd_id, const int32_t *index) try {
    Call c("nqxf_sdselect");
    return c.check(SDselect(*sd_id, *index));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t nqxf_sdendaccess(const int32_t *sds_id) try {
    Call c("nqxf_sdendaccess");
    return c.check(SDendaccess(*sds_id));
} FCSTUB_CATCH(-1)

namespace {

struct Slab {
    std::array<int32_t, NQX_MAX_RANK> start{}, stride{}, edge{};
};

bool slab_of(int32_t sds_id, const int32_t *start, const int32_t *stride, const int32_t *edge, Slab &s) {
    int32_t rank = rank_of(sds_id);
    if (rank < 0) return false;
    s.start = reversed(start, rank);
    s.stride = reversed(stride, rank);
    s.edge = reversed(edge, rank);
    return true;
}

}  // namespace

FCSTUB_API int32_t nqxf_sdwritedata(const int32_t *sds_id, const int32_t *start, const int32_t *stride,
                                    const int32_t *edge, const void *data) try {
    Call c("nqxf_sdwritedata");
    Slab s;
    if (!slab_of(*sds_id, start, stride, edge, s)) return c.fail();
    return c.check(SDwritedata(*sds_id, s.start.data(), s.stride.data(), s.edge.data(), data));
} FCSTUB_CATCH(-1)

FCSTUB_API int32_t nqxf_sdreaddata(const int32_t *sds_id, const int32_t *start, const int32_t *stride,
                                   const int32_t *edge, void *data) try {
    Call c("nqxf_sdreaddata");
    Slab s;
    if (!slab_of(*sds_id, start, stride, edge, s)) return c.fail();
    return c.check(SDreaddata(*sds_id, s.start.data(), s.stride.data(), s.edge.data(), data));
} FCSTUB_CATCH(-1)

// The error stack is the calling thread's own: read without the lock, and
// without clearing it.
FCSTUB_API void nqxf_heprint(void) { HEprint(stderr, 0); }

FCSTUB_API int32_t nqxf_hevalue(const int32_t *level) { return HEvalue(*level); }
