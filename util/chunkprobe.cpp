// chunkprobe: how the datasets of an NQX file are stored.
//
//   chunkprobe file              lists the names of the file's datasets
//   chunkprobe file sds_name     dimensions, chunking and compression of one
//
// Only the dataset library is used.  Every failure ends with status 1; the
// calls that describe a dataset are checked too: what they could not tell is
// printed as none, and the run then ends with status 1.
#include <cstdint>
#include <cstdio>

#include "mfnqx.h"

namespace {

// SDgetinfo is given no buffer size, so this constant alone has to leave room for the name and its
// terminator.
constexpr size_t kNameSize = 256;

void usage() {
    std::printf("chunkprobe file_name <sds_name>\n");
    std::printf("    file_name   NQX File\n");
    std::printf("    sds_name    SDS name (if no name, a list of all names is printed)\n");
}

// Takes the indexes 0 to count - 1 in turn. Only a failed open or SDfileinfo ends the run early;
// trouble with one dataset sets status and the remaining names are still printed.
int list_mode(const char *file) {
    int32_t sd = SDstart(file, NQX_SD_READ);
    if (sd == -1) {
        std::printf("Error: cannot open file <%s>\n", file);
        return 1;
    }
    int32_t count = 0, nattrs = 0;
    if (SDfileinfo(sd, &count, &nattrs) == -1) {
        std::printf("Error: Cannot get file information\n");
        SDend(sd);
        return 1;
    }
    std::printf("List of sds:\n");
    int status = 0;
    for (int32_t i = 0; i < count; i++) {
        // A dataset that cannot be selected or described is passed over, and
        // the list is then incomplete: status 1.
        int32_t sds = SDselect(sd, i);
        if (sds == -1) {
            status = 1;
            continue;
        }
        // Coordinate variables share the index range with the datasets, so they are filtered out
        // here and count may exceed the number of names printed.
        if (!SDiscoordvar(sds)) {
            char name[kNameSize] = {};
            int32_t rank = 0, nt = 0, na = 0;
            int32_t dims[NQX_MAX_RANK];
            if (SDgetinfo(sds, name, &rank, dims, &nt, &na) == 0)
                std::printf("    %s\n", name);
            else
                status = 1;
        }
        // Also reached for a coordinate variable and after a failed SDgetinfo, so every id that
        // was selected is given back before the next index.
        if (SDendaccess(sds) == -1) status = 1;
    }
    if (SDend(sd) == -1) status = 1;
    return status;
}

// Compares the value as a whole, not bit by bit: a known flag together with an unlisted bit gives
// the invalid text.
const char *flags_text(int32_t flags) {
    switch (flags) {
        case NQX_CHUNK | NQX_COMP: return "NQX_CHUNK | NQX_COMP";
        case NQX_CHUNK: return "NQX_CHUNK";
        case NQX_NONE: return "NQX_NONE";
        default: return "Invalid chunk flags";
    }
}

// Once the dataset is selected, a failing descriptive call only sets status. The printing goes on
// with the zeros its variables started from, so the report keeps its shape.
int inspect_mode(const char *file, const char *sds_name) {
    int32_t sd = SDstart(file, NQX_SD_READ);
    if (sd == -1) {
        std::printf("Error: cannot open file <%s>\n", file);
        return 1;
    }
    int32_t sds = SDselect(sd, SDnametoindex(sd, sds_name));
    if (sds == -1) {
        std::printf("Error: cannot open sds <%s>\n", sds_name);
        SDend(sd);
        return 1;
    }
    int status = 0;
    nqx_chunk_def def{};
    int32_t flags = 0;
    if (SDgetchunkinfo(sds, &def, &flags) == -1) status = 1;
    char name[kNameSize] = {};
    int32_t rank = 0, nt = 0, na = 0;
    int32_t dims[NQX_MAX_RANK] = {};
    if (SDgetinfo(sds, name, &rank, dims, &nt, &na) == -1) status = 1;
    // rank bounds the loops over dims and chunk_lengths below, so a value outside the array is
    // turned into 0 and prints empty brackets. A rank of 2 with sizes 10 and 20 prints "[10 20 ]".
    if (rank < 0 || rank > NQX_MAX_RANK) rank = 0;

    std::printf("dimensions:  [");
    for (int32_t i = 0; i < rank; i++) std::printf("%ld ", static_cast<long>(dims[i]));
    std::printf("]\n");
    std::printf("chunk flags:  %s \n", flags_text(flags));
    // The chunk lengths come from SDgetchunkinfo but their number is the rank from SDgetinfo; with
    // flags 0 the line is left out.
    if (flags != 0) {
        std::printf("chunk dimension:  [");
        for (int32_t i = 0; i < rank; i++) std::printf("%ld ", static_cast<long>(def.chunk_lengths[i]));
        std::printf("]\n");
    }

    int32_t type = 0;
    nqx_comp_params info{};
    if (SDgetcompinfo(sds, &type, &info) == -1) status = 1;
    // The type decides which entry of info.words is printed: SZIP takes words[1], the other types
    // with a parameter take words[0].
    switch (type) {
        case NQX_COMP_NONE:
            std::printf("compression type:  %s \n", "NONE");
            break;
        case NQX_COMP_RLE:
            std::printf("compression type:  %s \n", "RLE");
            break;
        case NQX_COMP_SKPHUFF:
            std::printf("compression type:  %s \n", "HUFF");
            std::printf("skipping factor:  %d \n", static_cast<int>(info.words[0]));
            break;
        case NQX_COMP_DEFLATE:
            std::printf("compression type:  %s \n", "GZIP");
            std::printf("level:  %d \n", static_cast<int>(info.words[0]));
            break;
        case NQX_COMP_SZIP:
            std::printf("compression type:  %s \n", "SZIP");
            std::printf("pixels per block:  %ld \n", static_cast<long>(info.words[1]));
            break;
        case NQX_COMP_JPEG:
            std::printf("compression type:  %s \n", "JPEG");
            std::printf("quality factor:  %d \n", static_cast<int>(info.words[0]));
            break;
        default:
            std::printf("Input Error in compression type\n");
            return 1;
    }
    // The dataset is released before the file that holds it. A failure here still turns the status
    // to 1, although the whole report is already printed.
    if (SDendaccess(sds) == -1) status = 1;
    if (SDend(sd) == -1) status = 1;
    return status;
}

}  // namespace

// argc counts the program name too, so 2 means a file alone and 3 a file with a dataset name; any
// other count prints the usage and ends with 1.
int main(int argc, char **argv) {
    if (argc == 2) return list_mode(argv[1]);
    if (argc == 3) return inspect_mode(argv[1], argv[2]);
    usage();
    return 1;
}
