/*
 * mfnqx.h: the public contract of the scientific-dataset library.
 *
 * Datasets are multi-dimensional arrays with a name, a number type, optional
 * chunking and compression, stored in NQX files.  Status conventions are
 * those of nqx.h: 0 success, -1 failure, identifiers -1 on failure.
 *
 * Not built yet: the library that defines these functions does not exist
 * yet (tests/install/not_yet_built.txt lists them).
 */
#ifndef MFNQX_H
#define MFNQX_H

#include "nqx.h"

#if defined(MFNQX_BUILDING_LIBRARY)
#  define MFNQX_API __attribute__((visibility("default")))
#else
#  define MFNQX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Access values of SDstart. */
#define NQX_SD_READ 1
#define NQX_SD_WRITE 3
#define NQX_SD_CREATE 4

/* Chunk flags of SDgetchunkinfo and SDsetchunk. */
#define NQX_NONE 0
#define NQX_CHUNK 1
#define NQX_COMP 2

#define NQX_SD_NAME_MAX 255

/* Chunk definition: the chunk length of each dimension first; with NQX_COMP
 * the compression of every chunk follows. */
typedef union nqx_chunk_def {
    int32_t chunk_lengths[NQX_MAX_RANK];
    struct {
        int32_t chunk_lengths[NQX_MAX_RANK];
        int32_t comp_type;
        nqx_comp_params params;
    } comp;
} nqx_chunk_def;

MFNQX_API int32_t SDstart(const char *path, int32_t access);
MFNQX_API int32_t SDend(int32_t sd_id);
MFNQX_API int32_t SDfileinfo(int32_t sd_id, int32_t *n_datasets,
                             int32_t *n_file_attrs);
MFNQX_API int32_t SDselect(int32_t sd_id, int32_t index);
MFNQX_API int32_t SDcreate(int32_t sd_id, const char *name,
                           int32_t number_type, int32_t rank,
                           const int32_t *dimsizes);
MFNQX_API int32_t SDnametoindex(int32_t sd_id, const char *name);
MFNQX_API int32_t SDiscoordvar(int32_t sds_id);
/* name must hold NQX_SD_NAME_MAX + 1 bytes; dimsizes NQX_MAX_RANK values. */
MFNQX_API int32_t SDgetinfo(int32_t sds_id, char *name, int32_t *rank,
                            int32_t *dimsizes, int32_t *number_type,
                            int32_t *n_attrs);
MFNQX_API int32_t SDgetchunkinfo(int32_t sds_id, nqx_chunk_def *def,
                                 int32_t *flags);
MFNQX_API int32_t SDsetchunk(int32_t sds_id, const nqx_chunk_def *def,
                             int32_t flags);
MFNQX_API int32_t SDgetcompinfo(int32_t sds_id, int32_t *comp_type,
                                nqx_comp_params *params);
MFNQX_API int32_t SDsetcompress(int32_t sds_id, int32_t comp_type,
                                const nqx_comp_params *params);
MFNQX_API int32_t SDwritedata(int32_t sds_id, const int32_t *start,
                              const int32_t *stride, const int32_t *edge,
                              const void *data);
MFNQX_API int32_t SDreaddata(int32_t sds_id, const int32_t *start,
                             const int32_t *stride, const int32_t *edge,
                             void *data);
MFNQX_API int32_t SDendaccess(int32_t sds_id);

#ifdef __cplusplus
}
#endif

#endif /* MFNQX_H */
