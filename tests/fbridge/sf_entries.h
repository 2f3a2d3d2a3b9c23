// The Fortran-convention entry points of fbridge that the stubs' tests call,
// declared as a C caller sees them: every visible argument by address, then
// one hidden length per character argument, by value.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
int32_t SFSTART(const char *name, const int32_t *access, size_t h1);
// The dimensions are in Fortran order: {4, 3, 2} reaches the library as 2, 3, 4.
int32_t SFCREATE(const int32_t *sd, const char *name, const int32_t *nt, const int32_t *rank, const int32_t *dims,
                 size_t h1);
// Fills exactly h1 bytes of name and adds no NUL: "temperature" with h1 4 comes back as "temp".
int32_t SFGINFO(const int32_t *sds, char *name, int32_t *rank, int32_t *dims, int32_t *nt, int32_t *nattrs,
                size_t h1);
// The hidden lengths follow the order of the character arguments: h1 belongs to name, h2 to data.
int32_t SFSCATT(const int32_t *id, const char *name, const int32_t *nt, const int32_t *count, const char *data,
                size_t h1, size_t h2);
int32_t SFSATTR(const int32_t *id, const char *name, const int32_t *nt, const int32_t *count, const char *data,
                size_t h1, size_t h2);
int32_t SFFATTR(const int32_t *id, const char *name, size_t h1);
int32_t SFGETFNAME(const int32_t *sd, char *name, size_t h1);
int32_t SFN2INDEX(const int32_t *sd, const char *name, size_t h1);
// The lengths are in Fortran order too. params needs only as many words as the compression type
// uses.
int32_t SFSCHNK(const int32_t *sds, const int32_t *lengths, const int32_t *comp_type, const int32_t *params);
int32_t SFWCCHNK(const int32_t *sds, const int32_t *origin, const char *data, size_t h);
int32_t SFRCCHNK(const int32_t *sds, const int32_t *origin, char *data, size_t h);
int32_t SFSCOMPRESS(const int32_t *sds, const int32_t *comp_type, const int32_t *params);
// Writes only the words the type uses, so for JPEG a fifth word keeps its value.
int32_t SFGCOMPRESS(const int32_t *sds, int32_t *comp_type, int32_t *params);
// max_len is a visible argument, so it stands before the hidden lengths and limits each of the
// four strings.
int32_t SFGDTSTR(const int32_t *sds, char *label, char *unit, char *format, char *coordsys, const int32_t *max_len,
                 size_t h1, size_t h2, size_t h3, size_t h4);
int32_t SFGDMSTR(const int32_t *dim, char *label, char *unit, char *format, const int32_t *max_len, size_t h1,
                 size_t h2, size_t h3);
}
