/* A recording stand-in for mfnqx_fcstub, built only for the tests: the same
 * soname and version node, and all 34 SC names.  Each records the words it
 * received (registers and stack alike, read as sixteen integer arguments) and
 * returns the result the test set.  For the argument positions the test marks
 * as length copies it also reads the 32-bit value behind the address, then
 * writes over it, to show that the caller's own values are not reached. */
#include <stdint.h>
#include <string.h>

#define RECORDER_WORDS 16
#define EXPORT __attribute__((visibility("default")))

static char last_name[32];
static uintptr_t last_words[RECORDER_WORDS];
static int32_t last_copies[RECORDER_WORDS];
static uint32_t copy_mask;
static int32_t result_to_give;
static int32_t calls;

EXPORT void recorder_reset(uint32_t copy_positions, int32_t result) {
    memset(last_name, 0, sizeof last_name);
    memset(last_words, 0, sizeof last_words);
    memset(last_copies, 0, sizeof last_copies);
    copy_mask = copy_positions;
    result_to_give = result;
    calls = 0;
}
EXPORT const char *recorder_name(void) { return last_name; }
EXPORT uintptr_t recorder_word(int32_t i) { return last_words[i]; }
EXPORT int32_t recorder_copy(int32_t i) { return last_copies[i]; }
EXPORT int32_t recorder_calls(void) { return calls; }

static int32_t record(const char *name, const uintptr_t *w) {
    strncpy(last_name, name, sizeof last_name - 1);
    for (int i = 0; i < RECORDER_WORDS; i++) {
        last_words[i] = w[i];
        if (copy_mask & (1u << i)) {
            int32_t *copy = (int32_t *)w[i];
            last_copies[i] = *copy;
            *copy = 0x7777;
        }
    }
    calls++;
    return result_to_give;
}

#define STUB(name)                                                                          \
    EXPORT int32_t name(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, \
                        uintptr_t w5, uintptr_t w6, uintptr_t w7, uintptr_t w8, uintptr_t w9, \
                        uintptr_t w10, uintptr_t w11, uintptr_t w12, uintptr_t w13,          \
                        uintptr_t w14, uintptr_t w15) {                                      \
        uintptr_t w[RECORDER_WORDS] = {w0, w1, w2,  w3,  w4,  w5,  w6,  w7,                  \
                                       w8, w9, w10, w11, w12, w13, w14, w15};                \
        return record(#name, w);                                                            \
    }

STUB(SCCHEMPTY) STUB(SCCREATE) STUB(SCFATTR) STUB(SCGAINFO) STUB(SCGCOMPRESS)
STUB(SCGDATSTRS) STUB(SCGDIMSTRS) STUB(SCGDINFO) STUB(SCGETFNAME) STUB(SCGETNAMELEN)
STUB(SCGICHNK) STUB(SCGINFO) STUB(SCGMAXOPENF) STUB(SCGNUMOPENF) STUB(SCGNVARS_BYNAME)
STUB(SCIDTYPE) STUB(SCN2INDEX) STUB(SCN2INDICES) STUB(SCRCCHNK) STUB(SCRCHNK)
STUB(SCRMAXOPENF) STUB(SCSATTR) STUB(SCSCATT) STUB(SCSCCHNK) STUB(SCSCHNK)
STUB(SCSCOMPRESS) STUB(SCSDATSTR) STUB(SCSDIMNAME) STUB(SCSDIMSTR) STUB(SCSEXTF)
STUB(SCSNATT) STUB(SCSTART) STUB(SCWCCHNK) STUB(SCWCHNK)
