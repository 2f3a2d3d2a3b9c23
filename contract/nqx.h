/*
 * nqx.h: the whole public contract of the NQX storage library.
 *
 * Every program of the suite, and every user program, is built against this
 * one declaration.  Conventions that hold for every call unless its comment
 * says otherwise:
 *
 *   - tags and refs are unsigned 16-bit; identifiers, lengths and offsets are
 *     signed 32-bit;
 *   - a status result is 0 for success and -1 (NQX_FAIL) for failure; an
 *     identifier result is -1 on failure;
 *   - every failing call pushes an entry on the error stack (HEvalue(1) gives
 *     its code), and every call outside the HE family clears the stack when it
 *     is entered, so after a call that succeeded HEvalue(1) gives 0;
 *   - the error stack is per thread, as errno is: a call pushes on, clears
 *     and reads the stack of the thread that makes it, so a thread sees only
 *     the failures of its own calls, whatever other threads call meanwhile
 *     (work the library does on threads of its own is reported on the
 *     calling thread's stack);
 *   - no C++ exception ever leaves a call of the libraries: memory that runs
 *     out inside one makes it fail with NQX_E_NO_MEMORY on the error stack
 *     (any other internal fault with NQX_E_INTERNAL), giving that call's
 *     failure result, and what it took is released;
 *   - memory the library hands out (HDgettagsname, the chunk-length array of
 *     HDget_special_info, ...) comes from malloc and is released with free;
 *   - the library is not thread-safe: one thread at a time may call it (any
 *     thread, with the calls serialised by the caller; the HE calls may be
 *     made at any time, as they touch only the calling thread's stack).
 *
 * The on-disk format is documented in docs/format.md.
 */
#ifndef NQX_H
#define NQX_H

#include <stdint.h>
#include <stdio.h>

#if defined(NQX_BUILDING_LIBRARY)
#  define NQX_API __attribute__((visibility("default")))
#else
#  define NQX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status values ------------------------------------------------------ */
#define NQX_SUCCEED 0
#define NQX_FAIL (-1)

/* Offsets and lengths are signed 32-bit: nothing in a file lies past this. */
#define NQX_MAX_LENGTH 2147483647

/* ---- Access modes of Hopen: a bit set ----------------------------------- */
#define NQX_ACC_READ 1   /* read only; a missing file is an error           */
#define NQX_ACC_WRITE 2  /* with READ: read and write, creating when absent  */
#define NQX_ACC_CREATE 4 /* create, replacing an existing file               */
#define NQX_ACC_RDWR 3   /* read and write; a missing file is created        */
#define NQX_ACC_ALL 7    /* read and write, creating the file when absent    */

/* Access values of Hstartaccess. */
#define NQX_ACCESS_READ 1
#define NQX_ACCESS_WRITE 2

/* DD-block size given to Hopen: 0 or -1 keep the default; at most this many. */
#define NQX_DEFAULT_NDDS 16
#define NQX_MAX_NDDS 32767

/* ---- The element directory on disk (docs/format.md) --------------------- */
/* The file begins with the magic number 0x89 'N' 'Q' 'X'; the first DD block
 * follows it.  A DD block is a signed 16-bit count of DDs, the signed 32-bit
 * offset of the next block (0 ends the chain), then the DDs; a DD is tag and
 * ref (unsigned 16-bit), offset and length (signed 32-bit), all big-endian. */
#define NQX_MAGIC_SIZE 4
#define NQX_FIRST_DD_BLOCK NQX_MAGIC_SIZE
#define NQX_DD_BLOCK_HEADER_SIZE 6
#define NQX_DD_SIZE 12

/* ---- Wildcards and origins ---------------------------------------------- */
#define NQX_WILDCARD 0
#define NQX_SEEK_SET 0
#define NQX_SEEK_CUR 1
#define NQX_SEEK_END 2

/* ---- Tags ---------------------------------------------------------------- */
#define NQX_TAG_WILDCARD 0
#define NQX_TAG_NULL 1               /* an empty directory slot               */
#define NQX_TAG_JPEG_OLD_COLOR 13    /* older JPEG header: leading stream bytes */
#define NQX_TAG_JPEG_OLD_GREY 14
#define NQX_TAG_JPEG_COLOR 15        /* JPEG header element, 3 components     */
#define NQX_TAG_JPEG_GREY 16         /* JPEG header element, 1 component      */
#define NQX_TAG_SPECIAL_DATA 20      /* internal storage of special elements  */
#define NQX_TAG_VERSION 30           /* library version of the file           */
#define NQX_TAG_FILE_LABEL 100       /* file label                            */
#define NQX_TAG_FILE_DESC 101        /* file description                      */
#define NQX_TAG_LABEL 104            /* label of an element                   */
#define NQX_TAG_DESC 105             /* description of an element             */
#define NQX_TAG_NUMBER_TYPE 106      /* number-type record                    */
#define NQX_TAG_PALETTE 201          /* 256-entry palette                     */
#define NQX_TAG_IMAGE_DIM 300        /* image dimension record                */
#define NQX_TAG_RASTER_LUT 301       /* palette of a raster image group       */
#define NQX_TAG_RASTER_IMAGE 303     /* raster image data                     */
#define NQX_TAG_RASTER_GROUP 306     /* raster image group                    */
#define NQX_TAG_SD_DIMS 701          /* dimensions of scientific data         */
#define NQX_TAG_SD_GROUP 700         /* scientific data group                 */
#define NQX_TAG_SD_DATA 702          /* scientific data                       */
#define NQX_TAG_SD_DESC 703          /* dataset names, strings and attributes */
#define NQX_TAG_SD_FILE_ATTRS 704    /* file attributes of the datasets' file */
#define NQX_TAG_NUMERIC_GROUP 720    /* numeric data group                    */
#define NQX_TAG_VDATA_HEADER 1962    /* vdata description                     */
#define NQX_TAG_VDATA_STORAGE 1963   /* vdata records                         */
#define NQX_TAG_VGROUP 1965          /* vgroup                                */

/* Refs are 1 to NQX_MAX_REF (0 is the wildcard); a group or vgroup holds at
 * most NQX_MAX_MEMBERS members. */
#define NQX_MAX_REF 65535
#define NQX_MAX_MEMBERS 65535

/* Special form of a tag: bit 14, for tags below 32768. */
#define NQX_SPECIAL_BIT 0x4000u
#define NQX_IS_SPECIAL_TAG(t) (((t) & 0x8000u) == 0 && ((t) & NQX_SPECIAL_BIT) != 0)
#define NQX_BASE_TAG(t) \
    ((uint16_t)(((t) & 0x8000u) ? (t) : ((t) & ~NQX_SPECIAL_BIT)))
#define NQX_SPECIAL_TAG(t) \
    ((uint16_t)(((t) & 0x8000u) ? (t) : ((t) | NQX_SPECIAL_BIT)))

/* ---- Special-element kinds ---------------------------------------------- */
#define NQX_SPECIAL_NONE 0
#define NQX_SPECIAL_LINKED 1
#define NQX_SPECIAL_EXTERNAL 2
#define NQX_SPECIAL_COMPRESSED 3
#define NQX_SPECIAL_CHUNKED 5

/* Compression types of compressed elements and chunks. */
#define NQX_COMP_NONE 0
#define NQX_COMP_RLE 1
#define NQX_COMP_NBIT 2
#define NQX_COMP_SKPHUFF 3
#define NQX_COMP_DEFLATE 4
#define NQX_COMP_SZIP 5
#define NQX_COMP_JPEG 7

/* Options mask bits of NQX_COMP_SZIP (word 0 of its parameters). */
#define NQX_SZIP_ALLOW_K13 1
#define NQX_SZIP_CHIP 2
#define NQX_SZIP_EC 4   /* entropy coding                                    */
#define NQX_SZIP_LSB 8  /* samples least significant byte first              */
#define NQX_SZIP_MSB 16 /* samples most significant byte first (the default) */
#define NQX_SZIP_NN 32  /* nearest-neighbour preprocessing                   */
#define NQX_SZIP_RAW 128

/* Modeling types of compressed elements. */
#define NQX_MODEL_STANDARD 0

/* Compression codes of 8-bit and 24-bit rasters. */
#define NQX_RASTER_COMP_NONE 0
#define NQX_RASTER_COMP_JPEG 2
#define NQX_RASTER_COMP_RLE 11
#define NQX_RASTER_COMP_IMCOMP 12

/* ---- Number types ------------------------------------------------------- */
#define NQX_NT_UCHAR8 3
#define NQX_NT_CHAR8 4
#define NQX_NT_FLOAT32 5
#define NQX_NT_FLOAT64 6
#define NQX_NT_INT8 20
#define NQX_NT_UINT8 21
#define NQX_NT_INT16 22
#define NQX_NT_UINT16 23
#define NQX_NT_INT32 24
#define NQX_NT_UINT32 25
#define NQX_NT_NATIVE 4096 /* added to a type: values in the machine's order */

/* ---- Error codes (HEvalue, HEstring) ------------------------------------ */
typedef int32_t nqx_error_t;
#define NQX_E_NONE 0
#define NQX_E_FILE_NOT_FOUND 1   /* the file does not exist                  */
#define NQX_E_ACCESS 2           /* the operating system refused access      */
#define NQX_E_TOO_MANY_FILES 3   /* no more files can be held open           */
#define NQX_E_BAD_FILE_ID 4      /* not the identifier of an open file       */
#define NQX_E_BAD_ACCESS_ID 5    /* not the identifier of an open access     */
#define NQX_E_BAD_ARGS 6         /* an argument is out of range              */
#define NQX_E_NO_MEMORY 7        /* memory could not be allocated            */
#define NQX_E_READ 8             /* a read from the file failed              */
#define NQX_E_WRITE 9            /* a write to the file failed               */
#define NQX_E_SEEK 10            /* a position lies outside the data         */
#define NQX_E_NOT_FOUND 11       /* no element with that tag and ref         */
#define NQX_E_EXISTS 12          /* an element with that tag and ref exists  */
#define NQX_E_DAMAGED_DIR 13     /* the element directory is damaged         */
#define NQX_E_DAMAGED_ELEMENT 14 /* an element's DD or header is damaged     */
#define NQX_E_READ_ONLY 15       /* the file is not open for writing         */
#define NQX_E_IN_USE 16          /* the file or element is in use            */
#define NQX_E_TOO_LARGE 17       /* past the 2^31 - 1 byte limit             */
#define NQX_E_NO_REF 18          /* no free ref is left                      */
#define NQX_E_BAD_ACCESS_MODE 19 /* the access does not allow this operation */
#define NQX_E_UNSUPPORTED 20     /* a storage kind or codec not supported    */
#define NQX_E_NOT_SPECIAL 21     /* the element is not a special element     */
#define NQX_E_EXTERNAL 22        /* the external file cannot be used         */
#define NQX_E_CODEC 23           /* compressed data cannot be decoded        */
#define NQX_E_OPEN 24            /* the file cannot be opened                */
#define NQX_E_CLOSE 25           /* the file could not be closed cleanly     */
#define NQX_E_NOT_NQX 26         /* not an NQX file (wrong magic number)     */
#define NQX_E_BAD_ID 27          /* not an identifier of the right kind      */
#define NQX_E_BAD_RECORD 28      /* an object's record is damaged            */
#define NQX_E_BAD_NUMBER_TYPE 29 /* a number type the library does not know  */
#define NQX_E_INTERNAL 30        /* an inconsistency inside the library      */
#define NQX_E_NO_MORE 32         /* no further matching object               */
#define NQX_E_TOO_MANY_ACCESSES 33 /* no more accesses can be held open     */
#define NQX_E_TOO_MANY_VGROUPS 34  /* no more vgroups can be attached        */
#define NQX_E_TOO_MANY_VDATAS 35   /* no more vdatas can be attached         */
#define NQX_E_TOO_MANY_GROUPS 36   /* no more groups can be held             */
#define NQX_E_RESERVED_TAG 37      /* the tag is the library's own: 20, 30   */
#define NQX_E_TOO_MANY_IDS 38      /* no more identifiers of this kind       */
#define NQX_E_EXTERNAL_SELF 39     /* the external file is the NQX file itself,
                                       or another NQX file held open          */
/* Codes 33 to 39: files, directory and identifier tables; 40 to 46: rasters
 * and palettes; 47 to 54: datasets; 55 to 58: codecs; 59, 60 and 62 to 69:
 * the Fortran binding. */
#define NQX_E_CODEC_LENGTH 55     /* data of another length than the codec's
                                      image (JPEG: rows * columns bytes)  */
#define NQX_E_FORTRAN_CALL 59    /* a stub of the Fortran interface failed;
                                    the entry names the stub                 */
#define NQX_E_APPLICATION 61     /* an application's own error               */
/* Datasets. */
#define NQX_E_DAMAGED_DATASET 47 /* a dataset's records are damaged           */
#define NQX_E_DATA_WRITTEN 48    /* storage must be set before the first write */
#define NQX_E_NO_DATASET 49      /* no dataset of that index, name or id     */
#define NQX_E_BAD_SLAB 50        /* start, stride or edge outside the dataset */
#define NQX_E_NOT_CHUNKED 51     /* a chunk call on data that is not chunked  */
#define NQX_E_NO_ATTRIBUTE 52    /* no attribute of that index or name        */
#define NQX_E_NO_SCALE 53        /* the dimension has no scale               */
#define NQX_E_NAME_TOO_LONG 54   /* a name longer than NQX_SD_NAME_MAX bytes  */

/* ======================================================================== */
/* H: element access                                                         */
/* ======================================================================== */

/* Opens a file; access is one of the NQX_ACC_* values, ndds the DD-block
 * size of a new file (0 or -1: NQX_DEFAULT_NDDS).  A file the process holds
 * open already shares its file record with the earlier identifier.  A file
 * it creates (4, or 3 and 7 on a missing name) is written under a temporary
 * name and takes its name only at its last successful Hclose: until then
 * other processes see the old file (or none), while in this process the name
 * stands for the new file (another open shares it, another create with 4 is
 * refused with NQX_E_IN_USE).  A failed close, or a process that ends without
 * one, leaves the name as it was.  A device or FIFO is written in place,
 * never renamed over. */
NQX_API int32_t Hopen(const char *path, int32_t access, int32_t ndds);
/* Ends the accesses opened through this identifier; for the last identifier
 * of a file record, ends every access still open on the file, writes what is
 * pending and closes it.  A new file is synced and put at its name here
 * (its directory synced too); when anything of that fails the close fails
 * and the new file is given up. */
NQX_API int32_t Hclose(int32_t file_id);
/* Non-zero when the file begins with the NQX magic number, else 0 (and the
 * reason is pushed on the error stack). */
NQX_API int32_t Hisnqx(const char *path);
/* The number of directory slots of that tag (and its special form); tag 0
 * counts every slot the wildcard walk visits, empty ones included. */
NQX_API int32_t Hnumber(int32_t file_id, uint16_t tag);

/* Read access on the first element matching tag and ref (0: any). */
NQX_API int32_t Hstartread(int32_t file_id, uint16_t tag, uint16_t ref);
/* Moves the access to the next matching element in directory order: origin
 * NQX_SEEK_CUR (1) searches on from the current element, NQX_SEEK_SET (0)
 * from the first; other origins fail.  0, or -1 when no further element
 * matches (the access then stays where it was). */
NQX_API int32_t Hnextread(int32_t access_id, uint16_t tag, uint16_t ref,
                          int32_t origin);
/* Fills any of the outputs that are not null: file id, tag as stored, ref,
 * logical length, offset of the DD's data, current position, access value,
 * special kind (0 for a plain element).  When a special element's header
 * cannot be read the call fails; tag and ref are filled still. */
NQX_API int32_t Hinquire(int32_t access_id, int32_t *file_id, uint16_t *tag,
                         uint16_t *ref, int32_t *length, int32_t *offset,
                         int32_t *position, int16_t *access, int16_t *special);
/* Write access on (tag, ref).  A new element is created with length bytes
 * reserved (bytes not written read as zeros); on an existing element length
 * is not used. */
NQX_API int32_t Hstartwrite(int32_t file_id, uint16_t tag, uint16_t ref,
                            int32_t length);
/* Access with NQX_ACCESS_READ or NQX_ACCESS_WRITE (any value with the write
 * bit is a write access; other values fail).  A write access on a new element
 * creates it, and the element grows as it is written. */
NQX_API int32_t Hstartaccess(int32_t file_id, uint16_t tag, uint16_t ref,
                             int32_t access);
/* Bytes read (fewer at the end of the element), or -1. */
NQX_API int32_t Hread(int32_t access_id, int32_t length, void *data);
/* Bytes written, or -1. */
NQX_API int32_t Hwrite(int32_t access_id, int32_t length, const void *data);
/* Moves the position of an access; origin is one of NQX_SEEK_*.  The new
 * position lies from 0 to the element's end (or to the length reserved by
 * Hstartwrite); any other fails with NQX_E_SEEK. */
NQX_API int32_t Hseek(int32_t access_id, int32_t offset, int32_t origin);
/* Ends an access; a write access's directory entry reaches the disk here.
 * Until then the element keeps what it held before; when any write of the
 * access failed, Hendaccess fails and the element keeps it for good.  Writes
 * to tags 20 and 30 (the library's own) fail with NQX_E_RESERVED_TAG. */
NQX_API int32_t Hendaccess(int32_t access_id);

/* A new DD (tag, ref) for the data of the existing element (old_tag,
 * old_ref): both then share the same bytes. */
NQX_API int32_t Hdupdd(int32_t file_id, uint16_t tag, uint16_t ref,
                       uint16_t old_tag, uint16_t old_ref);
/* Removes the element's DD (the slot becomes empty). */
NQX_API int32_t Hdeldd(int32_t file_id, uint16_t tag, uint16_t ref);
/* A ref used under no tag (tag 20 aside); 0 when none is left. */
NQX_API uint16_t Hnewref(int32_t file_id);
/* Writes a whole element in one call; the bytes written, or -1.  An existing
 * element keeps its old contents until the new ones are all written. */
NQX_API int32_t Hputelement(int32_t file_id, uint16_t tag, uint16_t ref,
                            const void *data, int32_t length);
/* Reads a whole element into data (at least Hlength bytes); bytes, or -1. */
NQX_API int32_t Hgetelement(int32_t file_id, uint16_t tag, uint16_t ref,
                            void *data);
/* The logical length of an element, or -1. */
NQX_API int32_t Hlength(int32_t file_id, uint16_t tag, uint16_t ref);
/* 0 when an element with that tag (or its special form) and ref exists. */
NQX_API int32_t Hexist(int32_t file_id, uint16_t tag, uint16_t ref);

/* Library version recorded in the file; text must hold 81 bytes. */
NQX_API int32_t Hgetfileversion(int32_t file_id, uint32_t *major,
                                uint32_t *minor, uint32_t *release,
                                char *text);
/* Library version of this build; text must hold 81 bytes. */
NQX_API int32_t Hgetlibversion(uint32_t *major, uint32_t *minor,
                               uint32_t *release, char *text);

/* Turns the element (tag, ref) into a linked-block element whose first block
 * holds its present data (an empty element is created when it does not
 * exist, its entry reaching the file when the access ends well) and returns a write access positioned at its end that appends
 * further data in blocks of block_length bytes, indexed by link tables of
 * blocks_per_unit entries. */
NQX_API int32_t HLcreate(int32_t file_id, uint16_t tag, uint16_t ref,
                         int32_t block_length, int32_t blocks_per_unit);
/* On an existing element: writes its data into the external file at offset
 * and makes the element external.  On a new element: records an external
 * element over length bytes of that file from offset (its entry reaching the
 * file when the access ends well).  Returns a write access on the external
 * element, positioned at 0.  The external file must not be an NQX file the
 * process holds open, the element's own above all (by device and inode: hard
 * and symbolic links are seen through): such a call, and a later write
 * through an external element into such a file, fails with
 * NQX_E_EXTERNAL_SELF.  The raster, palette and annotation calls by file
 * name keep the file they used last open: it counts as held open. */
NQX_API int32_t HXcreate(int32_t file_id, uint16_t tag, uint16_t ref,
                         const char *path, int32_t offset, int32_t length);

/* Makes (tag, ref) a compressed element: an existing plain element's data is
 * compressed; a new element is created empty, its entry reaching the file when
 * the access ends well.  Returns a write access
 * positioned at the element's end.  comp_type is NQX_COMP_RLE, NQX_COMP_NBIT,
 * NQX_COMP_SKPHUFF (skip size 1 to 256, default 1), NQX_COMP_DEFLATE (level
 * 0 to 9, default 6), NQX_COMP_SZIP or NQX_COMP_JPEG; n-bit, szip and JPEG
 * need their parameters.  A JPEG element is one 8-bit grey image of exactly
 * rows * columns bytes (rows and columns 1 to 65500), coded when the access
 * ends: other lengths fail with NQX_E_CODEC_LENGTH (a plain element of
 * another length is not compressed), and reading decodes the whole image.
 * NQX_COMP_NONE, missing n-bit, szip or JPEG parameters and a parameter out
 * of range fail with NQX_E_BAD_ARGS, other types with NQX_E_UNSUPPORTED, as
 * does a model_type other than NQX_MODEL_STANDARD.  params may be null for the
 * defaults.  Sequential writes at the end stream through the encoder with
 * bounded memory; any other write re-encodes the element.  Reading decodes
 * sequentially (seeking back restarts the decoder).  HDget_special_info gives
 * comp_type, model_type, comp_size and comp_params. */
typedef union nqx_comp_params {
    int32_t words[5];
    /* NQX_COMP_SKPHUFF: bytes per unit, 1 to 256 */
    struct { int32_t skip_size; } skphuff;
    /* NQX_COMP_DEFLATE: 0 to 9 */
    struct { int32_t level; } deflate;
    /* NQX_COMP_NBIT: each value_size-byte value keeps bit_count bits from
     * start_bit (0 the least significant) down; sign_ext extends the top kept
     * bit (signed types), fill_one fills the other bits with ones. */
    struct {
        int32_t value_size; int32_t sign_ext; int32_t fill_one;
        int32_t start_bit; int32_t bit_count;
    } nbit;
    /* NQX_COMP_SZIP: word 0 the options mask, word 1 pixels per block (even,
     * 2 to 32), word 2 bits per value (8, 16, 32, 64), word 3 pixels per
     * scanline (1 to 4096). */
    struct {
        int32_t options_mask; int32_t pixels_per_block; int32_t bits_per_pixel;
        int32_t pixels_per_scanline;
    } szip;
    /* NQX_COMP_JPEG (8-bit rank-2 data) and the raster JPEG parameter record:
     * quality 1 to 100, force_baseline, and for chunks the rows and columns
     * of the image each chunk holds. */
    struct {
        int32_t quality; int32_t force_baseline; int32_t rows; int32_t columns;
    } jpeg;
} nqx_comp_params;
NQX_API int32_t HCcreate(int32_t file_id, uint16_t tag, uint16_t ref,
                         int32_t model_type, int32_t comp_type,
                         const nqx_comp_params *params);
/* Copies the compressed element (tag, ref) of the file from_id into the file
 * to_id as it is stored, never decoded: a header with the same fields and a
 * stream of the same bytes, under the base tag and the same ref.  A lossy code
 * (NQX_COMP_JPEG) thus keeps its values exactly, and a type without a codec
 * is copied too.  0, or -1: NQX_E_NOT_FOUND, NQX_E_NOT_SPECIAL for an element
 * that is not compressed, NQX_E_EXISTS when to_id has the element,
 * NQX_E_DAMAGED_ELEMENT for a damaged header or stream element; nothing is
 * left in to_id then. */
NQX_API int32_t HCcopy(int32_t from_id, uint16_t tag, uint16_t ref, int32_t to_id);

/* Chunked elements: a logical array of values (row-major), stored in chunks
 * that are internal elements written when first touched; a chunk never
 * written reads as the fill value.  comp_type is NQX_COMP_NONE or one of the
 * types HCcreate accepts; each chunk records the type it is stored with (a
 * chunk that does not shrink is stored raw).  NQX_COMP_JPEG takes rank-2
 * data of value size 1 whose chunks are rows x columns (chunk_dims[0] is
 * rows, chunk_dims[1] columns): other layouts fail with NQX_E_BAD_ARGS.  The chunk count is at most
 * NQX_MAX_CHUNKS.  HDget_special_info gives chunk_size (bytes of one chunk),
 * ndims, cdims (malloc'ed), comp_type and comp_params. */
#define NQX_MAX_CHUNKS 65535
#define NQX_MAX_RANK 32
typedef struct nqx_chunk_layout {
    int32_t value_size;                 /* bytes per value                    */
    int32_t rank;                       /* number of dimensions, 0 to 32      */
    int32_t dims[NQX_MAX_RANK];         /* dimension sizes                    */
    int32_t chunk_dims[NQX_MAX_RANK];   /* chunk lengths                      */
    int32_t comp_type;                  /* compression of each chunk          */
    nqx_comp_params comp_params;
    uint8_t fill_value[16];             /* value of a chunk never written
                                           (the first value_size bytes)       */
} nqx_chunk_layout;
/* Creates the chunked element (tag, ref), which must not exist; value_size
 * is 1 to 16, dims and chunk_dims at least 1.  Returns a write access; the
 * element's entry reaches the file when the access ends well. */
NQX_API int32_t HMCcreate(int32_t file_id, uint16_t tag, uint16_t ref,
                          const nqx_chunk_layout *layout);
/* Reads or writes one whole chunk given by its chunk coordinates (origin[i]
 * is the chunk's index along dimension i): chunk_size bytes, the chunk's
 * values in row-major order; the part of an edge chunk outside the array is
 * fill until a whole chunk is written through HMCwritechunk, which keeps
 * the bytes as given. */
NQX_API int32_t HMCreadchunk(int32_t access_id, const int32_t *origin,
                             void *data);
NQX_API int32_t HMCwritechunk(int32_t access_id, const int32_t *origin,
                              const void *data);

/* Information on a special element, filled by HDget_special_info. */
typedef struct nqx_special_info {
    int16_t key;          /* kind code as stored (NQX_SPECIAL_* or a code the
                             library does not know, with status 0); -1 when
                             the call fails                                    */
    int32_t offset;       /* external: offset in the external file            */
    char *path;           /* external: path as stored, owned by the library   */
    int32_t first_len;    /* linked: first-block length                       */
    int32_t block_len;    /* linked: standard block length                    */
    int32_t nblocks;      /* linked: blocks per unit                          */
    int32_t comp_type;    /* compressed: compression type                     */
    int32_t model_type;   /* compressed: modeling type                        */
    int32_t chunk_size;   /* chunked: logical size, bytes of one chunk's data */
    int32_t ndims;        /* chunked: number of dimensions                    */
    int32_t *cdims;       /* chunked: chunk lengths, malloc'ed, caller frees  */
    int32_t comp_size;    /* compressed: bytes of compressed data             */
    int32_t length;       /* logical length of the element                    */
    nqx_comp_params comp_params; /* compressed, chunked: codec parameters     */
} nqx_special_info;
NQX_API int32_t HDget_special_info(int32_t access_id, nqx_special_info *info);
/* The tag's name (malloc'ed, at most 30 characters), or null. */
NQX_API char *HDgettagsname(uint16_t tag);

/* ======================================================================== */
/* HE: the error stack (one per thread: each call below works on the stack  */
/* of the calling thread, and none of them clears it)                        */
/* ======================================================================== */
NQX_API void HEpush(nqx_error_t code, const char *function_name,
                    const char *file_name, int32_t line);
/* Prints every entry in the order pushed (the first failure first), one line
 * each. */
NQX_API void HEprint(FILE *stream, int32_t level);
/* The code of the entry at level (1: the most recent), or 0. */
NQX_API nqx_error_t HEvalue(int32_t level);
/* The text of a code; every code, 0 included, has one. */
NQX_API const char *HEstring(nqx_error_t code);
NQX_API void HEclear(void);

/* ======================================================================== */
/* Rasters and palettes (DFR8, DF24, DFP, GR)                                */
/* ======================================================================== */
/* An image is a raster image group (306) of (300, ref), (303, ref) and, with
 * a palette, (301, ref); docs/format.md has the layout.  Every record is
 * checked before a caller's buffer is touched: a record out of range, a
 * palette that is not NQX_PALETTE_BYTES long or data that does not hold the
 * image fail with NQX_E_DAMAGED_ELEMENT, data that does not decode with
 * NQX_E_CODEC; the product of the dimensions is at most 2^31 - 1 bytes.
 *
 * The calls by file name keep the last file they opened open between calls,
 * revalidated by device, inode, size and modification time before each use;
 * it is closed before any file is created and at exit, and it shares its
 * record with a file the caller holds open through Hopen.  What a call by
 * name writes is in the file (data and directory) when it returns.  Each
 * family's walk over a file is keyed by the file's device and inode, so two
 * names of one file share one walk, and a walk outlives the file's record. */
#define NQX_PALETTE_ENTRIES 256
#define NQX_PALETTE_BYTES 768         /* 256 (red, green, blue) triples     */
#define NQX_JPEG_DEFAULT_QUALITY 75   /* raster JPEG quality, 1 to 100      */
#define NQX_GR_MAX_COMPONENTS 16      /* components per pixel of an image   */
#define NQX_INTERLACE_PIXEL 0         /* the only interlace stored or given */

/* DFR8: 8-bit raster images (one component of an 8-bit number type, one
 * palette index per pixel).  Compression codes (the argument of putimage and
 * addimage): NQX_RASTER_COMP_NONE, NQX_RASTER_COMP_RLE (a run-length
 * compressed element), NQX_RASTER_COMP_IMCOMP (needs a palette in force,
 * else NQX_E_BAD_ARGS), NQX_RASTER_COMP_JPEG (grey; quality from
 * DFR8setcompress). */

/* Announces the next 8-bit image of the file's walk in directory order (the
 * ref of a pending DFR8readref first): its width, height, whether it has a
 * palette; DFR8lastref gives its ref.  0, or -1 with NQX_E_NO_MORE when
 * there is no further image. */
NQX_API int32_t DFR8getdims(const char *filename, int32_t *width,
                            int32_t *height, int32_t *has_palette);
/* Reads the image announced by the last DFR8getdims if it is not read yet,
 * else the next one; width and height must be the image's (NQX_E_BAD_ARGS).
 * pal (768 bytes) is filled only when it is not null and the image has a
 * palette. */
NQX_API int32_t DFR8getimage(const char *filename, uint8_t *image,
                             int32_t width, int32_t height, uint8_t *pal);
/* Copies the palette (768 bytes, RGB triples) that goes with every image
 * written from now on; null clears it. */
NQX_API int32_t DFR8setpalette(const uint8_t *pal);
/* putimage writes the file anew with this image; addimage appends it,
 * creating a missing file.  The calls by file name of every family put a
 * file they create or replace at its name at the successful end of the call
 * (the file stays open for the next one); a call that fails leaves the name
 * as it was, and one that fails appending gives back the room it took. */
NQX_API int32_t DFR8putimage(const char *filename, const void *image,
                             int32_t width, int32_t height, uint16_t compress);
NQX_API int32_t DFR8addimage(const char *filename, const void *image,
                             int32_t width, int32_t height, uint16_t compress);
/* Supplies the parameters of a compression (for NQX_RASTER_COMP_JPEG:
 * params->jpeg.quality 1 to 100 and force_baseline; null: quality 75,
 * baseline); the code given to putimage or addimage chooses the scheme. */
NQX_API int32_t DFR8setcompress(int32_t type, const nqx_comp_params *params);
/* The ref of the image last announced, read or written, 0 before any. */
NQX_API uint16_t DFR8lastref(void);
/* The next image written to that file gets this ref, once; a ref in use is
 * refused (NQX_E_EXISTS) and nothing is written. */
NQX_API int32_t DFR8writeref(const char *filename, uint16_t ref);
/* The next DFR8getdims on that file announces the 8-bit image of this ref;
 * -1 (NQX_E_NOT_FOUND) when the file has none. */
NQX_API int32_t DFR8readref(const char *filename, uint16_t ref);
/* Restarts the walk of every file. */
NQX_API int32_t DFR8restart(void);
/* The number of 8-bit images of the file. */
NQX_API int32_t DFR8nimages(const char *filename);
/* How the data of the 8-bit image (306, ref) are stored: NQX_RASTER_COMP_NONE,
 * _RLE, _IMCOMP or _JPEG; -1 on failure. */
NQX_API int32_t DFR8getcompress(const char *filename, uint16_t ref);
/* Adds the 8-bit image (306, ref) of `from`, coded with JPEG or IMCOMP, to
 * `to` as it is stored: its coded data byte for byte (checked to decode, never
 * coded again, so the pixels stay exactly what they read as), with its own
 * palette, under the ref DFR8writeref gave for `to` or a new one
 * (DFR8lastref).  Images of other codes fail with NQX_E_BAD_ARGS. */
NQX_API int32_t DFR8addstored(const char *to, const char *from, uint16_t ref);

/* DF24: 24-bit raster images (three components of an 8-bit number type, RGB
 * triples, pixel-interleaved). */
/* The next 24-bit image of the file's walk; interlace is always 0. */
NQX_API int32_t DF24getdims(const char *filename, int32_t *width,
                            int32_t *height, int32_t *interlace);
NQX_API int32_t DF24getimage(const char *filename, void *image, int32_t width,
                             int32_t height);
NQX_API int32_t DF24putimage(const char *filename, const void *image,
                             int32_t width, int32_t height);
NQX_API int32_t DF24addimage(const char *filename, const void *image,
                             int32_t width, int32_t height);
/* The compression of the images written from now on, until called with 0:
 * NQX_RASTER_COMP_NONE, NQX_RASTER_COMP_JPEG (colour) or
 * NQX_RASTER_COMP_RLE; params as for DFR8setcompress. */
NQX_API int32_t DF24setcompress(int32_t type, const nqx_comp_params *params);
NQX_API int32_t DF24restart(void);
NQX_API int32_t DF24nimages(const char *filename);

/* DFP: palettes (768 bytes, RGB triples) under tag 201, walked in directory
 * order. */
/* The next palette of the file's walk (NQX_E_NO_MORE at the end). */
NQX_API int32_t DFPgetpal(const char *filename, uint8_t *palette);
/* filemode "w" writes the file anew, "a" appends (creating the file);
 * overwrite non-zero replaces the palette of this file last read or written
 * through DFP, when there is one. */
NQX_API int32_t DFPputpal(const char *filename, const uint8_t *palette,
                          int32_t overwrite, const char *filemode);
NQX_API int32_t DFPaddpal(const char *filename, const uint8_t *palette);
NQX_API int32_t DFPnpals(const char *filename);
/* The next DFPgetpal on that file gives the palette of this ref. */
NQX_API int32_t DFPreadref(const char *filename, uint16_t ref);
/* The ref of the palette last read or written, 0 before any. */
NQX_API uint16_t DFPlastref(void);
NQX_API int32_t DFPrestart(void);

/* ======================================================================== */
/* DFAN: annotations                                                         */
/* ======================================================================== */
/* Length of the label or description of (tag, ref), or -1 when none. */
NQX_API int32_t DFANgetlablen(const char *filename, uint16_t tag, uint16_t ref);
NQX_API int32_t DFANgetdesclen(const char *filename, uint16_t tag, uint16_t ref);
/* Reads at most maxlen - 1 bytes and terminates the text within maxlen; the
 * number of bytes read, or -1. */
NQX_API int32_t DFANgetlabel(const char *filename, uint16_t tag, uint16_t ref,
                             char *label, int32_t maxlen);
NQX_API int32_t DFANgetdesc(const char *filename, uint16_t tag, uint16_t ref,
                            char *desc, int32_t maxlen);
NQX_API int32_t DFANputlabel(const char *filename, uint16_t tag, uint16_t ref,
                             const char *label);
NQX_API int32_t DFANputdesc(const char *filename, uint16_t tag, uint16_t ref,
                            const char *desc, int32_t desclen);
/* File labels and descriptions.  The length queries look at the next
 * annotation of the walk (is_first 1 restarts it); the reads move past it. */
NQX_API int32_t DFANaddfid(int32_t file_id, const char *id);
NQX_API int32_t DFANaddfds(int32_t file_id, const char *desc, int32_t desclen);
NQX_API int32_t DFANgetfidlen(int32_t file_id, int32_t is_first);
NQX_API int32_t DFANgetfid(int32_t file_id, char *id, int32_t maxlen,
                           int32_t is_first);
NQX_API int32_t DFANgetfdslen(int32_t file_id, int32_t is_first);
NQX_API int32_t DFANgetfds(int32_t file_id, char *desc, int32_t maxlen,
                           int32_t is_first);

/* ======================================================================== */
/* DFSD: scientific datasets                                                 */
/* ======================================================================== */
/* The layout is that of the dataset library (nqx_sd_records.h): a dataset
 * written here is a dataset there, and the other way round. */
/* The number type of the datasets written next (default NQX_NT_FLOAT32). */
NQX_API int32_t DFSDsetNT(int32_t number_type);
/* Adds a dataset of rank 1 to NQX_MAX_RANK (values in the machine's order,
 * row-major) to the file, creating a missing file; an existing file that is
 * not an NQX file is refused and left untouched.  putdata creates the file
 * anew. */
NQX_API int32_t DFSDadddata(const char *filename, int32_t rank,
                            const int32_t *dimsizes, const void *data);
NQX_API int32_t DFSDputdata(const char *filename, int32_t rank,
                            const int32_t *dimsizes, const void *data);
/* Rank and sizes of the next dataset of the file (its datasets in directory
 * order); -1 with NQX_E_NO_MORE after the last, NQX_E_DAMAGED_DATASET for a
 * damaged one (the next call goes on after it). */
NQX_API int32_t DFSDgetdims(const char *filename, int32_t *rank,
                            int32_t *dimsizes, int32_t maxrank);
/* The number type of the dataset announced last. */
NQX_API int32_t DFSDgetNT(int32_t *number_type);
/* The values of the dataset announced by DFSDgetdims (or of the next one):
 * rank and sizes must be the dataset's. */
NQX_API int32_t DFSDgetdata(const char *filename, int32_t rank,
                            const int32_t *dimsizes, void *data);
/* The next DFSDgetdims starts again from the first dataset. */
NQX_API int32_t DFSDrestart(void);

/* ======================================================================== */
/* DFdi: groups, lists of (tag, ref) members                                 */
/* ======================================================================== */
/* A group under construction with room for capacity members (1 to 65535). */
NQX_API int32_t DFdisetup(int32_t capacity);
NQX_API int32_t DFdiput(int32_t group, uint16_t tag, uint16_t ref);
/* Writes the group as element (tag, ref) and releases the handle. */
NQX_API int32_t DFdiwrite(int32_t file_id, int32_t group, uint16_t tag,
                          uint16_t ref);
/* Reads the group element (tag, ref); a handle for DFdiget. */
NQX_API int32_t DFdiread(int32_t file_id, uint16_t tag, uint16_t ref);
/* The next member; 0 while one was returned, -1 at the end (the handle is
 * released then). */
NQX_API int32_t DFdiget(int32_t group, uint16_t *tag, uint16_t *ref);
NQX_API int32_t DFdinobj(int32_t group);

/* ======================================================================== */
/* GR: general raster images                                                 */
/* ======================================================================== */
/* The images of a GR interface are the file's raster image groups, in
 * directory order; there are no file or image attributes.  A palette is
 * always 3 components of NQX_NT_UINT8, interlace 0, 256 entries.  name
 * buffers hold NQX_GR_NAME_MAX + 1 bytes: an image's name is its group's
 * label, else "Raster Image #<index>".  start, stride and edge are given in
 * (x, y) order; data is pixel-interleaved.  GRcreate makes a new image
 * (uncompressed) that reaches the file, with its palette, at GRendaccess. */
#define NQX_GR_NAME_MAX 255
NQX_API int32_t GRstart(int32_t file_id);
NQX_API int32_t GRfileinfo(int32_t gr_id, int32_t *n_images,
                           int32_t *n_file_attrs);
NQX_API int32_t GRselect(int32_t gr_id, int32_t index);
NQX_API int32_t GRcreate(int32_t gr_id, const char *name, int32_t ncomp,
                         int32_t number_type, int32_t interlace,
                         const int32_t dimsizes[2]);
NQX_API int32_t GRgetiminfo(int32_t ri_id, char *name, int32_t *ncomp,
                            int32_t *number_type, int32_t *interlace,
                            int32_t dimsizes[2], int32_t *n_attrs);
NQX_API int32_t GRreadimage(int32_t ri_id, const int32_t start[2],
                            const int32_t stride[2], const int32_t edge[2],
                            void *data);
NQX_API int32_t GRwriteimage(int32_t ri_id, const int32_t start[2],
                             const int32_t stride[2], const int32_t edge[2],
                             const void *data);
NQX_API int32_t GRgetlutid(int32_t ri_id, int32_t index);
NQX_API int32_t GRgetlutinfo(int32_t lut_id, int32_t *ncomp,
                             int32_t *number_type, int32_t *interlace,
                             int32_t *n_entries);
NQX_API int32_t GRreadlut(int32_t lut_id, void *data);
NQX_API int32_t GRwritelut(int32_t lut_id, int32_t ncomp, int32_t number_type,
                           int32_t interlace, int32_t n_entries,
                           const void *data);
NQX_API int32_t GRendaccess(int32_t ri_id);
NQX_API int32_t GRend(int32_t gr_id);

/* ======================================================================== */
/* V: vgroups                                                                */
/* ======================================================================== */
NQX_API int32_t Vinitialize(int32_t file_id);
NQX_API int32_t Vfinish(int32_t file_id);
/* ref -1 with "w" makes a new vgroup; an existing ref with "r" or "w". */
NQX_API int32_t Vattach(int32_t file_id, int32_t ref, const char *access);
/* Changes made under "w" reach the file here. */
NQX_API int32_t Vdetach(int32_t vgroup_id);
NQX_API int32_t VQueryref(int32_t vgroup_id);
NQX_API int32_t Vsetname(int32_t vgroup_id, const char *name);
/* name must hold NQX_VG_NAME_MAX + 1 bytes. */
#define NQX_VG_NAME_MAX 64
NQX_API int32_t Vgetname(int32_t vgroup_id, char *name);
NQX_API int32_t Vsetclass(int32_t vgroup_id, const char *vgclass);
NQX_API int32_t Vgetclass(int32_t vgroup_id, char *vgclass);
/* Inserts an attached vgroup or vdata; the member's index, or -1. */
NQX_API int32_t Vinsert(int32_t vgroup_id, int32_t member_id);
NQX_API int32_t Vntagrefs(int32_t vgroup_id);
NQX_API int32_t Vgettagrefs(int32_t vgroup_id, int32_t *tags, int32_t *refs,
                            int32_t n);
/* Anything but -1 when a vgroup with that ref exists. */
NQX_API int32_t vexistvg(int32_t file_id, uint16_t ref);

/* ======================================================================== */
/* VS: vdatas, tables of records                                             */
/* ======================================================================== */
#define NQX_VS_NAME_MAX 64
#define NQX_FULL_INTERLACE 0
/* ref -1 with "w" makes a new vdata; an existing ref (1 to 65535) with "r",
 * or with "w" to append records. */
NQX_API int32_t VSattach(int32_t file_id, int32_t ref, const char *access);
/* The header of a vdata attached with "w" reaches the file here (and, for a
 * vdata that was in the file before, after every VSwrite): a new vdata is in
 * the file only from its detach on, whole. */
NQX_API int32_t VSdetach(int32_t vdata_id);
NQX_API int32_t VSQueryref(int32_t vdata_id);
/* Defines a field that VSsetfields may then name: number type 3, 4, 5, 6 or
 * 20 to 25, order 0 to 65535; only while the vdata has no record. */
NQX_API int32_t VSfdefine(int32_t vdata_id, const char *field,
                          int32_t number_type, int32_t order);
NQX_API int32_t VSsetname(int32_t vdata_id, const char *name);
/* name must hold NQX_VS_NAME_MAX + 1 bytes. */
NQX_API int32_t VSgetname(int32_t vdata_id, char *name);
/* A comma-separated list of field names; a name given twice takes the next
 * field of that name.  Before the first record it sets the record layout from
 * the defined fields; afterwards it chooses the fields VSread packs. */
NQX_API int32_t VSsetfields(int32_t vdata_id, const char *fields);
/* Writes n records packed as the field list gives them (interlace 0: fields in
 * order, values in the machine's byte order, no padding), after the records
 * already stored; the number of records written, or -1. */
NQX_API int32_t VSwrite(int32_t vdata_id, const void *buffer, int32_t n,
                        int32_t interlace);
/* Reads the next n records (fewer at the end, 0 after the last) packed in the
 * same way, with the fields VSsetfields chose (all by default). */
NQX_API int32_t VSread(int32_t vdata_id, void *buffer, int32_t n,
                       int32_t interlace);
/* Records stored, number of fields, and each field's name, number type and
 * order by its index in the record (0 first). */
NQX_API int32_t VSelts(int32_t vdata_id);
NQX_API int32_t VSnfields(int32_t vdata_id);
/* Owned by the library, valid until the vdata is detached. */
NQX_API const char *VSfieldname(int32_t vdata_id, int32_t index);
NQX_API int32_t VSfieldtype(int32_t vdata_id, int32_t index);
NQX_API int32_t VSfieldorder(int32_t vdata_id, int32_t index);
/* Anything but -1 when a vdata with that ref exists. */
NQX_API int32_t vexistvs(int32_t file_id, uint16_t ref);

#ifdef __cplusplus
}
#endif

#endif /* NQX_H */
