// compactor: rewrites an NQX file element by element into a new, compact
// file, in the order in which the elements' data lay in the old one.
// Linked-block elements are coalesced (default), kept (-b) or decided one by
// one (-i); external elements are brought in or kept (-x), optionally renamed
// (-r); compressed elements stay compressed with the same codec; elements
// that shared data keep sharing it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "nqx.h"
#include "progsupport.h"

namespace {

constexpr const char *kSourcePath = "util/compactor";
constexpr int32_t kMaxCopyBuffer = 1048576;
constexpr int kAnswerSize = 80;  // one answer line: up to 79 characters

namespace fs = std::filesystem;

struct DDRecord {
    uint16_t tag;
    uint16_t ref;
    int32_t offset;
    int32_t length;
    int16_t special;
    bool damaged;  // the library could not make sense of the DD
};

struct Settings {
    bool coalesce = true;
    bool ask = false;
    bool keep_external = false;
    int32_t ndds = 0;
    int32_t blocks_per_unit = 0;
    const char *from = nullptr;
    const char *to = nullptr;
    std::string in_name;
    std::string out_name;
};

const char *g_command = "compactor";
Settings g_settings;
uint8_t *g_buffer = nullptr;
int32_t g_buffer_size = 0;
int g_passed_over = 0;

void usage() {
    std::fprintf(stderr, "Usage:  %s [-i | -b] [-d#] [-t#] [-x] [-r <from> <to>] <infile> <outfile>\n",
                 g_command);
    std::fprintf(stderr, "\t-t# : reset the linked block sizing\n");
    std::fprintf(stderr, "\t-d# : reset the number of DDs per DD block\n");
    std::fprintf(stderr, "\t-i  : interactively merge linked blocks\n");
    std::fprintf(stderr, "\t-b  : maintain linked blocking sizes\n");
    std::fprintf(stderr, "\t-x  : keep external elements external\n");
    std::fprintf(stderr, "\t-r <from> <to> :\n");
    std::fprintf(stderr, "\t      change external element names matching <from> to <to>\n");
}

[[noreturn]] void fatal_message(const char *text) {
    std::fprintf(stderr, "%s: %s\n", g_command, text);
    std::exit(1);
}

[[noreturn]] void fatal_stack() {
    HEprint(stderr, 0);
    std::exit(1);
}

// The error report of a routine: its own entry on the stack, the stack, exit 1.
[[noreturn]] void report(const char *function, int line) {
    HEpush(NQX_E_APPLICATION, function, kSourcePath, line);
    HEprint(stderr, 0);
    std::exit(1);
}

uint16_t base_tag(uint16_t tag) { return NQX_BASE_TAG(tag); }

// Whether the library's latest failure refused the element itself (a kind
// or codec it cannot write, a value out of range) rather than failed to write
// the output: only such an element is passed over, the rest ends the run.
bool refused_element() {
    nqx_error_t e = HEvalue(1);
    return e == NQX_E_UNSUPPORTED || e == NQX_E_BAD_ARGS || e == NQX_E_EXTERNAL;
}

// An element whose data did not reach the new file.
void passed_over(const DDRecord &r, const char *why) {
    std::fprintf(stderr, "%s: tag %u ref %u passed over (%s); it is missing from %s\n", g_command,
                 r.tag, r.ref, why, g_settings.out_name.c_str());
    g_passed_over++;
}

// The directory a file name lies in, "." for a bare name.
std::string directory_of(const std::string &name) {
    fs::path dir = fs::path(name).parent_path();
    return dir.empty() ? "." : dir.string();
}

// Whether an external path stored in the file `nqx_name` leads to `target`:
// the library looks for a relative path in the current directory first, then
// beside the NQX file.
bool external_is(const char *path, const std::string &nqx_name, const std::string &target) {
    if (nqxprog::same_file(path, target.c_str())) return true;
    if (fs::path(path).is_absolute()) return false;
    std::string beside = (fs::path(directory_of(nqx_name)) / path).string();
    return nqxprog::same_file(beside.c_str(), target.c_str());
}

// The output's name with its links resolved, for telling whether a path
// leads to it.  The library writes the new file under a temporary name and
// puts it at the output's name only at its close, so that a failure or a kill
// never leaves a half-written output, nor destroys the file it was to replace.
std::string g_output_name;

void name_output() {
    std::error_code ec;
    fs::path final_name = fs::weakly_canonical(g_settings.out_name, ec);
    g_output_name = ec ? g_settings.out_name : final_name.string();
}

// Whether a path names the output: the file being written, the file it will
// replace, or the output's name when nothing is there yet.
bool names_output(const std::string &path) {
    if (nqxprog::same_file(path.c_str(), g_output_name.c_str())) return true;
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    return !ec && p == fs::path(g_output_name);
}

// Whether an external path stored in the file `nqx_name` can lead to the output.
bool external_names_output(const char *path, const std::string &nqx_name) {
    if (names_output(path)) return true;
    return !fs::path(path).is_absolute() && names_output((fs::path(directory_of(nqx_name)) / path).string());
}

// The external path of an element, or nullptr when it cannot be read.
const char *external_path(const DDRecord &r, int32_t in) {
    int32_t rid = Hstartread(in, r.tag, r.ref);
    if (rid == -1) return nullptr;
    nqx_special_info info;
    std::memset(&info, 0, sizeof info);
    const bool ok = HDget_special_info(rid, &info) == 0 && info.key == NQX_SPECIAL_EXTERNAL;
    Hendaccess(rid);
    return ok ? info.path : nullptr;  // the library keeps the path for the whole run
}

// Creating the output must not destroy data that the input keeps elsewhere.
void refuse_external_output(const DDRecord *table, int32_t count, int32_t in) {
    for (int32_t k = 0; k < count; k++) {
        const DDRecord &r = table[k];
        if (r.damaged || r.special != NQX_SPECIAL_EXTERNAL) continue;
        const char *path = external_path(r, in);
        if (path == nullptr || !external_is(path, g_settings.in_name, g_settings.out_name)) continue;
        std::fprintf(stderr, "%s: %s is the external file %s of tag %u ref %u in %s; nothing written\n",
                     g_command, g_settings.out_name.c_str(), path, r.tag, r.ref, g_settings.in_name.c_str());
        std::exit(1);
    }
}

// A relative path found beside the input resolves to nothing from an output
// in another directory: the new element gets the path from the output's
// directory instead.  Absolute paths, and files found elsewhere, stay.
std::string stored_external_name(const char *name, const DDRecord &r) {
    if (fs::path(name).is_absolute()) return name;
    const std::string in_dir = directory_of(g_settings.in_name);
    const std::string out_dir = directory_of(g_settings.out_name);
    if (nqxprog::same_file(in_dir.c_str(), out_dir.c_str())) return name;
    const std::string beside = (fs::path(in_dir) / name).string();
    std::error_code ec;
    if (!fs::exists(beside, ec)) return name;
    // The library reads the current directory's file first: then that is the data.
    if (fs::exists(name, ec) && !nqxprog::same_file(name, beside.c_str())) return name;
    fs::path from_out = fs::relative(fs::absolute(beside, ec), fs::absolute(out_dir, ec), ec);
    if (ec || from_out.empty()) return name;
    std::string stored = from_out.string();
    if (stored != name)
        std::fprintf(stderr, "%s: external file %s of tag %u ref %u is stored as %s, relative to the directory of %s\n",
                     g_command, name, r.tag, r.ref, stored.c_str(), g_settings.out_name.c_str());
    return stored;
}

const char *command_name(const char *argv0) {
    const char *name = argv0;
    for (const char *p = argv0; *p != '\0'; p++)
        if (*p == '/' || *p == ']' || *p == '\\') name = p + 1;
    return name;
}

// The number of a -d# or -t# option, read as atoi reads it; a value that
// atoi could only give wrapped is refused.
int32_t option_number(const char *option) {
    std::optional<int32_t> n = nqxprog::atoi32(option + 2);
    if (!n) {
        std::fprintf(stderr, "%s: the number of %.2s is out of range: %s\n", g_command, option, option + 2);
        std::exit(1);
    }
    return *n;
}

void parse(int argc, char **argv) {
    int names = 0;
    bool blocking_given = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-') {
            if (names == 0) g_settings.in_name = a;
            else if (names == 1) g_settings.out_name = a;
            names++;
            continue;
        }
        switch (a[1]) {
        case 'i':
        case 'b':
            if (blocking_given) fatal_message("incompatible options: -i and -b");
            blocking_given = true;
            g_settings.coalesce = false;
            g_settings.ask = a[1] == 'i';
            break;
        case 'd': g_settings.ndds = option_number(a); break;
        case 't': g_settings.blocks_per_unit = option_number(a); break;
        case 'x': g_settings.keep_external = true; break;
        case 'r':
            if (i + 2 >= argc) {  // <from> and <to> must both follow
                usage();
                std::exit(1);
            }
            g_settings.from = argv[i + 1];
            g_settings.to = argv[i + 2];
            i += 2;
            break;
        default: std::fprintf(stderr, "Unknown option -%c ignored\n", a[1]); break;
        }
    }
    if (names < 2 || g_settings.in_name == g_settings.out_name ||
        nqxprog::same_file(g_settings.in_name.c_str(), g_settings.out_name.c_str()))
        fatal_message("need 2 unique file names");
}

void allocate_buffer() {
    for (int32_t size = kMaxCopyBuffer; size > 0; size /= 2) {
        g_buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
        if (g_buffer != nullptr) {
            g_buffer_size = size;
            return;
        }
    }
}

// Contiguous copy: the element's bytes become one plain element.
void merge_blocks(const DDRecord &r, int32_t in, int32_t out) {
    int32_t rid = Hstartread(in, r.tag, r.ref);
    if (rid == -1) report("merge_blocks", __LINE__);
    int32_t wid = Hstartaccess(out, base_tag(r.tag), r.ref, NQX_ACCESS_WRITE);
    if (wid == -1) report("merge_blocks", __LINE__);
    for (int32_t remaining = r.length; remaining > 0;) {
        int32_t n = Hread(rid, std::min(remaining, g_buffer_size), g_buffer);
        if (n == -1) report("merge_blocks", __LINE__);
        if (n == 0) report("merge_blocks", __LINE__);  // the data end early
        remaining -= n;
        if (Hwrite(wid, n, g_buffer) == -1) report("merge_blocks", __LINE__);
    }
    if (Hendaccess(rid) == -1) report("merge_blocks", __LINE__);
    if (Hendaccess(wid) == -1) report("merge_blocks", __LINE__);
}

// Block-by-block copy: a linked-block element stays one, with its block sizes.
void copy_blocks(const DDRecord &r, int32_t in, int32_t out) {
    int32_t rid = Hstartread(in, r.tag, r.ref);
    if (rid == -1) report("copy_blocks", __LINE__);
    nqx_special_info info;
    std::memset(&info, 0, sizeof info);
    if (HDget_special_info(rid, &info) != 0 || info.key != NQX_SPECIAL_LINKED) report("copy_blocks", __LINE__);
    uint16_t tag = base_tag(r.tag);
    int32_t wid = Hstartwrite(out, tag, r.ref, info.first_len);
    if (wid == -1) report("copy_blocks", __LINE__);
    for (int32_t copied = 0; copied < info.first_len;) {
        int32_t n = Hread(rid, std::min(g_buffer_size, info.first_len - copied), g_buffer);
        if (n == -1) report("copy_blocks", __LINE__);
        if (n == 0) report("copy_blocks", __LINE__);  // the first block ends early
        if (Hwrite(wid, n, g_buffer) == -1) report("copy_blocks", __LINE__);
        copied += n;
    }
    if (Hendaccess(wid) == -1) report("copy_blocks", __LINE__);
    int32_t per_unit = g_settings.blocks_per_unit > 0 ? g_settings.blocks_per_unit : info.nblocks;
    wid = HLcreate(out, tag, r.ref, info.block_len, per_unit);
    if (wid == -1) report("copy_blocks", __LINE__);
    int32_t n;
    do {
        n = Hread(rid, g_buffer_size, g_buffer);
        if (n == -1) report("copy_blocks", __LINE__);
        if (n > 0 && Hwrite(wid, n, g_buffer) == -1) report("copy_blocks", __LINE__);
    } while (n == g_buffer_size);
    if (Hendaccess(wid) == -1) report("copy_blocks", __LINE__);
    if (Hendaccess(rid) == -1) report("copy_blocks", __LINE__);
}

bool ask_coalesce(const DDRecord &r) {
    std::printf("Would you like to coalesce the following linked-block element:\n");
    std::printf("\ttag = %d\n\tref = %d\n(y/n): ", r.tag, r.ref);
    std::fflush(stdout);
    char line[kAnswerSize];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
    // A line of exactly 79 characters filled the buffer without its newline:
    // the newline still belongs to this answer.
    if (std::strchr(line, '\n') == nullptr && std::strlen(line) == kAnswerSize - 1) {
        int c = std::getc(stdin);
        if (c != '\n' && c != EOF) std::ungetc(c, stdin);
    }
    return line[0] == 'y' || line[0] == 'Y';
}

// External re-creation: the new element points at the same external data,
// or at the renamed file.  False when the element was passed over.
bool copy_external(const DDRecord &r, int32_t in, int32_t out) {
    int32_t rid = Hstartread(in, r.tag, r.ref);
    if (rid == -1) {
        passed_over(r, "no read access");
        return false;
    }
    nqx_special_info info;
    std::memset(&info, 0, sizeof info);
    if (HDget_special_info(rid, &info) == -1 || info.key != NQX_SPECIAL_EXTERNAL) {
        Hendaccess(rid);
        passed_over(r, "no external file information");
        return false;
    }
    const char *renamed = info.path;
    if (g_settings.from != nullptr && std::strcmp(renamed, g_settings.from) == 0) renamed = g_settings.to;
    const std::string name = stored_external_name(renamed, r);
    // Data "kept" in the output file itself would be overwritten by the copy.
    if (external_names_output(name.c_str(), g_settings.out_name)) {
        Hendaccess(rid);
        passed_over(r, "its external file is the output file");
        return false;
    }
    int32_t wid = HXcreate(out, base_tag(r.tag), r.ref, name.c_str(), info.offset, r.length);
    if (wid == -1) {
        if (!refused_element()) report("copy_external", __LINE__);
        Hendaccess(rid);
        passed_over(r, "external element not created");
        return false;
    }
    Hendaccess(rid);
    if (Hendaccess(wid) == -1) report("copy_external", __LINE__);
    return true;
}

// Whether decoding and re-encoding a compression changes the values.
bool lossy(int32_t comp_type) { return comp_type == NQX_COMP_JPEG; }

// Compressed copy: the element is created compressed with the input's
// compression and modeling types and parameters, and its bytes written
// through it; a lossy one, which would change with every decoding and
// re-encoding, is copied as stored (its header and compressed bytes) instead.
// An element that cannot be read (no codec for its compression, a stream
// that does not decode) is passed over; false then.
bool copy_compressed(const DDRecord &r, int32_t in, int32_t out) {
    int32_t rid = Hstartaccess(in, r.tag, r.ref, NQX_ACCESS_READ);
    if (rid == -1) {
        passed_over(r, "no read access");
        return false;
    }
    nqx_special_info info;
    std::memset(&info, 0, sizeof info);
    int32_t length = 0;
    if (HDget_special_info(rid, &info) != 0 || info.key != NQX_SPECIAL_COMPRESSED ||
        Hinquire(rid, nullptr, nullptr, nullptr, &length, nullptr, nullptr, nullptr, nullptr) == -1 ||
        length < 0) {
        Hendaccess(rid);
        passed_over(r, "no compression information");
        return false;
    }
    auto *data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(std::max(length, 1))));
    if (data == nullptr) report("copy_compressed", __LINE__);
    if (Hread(rid, length, data) != length) {
        std::free(data);
        Hendaccess(rid);
        passed_over(r, "its data cannot be decoded");
        return false;
    }
    if (Hendaccess(rid) == -1) {
        std::free(data);
        passed_over(r, "its data cannot be decoded");
        return false;
    }
    if (lossy(info.comp_type)) {
        std::free(data);  // read only to know that the stream decodes
        if (HCcopy(in, r.tag, r.ref, out) == -1) {
            if (!refused_element()) report("copy_compressed", __LINE__);
            passed_over(r, "compressed element not created");
            return false;
        }
        return true;
    }
    int32_t wid = HCcreate(out, base_tag(r.tag), r.ref, info.model_type, info.comp_type, &info.comp_params);
    if (wid == -1) {
        if (!refused_element()) report("copy_compressed", __LINE__);
        std::free(data);
        passed_over(r, "compressed element not created");
        return false;
    }
    if (Hwrite(wid, length, data) != length) report("copy_compressed", __LINE__);
    if (Hendaccess(wid) == -1) report("copy_compressed", __LINE__);
    std::free(data);
    return true;
}

int compare_offsets(const void *a, const void *b) {
    int32_t x = static_cast<const DDRecord *>(a)->offset;
    int32_t y = static_cast<const DDRecord *>(b)->offset;
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    g_command = command_name(argc > 0 ? argv[0] : "compactor");  // argv[0] may be absent
    if (argc < 3) {
        usage();
        return 1;
    }
    parse(argc, argv);
    if (g_settings.from != nullptr)
        std::printf("Going to rename external file %s to %s\n", g_settings.from, g_settings.to);
    std::fflush(stdout);

    const char *in_name = g_settings.in_name.c_str();
    if (!Hisnqx(in_name)) fatal_stack();
    int32_t in = Hopen(in_name, NQX_ACC_READ, 0);
    if (in == -1) fatal_stack();
    int32_t count = Hnumber(in, NQX_TAG_WILDCARD);
    if (count == -1) fatal_stack();
    auto *table = static_cast<DDRecord *>(std::malloc(sizeof(DDRecord) * static_cast<size_t>(std::max(count, 1))));
    if (table == nullptr) fatal_message("\tWow!  That file must be HUGE!\n\tThere isn't enough memory to hold the DD's.\n");
    allocate_buffer();

    if (count > 0) {  // a file without a directory slot has nothing to walk
        int32_t aid = Hstartread(in, NQX_TAG_WILDCARD, NQX_WILDCARD);
        if (aid == -1) {
            std::printf("MAJOR PROBLEM: Hstartread for DD's; line %d\n", __LINE__);
            std::fflush(stdout);
            fatal_stack();
        }
        for (int32_t k = 0; k < count; k++) {
            DDRecord &r = table[k];
            r = DDRecord{};
            r.damaged = Hinquire(aid, nullptr, &r.tag, &r.ref, &r.length, &r.offset, nullptr, nullptr,
                                 &r.special) == -1;
            if (Hnextread(aid, NQX_TAG_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR) == -1 && k + 1 < count) {
                std::printf("MAJOR PROBLEM: DDs; only got %d of %d; line %d\n", k, count, __LINE__);
                std::fflush(stdout);
                fatal_stack();
            }
        }
        if (Hendaccess(aid) == -1) fatal_stack();
    }
    // The directory is known before the output exists, so that an output that
    // would replace the input's external data is refused with nothing written.
    refuse_external_output(table, count, in);
    name_output();
    int32_t out = Hopen(g_settings.out_name.c_str(), NQX_ACC_CREATE, static_cast<uint16_t>(g_settings.ndds));
    if (out == -1) fatal_stack();
    std::qsort(table, static_cast<size_t>(count), sizeof(DDRecord), compare_offsets);

    // The last record written to the new file with data: an element whose DD
    // points at the same data shares it there too.
    const DDRecord *last_written = nullptr;
    for (int32_t k = 0; k < count; k++) {
        const DDRecord &r = table[k];
        if (r.tag == NQX_TAG_NULL || r.tag == NQX_TAG_SPECIAL_DATA || r.tag == NQX_TAG_VERSION) continue;
        if (r.damaged) {
            passed_over(r, "damaged directory entry");
            continue;
        }
        if (last_written != nullptr && r.length > 0 && r.offset == last_written->offset &&
            r.length == last_written->length) {
            if (Hdupdd(out, base_tag(r.tag), r.ref, base_tag(last_written->tag), last_written->ref) == -1)
                report("main", __LINE__);
            continue;
        }
        bool written = true;
        switch (r.special) {
        case NQX_SPECIAL_LINKED: {
            bool coalesce = g_settings.ask ? ask_coalesce(r) : g_settings.coalesce;
            if (coalesce) merge_blocks(r, in, out);
            else copy_blocks(r, in, out);
            break;
        }
        case NQX_SPECIAL_EXTERNAL:
            if (g_settings.keep_external) {
                written = copy_external(r, in, out);
            } else if (const char *path = external_path(r, in);
                       path != nullptr && external_names_output(path, g_settings.in_name)) {
                // The data would be read from the output being written.
                passed_over(r, "its external file is the output file");
                written = false;
            } else {
                merge_blocks(r, in, out);
            }
            break;
        case NQX_SPECIAL_COMPRESSED: written = copy_compressed(r, in, out); break;
        default: merge_blocks(r, in, out); break;
        }
        if (written && r.length > 0) last_written = &r;
    }

    Hclose(in);
    // The output takes its name here, complete, or not at all.
    if (Hclose(out) == -1) report("main", __LINE__);
    std::free(table);
    std::free(g_buffer);
    return g_passed_over > 0 ? 1 : 0;
}
