// Opens the input as an NQX file (read only), walks every DD, inquires, reads
// every element whole, asks for its special information, and closes.  Nothing
// may crash, hang, leak or read outside a buffer, and the file must not change.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nqx.h"

namespace {

// Reads stop at this many bytes per element, so that a DD claiming 2 GiB over
// a sparse or huge file cannot make one input take minutes.
constexpr int32_t kMaxRead = 1 << 22;

std::string &temp_path() {
    static std::string path = [] {
        char tmpl[] = "/tmp/fuzz_open_walk-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        std::atexit([] { unlink(temp_path().c_str()); });
        return std::string(tmpl);
    }();
    return path;
}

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

// Stops the run when the file no longer holds exactly the input: a read-only
// open, walk and close must never write.
void check_unchanged(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::abort();
    std::vector<uint8_t> back(size + 1);
    size_t n = std::fread(back.data(), 1, back.size(), f);
    std::fclose(f);
    if (n != size || (size > 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = temp_path();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    Hisnqx(path.c_str());
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    if (fid == -1) {
        check_unchanged(path, data, size);
        return 0;
    }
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
    check_unchanged(path, data, size);
    return 0;
}
