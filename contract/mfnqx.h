/*
 * mfnqx.h: the public contract of the scientific-dataset library.
 *
 * Datasets are multi-dimensional arrays with a name, a number type, optional
 * chunking and compression, stored in NQX files.  Status conventions are
 * those of nqx.h: 0 success, -1 failure, identifiers -1 on failure; every
 * failing call pushes its reason on nqx's error stack of the calling thread
 * (HEvalue(1)).
 *
 * Identifiers: an SD interface (sd_id) comes from SDstart; a dataset (sds_id)
 * from SDselect or SDcreate; a dimension (dim_id) from SDgetdimid.  Calls
 * that take "id" accept any of the three where it makes sense (attributes:
 * file, dataset or dimension; name length: all three).
 *
 * Values in memory are in the machine's byte order and row-major (the last
 * dimension varies fastest); the file keeps them big-endian.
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

/* Longest name of a dataset, dimension or attribute (bytes, without the
 * terminating null); name buffers hold NQX_SD_NAME_MAX + 1 bytes. */
#define NQX_SD_NAME_MAX 255
/* Most values of one attribute. */
#define NQX_SD_ATTR_MAX_VALUES 65535

/* Results of SDidtype. */
#define NQX_SD_ID_INVALID (-1)
#define NQX_SD_ID_FILE 0
#define NQX_SD_ID_DATASET 1
#define NQX_SD_ID_DIMENSION 2

/* Kinds of variable reported by SDnametoindices. */
#define NQX_SD_VAR_DATASET 0
#define NQX_SD_VAR_COORD 1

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

/* ---- Files ----------------------------------------------------------------- */

/* Opens the file for datasets: NQX_SD_READ (must exist), NQX_SD_WRITE (read
 * and write, created when absent) or NQX_SD_CREATE (created anew).  A file
 * that exists but is not an NQX file is refused and left untouched.  At most
 * SDget_maxopenfiles interfaces are open at once. */
MFNQX_API int32_t SDstart(const char *path, int32_t access);
/* Ends every dataset access still open on the interface, writes what is
 * pending and closes the file.  A file that SDstart created takes its name
 * here, when this succeeds (see Hopen); until then the name is as it was. */
MFNQX_API int32_t SDend(int32_t sd_id);
/* The number of datasets (coordinate variables included, indexed from 0 in
 * file order) and of file attributes. */
MFNQX_API int32_t SDfileinfo(int32_t sd_id, int32_t *n_datasets,
                             int32_t *n_file_attrs);
/* The path the interface was started with: copies at most size - 1 bytes
 * and a terminating null (size 0 copies nothing) and returns its full
 * length (SDgetnamelen gives it too). */
MFNQX_API int32_t SDgetfilename(int32_t sd_id, char *filename, int32_t size);

/* ---- Datasets -------------------------------------------------------------- */

/* The dataset of that index (0 to n_datasets - 1). */
MFNQX_API int32_t SDselect(int32_t sd_id, int32_t index);
/* A new dataset: name of at most NQX_SD_NAME_MAX bytes (null or "" gives the
 * dataset the name derived from its ref, see docs/format.md), a number type
 * of nqx.h (NQX_NT_NATIVE is accepted and dropped), rank 0 (one value) to
 * NQX_MAX_RANK, each size 1 or more, the total size at most 2^31 - 1 bytes.
 * Nothing is written until its data, strings or attributes are. */
MFNQX_API int32_t SDcreate(int32_t sd_id, const char *name,
                           int32_t number_type, int32_t rank,
                           const int32_t *dimsizes);
/* The index of the dataset of that name (the lowest one when several share
 * it), or -1. */
MFNQX_API int32_t SDnametoindex(int32_t sd_id, const char *name);
/* The number of datasets (coordinate variables included) of that name. */
MFNQX_API int32_t SDgetnumvars_byname(int32_t sd_id, const char *name,
                                      int32_t *n_vars);
/* Fills at most max_vars indices (ascending) of the datasets of that name and,
 * when var_types is not null, NQX_SD_VAR_DATASET or NQX_SD_VAR_COORD for
 * each; returns the number filled, or -1 (none of that name is a failure). */
MFNQX_API int32_t SDnametoindices(int32_t sd_id, const char *name,
                                  int32_t *indices, int32_t *var_types,
                                  int32_t max_vars);
/* Non-zero for a coordinate variable (the scale of a dimension), else 0. */
MFNQX_API int32_t SDiscoordvar(int32_t sds_id);
/* name must hold NQX_SD_NAME_MAX + 1 bytes; dimsizes NQX_MAX_RANK values.
 * Any output may be null. */
MFNQX_API int32_t SDgetinfo(int32_t sds_id, char *name, int32_t *rank,
                            int32_t *dimsizes, int32_t *number_type,
                            int32_t *n_attrs);
/* The length of the name of a dataset or dimension; for an sd_id, the
 * length of the file's path. */
MFNQX_API int32_t SDgetnamelen(int32_t id, int32_t *name_len);
/* NQX_SD_ID_FILE, NQX_SD_ID_DATASET, NQX_SD_ID_DIMENSION, or
 * NQX_SD_ID_INVALID for anything else (no error is pushed then). */
MFNQX_API int32_t SDidtype(int32_t id);
/* *is_empty is 1 when no data was ever written to the dataset, else 0. */
MFNQX_API int32_t SDcheckempty(int32_t sds_id, int32_t *is_empty);
/* Ends the dataset access; what it wrote reaches the file here at the
 * latest. */
MFNQX_API int32_t SDendaccess(int32_t sds_id);

/* Reads or writes the hyperslab start[i], start[i] + stride[i], ...,
 * edge[i] values along each dimension i (stride null: all 1), packed
 * row-major in data.  A rank-0 dataset takes null arrays.  Unwritten values
 * read as 0. */
MFNQX_API int32_t SDwritedata(int32_t sds_id, const int32_t *start,
                              const int32_t *stride, const int32_t *edge,
                              const void *data);
MFNQX_API int32_t SDreaddata(int32_t sds_id, const int32_t *start,
                             const int32_t *stride, const int32_t *edge,
                             void *data);

/* ---- Data strings ---------------------------------------------------------- */

/* Label, unit, format and coordinate system of a dataset; a null argument
 * leaves that string as it is. */
MFNQX_API int32_t SDsetdatastrs(int32_t sds_id, const char *label,
                                const char *unit, const char *format,
                                const char *coordsys);
/* Each non-null buffer receives at most len - 1 bytes of its string and a
 * terminating null ("" when the string is unset). */
MFNQX_API int32_t SDgetdatastrs(int32_t sds_id, char *label, char *unit,
                                char *format, char *coordsys, int32_t len);

/* ---- Dimensions ------------------------------------------------------------ */

/* The identifier of dimension dim_index (0 to rank - 1) of the dataset. */
MFNQX_API int32_t SDgetdimid(int32_t sds_id, int32_t dim_index);
/* Names the dimension (at most NQX_SD_NAME_MAX bytes). */
MFNQX_API int32_t SDsetdimname(int32_t dim_id, const char *name);
/* Label, unit and format of a dimension; a null argument leaves that string
 * as it is. */
MFNQX_API int32_t SDsetdimstrs(int32_t dim_id, const char *label,
                               const char *unit, const char *format);
/* As SDgetdatastrs, for a dimension. */
MFNQX_API int32_t SDgetdimstrs(int32_t dim_id, char *label, char *unit,
                               char *format, int32_t len);
/* Name (NQX_SD_NAME_MAX + 1 bytes; an unnamed dimension reports its derived
 * name), size, number type of its scale (0 when it has none) and number of
 * attributes.  Any output may be null. */
MFNQX_API int32_t SDdiminfo(int32_t dim_id, char *name, int32_t *size,
                            int32_t *number_type, int32_t *n_attrs);
/* Gives the dimension a scale of count (its size) values of the number type;
 * the scale is a coordinate variable: a rank-1 dataset named after the
 * dimension, which SDiscoordvar reports. */
MFNQX_API int32_t SDsetdimscale(int32_t dim_id, int32_t count,
                                int32_t number_type, const void *data);
/* Reads the dimension's scale (size values of its number type). */
MFNQX_API int32_t SDgetdimscale(int32_t dim_id, void *data);

/* ---- Attributes ------------------------------------------------------------ */

/* Sets the attribute of that name (at most NQX_SD_NAME_MAX bytes) of a file,
 * dataset or dimension to count (1 to NQX_SD_ATTR_MAX_VALUES) values of the
 * number type; character attributes use NQX_NT_CHAR8 or NQX_NT_UCHAR8.  An
 * attribute of the same name is replaced. */
MFNQX_API int32_t SDsetattr(int32_t id, const char *name, int32_t number_type,
                            int32_t count, const void *values);
/* Name (NQX_SD_NAME_MAX + 1 bytes), number type and value count of the
 * attribute of that index (0 first).  Any output may be null. */
MFNQX_API int32_t SDattrinfo(int32_t id, int32_t index, char *name,
                             int32_t *number_type, int32_t *count);
/* The index of the attribute of that name, or -1. */
MFNQX_API int32_t SDfindattr(int32_t id, const char *name);
/* Reads all values of the attribute of that index (count × value size
 * bytes). */
MFNQX_API int32_t SDreadattr(int32_t id, int32_t index, void *values);

/* ---- Storage --------------------------------------------------------------- */

/* Keeps the dataset's data in the external file path from offset; before
 * the first write, or on a dataset with plain data (its data move). */
MFNQX_API int32_t SDsetexternalfile(int32_t sds_id, const char *path,
                                    int32_t offset);
/* Chunking (flags NQX_CHUNK) and compression of each chunk (NQX_CHUNK |
 * NQX_COMP, with def->comp); only before the first write. */
MFNQX_API int32_t SDsetchunk(int32_t sds_id, const nqx_chunk_def *def,
                             int32_t flags);
/* Chunk lengths and flags (NQX_NONE, NQX_CHUNK or NQX_CHUNK | NQX_COMP), as
 * the data element holds them; def may be null. */
MFNQX_API int32_t SDgetchunkinfo(int32_t sds_id, nqx_chunk_def *def,
                                 int32_t *flags);
/* Reads or writes one whole chunk of a chunked dataset; origin[i] is the
 * chunk's index along dimension i, data holds the chunk's values row-major
 * (the chunk lengths' product). */
MFNQX_API int32_t SDwritechunk(int32_t sds_id, const int32_t *origin,
                               const void *data);
MFNQX_API int32_t SDreadchunk(int32_t sds_id, const int32_t *origin,
                              void *data);
/* Sets the number of chunks kept in memory for the dataset (1 or more; flags
 * 0) and returns it, or -1. */
MFNQX_API int32_t SDsetchunkcache(int32_t sds_id, int32_t max_cache,
                                  int32_t flags);
/* Compresses the whole data element (types 0, 1, 2, 3, 4, 5, 7 of nqx.h,
 * with their parameter words); only before the first write.  Here and in
 * SDsetchunk the words that follow from the data may be left 0 and are
 * filled in; given, they must agree with it (n-bit value size the number
 * type's size, JPEG rows and columns those of the dataset or chunk), else
 * NQX_E_BAD_ARGS. */
MFNQX_API int32_t SDsetcompress(int32_t sds_id, int32_t comp_type,
                                const nqx_comp_params *params);
/* The compression of the data (of each chunk, for chunked data) as the data
 * element holds it: type and parameter words; 0 for none. */
MFNQX_API int32_t SDgetcompinfo(int32_t sds_id, int32_t *comp_type,
                                nqx_comp_params *params);

/* ---- Open-file limit ------------------------------------------------------- */

/* The current limit of interfaces open at once and the most it can be
 * raised to. */
MFNQX_API int32_t SDget_maxopenfiles(int32_t *current_max, int32_t *system_max);
/* The number of interfaces open now. */
MFNQX_API int32_t SDget_numopenfiles(void);
/* Sets the limit to requested (at least the number open now, at most the
 * system's; 0 asks for the system's) and returns the new limit, or -1. */
MFNQX_API int32_t SDreset_maxopenfiles(int32_t requested);

#ifdef __cplusplus
}
#endif

#endif /* MFNQX_H */
