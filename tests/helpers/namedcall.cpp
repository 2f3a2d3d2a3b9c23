// A test helper: makes one writing call of the library on a file, so that the
// fault sweeps can fail or kill it at any of its system calls.
//   namedcall <call> <file>
// Calls: DFR8putimage DFR8addimage DF24putimage DF24addimage DFPputpal
// DFPaddpal DFSDputdata DFSDadddata SDstart (create, one dataset written) and
// Hopen (access 4, a few elements, Hclose).  Exit 0 on success; on failure 1,
// with the latest error code on standard output.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mfnqx.h"
#include "nqx.h"

namespace {

constexpr int32_t kWidth = 96, kHeight = 64;

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 7 + seed * 13) ^ (i >> 5));
    return v;
}

bool sd_create(const char *file) {
    int32_t sd = SDstart(file, NQX_SD_CREATE);
    if (sd == -1) return false;
    const int32_t dims[2] = {kHeight, kWidth};
    int32_t sds = SDcreate(sd, "values", NQX_NT_INT16, 2, dims);
    std::vector<int16_t> v(static_cast<size_t>(kWidth) * kHeight);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<int16_t>(i * 3);
    const int32_t start[2] = {0, 0};
    // A failure ends the program without SDend, as a program does: the new
    // file is given up.
    if (sds == -1 || SDwritedata(sds, start, nullptr, dims, v.data()) != 0 || SDendaccess(sds) != 0) return false;
    return SDend(sd) == 0;
}

bool hopen_create(const char *file) {
    int32_t fid = Hopen(file, NQX_ACC_CREATE, 0);
    if (fid == -1) return false;
    for (uint16_t ref = 1; ref <= 3; ref++) {
        auto data = pattern(5000u * ref, ref);
        // A failure ends the program without Hclose: the new file is given up.
        if (Hputelement(fid, 700, ref, data.data(), static_cast<int32_t>(data.size())) !=
            static_cast<int32_t>(data.size()))
            return false;
    }
    return Hclose(fid) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::printf("usage: namedcall <call> <file>\n");
        return 2;
    }
    const std::string call = argv[1];
    const char *file = argv[2];
    const auto image = pattern(static_cast<size_t>(kWidth) * kHeight, 1);
    const auto rgb = pattern(static_cast<size_t>(kWidth) * kHeight * 3, 2);
    const auto palette = pattern(768, 3);
    const int32_t dims[2] = {kHeight, kWidth};
    std::vector<float> values(static_cast<size_t>(kWidth) * kHeight);
    for (size_t i = 0; i < values.size(); i++) values[i] = static_cast<float>(i) / 4;
    int32_t r = -1;
    if (call == "DFR8putimage") r = DFR8putimage(file, image.data(), kWidth, kHeight, NQX_RASTER_COMP_NONE);
    else if (call == "DFR8addimage") r = DFR8addimage(file, image.data(), kWidth, kHeight, NQX_RASTER_COMP_NONE);
    else if (call == "DF24putimage") r = DF24putimage(file, rgb.data(), kWidth, kHeight);
    else if (call == "DF24addimage") r = DF24addimage(file, rgb.data(), kWidth, kHeight);
    else if (call == "DFPputpal") r = DFPputpal(file, palette.data(), 0, "w");
    else if (call == "DFPaddpal") r = DFPaddpal(file, palette.data());
    else if (call == "DFSDputdata") r = DFSDputdata(file, 2, dims, values.data());
    else if (call == "DFSDadddata") r = DFSDadddata(file, 2, dims, values.data());
    else if (call == "SDstart") r = sd_create(file) ? 0 : -1;
    else if (call == "Hopen") r = hopen_create(file) ? 0 : -1;
    else {
        std::printf("unknown call %s\n", call.c_str());
        return 2;
    }
    if (r == 0) return 0;
    std::printf("%d\n", static_cast<int>(HEvalue(1)));
    return 1;
}
