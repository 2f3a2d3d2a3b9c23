/* Writes an element, reads it back, and fails loudly on any difference. */
#include <nqx/nqx.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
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
    puts("consumer: ok");
    return 0;
}
