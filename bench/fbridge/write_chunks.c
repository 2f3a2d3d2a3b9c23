/* The C counterpart of write_chunks.f90: the same chunks (in C order, the
 * same bytes of the file) through SDwritechunk.  write_chunks FILE COMP. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "mfnqx.h"

/* Generates a two-dimensional float field one chunk at a time, passes each to the library and
   prints the seconds spent inside the write calls. Computing the values and closing the dataset
   and file stay outside that figure. One buffer is refilled for every chunk, and a library status
   checked as failed ends the run with 1. */
enum { NX = 8192, NY = 16384, CX = 1024, CY = 1024 };

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    int comp = atoi(argv[2]);
    float *block = malloc(sizeof(float) * CX * CY);
    struct timespec t0, t1;
    double spent = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int32_t sd = SDstart(argv[1], NQX_SD_CREATE);
    int32_t dims[2] = {NY, NX};
    int32_t sds = SDcreate(sd, "field", NQX_NT_FLOAT32, 2, dims);
    nqx_chunk_def def = {0};
    /* The union's two chunk_lengths arrays overlap, so this one definition serves with or without
       NQX_COMP. */
    def.comp.chunk_lengths[0] = CY;
    def.comp.chunk_lengths[1] = CX;
    def.comp.comp_type = comp;
    def.comp.params.deflate.level = 1;
    if (SDsetchunk(sds, &def, comp ? NQX_CHUNK | NQX_COMP : NQX_CHUNK) != 0) return 1;
    for (int cj = 0; cj < NY / CY; cj++)
        for (int ci = 0; ci < NX / CX; ci++) {
            /* Indices count from 1 across the whole field; the integer sum peaks at 8192 * 7919 +
               16384 * 104729 = 1780752384, within 32 bits. */
            for (int j = 0; j < CY; j++)
                for (int i = 0; i < CX; i++)
                    block[j * CX + i] = sinf((float)(ci * CX + i + 1) * 0.001f) * cosf((float)(cj * CY + j + 1) * 0.001f) +
                                        (float)(((ci * CX + i + 1) * 7919 + (cj * CY + j + 1) * 104729) % 1000) * 1.0e-6f;
            /* Counted in chunks, not values: {1, 2} starts at row 1024, column 2048. */
            int32_t origin[2] = {cj, ci};
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            if (SDwritechunk(sds, origin, block) != 0) return 1;
            clock_gettime(CLOCK_MONOTONIC, &b);
            spent += (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) * 1e-9;
        }
    if (SDendaccess(sds) != 0 || SDend(sd) != 0) return 1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    (void)t0;
    (void)t1;
    printf("c: writes %8.3f s\n", spent);
    free(block);
    return 0;
}
