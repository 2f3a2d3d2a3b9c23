/* Writes an element, reads it back, and fails loudly on any difference. */
#include <nqx/mfnqx.h>
#include <nqx/nqx.h>
#include <stdio.h>
#include <string.h>

/* A dataset written and read back through the dataset library. */
static int datasets(const char *path) {
    /* dims serves as the shape of the dataset and also as the extent of the write and the read, so
       with start at {0, 0} each transfer covers all 2 x 3 = 6 values. */
    const int32_t dims[2] = {2, 3}, start[2] = {0, 0};
    const int16_t values[6] = {1, -2, 3, -4, 5, -6};
    int16_t back[6];
    int32_t sd = SDstart(path, NQX_SD_WRITE), sds;
    if (sd == -1) return 0;
    sds = SDcreate(sd, "installed", NQX_NT_INT16, 2, dims);
    /* The || chain stops at the first failure. Access to the dataset ends before the file does,
       and both must succeed before the file is opened again for reading. */
    if (sds == -1 || SDwritedata(sds, start, NULL, dims, values) != 0 || SDendaccess(sds) != 0 ||
        SDend(sd) != 0)
        return 0;
    sd = SDstart(path, NQX_SD_READ);
    sds = SDselect(sd, SDnametoindex(sd, "installed"));
    if (sds == -1 || SDreaddata(sds, start, NULL, dims, back) != 0 || memcmp(back, values, sizeof back) != 0)
        return 0;
    return SDendaccess(sds) == 0 && SDend(sd) == 0;
}

int main(int argc, char **argv) {
    /* sizeof counts the terminating zero, so 9 letters make an element of 10 bytes, and back has
       the same size. */
    const char text[] = "installed";
    char back[sizeof text];
    int32_t fid, aid;
    if (argc != 2) return 2;
    fid = Hopen(argv[1], NQX_ACC_CREATE, 0);
    if (fid == -1 || Hputelement(fid, 500, 2, text, (int32_t)sizeof text) != (int32_t)sizeof text ||
        Hclose(fid) != 0) {
        HEprint(stderr, 0);
        return 1;
    }
    fid = Hopen(argv[1], NQX_ACC_READ, 0);
    aid = Hstartread(fid, 500, 2);
    if (aid == -1 || Hread(aid, (int32_t)sizeof back, back) != (int32_t)sizeof back ||
        memcmp(back, text, sizeof text) != 0) {
        HEprint(stderr, 0);
        return 1;
    }
    Hendaccess(aid);
    Hclose(fid);
    /* The dataset goes into the same path, so SDstart opens a file that already holds element
       500/2. */
    if (!datasets(argv[1])) {
        HEprint(stderr, 0);
        return 1;
    }
    puts("consumer: ok");
    return 0;
}
