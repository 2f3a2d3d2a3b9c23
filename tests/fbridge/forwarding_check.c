/* Linked against fbridge before the stubs: the SC entry points of fbridge
 * must reach the stubs of mfnqx_fcstub, never themselves.  A call through
 * fbridge and a direct call of the stub give the same result. */
#include <stdint.h>
#include <stdio.h>

int32_t SCIDTYPE(const int32_t *id, int32_t *type);
int32_t SCGNUMOPENF(int32_t *count);
int32_t SFIDTYPE(const int32_t *id, int32_t *type);

int main(void) {
    int32_t id = 12345, type = 99, count = -5;
    if (SCIDTYPE(&id, &type) != 0 || type != -1) {
        fprintf(stderr, "SCIDTYPE through fbridge: type %d\n", type);
        return 1;
    }
    type = 99;
    if (SFIDTYPE(&id, &type) != 0 || type != -1) {
        fprintf(stderr, "SFIDTYPE: type %d\n", type);
        return 1;
    }
    if (SCGNUMOPENF(&count) != 0 || count != 0) {
        fprintf(stderr, "SCGNUMOPENF through fbridge: %d\n", count);
        return 1;
    }
    return 0;
}
