// jpegimport: stores one JPEG file, undecoded and byte for byte, in an NQX file
// as a JPEG-compressed raster image under a new ref.
//   jpegimport <input JPEG file> <output NQX file>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "nqx.h"
#include "nqx_records.h"

namespace {

constexpr int32_t kTransferSize = 16384;
// Page-aligned, the kernel copies to and from the buffer at full speed.
constexpr size_t kPageSize = 4096;
// Sizes from here on do not fit the signed 32-bit lengths of the format.
constexpr off_t kMaxJpegSize = off_t{INT32_MAX};

// The one transfer buffer: the JPEG stream passes through it, and the image
// dimension record is built in its first bytes afterwards.
alignas(kPageSize) uint8_t transfer[kTransferSize];

struct FrameInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t components = 0;
};

void usage() {
    std::printf("USAGE: jpegimport <input JPEG file> <output NQX file>\n");
    std::printf("    <input JPEG file> : JPEG file containing input image \n");
    std::printf("    <output NQX file> : NQX file to store the image\n");
}

// Reads a big-endian 16-bit value; false at the end of the file.
bool read_u16(FILE *f, int32_t *value) {
    int hi = std::getc(f);
    if (hi == EOF) return false;
    int lo = std::getc(f);
    if (lo == EOF) return false;
    *value = (hi << 8) | lo;
    return true;
}

bool skip_bytes(FILE *f, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        if (std::getc(f) == EOF) return false;
    return true;
}

// Walks the markers from the start of the file to the first baseline,
// extended sequential or arithmetic-coded frame header and takes the image's
// size from it.  Other segments are skipped by their length, so a thumbnail
// inside an application segment is never taken; entropy-coded data is passed
// over byte by byte.
bool scan_frame_header(FILE *f, FrameInfo *info) {
    if (std::getc(f) != 0xFF || std::getc(f) != 0xD8) return false;
    for (;;) {
        int c;
        do {
            c = std::getc(f);
            if (c == EOF) return false;
        } while (c != 0xFF);
        do {
            c = std::getc(f);
            if (c == EOF) return false;
        } while (c == 0xFF);  // fill bytes

        if (c == 0x00 || c == 0x01 || (c >= 0xD0 && c <= 0xD7)) continue;  // no segment
        if (c == 0xD9) return false;  // end of image before any usable frame header
        if (c == 0xC0 || c == 0xC1 || c == 0xC9) {
            int32_t height = 0, width = 0;
            if (!skip_bytes(f, 3) || !read_u16(f, &height) || !read_u16(f, &width)) return false;
            int n = std::getc(f);
            if (n == EOF) return false;
            info->height = height;
            info->width = width;
            info->components = n;
            skip_bytes(f, 3 * n);  // the component specifications are not needed
            return true;
        }
        int32_t length = 0;
        if (!read_u16(f, &length)) return false;
        if (length > 2 && !skip_bytes(f, length - 2)) return false;
    }
}

// The header element's tag for a component count; 0 when not supported.
uint16_t header_tag(int32_t components) {
    if (components == 1) return NQX_TAG_JPEG_GREY;
    if (components == 3) return NQX_TAG_JPEG_COLOR;
    return 0;
}

// The number-type record, the image dimension record and the group; false at
// the first call that fails.
bool write_rig(int32_t fid, uint16_t ref, uint16_t tag, const FrameInfo &info) {
    uint8_t nt[NQX_NUMBER_TYPE_RECORD_SIZE];
    nqx_number_type_record ntr = nqx_number_type_uchar8();
    nqx_encode_number_type(&ntr, nt);
    if (Hputelement(fid, NQX_TAG_NUMBER_TYPE, ref, nt, NQX_NUMBER_TYPE_RECORD_SIZE) == -1)
        return false;

    nqx_image_dim_record dim;
    dim.width = info.width;
    dim.height = info.height;
    dim.nt_tag = NQX_TAG_NUMBER_TYPE;
    dim.nt_ref = ref;
    dim.ncomponents = static_cast<int16_t>(info.components);
    dim.interlace = 0;
    dim.comp_tag = tag;
    dim.comp_ref = ref;
    nqx_encode_image_dim(&dim, transfer);
    if (Hputelement(fid, NQX_TAG_IMAGE_DIM, ref, transfer, NQX_IMAGE_DIM_RECORD_SIZE) == -1)
        return false;

    int32_t group = DFdisetup(NQX_JPEG_GROUP_CAPACITY);
    if (group == -1) return false;
    if (DFdiput(group, NQX_TAG_IMAGE_DIM, ref) == -1) return false;
    if (DFdiput(group, NQX_TAG_RASTER_IMAGE, ref) == -1) return false;
    return DFdiwrite(fid, group, NQX_TAG_RASTER_GROUP, ref) != -1;
}

int import_jpeg(const char *jpeg_name, const char *nqx_name) {
    FILE *jpeg = std::fopen(jpeg_name, "rb");
    if (jpeg == nullptr) {
        std::printf("Error opening JPEG file: %s\n", jpeg_name);
        return 1;
    }
    FrameInfo info;
    if (!scan_frame_header(jpeg, &info) || info.width <= 0 || info.height <= 0 ||
        info.components <= 0) {
        std::printf("Error reading JPEG file: %s, could not find a JFIF header\n", jpeg_name);
        return 1;
    }
    if (fseeko(jpeg, 0, SEEK_END) != 0) {
        std::printf("Error, cannot fseek in %s(?!)\n", jpeg_name);
        return 1;
    }
    off_t size = ftello(jpeg);
    if (size < 0 || fseeko(jpeg, 0, SEEK_SET) != 0) {
        std::printf("Error, cannot fseek in %s(?!)\n", jpeg_name);
        return 1;
    }
    if (size > kMaxJpegSize) {
        std::printf("Error, JPEG file %s is 2 GiB or larger and cannot be stored\n", jpeg_name);
        return 1;
    }
    const int32_t file_size = static_cast<int32_t>(size);
    // Known from the frame header: refused before the NQX file is opened, so
    // that no file is created for an image that cannot be stored.
    const uint16_t tag = header_tag(info.components);
    if (tag == 0) {
        std::printf("Error, cannot support JPEG file containing %d components\n",
                    static_cast<int>(info.components));
        return 1;
    }

    int32_t fid = Hopen(nqx_name, NQX_ACC_RDWR, 0);
    if (fid == -1) {
        std::printf("Error opening NQX file: %s\n", nqx_name);
        return 1;
    }
    uint16_t ref = Hnewref(fid);
    if (ref == 0) {
        std::printf("Error getting a reference number for NQX file: %s\n", nqx_name);
        Hclose(fid);
        return 1;
    }
    // The header element is written when its access ends.
    int32_t aid = Hstartwrite(fid, tag, ref, 0);
    if (aid == -1 || Hendaccess(aid) == -1) {
        std::printf("Error writing JPEG header to NQX file: %s\n", nqx_name);
        return 1;
    }

    aid = Hstartwrite(fid, NQX_TAG_RASTER_IMAGE, ref, file_size);
    if (aid == -1) {
        std::printf("Error from Hstartwrite() for JPEG image data\n");
        return 1;
    }
    int32_t remaining = file_size;
    while (remaining > kTransferSize) {
        if (std::fread(transfer, 1, kTransferSize, jpeg) != static_cast<size_t>(kTransferSize)) {
            std::printf("Error reading JFIF image data from %s\n", jpeg_name);
            return 1;
        }
        if (Hwrite(aid, kTransferSize, transfer) != kTransferSize) {
            std::printf("Error writing JPEG image data to NQX file\n");
            return 1;
        }
        remaining -= kTransferSize;
    }
    if (remaining > 0) {
        if (std::fread(transfer, 1, static_cast<size_t>(remaining), jpeg) !=
            static_cast<size_t>(remaining)) {
            std::printf("Error reading JFIF image data from %s\n", jpeg_name);
            return 1;
        }
        if (Hwrite(aid, remaining, transfer) != remaining) {
            std::printf("Error writing last of JPEG image data to NQX file\n");
            return 1;
        }
    }
    // The element's directory entry reaches the disk here.
    if (Hendaccess(aid) == -1) {
        std::printf("Error finishing JPEG image data in NQX file: %s\n", nqx_name);
        return 1;
    }

    if (!write_rig(fid, ref, tag, info)) {
        std::printf("Error writing JPEG RIG information\n");
        return 1;
    }
    if (Hclose(fid) == -1) {
        std::printf("Error closing NQX file: %s\n", nqx_name);
        return 1;
    }
    std::fclose(jpeg);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || argv[1][0] == '-' || argv[1][0] == '/') {
        usage();
        return 1;
    }
    return import_jpeg(argv[1], argv[2]);
}
