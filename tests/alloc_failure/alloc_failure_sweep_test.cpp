// Memory that runs out inside a C call: this program replaces the global
// operator new with one that fails once, at the n-th allocation after it is
// armed, and runs a workload through the C interface for every n up to the
// number of allocations a whole run makes.  Each call must either succeed or
// fail with NQX_E_NO_MEMORY on the error stack; the process must never end
// (an exception out of a C call would end it); and afterwards a clean run
// must give back everything it wrote.  A program of its own, so that its
// allocator affects nothing else.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "mfnqx.h"
#include "nqx.h"

#ifdef NQX_HAVE_FCSTUB
// The C-side stubs of the Fortran interface, as fbridge calls them.
extern "C" {
// Arguments arrive by pointer, as Fortran passes them; the exception is h1, the length of the
// name, which comes by value after the declared arguments.
int32_t SCSTART(const char *name, const int32_t *access, int32_t *len1, size_t h1);
int32_t nqxf_sdselect(const int32_t *sd_id, const int32_t *index);
// start, stride and edge are in Fortran order, fastest-varying dimension first, so a dataset of 3
// rows by 4 columns is read whole with an edge of {4, 3}.
int32_t nqxf_sdreaddata(const int32_t *sds_id, const int32_t *start, const int32_t *stride, const int32_t *edge,
                        void *data);
int32_t nqxf_sdendaccess(const int32_t *sds_id);
int32_t nqxf_sdend(const int32_t *sd_id);
}
#endif

namespace {

// Allocations left before the one that fails; 0 when disarmed.
std::atomic<long> g_countdown{0};
// Allocations made while counting (a run with no failure).
std::atomic<long> g_counted{0};
// sweep() sets this only around its first run, so allocations made by gtest, by clean_up() or by
// the armed runs do not enter the count.
std::atomic<bool> g_counting{false};

// Every replaced operator new ends up here, so one counter and one countdown cover the plain,
// array, aligned and nothrow forms alike. Both are atomic because library worker threads may
// allocate too.
void *allocate(std::size_t n, std::size_t align) {
    if (g_counting.load(std::memory_order_relaxed)) g_counted++;
    // Armed with 3, successive allocations take the countdown to 2, 1 and 0, and the third throws.
    // At 0 the first test fails, so later allocations go through and the library handles its error
    // with memory available again. The throw comes before any memory is obtained, so nothing
    // leaks.
    if (g_countdown.load(std::memory_order_relaxed) > 0 && --g_countdown == 0) throw std::bad_alloc();
    // operator new must return a usable pointer even for zero bytes, whereas malloc(0) may return
    // null, which would be taken below for exhausted memory.
    if (n == 0) n = 1;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: 100
    // bytes at alignment 64 become (100 + 63) / 64 * 64 = 128. Memory from either branch can be
    // released with free(), on which all the operators delete below rely.
    void *p = align <= alignof(std::max_align_t)
                  ? std::malloc(n)
                  : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// The exception has to be turned into null here: one leaving a noexcept function would terminate
// the process. Going through allocate() keeps nothrow requests in the count, so the n-th
// allocation may be one of them.
void *allocate_nothrow(std::size_t n, std::size_t align) noexcept {
    try {
        return allocate(n, align);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The alignment malloc guarantees; passing it makes allocate() take the malloc branch.
constexpr std::size_t kPlain = alignof(std::max_align_t);


}  // namespace

// The forms of new and delete are replaced as a set: memory handed out by allocate() must come
// back through free(), and a form left out would escape the countdown.
void *operator new(std::size_t n) { return allocate(n, kPlain); }
void *operator new[](std::size_t n) { return allocate(n, kPlain); }
// The compiler picks these forms for types aligned more strictly than plain new guarantees; the
// requested alignment decides the branch in allocate().
void *operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void *operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate_nothrow(n, kPlain); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate_nothrow(n, kPlain); }
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate_nothrow(n, static_cast<std::size_t>(a));
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate_nothrow(n, static_cast<std::size_t>(a));
}
// free() accepts null, as delete must, and needs neither size nor alignment, so those arguments
// are ignored throughout.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
// The nothrow forms of delete are called by the language itself, when a constructor throws inside
// a nothrow new expression.
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

constexpr int32_t kImageWidth = 40, kImageHeight = 24;
// 256 x 512 bytes in 64 KiB chunks: large enough for the chunks leaving the
// cache together to be encoded on worker threads.
constexpr int32_t kRows = 256, kColumns = 512, kChunkRows = 128, kChunkColumns = 512;
// Each record takes 10 bytes, an int16 and two float32 without padding, so the table holds 50
// bytes.
constexpr int32_t kRecords = 5;
// The capacity of each identifier list in Workload; remember() drops an identifier that finds its
// list full, and clean_up() would then not end it.
constexpr int kMaxIds = 16;

// Everything the workload writes, and the state of one run.  Fixed arrays
// only: nothing here may allocate while the allocator is armed.
struct Workload {
    // The three paths point into strings owned by the fixture, so a Workload must not outlive it.
    const char *raster = nullptr;  // image, palette, annotations, vgroup, vdata
    const char *sd = nullptr;      // datasets
    const char *more = nullptr;    // 24-bit image, palettes, DFSD, a chunked element
    // The call that failed and the code it left; null while none did.
    const char *failed = nullptr;
    // Taken by ok() from the top of the error stack right after the failing call, because clean-up
    // calls may change the stack later.
    nqx_error_t code = NQX_E_NONE;
    // Identifiers still open, ended after a failure.
    int32_t files[kMaxIds], accesses[kMaxIds], vgroups[kMaxIds], vdatas[kMaxIds], sds[kMaxIds],
        sd_files[kMaxIds], vfiles[kMaxIds], grs[kMaxIds], images[kMaxIds];
    // OPEN and END form these names by pasting "n" before the list name, so each array needs a
    // counter spelled that way: files goes with nfiles.
    int nfiles = 0, naccesses = 0, nvgroups = 0, nvdatas = 0, nsds = 0, nsd_files = 0, nvfiles = 0, ngrs = 0,
        nimages = 0;
    // Read-back mismatches: a call that succeeded but gave wrong data.
    const char *wrong = nullptr;
};

// These buffers hold the expected contents: make_data() fills them once per test, the writers pass
// them to the library and the readers compare against them.
uint8_t g_image[kImageHeight * kImageWidth];
uint8_t g_palette[NQX_PALETTE_BYTES];
uint8_t g_grid[kRows * kColumns];
int32_t g_small[3 * 4];
uint8_t g_records[kRecords * (2 + 8)];
uint8_t g_element[300];

// Fills the buffers with fixed patterns, so every run writes the same bytes and a mismatch can be
// told from the data alone.
void make_data() {
    // Runs of seven equal bytes, which give the run-length coding of the image something to
    // compress.
    for (int i = 0; i < kImageHeight * kImageWidth; i++) g_image[i] = static_cast<uint8_t>((i / 7) * 3);
    for (int i = 0; i < NQX_PALETTE_BYTES; i++) g_palette[i] = static_cast<uint8_t>(255 - i % 256);
    // The value rises by one every 16 columns and every 8 rows (4096 bytes). Row 9, column 40 is i
    // = 4648, giving 40 / 16 + 4648 / 4096 = 2 + 1 = 3. The largest value is 31 + 31 = 62, so the
    // cast loses nothing.
    for (int i = 0; i < kRows * kColumns; i++) g_grid[i] = static_cast<uint8_t>((i % kColumns) / 16 + i / (kColumns * 8));
    // From -7 to 10993: a negative value and values wider than one byte, so that sign or byte
    // order errors would show.
    for (int i = 0; i < 12; i++) g_small[i] = i * 1000 - 7;
    // Record 2, for example, starts at byte 20 and holds 22, 1.0 and -4.0.
    for (int i = 0; i < kRecords; i++) {
        int16_t a = static_cast<int16_t>(i * 11);
        float b[2] = {i * 0.5f, -i * 2.0f};
        // Copied bytewise because the floats start 2 bytes into a 10-byte record and so are not
        // always aligned for direct access.
        std::memcpy(g_records + i * 10, &a, 2);
        std::memcpy(g_records + i * 10 + 2, b, 8);
    }
    // Every fifth byte varies and the rest are 7. The cast wraps from 256 on: byte 260 holds 4.
    for (int i = 0; i < 300; i++) g_element[i] = static_cast<uint8_t>(i % 5 == 0 ? i : 7);
}

// Records the first failing call; false stops the run.
bool ok(Workload &run, bool succeeded, const char *what) {
    // A success leaves the run untouched. On failure only a pointer to a literal and a code are
    // stored, so recording it allocates nothing.
    if (succeeded) return true;
    run.failed = what;
    run.code = HEvalue(1);
    return false;
}

// NQX_E_NO_MEMORY somewhere on the stack.
bool memory_reported() {
    // Level 1 is the top of the stack and NQX_E_NONE marks its end. This reads the live stack
    // rather than the Workload, so it has to run before clean_up() makes further library calls.
    for (int32_t level = 1; HEvalue(level) != NQX_E_NONE; level++)
        if (HEvalue(level) == NQX_E_NO_MEMORY) return true;
    return false;
}

// A mismatch sets `wrong` and leaves `failed` null, which lets sweep() tell bad data from a call
// that reported an error. Callers that check plain numbers pass "" and "x" with length 1, a
// comparison that cannot match, just to record the name.
bool same(Workload &run, const void *a, const void *b, size_t n, const char *what) {
    if (std::memcmp(a, b, n) == 0) return true;
    run.wrong = what;
    return false;
}

// Accepts the result before it is checked: -1, a failed open, is skipped, so OPEN can call this
// first and test afterwards.
void remember(int32_t id, int32_t *ids, int &n) {
    if (id != -1 && n < kMaxIds) ids[n++] = id;
}
// The last entry moves into the gap, so the order may change: {7, 8, 9} without 7 becomes {9, 8}.
// An identifier that is not listed changes nothing.
void forget(int32_t id, int32_t *ids, int &n) {
    for (int i = 0; i < n; i++)
        if (ids[i] == id) {
            ids[i] = ids[--n];
            return;
        }
}

// Returns from the enclosing function, which must therefore return bool and have a Workload named
// `run` in scope. OPEN and END build on it and share that condition.
#define CALL(cond, what) \
    if (!ok(run, (cond), what)) return false
// An identifier result, remembered in `list` for the clean-up.
#define OPEN(var, expr, list, what) \
    int32_t var = (expr);           \
    remember(var, run.list, run.n##list); \
    CALL(var != -1, what)
// The identifier is forgotten before the result is tested, so one whose ending failed is not ended
// a second time by clean_up(). The braces keep `ended_` local, which allows several ENDs in one
// function.
#define END(expr, id, list, what)   \
    {                               \
        int32_t ended_ = (expr);    \
        forget(id, run.list, run.n##list); \
        CALL(ended_ != -1, what);   \
    }

// Writes first through the calls that take a file name, then through an open file identifier. The
// three references go back to the caller because the reader needs them to find the image's
// annotations, the vgroup and the vdata.
bool write_raster_file(Workload &run, uint16_t *image_ref, int32_t *vgroup_ref, int32_t *vdata_ref) {
    // Set before the image is written, so that it is stored with it; the reader expects the image
    // to have a palette.
    CALL(DFR8setpalette(g_palette) == 0, "DFR8setpalette");
    CALL(DFR8putimage(run.raster, g_image, kImageWidth, kImageHeight, NQX_RASTER_COMP_RLE) == 0, "DFR8putimage");
    *image_ref = DFR8lastref();
    // Zero stands for no reference, and the annotations below need a real one to attach to.
    CALL(*image_ref != 0, "DFR8lastref");
    CALL(DFANputlabel(run.raster, NQX_TAG_RASTER_GROUP, *image_ref, "the image") == 0, "DFANputlabel");
    // The description is passed with its length, 13, without a terminator, unlike the label above,
    // which is a C string.
    CALL(DFANputdesc(run.raster, NQX_TAG_RASTER_GROUP, *image_ref, "what it shows", 13) == 0, "DFANputdesc");

    // Opened for update, not created: the image and annotations just written must stay.
    OPEN(fid, Hopen(run.raster, NQX_ACC_RDWR, 0), files, "Hopen");
    CALL(DFANaddfid(fid, "file label") == 0, "DFANaddfid");
    CALL(DFANaddfds(fid, "file description", 16) == 0, "DFANaddfds");
    // A plain element and a compressed one through accesses.
    OPEN(aid, Hstartwrite(fid, 5000, 1, 300), accesses, "Hstartwrite");
    // The whole 300 bytes announced to Hstartwrite are written in one call; a short count is
    // treated as a failure.
    CALL(Hwrite(aid, 300, g_element) == 300, "Hwrite");
    END(Hendaccess(aid), aid, accesses, "Hendaccess");
    nqx_comp_params deflate{};
    deflate.deflate.level = 6;
    OPEN(cid, HCcreate(fid, 5001, 1, NQX_MODEL_STANDARD, NQX_COMP_DEFLATE, &deflate), accesses, "HCcreate");
    CALL(Hwrite(cid, 300, g_element) == 300, "Hwrite compressed");
    END(Hendaccess(cid), cid, accesses, "Hendaccess compressed");

    CALL(Vinitialize(fid) == 0, "Vinitialize");
    // The same identifier goes into a second list because it now owes two endings, Vfinish and
    // Hclose. clean_up() works through vfiles before files, so Vfinish comes first there too.
    remember(fid, run.vfiles, run.nvfiles);
    // Reference -1 with "w" asks for a new vgroup; the vdata below is made the same way.
    OPEN(vg, Vattach(fid, -1, "w"), vgroups, "Vattach");
    CALL(Vsetname(vg, "group") == 0, "Vsetname");
    CALL(Vsetclass(vg, "class") == 0, "Vsetclass");
    OPEN(vs, VSattach(fid, -1, "w"), vdatas, "VSattach");
    CALL(VSsetname(vs, "table") == 0, "VSsetname");
    // One int16 and two float32 make 2 + 8 = 10 bytes, the stride of g_records. VSsetfields then
    // fixes the order "a,b" in which the packed bytes are taken.
    CALL(VSfdefine(vs, "a", NQX_NT_INT16, 1) == 0, "VSfdefine a");
    CALL(VSfdefine(vs, "b", NQX_NT_FLOAT32, 2) == 0, "VSfdefine b");
    CALL(VSsetfields(vs, "a,b") == 0, "VSsetfields");
    CALL(VSwrite(vs, g_records, kRecords, NQX_FULL_INTERLACE) == kRecords, "VSwrite");
    CALL(Vinsert(vg, vs) != -1, "Vinsert");
    *vdata_ref = VSQueryref(vs);
    // Both references are asked for while the vdata and the vgroup are still attached, since their
    // identifiers end with the detach calls below.
    CALL(*vdata_ref != -1, "VSQueryref");
    *vgroup_ref = VQueryref(vg);
    CALL(*vgroup_ref != -1, "VQueryref");
    // Ended from the inside out: vdata, vgroup, the V interface, then the file they live in.
    END(VSdetach(vs), vs, vdatas, "VSdetach");
    END(Vdetach(vg), vg, vgroups, "Vdetach");
    END(Vfinish(fid), fid, vfiles, "Vfinish");
    END(Hclose(fid), fid, files, "Hclose");
    return true;
}

// Expects what write_raster_file() left and compares each part with the g_ buffers. All buffers
// here are fixed arrays, so the only allocations counted are the library's.
bool read_raster_file(Workload &run, uint16_t image_ref, int32_t vgroup_ref, int32_t vdata_ref) {
    // The calls by name keep a file open between calls; this drops that state so that reading
    // starts afresh.
    CALL(DFR8restart() == 0, "DFR8restart");
    int32_t w = 0, h = 0, has_palette = 0;
    CALL(DFR8getdims(run.raster, &w, &h, &has_palette) == 0, "DFR8getdims");
    // Checked before the image is read, because w and h are passed on and the buffer only holds
    // kImageWidth by kImageHeight bytes.
    if (w != kImageWidth || h != kImageHeight || has_palette != 1) return same(run, "", "x", 1, "DFR8getdims");
    uint8_t image[sizeof g_image], palette[NQX_PALETTE_BYTES];
    CALL(DFR8getimage(run.raster, image, w, h, palette) == 0, "DFR8getimage");
    if (!same(run, image, g_image, sizeof image, "image") || !same(run, palette, g_palette, sizeof palette, "palette"))
        return false;
    char text[64];
    // The 9 is the length of "the image" without its terminator; the comparison below covers 10
    // bytes to check that the terminator was written too. Descriptions are compared over their 13
    // or 16 characters only.
    CALL(DFANgetlablen(run.raster, NQX_TAG_RASTER_GROUP, image_ref) == 9, "DFANgetlablen");
    CALL(DFANgetlabel(run.raster, NQX_TAG_RASTER_GROUP, image_ref, text, sizeof text) == 9, "DFANgetlabel");
    if (!same(run, text, "the image", 10, "label")) return false;
    CALL(DFANgetdesc(run.raster, NQX_TAG_RASTER_GROUP, image_ref, text, sizeof text) == 13, "DFANgetdesc");
    if (!same(run, text, "what it shows", 13, "description")) return false;

    OPEN(fid, Hopen(run.raster, NQX_ACC_READ, 0), files, "Hopen read");
    CALL(DFANgetfid(fid, text, sizeof text, 1) == 10, "DFANgetfid");
    if (!same(run, text, "file label", 11, "file label")) return false;
    CALL(DFANgetfds(fid, text, sizeof text, 1) == 16, "DFANgetfds");
    if (!same(run, text, "file description", 16, "file description")) return false;
    uint8_t element[300];
    CALL(Hgetelement(fid, 5000, 1, element) == 300, "Hgetelement");
    if (!same(run, element, g_element, sizeof element, "element")) return false;
    OPEN(cid, Hstartread(fid, 5001, 1), accesses, "Hstartread");
    nqx_special_info info{};
    CALL(HDget_special_info(cid, &info) == 0, "HDget_special_info");
    // The caller releases cdims; free() does nothing if it is null.
    std::free(info.cdims);
    CALL(Hread(cid, 300, element) == 300, "Hread compressed");
    if (!same(run, element, g_element, sizeof element, "compressed element")) return false;
    END(Hendaccess(cid), cid, accesses, "Hendaccess read");
    char *name = HDgettagsname(NQX_TAG_VGROUP);
    CALL(name != nullptr, "HDgettagsname");
    // The returned name belongs to the caller and is freed at once, as no later line uses it.
    std::free(name);

    CALL(Vinitialize(fid) == 0, "Vinitialize read");
    remember(fid, run.vfiles, run.nvfiles);
    OPEN(vg, Vattach(fid, vgroup_ref, "r"), vgroups, "Vattach read");
    CALL(Vgetname(vg, text) == 0, "Vgetname");
    if (!same(run, text, "group", 6, "vgroup name")) return false;
    CALL(Vntagrefs(vg) == 1, "Vntagrefs");
    int32_t tag = 0, ref = 0;
    CALL(Vgettagrefs(vg, &tag, &ref, 1) == 1, "Vgettagrefs");
    // A member is given as a tag and reference pair; it must name the vdata inserted by the
    // writer, the vgroup's only member.
    if (tag != NQX_TAG_VDATA_HEADER || ref != vdata_ref) return same(run, "", "x", 1, "vgroup member");
    OPEN(vs, VSattach(fid, vdata_ref, "r"), vdatas, "VSattach read");
    CALL(VSelts(vs) == kRecords, "VSelts");
    CALL(VSnfields(vs) == 2, "VSnfields");
    // Field indexes count from 0, so index 1 is "b". The returned string is not freed here.
    const char *field = VSfieldname(vs, 1);
    CALL(field != nullptr, "VSfieldname");
    if (!same(run, field, "b", 2, "field name")) return false;
    // The same field order as when writing, so that the records unpack into the layout of
    // g_records and can be compared as bytes.
    CALL(VSsetfields(vs, "a,b") == 0, "VSsetfields read");
    uint8_t records[sizeof g_records];
    CALL(VSread(vs, records, kRecords, NQX_FULL_INTERLACE) == kRecords, "VSread");
    if (!same(run, records, g_records, sizeof records, "records")) return false;
    END(VSdetach(vs), vs, vdatas, "VSdetach read");
    END(Vdetach(vg), vg, vgroups, "Vdetach read");
    END(Vfinish(fid), fid, vfiles, "Vfinish read");
    END(Hclose(fid), fid, files, "Hclose read");
    return true;
}

// Stores one chunked, compressed dataset and one plain one, plus an attribute on the file and one
// on the first dataset. Everything is closed on success, so read_datasets() opens the file anew.
bool write_datasets(Workload &run) {
    OPEN(sd, SDstart(run.sd, NQX_SD_CREATE), sd_files, "SDstart");
    // Five characters without a terminator, which is why the reader compares exactly 5 bytes.
    CALL(SDsetattr(sd, "title", NQX_NT_CHAR8, 5, "grids") == 0, "SDsetattr file");
    int32_t dims[2] = {kRows, kColumns};
    OPEN(grid, SDcreate(sd, "grid", NQX_NT_UINT8, 2, dims), sds, "SDcreate grid");
    nqx_chunk_def def{};
    // Chunks of 128 by 512 split the 256 by 512 grid into two chunks of 65536 bytes each.
    def.comp.chunk_lengths[0] = kChunkRows;
    def.comp.chunk_lengths[1] = kChunkColumns;
    def.comp.comp_type = NQX_COMP_DEFLATE;
    def.comp.params.deflate.level = 1;
    CALL(SDsetchunk(grid, &def, NQX_CHUNK | NQX_COMP) == 0, "SDsetchunk");
    int32_t scale = 3;
    CALL(SDsetattr(grid, "scale", NQX_NT_INT32, 1, &scale) == 0, "SDsetattr dataset");
    int32_t start[2] = {0, 0};
    // The null stride means no gaps, and dims serves as the edge, so the whole dataset goes out in
    // one call. `start` is reused for the small dataset.
    CALL(SDwritedata(grid, start, nullptr, dims, g_grid) == 0, "SDwritedata grid");
    END(SDendaccess(grid), grid, sds, "SDendaccess grid");
    int32_t small_dims[2] = {3, 4};
    OPEN(small, SDcreate(sd, "small", NQX_NT_INT32, 2, small_dims), sds, "SDcreate small");
    CALL(SDwritedata(small, start, nullptr, small_dims, g_small) == 0, "SDwritedata small");
    END(SDendaccess(small), small, sds, "SDendaccess small");
    END(SDend(sd), sd, sd_files, "SDend");
    return true;
}

bool read_datasets(Workload &run) {
    OPEN(sd, SDstart(run.sd, NQX_SD_READ), sd_files, "SDstart read");
    int32_t n = 0, nattrs = 0;
    CALL(SDfileinfo(sd, &n, &nattrs) == 0, "SDfileinfo");
    // Two datasets and the single file attribute "title".
    if (n != 2 || nattrs != 1) return same(run, "", "x", 1, "file info");
    char title[8] = {};
    CALL(SDreadattr(sd, 0, title) == 0, "SDreadattr file");
    if (!same(run, title, "grids", 5, "file attribute")) return false;
    int32_t index = SDnametoindex(sd, "grid");
    CALL(index != -1, "SDnametoindex");
    OPEN(grid, SDselect(sd, index), sds, "SDselect grid");
    char name[NQX_SD_NAME_MAX + 1];
    int32_t rank = 0, dims[NQX_MAX_RANK], type = 0;
    CALL(SDgetinfo(grid, name, &rank, dims, &type, &nattrs) == 0, "SDgetinfo");
    // The shape is verified before dims is used as the edge of the read, since grid_back has room
    // for exactly that shape. nattrs now counts the dataset's own attributes, here "scale".
    if (rank != 2 || dims[0] != kRows || dims[1] != kColumns || type != NQX_NT_UINT8 || nattrs != 1)
        return same(run, "", "x", 1, "dataset info");
    int32_t attr = SDfindattr(grid, "scale");
    CALL(attr != -1, "SDfindattr");
    int32_t scale = 0;
    CALL(SDreadattr(grid, attr, &scale) == 0, "SDreadattr dataset");
    if (scale != 3) return same(run, "", "x", 1, "dataset attribute");
    nqx_chunk_def def{};
    int32_t flags = 0;
    CALL(SDgetchunkinfo(grid, &def, &flags) == 0, "SDgetchunkinfo");
    if (flags != (NQX_CHUNK | NQX_COMP) || def.chunk_lengths[0] != kChunkRows)
        return same(run, "", "x", 1, "chunk info");
    // Static keeps 128 KiB off the stack without using the heap, whose allocations are being
    // counted.
    static uint8_t grid_back[kRows * kColumns];
    int32_t start[2] = {0, 0};
    CALL(SDreaddata(grid, start, nullptr, dims, grid_back) == 0, "SDreaddata grid");
    if (!same(run, grid_back, g_grid, sizeof grid_back, "grid")) return false;
    END(SDendaccess(grid), grid, sds, "SDendaccess grid read");
    index = SDnametoindex(sd, "small");
    CALL(index != -1, "SDnametoindex small");
    OPEN(small, SDselect(sd, index), sds, "SDselect small");
    int32_t small_back[12], small_dims[2] = {3, 4};
    CALL(SDreaddata(small, start, nullptr, small_dims, small_back) == 0, "SDreaddata small");
    if (!same(run, small_back, g_small, sizeof small_back, "small")) return false;
    END(SDendaccess(small), small, sds, "SDendaccess small read");
    END(SDend(sd), sd, sd_files, "SDend read");
    return true;
}

// The && chain stops at the first part that fails, so no reader runs on a file whose writer
// stopped, and the references are used only once they have been set.
bool workload(Workload &run) {
    uint16_t image_ref = 0;
    int32_t vgroup_ref = -1, vdata_ref = -1;
    return write_raster_file(run, &image_ref, &vgroup_ref, &vdata_ref) &&
           read_raster_file(run, image_ref, vgroup_ref, vdata_ref) && write_datasets(run) && read_datasets(run);
}

// Ends what a stopped run left open, newest first; the results are not
// judged (an access whose write failed fails to end, as it must).
void clean_up(Workload &run) {
    while (run.nimages > 0) GRendaccess(run.images[--run.nimages]);
    while (run.ngrs > 0) GRend(run.grs[--run.ngrs]);
    while (run.nsds > 0) SDendaccess(run.sds[--run.nsds]);
    while (run.nsd_files > 0) SDend(run.sd_files[--run.nsd_files]);
    while (run.nvdatas > 0) VSdetach(run.vdatas[--run.nvdatas]);
    while (run.nvgroups > 0) Vdetach(run.vgroups[--run.nvgroups]);
    while (run.nvfiles > 0) Vfinish(run.vfiles[--run.nvfiles]);
    while (run.naccesses > 0) Hendaccess(run.accesses[--run.naccesses]);
    while (run.nfiles > 0) Hclose(run.files[--run.nfiles]);
}

// Gives each test its own directory. The runs of one sweep share the files in it, and nothing
// removes them between runs, so each run meets what the one before it left, including a partly
// written file.
class AllocFailureSweep : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp() replaces the X characters in place.
        char pattern[] = "/tmp/nqx_alloc_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The paths are built here, before anything is armed; a run only borrows their characters.
        raster_ = dir_ + "/raster.nqx";
        sd_ = dir_ + "/datasets.nqx";
        more_ = dir_ + "/more.nqx";
        make_data();
    }
    void TearDown() override {
        DFR8restart();  // the calls by name keep their last file open
        ::unlink(raster_.c_str());
        ::unlink(sd_.c_str());
        ::unlink(more_.c_str());
        ::rmdir(dir_.c_str());
    }
public:
    // Called before each run, so that no identifier or error carries over. Copying pointers
    // allocates nothing.
    Workload fresh() const {
        Workload run;
        run.raster = raster_.c_str();
        run.sd = sd_.c_str();
        run.more = more_.c_str();
        return run;
    }
    std::string dir_, raster_, sd_, more_;
};

// Why a run stopped, or null when that is as it must be.
const char *no_memory_on_top(const Workload &run) {
    // A direct call has to leave the memory error itself on top of the stack; finding it deeper
    // down is not enough.
    return run.code == NQX_E_NO_MEMORY ? nullptr : "the code on top is not NQX_E_NO_MEMORY";
}

// A clean run (which tells how many allocations to sweep), then one run for
// each n with the n-th allocation failing, then a clean run again.  A run
// that stopped must have stopped at the failing allocation, as `judge`
// accepts; every run's read-back must be right.  The number of runs that
// stopped.
long sweep(const AllocFailureSweep &fixture, bool (*work)(Workload &), const char *(*judge)(const Workload &)) {
    Workload counted = fixture.fresh();
    // Counting brackets the call to `work` alone. The messages and the clean-up that follow
    // allocate too and would inflate the total.
    g_counted = 0;
    g_counting = true;
    const bool clean = work(counted);
    g_counting = false;
    EXPECT_TRUE(clean) << (counted.failed ? counted.failed : "") << " " << HEstring(counted.code) << " "
                       << (counted.wrong ? counted.wrong : "");
    // Comes before the early return, so that a failed first run leaves no identifiers open either.
    clean_up(counted);
    if (!clean) return 0;
    const long total = g_counted.load();
    long stopped = 0;
    // The range goes 10 past the counted total: with 400 allocations counted, n runs to 410. A run
    // that makes fewer than n allocations never meets the failure and is expected to finish.
    for (long n = 1; n <= total + 10; n++) {
        Workload run = fixture.fresh();
        // Armed as the last step before the workload, so that nothing else uses up the countdown.
        g_countdown = n;
        const bool finished = work(run);
        // Reads the countdown and disarms in one step, before the checks and clean_up() can
        // allocate. A countdown of 7 met by 3 allocations leaves 4, so it has not fired.
        const bool fired = g_countdown.exchange(0) == 0;
        EXPECT_EQ(run.wrong, nullptr) << "allocation " << n << ": wrong " << run.wrong;
        if (!finished) {
            // A run that stops with the countdown unspent is an error of its own, whatever code it
            // left. The judge is called before clean_up() because it may read the live error
            // stack.
            const char *why = fired ? judge(run) : "it failed before any allocation did";
            EXPECT_EQ(why, nullptr) << "allocation " << n << ": " << run.failed << " failed with "
                                    << HEstring(run.code) << ": " << why;
            stopped++;
        }
        clean_up(run);
        // One failing n ends the sweep; otherwise the same fault could be reported again for
        // hundreds of values.
        if (::testing::Test::HasFailure()) return stopped;
    }
    // Nothing left behind: no interface open, and a whole run works again.
    EXPECT_EQ(SDget_numopenfiles(), 0);
    // Runs disarmed on the files the failed runs left, and without counting, so g_counted still
    // holds the first run's total when the test reads it.
    Workload again = fixture.fresh();
    EXPECT_TRUE(work(again)) << (again.failed ? again.failed : "") << " " << HEstring(again.code) << " "
                             << (again.wrong ? again.wrong : "");
    clean_up(again);
    return stopped;
}

TEST_F(AllocFailureSweep, EveryCallSucceedsOrReportsNoMemory) {
    g_counted = 0;
    const long stopped = sweep(*this, workload, no_memory_on_top);
    // Most allocations are made on paths that must fail when they do.
    EXPECT_GT(stopped, g_counted.load() / 2);
    // Guards against a sweep that proves little: a replaced operator new that was not in use, for
    // instance, would leave the count at 0.
    EXPECT_GT(g_counted.load(), 100);
}

// The other families: a 24-bit image, palettes, a DFSD dataset, the images
// seen through GR, and a chunked element through H.
bool other_families(Workload &run) {
    static uint8_t rgb[kImageHeight * kImageWidth * 3];
    // The cast wraps, so byte 37 holds 259 - 256 = 3.
    for (size_t i = 0; i < sizeof rgb; i++) rgb[i] = static_cast<uint8_t>(i * 7);
    CALL(DF24putimage(run.more, rgb, kImageWidth, kImageHeight) == 0, "DF24putimage");
    CALL(DFPaddpal(run.more, g_palette) == 0, "DFPaddpal");
    // Set before the data is added, because g_small holds int32 values and DFSDadddata takes no
    // type of its own.
    CALL(DFSDsetNT(NQX_NT_INT32) == 0, "DFSDsetNT");
    const int32_t dims[2] = {3, 4};
    CALL(DFSDadddata(run.more, 2, dims, g_small) == 0, "DFSDadddata");

    CALL(DF24restart() == 0, "DF24restart");
    int32_t w = 0, h = 0, il = 0;
    CALL(DF24getdims(run.more, &w, &h, &il) == 0, "DF24getdims");
    static uint8_t rgb_back[sizeof rgb];
    CALL(DF24getimage(run.more, rgb_back, w, h) == 0, "DF24getimage");
    if (!same(run, rgb_back, rgb, sizeof rgb, "24-bit image")) return false;
    CALL(DFPrestart() == 0, "DFPrestart");
    uint8_t pal[NQX_PALETTE_BYTES];
    CALL(DFPgetpal(run.more, pal) == 0, "DFPgetpal");
    if (!same(run, pal, g_palette, sizeof pal, "palette")) return false;
    CALL(DFSDrestart() == 0, "DFSDrestart");
    int32_t rank = 0, sizes[NQX_MAX_RANK];
    CALL(DFSDgetdims(run.more, &rank, sizes, NQX_MAX_RANK) == 0, "DFSDgetdims");
    int32_t values[12];
    CALL(DFSDgetdata(run.more, rank, sizes, values) == 0, "DFSDgetdata");
    if (!same(run, values, g_small, sizeof values, "DFSD values")) return false;

    // The calls by name have already created the file; it is opened for update because a chunked
    // element is added to it.
    OPEN(fid, Hopen(run.more, NQX_ACC_RDWR, 0), files, "Hopen");
    // An 8 by 8 array of single bytes in chunks of 4 by 8, so two chunks of 32 bytes each.
    const nqx_chunk_layout layout{
        .value_size = 1, .rank = 2, .dims = {8, 8}, .chunk_dims = {4, 8}, .comp_type = NQX_COMP_RLE,
        .comp_params = {}, .fill_value = {}};
    OPEN(cid, HMCcreate(fid, 6000, 1, &layout), accesses, "HMCcreate");
    const int32_t origin[2] = {1, 0};
    // Only one of the two chunks is written, from the first 32 bytes of g_element; the read-back
    // covers the same chunk.
    CALL(HMCwritechunk(cid, origin, g_element) == 0, "HMCwritechunk");
    END(Hendaccess(cid), cid, accesses, "Hendaccess chunked");
    OPEN(rid, Hstartread(fid, 6000, 1), accesses, "Hstartread chunked");
    uint8_t chunk[32];
    CALL(HMCreadchunk(rid, origin, chunk) == 0, "HMCreadchunk");
    if (!same(run, chunk, g_element, sizeof chunk, "chunk")) return false;
    END(Hendaccess(rid), rid, accesses, "Hendaccess chunked read");

    OPEN(gr, GRstart(fid), grs, "GRstart");
    int32_t nimages = 0, nattrs = 0;
    CALL(GRfileinfo(gr, &nimages, &nattrs) == 0, "GRfileinfo");
    OPEN(ri, GRselect(gr, 0), images, "GRselect");
    char name[NQX_GR_NAME_MAX + 1];
    int32_t ncomp = 0, nt = 0, gdims[2];
    CALL(GRgetiminfo(ri, name, &ncomp, &nt, &il, gdims, &nattrs) == 0, "GRgetiminfo");
    // Width comes first here, while g_image and the SD datasets are laid out with rows first.
    const int32_t gstart[2] = {0, 0}, gedge[2] = {kImageWidth, kImageHeight};
    CALL(GRreadimage(ri, gstart, nullptr, gedge, rgb_back) == 0, "GRreadimage");
    // The pixels must equal those stored through DF24putimage, so the two interfaces are checked
    // against each other.
    if (!same(run, rgb_back, rgb, sizeof rgb, "GR image")) return false;
    END(GRendaccess(ri), ri, images, "GRendaccess");
    END(GRend(gr), gr, grs, "GRend");
    END(Hclose(fid), fid, files, "Hclose");
    return true;
}

TEST_F(AllocFailureSweep, EveryCallOfTheOtherFamiliesSucceedsOrReportsNoMemory) {
    EXPECT_GT(sweep(*this, other_families, no_memory_on_top), 0);
}

#ifdef NQX_HAVE_FCSTUB
// The datasets read back through the stubs: a failing stub reports the
// reason under its own entry.
bool read_through_stubs(Workload &run) {
    const int32_t read = NQX_SD_READ;
    int32_t len = 0;
    // The name's length travels in the last argument, as for a Fortran string, so the stub need
    // not rely on a terminator.
    OPEN(sd, SCSTART(run.sd, &read, &len, std::strlen(run.sd)), sd_files, "SCSTART");
    // Indexes count from 0 and write_datasets() creates "grid" first, so 1 selects "small".
    const int32_t index = 1;  // "small"
    OPEN(small, nqxf_sdselect(&sd, &index), sds, "nqxf_sdselect");
    int32_t back[12];
    // Only the order of the dimensions is reversed; the values lie in memory as in C, so they
    // compare directly with g_small.
    const int32_t start[2] = {0, 0}, stride[2] = {1, 1}, edge[2] = {4, 3};  // Fortran order
    CALL(nqxf_sdreaddata(&small, start, stride, edge, back) == 0, "nqxf_sdreaddata");
    if (!same(run, back, g_small, sizeof back, "small through the stubs")) return false;
    END(nqxf_sdendaccess(&small), small, sds, "nqxf_sdendaccess");
    END(nqxf_sdend(&sd), sd, sd_files, "nqxf_sdend");
    return true;
}

// Accepts two levels: the stub's own code on top and the memory error somewhere on the stack, so
// the reason is not lost on the way out.
const char *stub_entry_over_no_memory(const Workload &run) {
    if (run.code != NQX_E_FORTRAN_CALL) return "the code on top is not the stub's own";
    return memory_reported() ? nullptr : "NQX_E_NO_MEMORY is not on the stack";
}

TEST_F(AllocFailureSweep, EveryStubSucceedsOrReportsNoMemoryUnderItsEntry) {
    Workload written = fresh();
    // The sweep only reads, so the file is written once beforehand with the allocator disarmed. A
    // successful write closes everything itself, and without the file the sweep would be
    // pointless, hence ASSERT.
    ASSERT_TRUE(write_datasets(written));
    EXPECT_GT(sweep(*this, read_through_stubs, stub_entry_over_no_memory), 0);
}
#endif

}  // namespace
