// palimport: adds the palette of a raw palette file (768 bytes: the 256 red
// values, then the greens, then the blues) to an NQX file.
//   palimport rawpalfile nqxfile
#include <cstdint>
#include <cstdio>

#include "nqx.h"
#include "progsupport.h"

namespace {

void usage(const char *command) {
    std::printf("Usage:\n");
    std::printf("   %s rawpalfile nqxfile \n\n", command);
    std::printf("%s,  version: 1.1   date: July 1, 1992\n\n", command);
    std::printf("\tThis utility converts a raw palette to nqx format \n\n");
    std::printf("\tThe incoming palette is assumed to have 768 bytes:\n");
    std::printf("\t256 red values, 256 greens, and 256 blues.\n\n");
    std::printf("\tThe palette in the NQX file will have the RGB values\n");
    std::printf("\tinterlaced: RGB RGB ... (standard NQX format).\n\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        usage(nqxprog::program_name(argc, argv, "palimport"));
        return 1;
    }
    const char *raw_file = argv[1];
    const char *nqx_file = argv[2];
    uint8_t palette[nqxprog::kPaletteBytes];
    // The NQX file is no raw palette: taking it as one is a slip of the
    // command line, refused before the file is touched.
    if (nqxprog::same_file(raw_file, nqx_file) ||
        nqxprog::read_raw_palette(raw_file, palette) != nqxprog::PaletteRead::ok) {
        std::printf(" Error opening palette file %s\n", raw_file);
        return 1;
    }
    int32_t status = DFPaddpal(nqx_file, palette);
    if (status < 0) {
        std::printf(" Error: %d, in writing palette %s\n", static_cast<int>(status), raw_file);
        return 1;
    }
    return 0;
}
