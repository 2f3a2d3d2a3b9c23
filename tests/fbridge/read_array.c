/* The C side of the Fortran round trip: read_array FILE checks what
 * write_array.f90 wrote: dims [2, 3, 4], data[k][j][i] = A(i+1, j+1, k+1),
 * chunked [1, 3, 2] with deflate. */
#include <stdio.h>

#include "mfnqx.h"

/* Exits with 2 for a wrong argument count, 1 for any failed call or mismatch and 0 when everything
   agrees. */
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int32_t sd = SDstart(argv[1], NQX_SD_READ);
    /* A failure is carried along as -1, so the single test of sds covers the open, the name lookup
       and the select. */
    int32_t index = sd == -1 ? -1 : SDnametoindex(sd, "temperature");
    int32_t sds = index == -1 ? -1 : SDselect(sd, index);
    if (sds == -1) {
        HEprint(stderr, 0);
        return 1;
    }
    char name[NQX_SD_NAME_MAX + 1];
    int32_t rank = 0, dims[NQX_MAX_RANK], nt = 0, nattrs = 0;
    if (SDgetinfo(sds, name, &rank, dims, &nt, &nattrs) != 0 || rank != 3 || dims[0] != 2 || dims[1] != 3 ||
        dims[2] != 4 || nt != NQX_NT_FLOAT32) {
        fprintf(stderr, "info: rank %d dims %d %d %d nt %d\n", rank, dims[0], dims[1], dims[2], nt);
        return 1;
    }
    nqx_chunk_def def;
    int32_t flags = 0;
    if (SDgetchunkinfo(sds, &def, &flags) != 0 || !(flags & NQX_CHUNK) || def.chunk_lengths[0] != 1 ||
        def.chunk_lengths[1] != 3 || def.chunk_lengths[2] != 2) {
        fprintf(stderr, "chunks: flags %d\n", flags);
        return 1;
    }
    float data[2][3][4];
    /* The edges equal the dimensions and start at the origin, so the whole array is read at once
       across all chunks. */
    int32_t start[3] = {0, 0, 0}, edge[3] = {2, 3, 4};
    if (SDreaddata(sds, start, NULL, edge, data) != 0) {
        HEprint(stderr, 0);
        return 1;
    }
    /* Each index has its own decimal digit: data[1][2][3] must be 4 + 30 + 200 = 234. Swapped axes
       therefore give a wrong value, and integers this small are exact in a float. */
    for (int k = 0; k < 2; k++)
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 4; i++)
                if (data[k][j][i] != (float)((i + 1) + 10 * (j + 1) + 100 * (k + 1))) {
                    fprintf(stderr, "data[%d][%d][%d] = %g\n", k, j, i, data[k][j][i]);
                    return 1;
                }
    if (SDendaccess(sds) != 0 || SDend(sd) != 0) return 1;
    return 0;
}
