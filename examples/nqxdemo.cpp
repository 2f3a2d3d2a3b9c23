// nqxdemo: a small example of the storage library.  Writes an NQX file with a
// plain, a linked-block and an external element, walks its directory and reads
// every element back.  Usage: nqxdemo file.nqx
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nqx.h"

// Builds one NQX file and then inspects it through the same library, so the second half checks
// what the first half wrote. The write phase makes each element under a fresh ref, converts two of
// them in place to special storage, and closes the file before reopening it for reading. The read
// phase steps one access id over the directory and reads each listed element whole. A failed write
// step ends the program through this helper, whose result of 1 doubles as the exit status.
static int fail(const char *what) {
    std::fprintf(stderr, "nqxdemo: %s failed\n", what);
    HEprint(stderr, 0);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nqxdemo file.nqx\n");
        return 1;
    }
    const char *path = argv[1];
    int32_t fid = Hopen(path, NQX_ACC_CREATE, 0);
    if (fid == -1) return fail("Hopen");

    const char text[] = "Hello from the NQX storage library";
    uint16_t ref = Hnewref(fid);
    // sizeof counts the terminating null, so 35 bytes are stored for 34 visible characters.
    if (Hputelement(fid, 500, ref, text, static_cast<int32_t>(sizeof text)) < 0)
        return fail("Hputelement");
    std::printf("wrote plain element (500, %u): %zu bytes\n", ref, sizeof text);

    // A linked-block element of 10 blocks of 1000 bytes after a first block of 100.
    std::vector<uint8_t> block(1000);
    uint16_t lref = Hnewref(fid);
    int32_t aid = Hstartwrite(fid, 501, lref, 100);
    if (aid == -1 || Hwrite(aid, 100, block.data()) != 100 || Hendaccess(aid) == -1)
        return fail("Hstartwrite");
    // Takes the tag and ref just written, so the existing element is converted rather than a
    // second one made; the plain access was ended first.
    aid = HLcreate(fid, 501, lref, 1000, 4);
    if (aid == -1) return fail("HLcreate");
    for (int i = 0; i < 10; i++) {
        // Each block gets its own letter, 'a' for the first through 'j' for the tenth.
        std::memset(block.data(), 'a' + i, block.size());
        if (Hwrite(aid, 1000, block.data()) != 1000) return fail("Hwrite");
    }
    if (Hendaccess(aid) == -1) return fail("Hendaccess");
    std::printf("wrote linked-block element (501, %u): 10100 bytes\n", lref);

    std::string ext = std::string(path) + ".ext";
    uint16_t xref = Hnewref(fid);
    if (Hputelement(fid, 502, xref, text, static_cast<int32_t>(sizeof text)) < 0)
        return fail("Hputelement");
    aid = HXcreate(fid, 502, xref, ext.c_str(), 0, static_cast<int32_t>(sizeof text));
    if (aid == -1) return fail("HXcreate");
    Hendaccess(aid);
    std::printf("moved element (502, %u) into external file %s\n", xref, ext.c_str());
    if (Hclose(fid) == -1) return fail("Hclose");

    fid = Hopen(path, NQX_ACC_READ, 0);
    if (fid == -1) return fail("Hopen");
    uint32_t major, minor, release;
    char version[81];
    if (Hgetfileversion(fid, &major, &minor, &release, version) == 0)
        std::printf("file written by library %u.%u.%u (%s)\n", major, minor, release, version);
    std::printf("%d directory slots:\n", Hnumber(fid, 0));
    // Zero for tag and ref matches any element, so the walk covers the whole directory.
    aid = Hstartread(fid, 0, 0);
    while (aid != -1) {
        uint16_t tag, eref;
        int32_t length, offset;
        int16_t special;
        Hinquire(aid, nullptr, &tag, &eref, &length, &offset, nullptr, nullptr, &special);
        // Empty slots and the internal storage of special elements are not listed.
        if (tag != NQX_TAG_NULL && tag != NQX_TAG_SPECIAL_DATA) {
            std::vector<uint8_t> data(static_cast<size_t>(length));
            int32_t got = Hread(aid, length, data.data());
            // The base tag drops the special-element marking, so a converted element is looked up
            // under its ordinary tag.
            char *name = HDgettagsname(NQX_BASE_TAG(tag));
            std::printf("  tag %5u ref %5u  %-22s special %d  length %6d  read %6d\n", tag,
                        eref, name ? name : "(unnamed)", special, length, got);
            std::free(name);
        }
        if (Hnextread(aid, 0, 0, NQX_SEEK_CUR) == -1) break;
    }
    // The loop leaves by break with the access id still open, so it is ended here, before the file
    // is closed.
    if (aid != -1) Hendaccess(aid);
    Hclose(fid);
    return 0;
}
