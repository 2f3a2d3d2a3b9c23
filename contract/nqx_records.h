/*
 * nqx_records.h: the byte layout of the small records that describe a raster
 * image, shared by the programs that write them and by the library's raster
 * interfaces, so that both agree on one layout.  Every integer is big-endian.
 * The layout is documented in docs/format.md (Raster images, JPEG images).
 *
 * Header-only, usable from C and C++.
 */
#ifndef NQX_RECORDS_H
#define NQX_RECORDS_H

#include <stdint.h>

#include "nqx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Number-type record (tag 106): 4 bytes ------------------------------- */
#define NQX_NUMBER_TYPE_RECORD_SIZE 4
#define NQX_NUMBER_TYPE_VERSION 1 /* record version                       */
#define NQX_NUMBER_TYPE_CLASS_BE 0 /* byte-order class: big-endian / none  */
#define NQX_NUMBER_TYPE_CLASS_NATIVE 1 /* the writer's machine order (types
                                          given with NQX_NT_NATIVE)        */

typedef struct nqx_number_type_record {
    uint8_t version;  /* NQX_NUMBER_TYPE_VERSION                           */
    uint8_t type;     /* number type code, e.g. NQX_NT_UCHAR8 (3)          */
    uint8_t width;    /* bits per value                                    */
    uint8_t nt_class; /* byte-order class                                  */
} nqx_number_type_record;

static inline void nqx_encode_number_type(const nqx_number_type_record *r,
                                          uint8_t out[NQX_NUMBER_TYPE_RECORD_SIZE]) {
    out[0] = r->version;
    out[1] = r->type;
    out[2] = r->width;
    out[3] = r->nt_class;
}

static inline void nqx_decode_number_type(const uint8_t in[NQX_NUMBER_TYPE_RECORD_SIZE],
                                          nqx_number_type_record *r) {
    r->version = in[0];
    r->type = in[1];
    r->width = in[2];
    r->nt_class = in[3];
}

/* The record of 8-bit unsigned characters: 1, 3, 8, 0. */
static inline nqx_number_type_record nqx_number_type_uchar8(void) {
    nqx_number_type_record r;
    r.version = NQX_NUMBER_TYPE_VERSION;
    r.type = NQX_NT_UCHAR8;
    r.width = 8;
    r.nt_class = NQX_NUMBER_TYPE_CLASS_BE;
    return r;
}

/* ---- Image dimension record (tag 300): 20 bytes -------------------------- */
#define NQX_IMAGE_DIM_RECORD_SIZE 20

typedef struct nqx_image_dim_record {
    int32_t width;       /* offset 0: pixels per row                        */
    int32_t height;      /* offset 4: rows                                  */
    uint16_t nt_tag;     /* offset 8: tag of the number-type record (106)   */
    uint16_t nt_ref;     /* offset 10: its ref                              */
    int16_t ncomponents; /* offset 12: components per pixel                 */
    int16_t interlace;   /* offset 14: interlace mode                       */
    uint16_t comp_tag;   /* offset 16: tag of the compression element       */
    uint16_t comp_ref;   /* offset 18: its ref                              */
} nqx_image_dim_record;

static inline void nqx_records_put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void nqx_records_put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline uint16_t nqx_records_get16(const uint8_t *p) {
    return (uint16_t)(((unsigned)p[0] << 8) | p[1]);
}
static inline uint32_t nqx_records_get32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) |
           (uint32_t)p[3];
}

static inline void nqx_encode_image_dim(const nqx_image_dim_record *r,
                                        uint8_t out[NQX_IMAGE_DIM_RECORD_SIZE]) {
    nqx_records_put32(out + 0, (uint32_t)r->width);
    nqx_records_put32(out + 4, (uint32_t)r->height);
    nqx_records_put16(out + 8, r->nt_tag);
    nqx_records_put16(out + 10, r->nt_ref);
    nqx_records_put16(out + 12, (uint16_t)r->ncomponents);
    nqx_records_put16(out + 14, (uint16_t)r->interlace);
    nqx_records_put16(out + 16, r->comp_tag);
    nqx_records_put16(out + 18, r->comp_ref);
}

static inline void nqx_decode_image_dim(const uint8_t in[NQX_IMAGE_DIM_RECORD_SIZE],
                                        nqx_image_dim_record *r) {
    r->width = (int32_t)nqx_records_get32(in + 0);
    r->height = (int32_t)nqx_records_get32(in + 4);
    r->nt_tag = nqx_records_get16(in + 8);
    r->nt_ref = nqx_records_get16(in + 10);
    r->ncomponents = (int16_t)nqx_records_get16(in + 12);
    r->interlace = (int16_t)nqx_records_get16(in + 14);
    r->comp_tag = nqx_records_get16(in + 16);
    r->comp_ref = nqx_records_get16(in + 18);
}

/* ---- A JPEG image kept whole ---------------------------------------------
 * Five elements under one ref: the header element (NQX_TAG_JPEG_COLOR or
 * NQX_TAG_JPEG_GREY, empty), the whole JPEG stream (303), the number-type
 * record (106), the image dimension record (300) and the raster image group
 * (306) of two members, (300, ref) then (303, ref), set up with room for
 * NQX_JPEG_GROUP_CAPACITY members. */
#define NQX_JPEG_GROUP_CAPACITY 10

/* ---- Any raster image ----------------------------------------------------
 * The same layout for every image the raster calls write: the group lists
 * (300, ref), (303, ref) and, with a palette, (301, ref); the palette's bytes
 * are also reachable as (201, ref).  The compression tag of the 300 record
 * says how 303 is coded: */
#define NQX_IMAGE_COMP_NONE 0    /* the pixels, plain or a compressed element */
#define NQX_IMAGE_COMP_IMCOMP 12 /* IMCOMP blocks; no element of tag 12      */
/* NQX_TAG_JPEG_COLOR / NQX_TAG_JPEG_GREY: a whole JPEG stream, as above. */
#define NQX_RASTER_GROUP_CAPACITY NQX_JPEG_GROUP_CAPACITY

/* Bytes of an IMCOMP image: 4 per block of 4 x 4 pixels, partial blocks at
 * the right and bottom edges included. */
static inline int64_t nqx_imcomp_size(int32_t width, int32_t height) {
    return width < 1 || height < 1
               ? 0
               : 4 * (((int64_t)width + 3) / 4) * (((int64_t)height + 3) / 4);
}

#ifdef __cplusplus
}
#endif

#endif /* NQX_RECORDS_H */
