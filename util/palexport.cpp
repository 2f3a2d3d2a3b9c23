// palexport: writes the first palette of an NQX file to a raw palette file
// (768 bytes: the 256 red values, then the greens, then the blues).
//   palexport nqxfile rawpalfile
#include <cstdint>
#include <cstdio>

#include "nqx.h"
#include "progsupport.h"

namespace {

void usage(const char *command) {
    std::printf("Usage:\n");
    std::printf("   %s nqxfile rawpalfile \n\n", command);
    std::printf("%s,  version: 1.1   date: July 1, 1992\n\n", command);
    std::printf("   This utility converts a palette from an NQX file \n");
    std::printf("   to a raw palette in a raw palette file.\n\n");
    std::printf("   The outgoing palette will have 768 bytes: First \n");
    std::printf("   256 red values, then 256 greens, then 256 blues.\n\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        usage(nqxprog::program_name(argc, argv, "palexport"));
        return 1;
    }
    const char *nqx_file = argv[1];
    const char *raw_file = argv[2];
    uint8_t palette[nqxprog::kPaletteBytes];
    if (DFPgetpal(nqx_file, palette) < 0) {
        std::printf("Error in reading file %s\n", nqx_file);
        return 1;
    }
    // The raw file replaces what it names: never the NQX file itself, nor a
    // file that holds its data.
    nqxprog::PaletteWrite w = nqxprog::refers_to(nqx_file, raw_file)
                                  ? nqxprog::PaletteWrite::open_failed
                                  : nqxprog::write_raw_palette(raw_file, palette);
    switch (w) {
    case nqxprog::PaletteWrite::ok: return 0;
    case nqxprog::PaletteWrite::open_failed:
        std::printf("Error opening raw palette file %s\n", raw_file);
        return 1;
    case nqxprog::PaletteWrite::write_failed:
    case nqxprog::PaletteWrite::close_failed:
        std::printf("Error writing raw palette file %s\n", raw_file);
        return 1;
    }
    return 1;
}
