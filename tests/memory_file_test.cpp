// Memory files (the test builds' read-only in-memory files): the same bytes
// read the same from memory as from a file, and a memory file is never
// written, truncated or created.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/memory_file.h"
#include "core/posix_file.h"
#include "mfnqx.h"
#include "nqx.h"
#include "support.h"

namespace {

// Equality is the defaulted memberwise one, so two walks match only if tags, refs, lengths,
// special codes, bytes and even the offsets within the file agree, entry by entry.
struct Element {
    uint16_t tag, ref;
    int32_t length, offset;
    int16_t special;
    std::vector<uint8_t> bytes;
    bool operator==(const Element &) const = default;
};

// Every DD of the file in walk order, with each element's bytes read whole.
std::vector<Element> walk(const std::string &path) {
    // Checks here are EXPECT, since gtest's ASSERT needs a function returning void. A file that
    // won't open therefore yields an empty list, and two such failures would compare equal;
    // callers have to rule that out themselves.
    std::vector<Element> out;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    EXPECT_NE(fid, -1) << path;
    if (fid == -1) return out;
    // The walk keeps its own access id, apart from the one opened for each element's bytes below,
    // so reading an element does not move the walk. Hstartread already stands on the first DD,
    // hence the do-while.
    int32_t w = Hstartread(fid, NQX_WILDCARD, NQX_WILDCARD);
    EXPECT_NE(w, -1);
    if (w != -1) {
        do {
            Element e{};
            int32_t file_id, position;
            int16_t access;
            EXPECT_EQ(Hinquire(w, &file_id, &e.tag, &e.ref, &e.length, &e.offset, &position, &access,
                               &e.special),
                      0);
            // Null DDs and elements without a positive length are still listed, only with no
            // bytes. The length test also keeps a negative length from turning into a huge size in
            // the resize.
            if (e.tag != NQX_TAG_NULL && e.length > 0) {
                int32_t aid = Hstartread(fid, e.tag, e.ref);
                EXPECT_NE(aid, -1) << e.tag << "/" << e.ref;
                e.bytes.resize(static_cast<size_t>(e.length));
                if (aid != -1) {
                    EXPECT_EQ(Hread(aid, e.length, e.bytes.data()), e.length) << e.tag << "/" << e.ref;
                    Hendaccess(aid);
                }
            }
            out.push_back(std::move(e));
        } while (Hnextread(w, NQX_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR) == 0);
        Hendaccess(w);
    }
    EXPECT_EQ(Hclose(fid), 0);
    return out;
}

std::string fixture(const std::string &name) { return std::string(NQX_FIXTURE_DIR) + "/" + name; }

// Returns the path to open the bytes by, which is not the bare name. Callers may pass a temporary
// vector that is gone by the next statement, so they rely on the registration not pointing into
// it.
std::string from_memory(const std::string &name, const std::vector<uint8_t> &bytes) {
    return nqx::add_memory_file(name, bytes.data(), bytes.size());
}

TEST(MemoryFile, WalksTheSameAsTheFileOfTheSameBytes) {
    // elements.nqx refers to elements.ext by a relative name: from memory it
    // resolves beside it, in memory.
    from_memory("elements.ext", nqxtest::read_file(fixture("elements.ext")));
    for (const char *name : {"elements.nqx", "compressed.nqx", "chunked.nqx", "objects.nqx"}) {
        SCOPED_TRACE(name);
        const std::string path = from_memory(name, nqxtest::read_file(fixture(name)));
        std::vector<Element> on_disk = walk(fixture(name));
        // Guards the comparison below: two walks that both failed would be equal as empty lists.
        EXPECT_GT(on_disk.size(), 2u);
        EXPECT_EQ(walk(path), on_disk);
        EXPECT_EQ(Hisnqx(path.c_str()), 1);
        // Comes after the last use of the path, which from here on has to fail like that of a
        // missing file.
        nqx::remove_memory_file(path);
        EXPECT_EQ(Hopen(path.c_str(), NQX_ACC_READ, 0), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_FILE_NOT_FOUND);
    }
}

TEST(MemoryFile, ListsTheSameDatasetsAsTheFile) {
    nqxtest::TempDir dir;
    const std::string file = dir.file("sd.nqx");
    int32_t sd = SDstart(file.c_str(), NQX_SD_CREATE);
    ASSERT_NE(sd, -1);
    // Dataset k has k rows of 4 values, and value i is 7i + k: ds1 holds 1 8 15 22 and ds2 starts
    // 2 9 16. Shapes and contents both differ, so datasets mixed up with each other would show.
    for (int32_t k = 1; k <= 3; k++) {
        const int32_t dims[2] = {k, 4};
        std::string name = "ds" + std::to_string(k);
        int32_t sds = SDcreate(sd, name.c_str(), NQX_NT_INT32, 2, dims);
        ASSERT_NE(sds, -1);
        std::vector<int32_t> v(static_cast<size_t>(4 * k));
        for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<int32_t>(i * 7 + static_cast<size_t>(k));
        const int32_t start[2] = {0, 0};
        ASSERT_EQ(SDwritedata(sds, start, nullptr, dims, v.data()), 0);
        ASSERT_EQ(SDendaccess(sds), 0);
    }
    // The file has to be closed before its bytes are read for the memory copy, which could
    // otherwise miss data not yet written out.
    ASSERT_EQ(SDend(sd), 0);

    // Gives one line per dataset in index order: name, rank, number type, then the values, so ds1
    // ends in "1 8 15 22".
    auto listing = [](const std::string &path) {
        std::vector<std::string> out;
        int32_t id = SDstart(path.c_str(), NQX_SD_READ);
        EXPECT_NE(id, -1) << path;
        int32_t n = 0, attrs = 0;
        EXPECT_EQ(SDfileinfo(id, &n, &attrs), 0);
        for (int32_t i = 0; i < n; i++) {
            int32_t sds = SDselect(id, i);
            char name[NQX_SD_NAME_MAX + 1] = {};
            int32_t rank = 0, dims[NQX_MAX_RANK] = {}, nt = 0, na = 0;
            EXPECT_EQ(SDgetinfo(sds, name, &rank, dims, &nt, &na), 0);
            // Sized for two dimensions of int32 values, which holds for the datasets made above;
            // another rank or type needs a different buffer.
            std::vector<int32_t> v(static_cast<size_t>(dims[0]) * static_cast<size_t>(dims[1]));
            const int32_t start[2] = {0, 0};
            EXPECT_EQ(SDreaddata(sds, start, nullptr, dims, v.data()), 0);
            std::string line = std::string(name) + " " + std::to_string(rank) + " " + std::to_string(nt);
            for (int32_t x : v) line += " " + std::to_string(x);
            out.push_back(line);
            SDendaccess(sds);
        }
        EXPECT_EQ(SDend(id), 0);
        return out;
    };
    std::vector<std::string> on_disk = listing(file);
    ASSERT_EQ(on_disk.size(), 3u);
    EXPECT_EQ(listing(from_memory("sd.nqx", nqxtest::read_file(file))), on_disk);
}

TEST(MemoryFile, RefusesEveryWrite) {
    const std::vector<uint8_t> bytes = nqxtest::read_file(fixture("objects.nqx"));
    const std::string path = from_memory("objects.nqx", bytes);
    for (int32_t access : {NQX_ACC_WRITE, NQX_ACC_RDWR, NQX_ACC_CREATE, NQX_ACC_ALL}) {
        SCOPED_TRACE(access);
        EXPECT_EQ(Hopen(path.c_str(), access, 0), -1);
        EXPECT_EQ(HEvalue(1), NQX_E_ACCESS);
    }
    // Nor is one made under a reserved name nothing is registered as.
    const std::string absent = std::string(nqx::kMemoryPathPrefix) + "absent.nqx";
    EXPECT_EQ(Hopen(absent.c_str(), NQX_ACC_CREATE, 0), -1);
    EXPECT_EQ(SDstart(absent.c_str(), NQX_SD_CREATE), -1);
    // Looks at the real file system: a create that fell through to disk could have left the
    // prefix's directory behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(nqx::kMemoryPathPrefix).parent_path()));

    // Open for reading, the file still takes no write, size change or copy in.
    nqx::PosixFile f;
    EXPECT_EQ(f.open(path, O_RDWR), EROFS);
    // O_TRUNC changes the file even with read-only access, so it is refused just as O_RDWR is.
    EXPECT_EQ(f.open(path, O_RDONLY | O_TRUNC), EROFS);
    ASSERT_EQ(f.open(path, O_RDONLY), 0);
    const uint8_t x = 0;
    EXPECT_FALSE(f.write_at(0, &x, 1));
    EXPECT_FALSE(f.truncate(0));
    EXPECT_EQ(f.copy_from(f, 0, 8, 4), 0);
    EXPECT_EQ(f.size(), static_cast<int64_t>(bytes.size()));
    // Asks for 8 bytes more than the file holds; the short count shows that reading stops at the
    // old end and that the refused calls added nothing.
    std::vector<uint8_t> back(bytes.size() + 8);
    EXPECT_EQ(f.read_at(0, back.data(), back.size()), static_cast<ssize_t>(bytes.size()));
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(walk(path).size(), walk(fixture("objects.nqx")).size());
}

TEST(MemoryFile, ConfinedOpensReachNoRealFile) {
    nqxtest::TempDir dir;
    const std::string real = dir.file("real.nqx");
    nqxtest::write_file(real, nqxtest::read_file(fixture("objects.nqx")));
    // The switch applies to opens in general, not to one file. Both results are stored and checked
    // only after it is off again, so no check can leave the test while later tests would still be
    // confined.
    nqx::confine_to_memory(true);
    int32_t fid = Hopen(real.c_str(), NQX_ACC_READ, 0);
    int32_t created = Hopen(dir.file("new.nqx").c_str(), NQX_ACC_CREATE, 0);
    nqx::confine_to_memory(false);
    EXPECT_EQ(fid, -1);
    EXPECT_EQ(created, -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.nqx")));
    // Unconfined, the same file opens again.
    fid = Hopen(real.c_str(), NQX_ACC_READ, 0);
    // Shows that the earlier refusal came from the confinement and not from a bad copy of the
    // fixture.
    EXPECT_NE(fid, -1);
    EXPECT_EQ(Hclose(fid), 0);
}

}  // namespace
