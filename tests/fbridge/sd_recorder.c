/* A recording stand-in for the dataset library, built only for the tests:
 * the same soname and the names the stubs import.  Queries (SDgetinfo,
 * SDgetchunkinfo, SDgetcompinfo, SDget...strs) answer what the test set;
 * every other call records its name and arguments and succeeds, or fails
 * with -1 where it has nothing to give. */
#include "sd_recorder.h"

#include <string.h>

/* Keeps the names visible to the dynamic linker even when the rest is built hidden, so that the
   stubs can bind to them. */
#define EXPORT __attribute__((visibility("default")))

/* The single record behind all the calls. It has no lock, so the tests use it from one thread at a
   time. */
static sd_record rec;

/* Returns the same address each time, so a pointer from an earlier reset sees the new contents.
   Without a reset before each case, calls and text_calls would run on from the case before. */
EXPORT sd_record *sd_recorder_reset(void) {
    memset(&rec, 0, sizeof rec);
    rec.rank = 2;
    rec.number_type = NQX_NT_UINT8;
    return &rec;
}

/* strncpy fills the rest of its 31 bytes with zeros, so a short name fully replaces a longer one,
   and the last byte stays the zero that the reset wrote. */
static int32_t called(const char *name, int32_t result) {
    strncpy(rec.last, name, sizeof rec.last - 1);
    rec.calls++;
    return result;
}

/* The handle is not looked at, and a null output is skipped. Being a query, it leaves last and
   calls alone, so a stub may ask first and the test still counts only what follows. */
EXPORT int32_t SDgetinfo(int32_t sds_id, char *name, int32_t *rank, int32_t *dimsizes, int32_t *number_type,
                         int32_t *n_attrs) {
    if (name) strcpy(name, "recorded");
    if (rank) *rank = rec.rank;
    /* Writes rec.rank entries, so a test that raises the rank needs callers with room for as many. */
    if (dimsizes)
        for (int32_t i = 0; i < rec.rank; i++) dimsizes[i] = 8;
    if (number_type) *number_type = rec.number_type;
    if (n_attrs) *n_attrs = 0;
    return 0;
}

/* Copies all NQX_MAX_RANK lengths whatever the rank, and leaves the rest of *def as the caller had
   it. */
EXPORT int32_t SDgetchunkinfo(int32_t sds_id, nqx_chunk_def *def, int32_t *flags) {
    if (def) memcpy(def->chunk_lengths, rec.chunk_lengths, sizeof rec.chunk_lengths);
    if (flags) *flags = rec.chunk_flags;
    return 0;
}

/* Hands back every parameter word, including those the type does not use, so a test can see
   whether the stub passes on too many. */
EXPORT int32_t SDgetcompinfo(int32_t sds_id, int32_t *comp_type, nqx_comp_params *params) {
    if (comp_type) *comp_type = rec.comp_type;
    if (params) *params = rec.comp_params;
    return 0;
}

/* len counts the terminator: with len 4, "recorded text" becomes "rec" and a NUL. The test for len
   below 1 comes first because len - 1 would otherwise turn into a huge size_t. A null s gives an
   empty string. */
static void copy_text(const char *s, char *out, int32_t len) {
    if (out == NULL || len < 1) return;
    size_t n = s ? strlen(s) : 0;
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    if (n) memcpy(out, s, n);
    out[n] = '\0';
}

/* The length is noted before it is judged, so a refused call leaves its len too. Beyond four calls
   only the counter moves, which keeps the writes inside text_len. */
static int32_t texts(char *const *out, int n, int32_t len) {
    if (rec.text_calls < 4) rec.text_len[rec.text_calls] = len;
    rec.text_calls++;
    if (len < 1) return -1;
    for (int i = 0; i < n; i++) copy_text(rec.texts[i], out[i], len);
    return 0;
}

/* One len serves all four outputs, and null ones are skipped, so strings of different lengths can
   be fetched one per call. */
EXPORT int32_t SDgetdatastrs(int32_t sds_id, char *label, char *unit, char *format, char *coordsys, int32_t len) {
    char *out[4] = {label, unit, format, coordsys};
    return texts(out, 4, len);
}

EXPORT int32_t SDgetdimstrs(int32_t dim_id, char *label, char *unit, char *format, int32_t len) {
    char *out[3] = {label, unit, format};
    return texts(out, 3, len);
}

/* The values are not read here, so a fault on them comes from the stub itself. */
EXPORT int32_t SDsetattr(int32_t id, const char *name, int32_t number_type, int32_t count, const void *values) {
    rec.attr_type = number_type;
    rec.attr_count = count;
    return called("SDsetattr", 0);
}

EXPORT int32_t SDsetchunk(int32_t sds_id, const nqx_chunk_def *def, int32_t flags) {
    rec.chunk_def = *def;
    rec.chunk_def_flags = flags;
    return called("SDsetchunk", 0);
}

/* Stored where SDsetchunk puts its compression, so a test checks both calls in one place. The
   chunk flags are not touched. */
EXPORT int32_t SDsetcompress(int32_t sds_id, int32_t comp_type, const nqx_comp_params *params) {
    rec.chunk_def.comp.comp_type = comp_type;
    rec.chunk_def.comp.params = *params;
    return called("SDsetcompress", 0);
}

EXPORT int32_t SDwritechunk(int32_t sds_id, const int32_t *origin, const void *data) {
    return called("SDwritechunk", 0);
}

/* Succeeds without writing to data; a test can check that the call arrived, not what it read. */
EXPORT int32_t SDreadchunk(int32_t sds_id, const int32_t *origin, void *data) {
    return called("SDreadchunk", 0);
}

/* The rest of what the stubs import: recorded, and failing. */
#define REST(name, ...)                                 \
    EXPORT int32_t name(__VA_ARGS__) { return called(#name, -1); }
/* Each line expands to a whole function, hence no semicolons. The outputs are left unwritten. */
REST(SDattrinfo, int32_t a, int32_t b, char *c, int32_t *d, int32_t *e)
REST(SDcheckempty, int32_t a, int32_t *b)
REST(SDcreate, int32_t a, const char *b, int32_t c, int32_t d, const int32_t *e)
REST(SDdiminfo, int32_t a, char *b, int32_t *c, int32_t *d, int32_t *e)
REST(SDend, int32_t a)
REST(SDendaccess, int32_t a)
REST(SDfindattr, int32_t a, const char *b)
REST(SDget_maxopenfiles, int32_t *a, int32_t *b)
REST(SDget_numopenfiles, void)
REST(SDgetfilename, int32_t a, char *b, int32_t c)
REST(SDgetnamelen, int32_t a, int32_t *b)
REST(SDgetnumvars_byname, int32_t a, const char *b, int32_t *c)
REST(SDidtype, int32_t a)
REST(SDnametoindex, int32_t a, const char *b)
REST(SDnametoindices, int32_t a, const char *b, int32_t *c, int32_t *d, int32_t e)
REST(SDreaddata, int32_t a, const int32_t *b, const int32_t *c, const int32_t *d, void *e)
REST(SDreset_maxopenfiles, int32_t a)
REST(SDselect, int32_t a, int32_t b)
REST(SDsetchunkcache, int32_t a, int32_t b, int32_t c)
REST(SDsetdatastrs, int32_t a, const char *b, const char *c, const char *d, const char *e)
REST(SDsetdimname, int32_t a, const char *b)
REST(SDsetdimstrs, int32_t a, const char *b, const char *c, const char *d)
REST(SDsetexternalfile, int32_t a, const char *b, int32_t c)
REST(SDstart, const char *a, int32_t b)
REST(SDwritedata, int32_t a, const int32_t *b, const int32_t *c, const int32_t *d, const void *e)
