// gifexport: writes the 8-bit images of an NQX file as the frames of one
// looping GIF file, in the order of their indexes; images of other kinds are
// named and skipped.
//   gifexport <nqx file> <gif file> [delay in hundredths of a second]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "gif_encoder.h"
#include "gif_palette.h"
#include "nqx.h"
#include "progsupport.h"

namespace {

constexpr int32_t kDefaultDelay = 10;
// The GIF size fields are 16 bits wide.
constexpr int32_t kMaxGifSide = 65535;

struct Export {
    int32_t gr_id = -1;
    int32_t n_images = 0;
    int32_t delay = kDefaultDelay;
    std::FILE *gif = nullptr;
    bool head_written = false;
    int frames = 0;
    // The first failure to end an access, the interface or the file.
    nqx_error_t end_error = NQX_E_NONE;
};


// The GIF is written under a temporary name beside it and takes its name
// only when complete, so that a failure or a kill leaves the old GIF, or
// none.  A device or FIFO is written where it is.
struct Output {
    std::string name;       // where the GIF goes, links resolved
    std::string temporary;  // where it is written; empty when in place or done
};
Output g_output;

void remove_temporary() {
    if (!g_output.temporary.empty()) ::unlink(g_output.temporary.c_str());
}

std::FILE *open_output(const char *gif_file) {
    struct stat st;
    const bool exists = ::stat(gif_file, &st) == 0;
    if (!exists && errno != ENOENT) return nullptr;
    if (exists && !S_ISREG(st.st_mode)) return std::fopen(gif_file, "wb");  // a directory fails here
    // A file we may not write is not replaced behind its back.
    if (exists && ::access(gif_file, W_OK) != 0) return nullptr;
    std::error_code ec;
    std::filesystem::path name = std::filesystem::weakly_canonical(gif_file, ec);
    g_output.name = ec ? std::string(gif_file) : name.string();
    std::filesystem::path dir = std::filesystem::path(g_output.name).parent_path();
    std::string temporary = ((dir.empty() ? std::filesystem::path(".") : dir) / ".gifexport-XXXXXX").string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return nullptr;
    g_output.temporary = temporary;
    std::atexit(remove_temporary);
    // The GIF keeps the mode of the one it replaces, or gets that of a new file.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, exists ? st.st_mode & 07777 : 0666 & ~mask) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE *f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
    return f;
}

// Closes the GIF and puts it at its name: its data on the disk first, then the
// name, then the directory entry.  False when any of it failed.
bool finish_output(std::FILE *gif) {
    bool ok = std::fflush(gif) == 0 && std::ferror(gif) == 0;
    if (ok && !g_output.temporary.empty()) ok = ::fsync(::fileno(gif)) == 0;
    ok = std::fclose(gif) == 0 && ok;
    if (!ok || g_output.temporary.empty()) return ok;
    if (::rename(g_output.temporary.c_str(), g_output.name.c_str()) != 0) return false;
    g_output.temporary.clear();
    std::filesystem::path dir = std::filesystem::path(g_output.name).parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    ok = ::fsync(dfd) == 0 || errno == EINVAL;
    ::close(dfd);
    return ok;
}

[[noreturn]] void write_failed() {
    std::printf("Error writing gif file. Aborting.\n");
    std::exit(-1);
}

void check(int block_result) {
    if (block_result != 0) write_failed();
}

void print_error_text() { std::printf("%s\n", HEstring(HEvalue(1))); }

// Keeps the code of the first failure: later calls clear the error stack.
void note_end(Export &e, int32_t result) {
    if (result == -1 && e.end_error == NQX_E_NONE) {
        e.end_error = HEvalue(1);
        if (e.end_error == NQX_E_NONE) e.end_error = NQX_E_INTERNAL;
    }
}

void end_access(Export &e, int32_t ri_id) { note_end(e, GRendaccess(ri_id)); }

// A damaged image is passed over; a read of the file that failed (or memory
// that ran out) is no damaged image, and ends the run as a failure.
void cannot_read(Export &e, const char *name, int32_t ri_id) {
    const nqx_error_t code = HEvalue(1);
    if (code == NQX_E_READ || code == NQX_E_NO_MEMORY) {
        print_error_text();
        std::exit(-1);
    }
    std::printf("The GR image %s in the nqx file cannot be read. Trying next image...\n", name);
    if (ri_id != -1) end_access(e, ri_id);
}

// The image's palette as 256 RGB triples; false when the image has none (or
// one of a shape no GIF table can show), and *failed when it could not be read.
bool read_palette(int32_t ri_id, uint8_t rgb[nqxgif::kPaletteBytes], bool *failed) {
    *failed = false;
    int32_t lut_id = GRgetlutid(ri_id, 0);
    if (lut_id == -1) {
        // No palette is a not-found; any other code is an image that cannot
        // be read, not one to be written without its colours.
        nqx_error_t code = HEvalue(1);
        *failed = code != NQX_E_NONE && code != NQX_E_NOT_FOUND;
        return false;
    }
    int32_t ncomp = 0, number_type = 0, interlace = 0, n_entries = 0;
    if (GRgetlutinfo(lut_id, &ncomp, &number_type, &interlace, &n_entries) == -1) {
        *failed = true;
        return false;
    }
    int64_t bytes = nqxgif::palette_bytes(ncomp, number_type, interlace, n_entries);
    if (bytes < 0) return false;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[static_cast<std::size_t>(bytes)]);
    if (!data || GRreadlut(lut_id, data.get()) == -1) {
        *failed = true;
        return false;
    }
    nqxgif::palette_to_rgb(data.get(), ncomp, n_entries, rgb);
    return true;
}

void write_frame(Export &e, const uint8_t *pixels, int32_t width, int32_t height,
                 const uint8_t *palette) {
    const nqxgif::ColourReduction colours = nqxgif::reduce_palette(palette);
    std::FILE *out = e.gif;
    if (!e.head_written) {
        check(nqxgif::put_signature(out));
        check(nqxgif::put_screen_descriptor(out, width, height, colours.b));
        check(nqxgif::put_loop_extension(out));
        e.head_written = true;
    }
    if (e.n_images > 1) check(nqxgif::put_graphic_control(out, e.delay));
    check(nqxgif::put_image_descriptor(out, width, height, palette != nullptr, colours.b));
    if (palette != nullptr) check(nqxgif::put_colour_table(out, colours.table, colours.b));
    check(nqxgif::put_code_size(out, colours.b));
    if (WriteGIF(out, pixels, width, height, colours.map, colours.b) != 0) write_failed();
    check(nqxgif::put_terminator(out));
    e.frames++;
}

void export_image(Export &e, int32_t index) {
    char name[NQX_GR_NAME_MAX + 1] = {};
    int32_t ri_id = GRselect(e.gr_id, index);
    if (ri_id == -1) return cannot_read(e, name, ri_id);

    uint8_t rgb[nqxgif::kPaletteBytes];
    bool palette_failed = false;
    bool has_palette = read_palette(ri_id, rgb, &palette_failed);
    if (palette_failed) return cannot_read(e, name, ri_id);

    int32_t ncomp = 0, number_type = 0, interlace = 0, n_attrs = 0;
    int32_t dims[2] = {0, 0};
    if (GRgetiminfo(ri_id, name, &ncomp, &number_type, &interlace, dims, &n_attrs) == -1) {
        name[0] = '\0';
        return cannot_read(e, name, ri_id);
    }
    name[sizeof name - 1] = '\0';
    if (!nqxgif::is_8bit_type(number_type)) {
        std::printf("The GR data type of image %s in the nqx file appears not to be 8-bit. "
                    "Trying next image...\n", name);
        end_access(e, ri_id);
        return;
    }
    if (ncomp != 1) {
        if (ncomp == 3) {
            std::printf("The GR data type of image %s in the nqx file appears to be a 24-bit image. ", name);
            std::printf("Use jpegexport to convert this image. Trying next image... \n");
        } else {
            std::printf("The GR data type of image %s in the nqx file does not appear to be a 8-bit image. ",
                        name);
            std::printf("Trying next image... \n");
        }
        end_access(e, ri_id);
        return;
    }
    const int32_t width = dims[0], height = dims[1];
    if (width < 1 || width > kMaxGifSide || height < 1 || height > kMaxGifSide)
        return cannot_read(e, name, ri_id);
    nqxprog::PixelBuffer pixels = nqxprog::alloc_pixels(int64_t{width} * height);
    const int32_t start[2] = {0, 0}, stride[2] = {1, 1}, edge[2] = {width, height};
    if (!pixels || GRreadimage(ri_id, start, stride, edge, pixels.get()) == -1)
        return cannot_read(e, name, ri_id);

    write_frame(e, pixels.get(), width, height, has_palette ? rgb : nullptr);
    end_access(e, ri_id);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::printf("Wrong number of arguments.\nUsage:\ngifexport <nqx file> <gif file>\n");
        return -1;
    }
    const char *nqx_file = argv[1];
    const char *gif_file = argv[2];
    Export e;
    // The delay field is 16 bits wide; a number beyond 32 bits is no delay.
    if (argc > 3) e.delay = nqxprog::atoi32_or(argv[3], 0) & 0xFFFF;

    int32_t file_id = Hopen(nqx_file, NQX_ACC_READ, 0);
    if (file_id == -1) {
        std::printf("Unable to open NQX file");
        print_error_text();
        return -1;
    }
    // Never the NQX file itself, nor a file that holds its data.
    e.gif = nqxprog::refers_to(nqx_file, gif_file) ? nullptr : open_output(gif_file);
    if (e.gif == nullptr) {
        std::printf("Error opening gif file for output. Aborting.\n");
        return -1;
    }
    // The encoder hands over 255 bytes at a time; fewer, bigger writes.
    static char stream_buffer[1 << 16];
    std::setvbuf(e.gif, stream_buffer, _IOFBF, sizeof stream_buffer);
    e.gr_id = GRstart(file_id);
    int32_t n_file_attrs = 0;
    if (e.gr_id == -1 || GRfileinfo(e.gr_id, &e.n_images, &n_file_attrs) == -1) {
        print_error_text();
        return -1;
    }
    if (e.n_images < 1) {
        std::printf("Error: No GRimages found in nqx file. Aborting.\n");
        return -1;
    }
    for (int32_t i = 0; i < e.n_images; i++) export_image(e, i);

    check(nqxgif::put_trailer(e.gif));
    note_end(e, GRend(e.gr_id));
    note_end(e, Hclose(file_id));
    if (!finish_output(e.gif)) write_failed();
    // The GIF is whole, but the library reported a failure: no success.
    if (e.end_error != NQX_E_NONE) {
        std::printf("%s\n", HEstring(e.end_error));
        return -1;
    }
    if (e.frames == 0)
        std::fprintf(stderr, "gifexport: no 8-bit image was written; %s holds only the GIF trailer\n",
                     gif_file);
    return 0;
}
