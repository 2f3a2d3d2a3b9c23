// jpegexport: writes every JPEG image of an NQX file out as a JPEG file of its
// own, the first '#' of the template standing for the image's ref.
//   jpegexport <input NQX file> <output JPEG file template>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nqx.h"
#include "progsupport.h"

namespace {

constexpr int32_t kTransferSize = 16384;
// Page-aligned, the kernel copies to and from the buffer at full speed.
constexpr size_t kPageSize = 4096;
constexpr size_t kNameSize = 128;  // file names of at most 127 characters
constexpr size_t kMaxRefDigits = 5;
constexpr uint16_t kHeaderTags[] = {NQX_TAG_JPEG_OLD_COLOR, NQX_TAG_JPEG_OLD_GREY,
                                    NQX_TAG_JPEG_COLOR, NQX_TAG_JPEG_GREY};

alignas(kPageSize) uint8_t transfer[kTransferSize];

// The template split at its first '#': the ref goes between prefix and suffix.
struct NameTemplate {
    char prefix[kNameSize] = {};
    char suffix[kNameSize] = {};
    bool has_ref = false;
};

void usage() {
    std::printf("USAGE: jpegexport <input NQX file> <output JPEG file template>\n");
    std::printf("        <input NQX file> : the NQX file to extract JPEG images from\n");
    std::printf("        <output JPEG file template> : template for the name \n");
    std::printf("                                      of the JPEG file(s) to contain\n");
    std::printf("                                      the images extracted from the NQX\n");
    std::printf("                                      file.  The name may contain\n");
    std::printf("                                      the special character: '#'\n");
    std::printf("                                      The '#' character will be replaced\n");
    std::printf("                                      by the reference number of the NQX\n");
    std::printf("                                      image being extracted.\n");
    std::printf("                                      The default format is: file.#.jpg\n");
}

// False when a name built from the template could pass the name limit (a ref
// has at most five digits).
bool prepare_template(const char *text, NameTemplate *t) {
    size_t len = std::strlen(text);
    const char *hash = std::strchr(text, '#');
    t->has_ref = hash != nullptr;
    size_t longest = t->has_ref ? len - 1 + kMaxRefDigits : len;
    if (longest > kNameSize - 1) return false;
    if (!t->has_ref) {
        std::memcpy(t->prefix, text, len + 1);
        return true;
    }
    size_t head = static_cast<size_t>(hash - text);
    std::memcpy(t->prefix, text, head);
    t->prefix[head] = '\0';
    std::memcpy(t->suffix, hash + 1, len - head);  // with the terminator
    return true;
}

// The name for an image; prepare_template has made sure it fits.
void build_name(const NameTemplate &t, uint16_t ref, char name[kNameSize]) {
    size_t n = std::strlen(t.prefix);
    std::memcpy(name, t.prefix, n);
    if (t.has_ref) {
        char digits[kMaxRefDigits + 1];
        int d = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(ref));
        std::memcpy(name + n, digits, static_cast<size_t>(d));
        n += static_cast<size_t>(d);
        size_t s = std::strlen(t.suffix);
        std::memcpy(name + n, t.suffix, s);
        n += s;
    }
    name[n] = '\0';
}

enum class Copy { ok, read_failed, write_failed };

// Copies `length` bytes of an element, from its current position, to the
// output file through the transfer buffer.
Copy copy_element(int32_t aid, int32_t length, FILE *out) {
    int32_t remaining = length;
    while (remaining > 0) {
        int32_t n = remaining > kTransferSize ? kTransferSize : remaining;
        if (Hread(aid, n, transfer) != n) return Copy::read_failed;
        if (std::fwrite(transfer, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
            return Copy::write_failed;
        remaining -= n;
    }
    return Copy::ok;
}

enum class Result {
    written,
    no_image_data,  // the header has no image-data element: the other images can still go out
    failed,         // the message is printed; the run ends
};

// Writes the image whose header element is under access `hid`.  The image
// data is opened, and the name checked, before the output file is created,
// so that a failure there leaves no empty file behind.
Result export_image(int32_t fid, int32_t hid, uint16_t tag, int32_t counter, const NameTemplate &t,
                    nqxprog::ReferredFiles &referred) {
    uint16_t ref = 0;
    int32_t length = 0;
    if (Hinquire(hid, nullptr, nullptr, &ref, &length, nullptr, nullptr, nullptr, nullptr) == -1 ||
        length < 0) {
        std::printf("Error reading %d'th JPEG image from NQX file\n", static_cast<int>(counter));
        return Result::failed;
    }

    // The older form keeps the leading bytes of the stream in the header
    // element; one longer than the buffer goes out in pieces.
    const bool old_form = tag == NQX_TAG_JPEG_OLD_COLOR || tag == NQX_TAG_JPEG_OLD_GREY;
    int32_t first = 0;
    if (old_form) {
        first = length < kTransferSize ? length : kTransferSize;
        if (Hread(hid, first, transfer) != first) {
            std::printf("Error reading %d'th JPEG image from NQX file\n", static_cast<int>(counter));
            return Result::failed;
        }
    }

    // An import that failed part way leaves a header without image data.
    if (Hexist(fid, NQX_TAG_RASTER_IMAGE, ref) == -1) {
        std::printf("Error reading JPEG image data from NQX file\n");
        return Result::no_image_data;
    }
    int32_t did = Hstartread(fid, NQX_TAG_RASTER_IMAGE, ref);
    int32_t data_length = 0;
    if (did == -1 || Hinquire(did, nullptr, nullptr, nullptr, &data_length, nullptr, nullptr, nullptr,
                              nullptr) == -1 || data_length < 0) {
        std::printf("Error reading JPEG image data from NQX file\n");
        return Result::failed;
    }

    char name[kNameSize];
    build_name(t, ref, name);
    // Creating the output would empty the NQX file itself, or a file that
    // holds its data.
    FILE *out = referred.contain(name) ? nullptr : std::fopen(name, "wb");
    if (out == nullptr) {
        std::printf("error opening JFIF output file\n");
        return Result::failed;
    }
    // Every write is a whole chunk of the transfer buffer: a stream buffer
    // would only split the chunks and copy them once more.
    std::setvbuf(out, nullptr, _IONBF, 0);
    if (old_form) {
        if (std::fwrite(transfer, 1, static_cast<size_t>(first), out) != static_cast<size_t>(first)) {
            std::printf("Error writing to JPEG file\n");
            return Result::failed;
        }
        Copy c = copy_element(hid, length - first, out);
        if (c == Copy::read_failed) {
            std::printf("Error reading %d'th JPEG image from NQX file\n", static_cast<int>(counter));
            return Result::failed;
        }
        if (c == Copy::write_failed) {
            std::printf("Error writing to JPEG file\n");
            return Result::failed;
        }
    }

    Copy c = copy_element(did, data_length, out);
    if (c == Copy::read_failed) {
        std::printf("Error reading JPEG image data from NQX file\n");
        return Result::failed;
    }
    if (c == Copy::write_failed) {
        std::printf("Error writing JPEG image data\n");
        return Result::failed;
    }
    if (Hendaccess(did) == -1) {
        std::printf("Error reading JPEG image data from NQX file\n");
        return Result::failed;
    }
    // Buffered bytes reach the disk here; a full disk shows up now.
    if (std::fclose(out) != 0) {
        std::printf("Error closing JPEG file: %s\n", name);
        return Result::failed;
    }
    return Result::written;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        usage();
        return 1;
    }
    NameTemplate t;
    if (!prepare_template(argv[2], &t)) {
        std::printf("Error, file name template too long (names are at most %d characters): %s\n",
                    static_cast<int>(kNameSize - 1), argv[2]);
        return 1;
    }
    int32_t fid = Hopen(argv[1], NQX_ACC_READ, -1);
    if (fid == -1) {
        std::printf("Error opening NQX file: %s\n", argv[1]);
        return 1;
    }
    nqxprog::ReferredFiles referred(argv[1]);
    int32_t counter = 0;
    bool missing_data = false;
    for (uint16_t tag : kHeaderTags) {
        int32_t hid = Hstartread(fid, tag, NQX_WILDCARD);
        if (hid == -1) continue;
        do {
            counter++;
            Result r = export_image(fid, hid, tag, counter, t, referred);
            if (r == Result::failed) return 1;
            if (r == Result::no_image_data) missing_data = true;
        } while (Hnextread(hid, tag, NQX_WILDCARD, NQX_SEEK_CUR) == 0);
        Hendaccess(hid);
    }
    if (counter == 0) std::printf("Error, no JPEG images found in NQX file\n");
    if (Hclose(fid) == -1) {
        std::printf("Error closing NQX file: %s\n", argv[1]);
        return 1;
    }
    return missing_data ? 1 : 0;
}
