// elemlist: lists the elements of NQX files by tag, with their labels,
// descriptions, group members and storage details, and dumps the DD blocks
// straight from the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "nqx.h"

namespace {

constexpr int kMaxRecords = 8192;        // the most elements listed per file
constexpr int kVersionText = 81;         // Hgetfileversion's text buffer
constexpr long kFirstBlock = NQX_FIRST_DD_BLOCK;
constexpr int kBlockHeader = NQX_DD_BLOCK_HEADER_SIZE;
constexpr int kDDBytes = NQX_DD_SIZE;
constexpr uint16_t kAllTags = NQX_TAG_NULL;  // a tag filter of 1 lists every tag

struct Record {
    uint16_t tag;
    uint16_t ref;
    int32_t length;
    int32_t offset;
    bool damaged;  // Hinquire failed: the tag, ref, offset and length are the DD's
};

// Filled once in main and then passed as const, so the same choices apply to each file named on
// the command line.
struct Options {
    bool sort = true;
    bool long_format = false;
    bool verbose = false;
    bool special = false;
    bool groups = false;
    bool offsets = false;
    bool dump = false;
    uint16_t tag_filter = kAllTags;
};

// Per-file state.
struct FileState {
    const char *name = nullptr;
    int32_t fid = -1;
    // Set by print_vgroup when it first calls Vinitialize on this file; list_file reads it to
    // decide whether Vfinish is due before the file is closed.
    bool vgroups_started = false;
};

void usage(const char *cmd) {
    std::printf("%s,  version: 2.0   date: March 1, 1994\n", cmd);
    std::printf("%s [-o] [-l] [-d] [-v] [-g] [-s] [-h] [-t #] fn ....\n", cmd);
    std::printf("        This program displays information about the");
    std::printf(" data elements in\n");
    std::printf("        NQX file.\n");
    std::printf("    -d: offset & length info of each element in the file\n");
    std::printf("    -o: Ordered - display in reference number order\n");
    std::printf("    -l: Long format - display more information\n");
    std::printf("    -v: Verbose format - display text of annotations and labels.\n");
    std::printf("        (Verbose format automatically puts you in Long format).\n");
    std::printf("    -t #: List only information about a specific type of tag.\n");
    std::printf("          For example '%s -t 700 foo.nqx' \n", cmd);
    std::printf("          will list information only about Scientific Data\n");
    std::printf("          Groups.\n");
    std::printf("    -s: Give detailed descriptions of \"special elements\"\n");
    std::printf("    -g: List items in groups\n");
    std::printf("    -h: Dump DD Block information\n");
}

// DD fields are stored high byte first, so they are assembled byte by byte and the host's own byte
// order does not matter. Example: bytes 0x02 0xD0 give 0x02D0, which is 720.
uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to uint32_t before its shift: as a plain int, a first byte of 0x80 or more
// shifted by 24 would not fit. Callers cast the result to int32_t when the field is signed, so FF
// FF FF FF becomes -1.
uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Dumps the chain of DD blocks read straight from the file; false on failure.
bool dump_dd_blocks(const char *name) {
    FILE *fp = std::fopen(name, "rb");
    if (fp == nullptr) {
        std::printf("Error opening file: %s\n", name);
        return false;
    }
    // Positions of the blocks visited so far. Without it, a block whose next field points to
    // itself or to an earlier block would keep the loop running for ever.
    std::set<long> dumped;
    bool ok = true;
    long pos = kFirstBlock;
    // A next field of 0 ends the chain. Each failure below sets ok to false and breaks instead of
    // returning, so that the fclose after the loop is still reached; blocks printed before the
    // failure stay printed.
    while (pos != 0) {
        if (!dumped.insert(pos).second) {  // the chain loops back
            std::printf("Error reading in file: %s\n", name);
            ok = false;
            break;
        }
        // The position comes from the file as a signed value, so a stored next of FF FF FF FF
        // arrives here as -1 and is refused before fseek is tried.
        if (pos < 0 || std::fseek(fp, pos, SEEK_SET) != 0) {
            std::printf("Error seeking in file: %s\n", name);
            ok = false;
            break;
        }
        unsigned char head[kBlockHeader];
        if (std::fread(head, 1, sizeof head, fp) != sizeof head) {
            std::printf("Error reading in file: %s\n", name);
            ok = false;
            break;
        }
        // The header holds the DD count in bytes 0 and 1 and the position of the next block in
        // bytes 2 to 5. The count is read as signed: FF FF becomes -1 and is refused below, before
        // it could turn into a huge size_t in the allocation. The largest count that passes is
        // 32767.
        const int ndds = static_cast<int16_t>(be16(head));
        const long next = static_cast<int32_t>(be32(head + 2));
        if (ndds < 0) {
            std::printf("Error reading in file: %s\n", name);
            ok = false;
            break;
        }
        std::printf("current block: %ld,", pos);
        std::printf(" size of block: %ld, number of DDs:%d, next block: %ld\n",
                    static_cast<long>(kBlockHeader) + static_cast<long>(kDDBytes) * ndds, ndds,
                    next);
        const size_t bytes = static_cast<size_t>(kDDBytes) * static_cast<size_t>(ndds);
        // A block with no DDs is legal here: nothing is allocated or read, and the walk goes on to
        // the next block.
        if (bytes > 0) {
            unsigned char *dds = static_cast<unsigned char *>(std::malloc(bytes));
            // The null test must come first, as it keeps fread from writing through a failed
            // allocation. Both failures share one branch because free accepts null.
            if (dds == nullptr || std::fread(dds, 1, bytes, fp) != bytes) {
                std::free(dds);
                std::printf("Error reading in file: %s\n", name);
                ok = false;
                break;
            }
            // Within a DD the tag is at byte 0, the ref at 2, the offset at 4 and the length at 8.
            // Offset and length are shown signed, so FF FF FF FF prints as -1.
            for (int i = 0; i < ndds; i++) {
                const unsigned char *d = dds + static_cast<size_t>(i) * kDDBytes;
                std::printf("\t[%5d] tag=%5u ref=%5u offset=%10ld length=%10ld\n", i,
                            static_cast<unsigned>(be16(d)), static_cast<unsigned>(be16(d + 2)),
                            static_cast<long>(static_cast<int32_t>(be32(d + 4))),
                            static_cast<long>(static_cast<int32_t>(be32(d + 8))));
            }
            std::free(dds);
        }
        pos = next;
    }
    std::fclose(fp);
    return ok;
}

// Orders by tag, then by ref: (720, 9) comes before (721, 2), and (720, 5) before (720, 9).
// list_groups relies on the tag part to find equal tags side by side. Two records with the same
// tag and ref compare equal, and qsort promises no order between them.
int compare_records(const void *a, const void *b) {
    const Record *x = static_cast<const Record *>(a);
    const Record *y = static_cast<const Record *>(b);
    if (x->tag != y->tag) return x->tag < y->tag ? -1 : 1;
    if (x->ref != y->ref) return x->ref < y->ref ? -1 : 1;
    return 0;
}

// One member line of a group or vgroup, with its tag's name.
void print_member(uint16_t name_tag, int tag, int ref) {
    // The returned name is heap memory that the caller must free. It may be null, which prints as
    // Unknown Tag and which free accepts.
    char *name = HDgettagsname(name_tag);
    std::printf("\t\t%-30s: (tag=%6d) ref=%d\n", name != nullptr ? name : "Unknown Tag", tag, ref);
    std::free(name);
}

// Prints the label or the description of one element. The DFAN calls take the file's name and not
// the open file id, which is why FileState carries both.
void print_annotation(const FileState &f, const Record &r, bool label) {
    int32_t len = label ? DFANgetlablen(f.name, r.tag, r.ref) : DFANgetdesclen(f.name, r.tag, r.ref);
    // A length of -1 prints nothing, so an element without this annotation adds no line. Other
    // failures further down do print a message.
    if (len == -1) return;
    // One byte more than the text, for the terminator: a length of 5 allocates 6 bytes, passes 6
    // as the limit and puts the zero at index 5. A negative length leaves buf null and ends in the
    // message below.
    char *buf = len >= 0 ? static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1)) : nullptr;
    int32_t got = -1;
    if (buf != nullptr) {
        got = label ? DFANgetlabel(f.name, r.tag, r.ref, buf, len + 1)
                    : DFANgetdesc(f.name, r.tag, r.ref, buf, len + 1);
        buf[len] = '\0';
    }
    if (got == -1 || buf == nullptr)
        std::printf(label ? "\t  Unable to read label\n" : "\t  Unable to read description\n");
    else
        std::printf(label ? "\t  Label: %s\n" : "\t  Description: %s\n", buf);
    std::free(buf);
}

// The codes are the comp_type values the library reports; a code outside this table is listed as
// Unknown and does not stop the listing.
const char *compression_name(int32_t type) {
    switch (type) {
    case 0: return "None";
    case 1: return "Run-Length";
    case 2: return "N-Bit";
    case 3: return "Skipping Huffman";
    case 4: return "Deflated";
    default: return "Unknown";
    }
}

const char *modeling_name(int32_t type) { return type == 0 ? "Standard" : "Unknown"; }

void print_special(const FileState &f, const Record &r) {
    // The tag alone decides whether there is anything to open: its top bit must be clear and the
    // special bit set. A tag of 0x8000 or more is skipped even when it also has the special bit.
    if ((r.tag & 0x8000u) != 0 || (r.tag & NQX_SPECIAL_BIT) == 0) return;
    int32_t aid = Hstartread(f.fid, r.tag, r.ref);
    if (aid == -1) return;
    nqx_special_info info;
    // Zeroing first means that a pointer the library leaves unset is null, which the tests on path
    // and cdims below depend on.
    std::memset(&info, 0, sizeof info);
    if (HDget_special_info(aid, &info) != -1 && info.key != -1) {
        switch (info.key) {
        case NQX_SPECIAL_LINKED:
            std::printf("\tLinked Block: first %ld standard %ld per unit %ld\n",
                        static_cast<long>(info.first_len), static_cast<long>(info.block_len),
                        static_cast<long>(info.nblocks));
            break;
        case NQX_SPECIAL_EXTERNAL:
            std::printf("\tExternal File: path %s  offset %ld\n",
                        info.path != nullptr ? info.path : "", static_cast<long>(info.offset));
            break;
        case NQX_SPECIAL_COMPRESSED:
            std::printf("\tCompressed Element: compression type: %s  modeling type %s\n",
                        compression_name(info.comp_type), modeling_name(info.model_type));
            break;
        case NQX_SPECIAL_CHUNKED:
            std::printf("\tChunked Element: \n \tlogical size: %ld\n \tnumber of dimensions: %ld \n",
                        static_cast<long>(info.chunk_size), static_cast<long>(info.ndims));
            std::printf("\tarray of chunk lengths for each dimension:");
            // The null test is part of the loop condition, so missing chunk lengths print an empty
            // list whatever ndims says.
            for (int32_t i = 0; info.cdims != nullptr && i < info.ndims; i++)
                std::printf("\t %ld", static_cast<long>(info.cdims[i]));
            std::printf("\n");
            // The array of chunk lengths is the caller's to free, unlike the external path, which
            // stays with the library.
            std::free(info.cdims);
            break;
        default:
            std::printf("\tDo not understand special element type %d\n", info.key);
            break;
        }
    }
    Hendaccess(aid);
}

void print_group(const FileState &f, const Record &r) {
    std::printf("\tContents:\n");
    int32_t gid = DFdiread(f.fid, r.tag, r.ref);
    if (gid < 0) {
        std::printf("\t\tNone!\n");
        return;
    }
    uint16_t tag, ref;
    // Members come one at a time until DFdiget returns something other than 0. Tags are already 16
    // bits here, so the same value serves for the name lookup and for printing.
    while (DFdiget(gid, &tag, &ref) == 0)
        print_member(tag, tag, ref);
}

void print_vgroup(FileState &f, const Record &r) {
    // The vgroup interface is started when the first vgroup of the file is printed, and once per
    // file. That change to the state is why this function takes a FileState it can modify.
    if (!f.vgroups_started) {
        Vinitialize(f.fid);
        f.vgroups_started = true;
    }
    int32_t vg = Vattach(f.fid, r.ref, "r");
    if (vg == -1) return;
    int32_t n = Vntagrefs(vg);
    std::printf("\tContents: %d items\n", n);
    // Guards the allocations: a count of -1 cast to size_t would ask for an enormous block.
    if (n > 0) {
        int32_t *tags = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * static_cast<size_t>(n)));
        int32_t *refs = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * static_cast<size_t>(n)));
        if (tags != nullptr && refs != nullptr && Vgettagrefs(vg, tags, refs, n) != -1) {
            // Vgettagrefs gives tags as 32-bit values. The name lookup takes 16 bits, so the tag
            // is masked for it, while the printed tag keeps its full value.
            for (int32_t i = 0; i < n; i++)
                print_member(static_cast<uint16_t>(tags[i] & 0xffff), tags[i], refs[i]);
        }
        std::free(tags);
        std::free(refs);
    }
    // Reached whether or not the members could be read, so that each successful Vattach is paired
    // with a detach.
    Vdetach(vg);
}

void print_entry(FileState &f, const Options &o, const Record &r) {
    std::printf("\tRef no %6d\t%8d bytes\n", r.ref, r.length);
    // Details are looked up by tag and ref, which would give those of another
    // DD (the first of two that name one element) or of nothing readable.
    if (r.damaged) return;
    if (o.verbose) {
        print_annotation(f, r, true);
        print_annotation(f, r, false);
    }
    if (o.special) print_special(f, r);
    // Raster, scientific data and numeric groups share one member format and one reader; vgroups
    // need their own interface. Elements with other tags have no members to list.
    if (o.groups) {
        switch (r.tag) {
        case NQX_TAG_RASTER_GROUP:
        case NQX_TAG_SD_GROUP:
        case NQX_TAG_NUMERIC_GROUP: print_group(f, r); break;
        case NQX_TAG_VGROUP: print_vgroup(f, r); break;
        default: break;
        }
    }
}

// Prints one heading per run of neighbouring records with the same tag. Sorted records give one
// heading per tag; in directory order, tags 720, 721, 720 give three headings, the first and last
// both for 720.
void list_groups(FileState &f, const Options &o, const Record *records, int count) {
    int empty = 0;
    int i = 0;
    while (i < count) {
        const uint16_t tag = records[i].tag;
        // Tested before the filter, so the count of empty slots at the end covers all records even
        // when -t selects one tag.
        if (tag == NQX_TAG_NULL) {
            empty++;
            i++;
            continue;
        }
        if (o.tag_filter != kAllTags && tag != o.tag_filter) {
            i++;
            continue;
        }
        char *name = HDgettagsname(tag);
        std::printf("\n%-30s: (tag %d)\n", name != nullptr ? name : "Unknown Tag", tag);
        std::free(name);
        // The run includes record i itself, so end is at least i + 1 and the outer loop moves
        // forward each time.
        int end = i;
        while (end < count && records[end].tag == tag) end++;
        if (!o.long_format) std::printf("\tRef nos:");
        for (int k = i; k < end; k++) {
            if (o.long_format)
                print_entry(f, o, records[k]);
            else
                std::printf(" %d", records[k].ref);
        }
        i = end;
    }
    if (empty != 0) std::printf("\nEmpty (tag %d): %d slots\n", NQX_TAG_NULL, empty);
}

void list_file(const char *name, const Options &o, Record *records) {
    std::printf("%s:\n", name);
    // The dump reads the file with stdio before the library opens it, so the blocks are shown even
    // if Hopen then refuses the file. If the dump fails, the file is not listed.
    if (o.dump && !dump_dd_blocks(name)) return;

    FileState f;
    f.name = name;
    f.fid = Hopen(name, NQX_ACC_READ, -1);
    if (f.fid == -1) {
        if (HEvalue(1) == NQX_E_NOT_NQX)
            std::printf("\tNot an NQX file.\n");
        else
            HEprint(stderr, 0);
        return;
    }

    uint32_t major = 0, minor = 0, release = 0;
    char text[kVersionText];
    if (Hgetfileversion(f.fid, &major, &minor, &release, text) == 0) {
        // Ends the text inside the buffer even if the version string filled all 81 bytes.
        text[kVersionText - 1] = '\0';
        std::printf("File library version: ");
        std::printf("Major= %u, Minor=%u, Release=%u\nString=%s\n", major, minor, release, text);
    } else {
        std::printf("(Does not have libraray version information)\n");
    }

    int32_t aid = Hstartread(f.fid, NQX_TAG_WILDCARD, NQX_WILDCARD);
    if (aid == -1) {
        HEprint(stderr, 0);
        Hclose(f.fid);
        return;
    }
    int count = 0;
    int32_t more;
    // Hstartread has already found the first element, so each pass records the current one and
    // then advances: with 3 elements, the third Hnextread returns -1 and count is 3. The second
    // condition stops the loop before an index of 8192, one past the array.
    do {
        Record &r = records[count];
        r.damaged = Hinquire(aid, nullptr, &r.tag, &r.ref, &r.length, &r.offset, nullptr, nullptr, nullptr) == -1;
        more = Hnextread(aid, NQX_TAG_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR);
        count++;
    } while (more != -1 && count < kMaxRecords);

    // Printed before the sort, so the numbers and order here are those of the directory walk,
    // whichever order the listing below uses.
    if (o.offsets) {
        std::printf("\n");
        for (int i = 0; i < count; i++) {
            std::printf("%6d) tag %6d ref %6d ", i, records[i].tag, records[i].ref);
            std::printf(" offset %10d length %10d\n", records[i].offset, records[i].length);
        }
    }
    if (o.sort) std::qsort(records, static_cast<size_t>(count), sizeof(Record), compare_records);

    list_groups(f, o, records, count);

    // Order matters: the vgroup interface is shut down while the file is still open, then the
    // walk's access id is released, and the file is closed last.
    if (f.vgroups_started) Vfinish(f.fid);
    if (Hendaccess(aid) == -1) HEprint(stderr, 0);
    if (Hclose(f.fid) == -1) HEprint(stderr, 0);

    std::printf("\n");
    if (count >= kMaxRecords) {
        // Pushes out the listing first, so that the warning on stderr comes after it when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "Warning:  File may have more DD's than elemlist can display\n");
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *cmd = argc > 0 ? argv[0] : "elemlist";
    Options o;
    int i = 1;
    // Options end at the first argument without a dash; from there on each argument is taken as a
    // file name, even one that starts with a dash.
    for (; i < argc && argv[i][0] == '-'; i++) {
        switch (argv[i][1]) {
        case 'o': o.sort = false; break;
        case 'l': o.long_format = true; break;
        // The options v, g and s also switch on the long format, because their details are printed
        // by print_entry, which list_groups calls in that format alone.
        case 'v': o.verbose = o.long_format = true; break;
        case 'g': o.groups = o.long_format = true; break;
        case 's': o.special = o.long_format = true; break;
        case 'd': o.offsets = true; break;
        case 'h': o.dump = true; break;
        case 't':
            // The number may be attached or separate: -t720 and -t 720 select the same tag. The
            // separate form also advances i, so the number is not mistaken for the first file
            // name.
            if (argv[i][2] != '\0') {
                o.tag_filter = static_cast<uint16_t>(std::atoi(argv[i] + 2));
            } else if (i + 1 < argc) {
                o.tag_filter = static_cast<uint16_t>(std::atoi(argv[++i]));
            } else {
                usage(cmd);  // -t with no number after it
                return 1;
            }
            break;
        default: std::printf("Unknown option : -%c\n", argv[i][1]); break;
        }
    }
    if (i >= argc) {
        usage(cmd);
        return 1;
    }
    // One array serves all files in turn. list_file is not told its size and relies on it holding
    // kMaxRecords entries; for each file it overwrites the entries from the start and reads no
    // further than its own count.
    Record *records = static_cast<Record *>(std::calloc(kMaxRecords, sizeof(Record)));
    if (records == nullptr) {
        std::fprintf(stderr, "%s: out of memory\n", cmd);
        return 1;
    }
    // A file that cannot be opened or read is reported inside list_file, and the loop goes on with
    // the next name.
    for (; i < argc; i++) list_file(argv[i], o, records);
    std::free(records);
    return 0;
}
