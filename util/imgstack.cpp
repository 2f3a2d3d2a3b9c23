// imgstack: stacks every 8-bit image of the input files, all of one size,
// into one three-dimensional dataset of unsigned bytes (images × height ×
// width) in the output file, with the palette of the first input.
//
//   imgstack infile{ infile} -o outfile
//
// The first argument beginning with '-' ends the inputs; the one after it is
// the output.  A first pass counts the images and checks their sizes, a
// second reads them straight into their place in the stack.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nqx.h"
#include "progsupport.h"

namespace {

constexpr const char *kUsage = "imgstack infile{ infile} -o outfile";
constexpr int64_t kMaxStack = INT32_MAX;  // the largest dataset a file holds
constexpr int32_t kPaletteSize = 768;

[[noreturn]] void end_run() {
    std::printf("end of imgstack.\n");
    std::fflush(stdout);
    std::exit(1);
}

[[noreturn]] void library_failure() {
    std::fflush(stdout);
    HEprint(stderr, 0);
    end_run();
}

// The stack buffer, in huge pages where the system gives them: a stack of
// hundreds of megabytes otherwise costs a page fault per 4 KiB.
class Stack {
public:
    bool allocate(size_t bytes) {
        size_ = std::max<size_t>(bytes, 1);
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        madvise(p, size_, MADV_HUGEPAGE);
        data_ = static_cast<uint8_t *>(p);
        return true;
    }
    ~Stack() {
        if (data_) munmap(data_, size_);
    }
    uint8_t *get() const { return data_; }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// The next image of the file, when there is one; a failure other than the
// end of the file's images ends the run.
bool next_dims(const char *file, int32_t *width, int32_t *height) {
    int32_t has_palette = 0;
    if (DFR8getdims(file, width, height, &has_palette) == 0) return true;
    if (HEvalue(1) != NQX_E_NO_MORE) library_failure();
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::printf("Usage %s.\n", kUsage);
        end_run();
    }

    // First pass: count the images and check their dimensions.
    std::vector<const char *> inputs;
    int dash = -1;
    int32_t width = 0, height = 0;
    bool have_dims = false;
    int64_t count = 0;
    for (int i = 1; argc - i > 1; i++) {
        if (argv[i][0] == '-') {
            dash = i;
            break;
        }
        const char *file = argv[i];
        inputs.push_back(file);
        // A file named twice is walked from its start each time.
        DFR8restart();
        int32_t w = 0, h = 0, has_palette = 0;
        if (DFR8getdims(file, &w, &h, &has_palette) == -1) library_failure();
        if (!have_dims) {
            width = w;
            height = h;
            have_dims = true;
        }
        do {
            if (w != width || h != height) {
                std::printf("Inconsistent dims: %s .\n", file);
                end_run();
            }
            count++;
        } while (next_dims(file, &w, &h));
        DFR8restart();
    }
    std::printf("Total number of images: %d.\n", static_cast<int>(count));

    if (dash == -1 || dash + 1 >= argc || inputs.empty()) {
        std::printf("Bad command line. \n\n\t\t %s\n", kUsage);
        end_run();
    }
    const char *output = argv[dash + 1];
    // The output is never one of the inputs nor a file that holds an input's
    // data, and a file that is not an NQX file is never written to.
    for (const char *in : inputs) {
        if (nqxprog::same_file(in, output)) {
            std::printf("Output file is an input file: %s\n", output);
            end_run();
        }
        if (nqxprog::refers_to(in, output)) {
            std::printf("Output file %s holds the data of input file %s\n", output, in);
            end_run();
        }
    }
    if (FILE *f = std::fopen(output, "rb")) {
        std::fclose(f);
        if (!Hisnqx(output)) library_failure();
    }

    // The stack's size in 64 bits: a product past the format's limit must not
    // wrap into a small buffer.
    int64_t image_bytes = int64_t{width} * height;
    int64_t stack_bytes = count * image_bytes;
    Stack stack;
    if (stack_bytes > kMaxStack || stack_bytes < 0 || !stack.allocate(static_cast<size_t>(stack_bytes))) {
        std::printf("Not enough space. \n\n\n");
        end_run();
    }

    // Held open across the two calls that write it, so that a new output takes
    // its name at the close only, with its palette and its dataset, or not at all.
    const int32_t held = Hopen(output, NQX_ACC_ALL, 0);
    if (held == -1) library_failure();

    // The palette of the first input, when it has one.
    uint8_t palette[kPaletteSize] = {};
    {
        DFR8restart();
        int32_t w = 0, h = 0, has_palette = 0;
        if (DFR8getdims(inputs[0], &w, &h, &has_palette) == -1) library_failure();
        if (has_palette) {
            bool got = DFPgetpal(inputs[0], palette) == 0;
            // No palette to be found is passed over; a palette that could
            // not be read is a failure, not an output without it.
            const nqx_error_t code = got ? NQX_E_NONE : HEvalue(1);
            if (!got && code != NQX_E_NO_MORE && code != NQX_E_NOT_FOUND) library_failure();
            DFR8restart();
            if (got && DFPputpal(output, palette, 0, "a") != 0) library_failure();
        }
    }

    // Second pass: each image straight into its place in the stack.
    size_t current = 0;
    DFR8restart();
    for (int64_t k = 0; k < count; k++) {
        uint8_t *slot = stack.get() + k * image_bytes;
        if (DFR8getimage(inputs[current], slot, width, height, palette) == 0) continue;
        if (HEvalue(1) != NQX_E_NO_MORE) library_failure();
        if (++current == inputs.size()) {
            std::printf("Inconsistent number of files and images\x7f\n");
            end_run();
        }
        DFR8restart();
        if (DFR8getimage(inputs[current], slot, width, height, palette) != 0) end_run();
    }

    if (DFSDsetNT(NQX_NT_UINT8) == -1) library_failure();
    const int32_t dims[3] = {static_cast<int32_t>(count), height, width};
    if (DFSDadddata(output, 3, dims, stack.get()) != 0) library_failure();
    if (Hclose(held) == -1) library_failure();
    return 0;
}
