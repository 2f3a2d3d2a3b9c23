// externalize: moves the data of every scientific-data element (tag 702) of
// an NQX file into one external data file, after that file's present bytes,
// leaving each element in place as an external element that points there.
//
//   externalize [-d <datafilename>] <nqxfile>
//
// Runs are not locked against each other: two runs on one data file at the
// same time would place their data at the same offsets.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "nqx.h"
#include "progsupport.h"

namespace {

constexpr const char *kDefaultDataFile = "DataFile";
// The largest offset (and offset plus length) an external element records:
// both are signed 32-bit values in its header.
constexpr int64_t kMaxExternalOffset = INT32_MAX;

const char *g_command = "externalize";

int usage() {
    std::fprintf(stderr, "Usage: %s [-d <datafilename>] <nqxfile>\n", g_command);
    return 1;
}

void say(const char *message) { std::fprintf(stderr, "%s: %s\n", g_command, message); }

// Ends the walk's access and the file; false (the error stack printed) when
// either fails.
bool finish(int32_t walk_id, int32_t file_id) {
    bool ok = true;
    if (walk_id != -1 && Hendaccess(walk_id) == -1) {
        HEprint(stderr, 0);
        ok = false;
    }
    if (Hclose(file_id) == -1) {
        HEprint(stderr, 0);
        ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 0 && argv[0] != nullptr) g_command = argv[0];  // as typed

    std::string data_file;  // any length: the library's path limit applies
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (argv[i][1] != 'd' || i + 1 >= argc) return usage();
        data_file = argv[++i];  // never read as an option, "-x" included
    }
    if (argc - i != 1) return usage();
    const char *nqx_file = argv[i];
    if (data_file.empty()) data_file = kDefaultDataFile;

    if (Hisnqx(nqx_file) == 0) {
        say("given file is not an NQX file\n");
        return 1;
    }
    // The data file's bytes are written after the NQX file's own directory
    // blocks, which would then overwrite the data just moved.
    if (nqxprog::same_file(data_file.c_str(), nqx_file)) {
        std::fprintf(stderr, "%s: the data file %s is the NQX file itself\n", g_command, data_file.c_str());
        return 1;
    }
    int64_t offset = 0;
    struct stat st;
    if (::stat(data_file.c_str(), &st) == 0) {
        std::printf("External file %s already exists.  Using append mode.\n", data_file.c_str());
        std::fflush(stdout);
        offset = st.st_size;
        if (offset > kMaxExternalOffset) {
            std::fprintf(stderr, "%s: %s holds %lld bytes; external data cannot start beyond offset %lld\n",
                         g_command, data_file.c_str(), static_cast<long long>(offset),
                         static_cast<long long>(kMaxExternalOffset));
            return 1;
        }
    }

    int32_t file_id = Hopen(nqx_file, NQX_ACC_RDWR, 0);
    if (file_id == -1) {
        say("Can't open the NQX file\n");
        return 1;
    }
    int32_t walk_id = Hstartread(file_id, NQX_TAG_SD_DATA, 0);
    if (walk_id == -1) {
        std::fprintf(stderr, "%s: no scientific data in %s\n", g_command, nqx_file);
        HEprint(stderr, 0);
        finish(-1, file_id);
        return 1;
    }

    bool failed = false;
    do {
        uint16_t tag = 0, ref = 0;
        int32_t length = 0, element_offset = 0;
        int16_t special = 0;
        if (Hinquire(walk_id, nullptr, &tag, &ref, &length, &element_offset, nullptr, nullptr, &special) == -1 ||
            length < 0) {
            std::fprintf(stderr, "%s: (%d,%d) is damaged; left in place\n", g_command, NQX_TAG_SD_DATA, ref);
            failed = true;
            continue;
        }
        // Special forms are listed under another tag as stored: passed over.
        if (tag != NQX_TAG_SD_DATA || special != NQX_SPECIAL_NONE) continue;
        if (offset + length > kMaxExternalOffset) {
            std::fprintf(stderr, "%s: (%d,%d) of %d bytes at offset %lld would end beyond offset %lld of %s\n",
                         g_command, NQX_TAG_SD_DATA, ref, length, static_cast<long long>(offset),
                         static_cast<long long>(kMaxExternalOffset), data_file.c_str());
            failed = true;
            break;
        }
        std::printf("moving Scientific Data (%d,%d) to %s\n", NQX_TAG_SD_DATA, ref, data_file.c_str());
        std::fflush(stdout);
        int32_t moved = HXcreate(file_id, tag, ref, data_file.c_str(), static_cast<int32_t>(offset), length);
        // The access is ended at once: the library keeps every open access in
        // its tables, and a walk over many elements would slow with each one.
        if (moved == -1 || Hendaccess(moved) == -1) {
            HEprint(stderr, 0);
            failed = true;
            break;
        }
        offset += length;
    } while (Hnextread(walk_id, NQX_TAG_SD_DATA, 0, NQX_SEEK_CUR) == 0);

    if (!finish(walk_id, file_id)) return 1;
    return failed ? 1 : 0;
}
