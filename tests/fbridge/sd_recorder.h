/* The recording stand-in of the dataset library (sd_recorder.c), as the
 * stubs' tests see it: what the stubs handed the library, and what the
 * stand-in answers. */
#ifndef SD_RECORDER_H
#define SD_RECORDER_H

#include <stdint.h>

#include "mfnqx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sd_record {
    /* What a dataset query answers. */
    int32_t rank, number_type, chunk_flags, comp_type;
    int32_t chunk_lengths[NQX_MAX_RANK];
    nqx_comp_params comp_params;
    const char *texts[4]; /* SDgetdatastrs, SDgetdimstrs */
    /* What the last calls were given. */
    char last[32];        /* the last call other than a query */
    int32_t calls;        /* calls other than queries          */
    int32_t attr_type, attr_count;
    nqx_chunk_def chunk_def;
    int32_t chunk_def_flags;
    int32_t text_len[4];  /* len of each SDget...strs call, in order */
    int32_t text_calls;
} sd_record;

/* The record, reset: rank 2 of UINT8, not chunked, no texts. */
sd_record *sd_recorder_reset(void);

#ifdef __cplusplus
}
#endif

#endif
