// Opens the input as an NQX file (read only), walks every DD, inquires, reads
// every element whole, asks for its special information, and closes.  Nothing
// may crash, hang, leak or read outside a buffer, and nothing may be written
// (fuzz_input.h stops the run at any write).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "nqx.h"

namespace {

// Reads stop at this many bytes per element, so that a DD claiming 2 GiB over
// a sparse or huge file cannot make one input take minutes.
constexpr int32_t kMaxRead = 1 << 22;

void read_all(int32_t aid) {
    static std::vector<uint8_t> buf(65536);
    int32_t total = 0;
    for (;;) {
        int32_t n = Hread(aid, static_cast<int32_t>(buf.size()), buf.data());
        if (n <= 0) break;
        total += n;
        if (total >= kMaxRead) break;
    }
    Hseek(aid, 0, NQX_SEEK_SET);
    Hseek(aid, -1, NQX_SEEK_END);
    uint8_t last;
    Hread(aid, 1, &last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = fuzz::input_path(data, size);
    Hisnqx(path);
    int32_t fid = Hopen(path, NQX_ACC_READ, 0);
    if (fid == -1) return 0;
    uint32_t major, minor, release;
    char text[81];
    Hgetfileversion(fid, &major, &minor, &release, text);
    int32_t count = Hnumber(fid, 0);
    Hnewref(fid);
    int32_t walk = Hstartread(fid, 0, 0);
    int32_t visited = 0;
    if (walk != -1) {
        do {
            visited++;
            uint16_t tag = 0, ref = 0;
            int32_t length, offset, position, file_id;
            int16_t access, special;
            Hinquire(walk, &file_id, &tag, &ref, &length, &offset, &position, &access, &special);
            if (tag == NQX_TAG_NULL) continue;
            char *name = HDgettagsname(tag);
            std::free(name);
            Hlength(fid, tag, ref);
            int32_t aid = Hstartread(fid, tag, ref);
            if (aid == -1) continue;
            nqx_special_info info;
            if (HDget_special_info(aid, &info) == 0) std::free(info.cdims);
            read_all(aid);
            Hendaccess(aid);
        } while (Hnextread(walk, 0, 0, NQX_SEEK_CUR) == 0);
        Hendaccess(walk);
    }
    if (walk != -1 && visited != count) std::abort();  // the walk and Hnumber disagree
    Hclose(fid);
    fuzz::end_input();
    return 0;
}
