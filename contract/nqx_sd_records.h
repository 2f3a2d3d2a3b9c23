/*
 * nqx_sd_records.h: the byte layout of a scientific dataset, shared by the
 * storage library's DFSD calls and by the dataset library (mfnqx), so that a
 * dataset written by one is read by the other.  Every integer is big-endian.
 * The layout is documented in docs/format.md (Scientific datasets).
 *
 * A dataset is a scientific data group (tag 700) whose members are its
 * dimension record (701), its number-type record (106, nqx_records.h), its
 * data (702) and, optionally, its description record (703).  File attributes
 * live in one record of tag 704.
 *
 * Writers measure a record with a writer over a null buffer, then write it
 * into a buffer of that size; readers check every length against what is left
 * and refuse values out of range, so a damaged record decodes as damaged and
 * never reads outside its buffer.
 *
 * Header-only, usable from C and C++.
 */
#ifndef NQX_SD_RECORDS_H
#define NQX_SD_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "nqx.h"
#include "nqx_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NQX_SD_RECORD_VERSION 1
#define NQX_SD_MAX_NAME 255        /* names of datasets, dimensions, attributes */
#define NQX_SD_MAX_TEXT 65535      /* label, unit, format, coordinate system */
#define NQX_SD_MAX_ATTRS 4096      /* attributes of one owner                */
#define NQX_SD_MAX_ATTR_VALUES 65535
#define NQX_SD_FLAG_COORD 1        /* description flags: coordinate variable */
#define NQX_SD_MAX_BYTES 2147483647 /* data of one dataset                   */

/* Bytes of one value of a number type (NQX_NT_NATIVE dropped), 0 for a type
 * datasets do not hold. */
static inline int32_t nqx_sd_type_size(int32_t number_type) {
    switch (number_type & ~NQX_NT_NATIVE) {
        case NQX_NT_UCHAR8: case NQX_NT_CHAR8: case NQX_NT_INT8: case NQX_NT_UINT8:
            return 1;
        case NQX_NT_INT16: case NQX_NT_UINT16:
            return 2;
        case NQX_NT_INT32: case NQX_NT_UINT32: case NQX_NT_FLOAT32:
            return 4;
        case NQX_NT_FLOAT64:
            return 8;
        default:
            return 0;
    }
}

/* Bytes of the data of a dataset (the product of its sizes times the value
 * size, one value for rank 0), or -1 when a size is below 1 or the product
 * passes NQX_SD_MAX_BYTES. */
static inline int64_t nqx_sd_data_bytes(int32_t rank, const int32_t *dims, int32_t value_size) {
    int64_t n = value_size;
    int32_t i;
    if (value_size < 1 || rank < 0 || rank > NQX_MAX_RANK) return -1;
    for (i = 0; i < rank; i++) {
        if (dims[i] < 1) return -1;
        n *= dims[i];
        if (n > NQX_SD_MAX_BYTES) return -1;
    }
    return n;
}

/* The name a dataset without one is known by: "dataset_" and the ref of its
 * group; the name of an unnamed dimension: "dim_" and its index.  buf holds
 * NQX_SD_MAX_NAME + 1 bytes. */
static inline void nqx_sd_derived_name(uint16_t group_ref, char *buf) {
    snprintf(buf, NQX_SD_MAX_NAME + 1, "dataset_%u", (unsigned)group_ref);
}
static inline void nqx_sd_derived_dim_name(int32_t index, char *buf) {
    snprintf(buf, NQX_SD_MAX_NAME + 1, "dim_%d", (int)index);
}

/* ---- Writer and reader ---------------------------------------------------- */

typedef struct nqx_sd_writer {
    uint8_t *buf;  /* null: only measure                                    */
    size_t cap;
    size_t pos;    /* bytes written (or measured) so far                    */
    int overflow;  /* set when a write did not fit                          */
} nqx_sd_writer;

static inline nqx_sd_writer nqx_sd_writer_init(uint8_t *buf, size_t cap) {
    nqx_sd_writer w;
    w.buf = buf;
    w.cap = cap;
    w.pos = 0;
    w.overflow = 0;
    return w;
}

static inline void nqx_sd_put_bytes(nqx_sd_writer *w, const void *p, size_t n) {
    if (w->overflow) return;
    if (w->buf != NULL) {
        if (w->pos > w->cap || n > w->cap - w->pos) {
            w->overflow = 1;
            return;
        }
        if (n > 0) memcpy(w->buf + w->pos, p, n);
    }
    w->pos += n;
}
static inline void nqx_sd_put_u16(nqx_sd_writer *w, uint16_t v) {
    uint8_t b[2];
    nqx_records_put16(b, v);
    nqx_sd_put_bytes(w, b, 2);
}
static inline void nqx_sd_put_u32(nqx_sd_writer *w, uint32_t v) {
    uint8_t b[4];
    nqx_records_put32(b, v);
    nqx_sd_put_bytes(w, b, 4);
}

typedef struct nqx_sd_reader {
    const uint8_t *buf;
    size_t len;
    size_t pos;
    int bad;       /* set by a read past the end or a value out of range    */
} nqx_sd_reader;

static inline nqx_sd_reader nqx_sd_reader_init(const uint8_t *buf, size_t len) {
    nqx_sd_reader r;
    r.buf = buf;
    r.len = len;
    r.pos = 0;
    r.bad = 0;
    return r;
}

/* A pointer to the next n bytes, or null (and bad set) when fewer are left. */
static inline const uint8_t *nqx_sd_get_bytes(nqx_sd_reader *r, size_t n) {
    const uint8_t *p;
    if (r->bad || n > r->len - r->pos) {
        r->bad = 1;
        return NULL;
    }
    p = r->buf + r->pos;
    r->pos += n;
    return p;
}
static inline uint16_t nqx_sd_get_u16(nqx_sd_reader *r) {
    const uint8_t *p = nqx_sd_get_bytes(r, 2);
    return p ? nqx_records_get16(p) : 0;
}
static inline uint32_t nqx_sd_get_u32(nqx_sd_reader *r) {
    const uint8_t *p = nqx_sd_get_bytes(r, 4);
    return p ? nqx_records_get32(p) : 0;
}
/* True when every byte was read and nothing was out of range. */
static inline int nqx_sd_reader_done(const nqx_sd_reader *r) {
    return !r->bad && r->pos == r->len;
}

/* A text: a 16-bit length, then that many bytes (no terminating null).  A
 * text read from a record points into the record's buffer. */
typedef struct nqx_sd_text {
    const char *ptr;
    uint16_t len;
} nqx_sd_text;

static inline nqx_sd_text nqx_sd_text_of(const char *s) {
    nqx_sd_text t;
    size_t n = s ? strlen(s) : 0;
    t.ptr = s ? s : "";
    t.len = (uint16_t)(n > NQX_SD_MAX_TEXT ? NQX_SD_MAX_TEXT : n);
    return t;
}
static inline void nqx_sd_put_text(nqx_sd_writer *w, nqx_sd_text t) {
    nqx_sd_put_u16(w, t.len);
    nqx_sd_put_bytes(w, t.ptr, t.len);
}
/* Reads a text of at most max bytes, without a null byte. */
static inline nqx_sd_text nqx_sd_get_text(nqx_sd_reader *r, uint16_t max) {
    nqx_sd_text t;
    uint16_t n = nqx_sd_get_u16(r);
    const uint8_t *p;
    t.ptr = "";
    t.len = 0;
    if (n > max) {
        r->bad = 1;
        return t;
    }
    p = nqx_sd_get_bytes(r, n);
    if (p == NULL) return t;
    if (n > 0 && memchr(p, 0, n) != NULL) {
        r->bad = 1;
        return t;
    }
    t.ptr = (const char *)p;
    t.len = n;
    return t;
}

/* ---- Dimension record (tag 701): 4 + 4 × rank bytes ----------------------- */
typedef struct nqx_sd_dims_record {
    uint16_t version;               /* NQX_SD_RECORD_VERSION                */
    uint16_t rank;                  /* 0 to NQX_MAX_RANK                    */
    int32_t dims[NQX_MAX_RANK];     /* each 1 or more                       */
} nqx_sd_dims_record;

static inline size_t nqx_sd_dims_size(int32_t rank) { return 4 + 4 * (size_t)rank; }

static inline void nqx_sd_put_dims(nqx_sd_writer *w, const nqx_sd_dims_record *d) {
    uint16_t i;
    nqx_sd_put_u16(w, d->version);
    nqx_sd_put_u16(w, d->rank);
    for (i = 0; i < d->rank && i < NQX_MAX_RANK; i++) nqx_sd_put_u32(w, (uint32_t)d->dims[i]);
}
/* 0, or -1 when the record is damaged: another version, rank above
 * NQX_MAX_RANK, a size below 1, or any length but 4 + 4 × rank. */
static inline int nqx_sd_decode_dims(const uint8_t *in, size_t len, nqx_sd_dims_record *d) {
    nqx_sd_reader r = nqx_sd_reader_init(in, len);
    uint16_t i;
    d->version = nqx_sd_get_u16(&r);
    d->rank = nqx_sd_get_u16(&r);
    if (r.bad || d->version != NQX_SD_RECORD_VERSION || d->rank > NQX_MAX_RANK) return -1;
    for (i = 0; i < d->rank; i++) {
        d->dims[i] = (int32_t)nqx_sd_get_u32(&r);
        if (d->dims[i] < 1) return -1;
    }
    return nqx_sd_reader_done(&r) ? 0 : -1;
}

/* ---- Number-type record of a dataset (tag 106) ---------------------------- */
/* The record of nqx_records.h with the type's width; decoding refuses another
 * version, a type datasets do not hold, a width that is not the type's, or a
 * class other than big-endian. */
static inline nqx_number_type_record nqx_sd_number_type(int32_t number_type) {
    nqx_number_type_record r;
    r.version = NQX_NUMBER_TYPE_VERSION;
    r.type = (uint8_t)(number_type & ~NQX_NT_NATIVE);
    r.width = (uint8_t)(8 * nqx_sd_type_size(number_type));
    r.nt_class = NQX_NUMBER_TYPE_CLASS_BE;
    return r;
}
static inline int nqx_sd_decode_number_type(const uint8_t *in, size_t len, int32_t *number_type) {
    nqx_number_type_record r;
    if (len != NQX_NUMBER_TYPE_RECORD_SIZE) return -1;
    nqx_decode_number_type(in, &r);
    if (r.version != NQX_NUMBER_TYPE_VERSION || nqx_sd_type_size(r.type) == 0 ||
        r.width != 8 * nqx_sd_type_size(r.type) || r.nt_class != NQX_NUMBER_TYPE_CLASS_BE)
        return -1;
    *number_type = r.type;
    return 0;
}

/* ---- Attributes ----------------------------------------------------------- */
/* An attribute list: a 16-bit count (at most NQX_SD_MAX_ATTRS), then each
 * attribute: its name (a text of 1 to NQX_SD_MAX_NAME bytes), its number type
 * (16 bits), its value count (32 bits, 1 to NQX_SD_MAX_ATTR_VALUES) and the
 * values, big-endian. */
typedef struct nqx_sd_attr {
    nqx_sd_text name;
    int32_t number_type;
    int32_t count;
    const uint8_t *values;          /* count × value size bytes, big-endian */
} nqx_sd_attr;

static inline void nqx_sd_put_attr(nqx_sd_writer *w, const nqx_sd_attr *a) {
    nqx_sd_put_text(w, a->name);
    nqx_sd_put_u16(w, (uint16_t)a->number_type);
    nqx_sd_put_u32(w, (uint32_t)a->count);
    nqx_sd_put_bytes(w, a->values, (size_t)a->count * (size_t)nqx_sd_type_size(a->number_type));
}
static inline void nqx_sd_get_attr(nqx_sd_reader *r, nqx_sd_attr *a) {
    a->name = nqx_sd_get_text(r, NQX_SD_MAX_NAME);
    a->number_type = nqx_sd_get_u16(r);
    a->count = (int32_t)nqx_sd_get_u32(r);
    a->values = NULL;
    if (r->bad || a->name.len == 0 || nqx_sd_type_size(a->number_type) == 0 || a->count < 1 ||
        a->count > NQX_SD_MAX_ATTR_VALUES) {
        r->bad = 1;
        return;
    }
    a->values = nqx_sd_get_bytes(r, (size_t)a->count * (size_t)nqx_sd_type_size(a->number_type));
}
/* Reads an attribute count, refusing one above NQX_SD_MAX_ATTRS. */
static inline uint16_t nqx_sd_get_attr_count(nqx_sd_reader *r) {
    uint16_t n = nqx_sd_get_u16(r);
    if (n > NQX_SD_MAX_ATTRS) {
        r->bad = 1;
        return 0;
    }
    return n;
}

/* ---- Description record (tag 703) -----------------------------------------
 * version (16 bits), flags (16 bits), the dataset's name (text of at most
 * NQX_SD_MAX_NAME bytes, empty: unnamed), label, unit, format and coordinate
 * system (texts), rank (16 bits, that of the dimension record); then for each
 * dimension its description (nqx_sd_dim_desc) followed by its attribute
 * list; then the dataset's attribute list.  Nothing follows. */
typedef struct nqx_sd_desc_head {
    uint16_t version;
    uint16_t flags;                 /* NQX_SD_FLAG_COORD                     */
    nqx_sd_text name, label, unit, format, coordsys;
    uint16_t rank;
} nqx_sd_desc_head;

/* A dimension: name (text of at most NQX_SD_MAX_NAME bytes, empty: unnamed),
 * label, unit, format (texts), and the ref of the group of its coordinate
 * variable (16 bits, 0 when it has no scale). */
typedef struct nqx_sd_dim_desc {
    nqx_sd_text name, label, unit, format;
    uint16_t scale_ref;
} nqx_sd_dim_desc;

static inline void nqx_sd_put_desc_head(nqx_sd_writer *w, const nqx_sd_desc_head *h) {
    nqx_sd_put_u16(w, h->version);
    nqx_sd_put_u16(w, h->flags);
    nqx_sd_put_text(w, h->name);
    nqx_sd_put_text(w, h->label);
    nqx_sd_put_text(w, h->unit);
    nqx_sd_put_text(w, h->format);
    nqx_sd_put_text(w, h->coordsys);
    nqx_sd_put_u16(w, h->rank);
}
static inline void nqx_sd_get_desc_head(nqx_sd_reader *r, nqx_sd_desc_head *h) {
    h->version = nqx_sd_get_u16(r);
    h->flags = nqx_sd_get_u16(r);
    h->name = nqx_sd_get_text(r, NQX_SD_MAX_NAME);
    h->label = nqx_sd_get_text(r, NQX_SD_MAX_TEXT);
    h->unit = nqx_sd_get_text(r, NQX_SD_MAX_TEXT);
    h->format = nqx_sd_get_text(r, NQX_SD_MAX_TEXT);
    h->coordsys = nqx_sd_get_text(r, NQX_SD_MAX_TEXT);
    h->rank = nqx_sd_get_u16(r);
    if (h->version != NQX_SD_RECORD_VERSION || h->rank > NQX_MAX_RANK ||
        (h->flags & ~NQX_SD_FLAG_COORD) != 0)
        r->bad = 1;
}
static inline void nqx_sd_put_dim_desc(nqx_sd_writer *w, const nqx_sd_dim_desc *d) {
    nqx_sd_put_text(w, d->name);
    nqx_sd_put_text(w, d->label);
    nqx_sd_put_text(w, d->unit);
    nqx_sd_put_text(w, d->format);
    nqx_sd_put_u16(w, d->scale_ref);
}
static inline void nqx_sd_get_dim_desc(nqx_sd_reader *r, nqx_sd_dim_desc *d) {
    d->name = nqx_sd_get_text(r, NQX_SD_MAX_NAME);
    d->label = nqx_sd_get_text(r, NQX_SD_MAX_TEXT);
    d->unit = nqx_sd_get_text(r, NQX_SD_MAX_TEXT);
    d->format = nqx_sd_get_text(r, NQX_SD_MAX_TEXT);
    d->scale_ref = nqx_sd_get_u16(r);
}

/* ---- File attribute record (tag 704) --------------------------------------
 * version (16 bits), then an attribute list.  A file has at most one; its ref
 * is the lowest under tag 704. */

#ifdef __cplusplus
}
#endif

#endif /* NQX_SD_RECORDS_H */
