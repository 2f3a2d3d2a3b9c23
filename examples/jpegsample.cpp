// jpegsample: writes a small colour JPEG file for the demo (a helper of the
// demo, not one of the suite's programs; it is not installed).
//   jpegsample <output JPEG file> [width height]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

int main(int argc, char **argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: jpegsample <output JPEG file> [width height]\n");
        return 1;
    }
    int width = argc == 4 ? std::atoi(argv[2]) : 64;
    int height = argc == 4 ? std::atoi(argv[3]) : 48;
    if (width < 1 || width > 4096 || height < 1 || height > 4096) {
        std::fprintf(stderr, "jpegsample: width and height must be 1 to 4096\n");
        return 1;
    }
    FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "jpegsample: cannot create %s\n", argv[1]);
        return 1;
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);  // errors end the process: fine for a demo helper
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < width; x++) {
            row[static_cast<size_t>(x) * 3] = static_cast<JSAMPLE>(x * 255 / width);
            row[static_cast<size_t>(x) * 3 + 1] = static_cast<JSAMPLE>(y * 255 / height);
            row[static_cast<size_t>(x) * 3 + 2] = 128;
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "jpegsample: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("wrote %s: %d x %d colour JPEG\n", argv[1], width, height);
    return 0;
}
