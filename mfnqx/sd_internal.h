// The dataset library's shared state: open interfaces, selected datasets and
// what it knows of each dataset of a file.  Built on nqx.h alone; the record
// layout comes from nqx_sd_records.h.
//
// Errors travel as values (nqx_error_t) up to the entry point, which pushes
// the one code on the error stack after every clean-up call has run (the
// storage library clears the stack whenever it is entered).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mfnqx.h"
#include "nqx_sd_records.h"

namespace mfnqx {

// Identifier ranges: the storage library uses 1 to 10 << 20 for its own
// tables, of which 9 and 10 are kept free for this library.
constexpr int32_t kIdRange = 1 << 20;
constexpr int32_t kFileIdBase = 9 * kIdRange;
constexpr int32_t kSdsIdBase = 10 * kIdRange;
constexpr int32_t kDimIdBase = 11 * kIdRange;
constexpr int32_t kMaxDatasetHandles = kIdRange / NQX_MAX_RANK;
// Records larger than this are damage, not descriptions.
constexpr int32_t kMaxDescBytes = 64 << 20;

struct Attr {
    std::string name;
    int32_t number_type = 0;
    int32_t count = 0;
    std::vector<uint8_t> values;  // big-endian
};

struct Dim {
    int32_t size = 0;
    std::string name, label, unit, format;
    uint16_t scale_ref = 0;
    std::vector<Attr> attrs;
};

// One dataset of a file, as its records describe it, with the access through
// which its data are read and written.
struct Dataset {
    uint16_t ref = 0;  // of its group
    uint16_t dims_ref = 0, nt_ref = 0, data_ref = 0, desc_ref = 0;
    int32_t number_type = 0;
    int32_t value_size = 0;
    int32_t rank = 0;
    std::vector<Dim> dims;
    std::string name, label, unit, format, coordsys;
    bool coord = false;
    std::vector<Attr> attrs;

    // Data.
    bool data_exists = false;
    bool created_here = false;  // storage made by this run and not yet written
    int32_t access = -1;
    bool access_write = false;
    int32_t cache_chunks = 0;
    int32_t data_length = 0;  // logical length of the data element

    int64_t total_bytes() const;
    std::string shown_name() const;
};

struct SdFile {
    int32_t hfile = -1;
    std::string path;
    bool writable = false;
    std::vector<uint16_t> refs;  // dataset groups, in index order
    std::map<uint16_t, std::shared_ptr<Dataset>> loaded;
    bool attrs_loaded = false;
    uint16_t attrs_ref = 0;
    std::vector<Attr> attrs;
};

struct Sds {
    int32_t sd_id = -1;
    std::shared_ptr<Dataset> ds;
};

// A result or the code of the failure.
template <typename T>
struct Result {
    T value{};
    nqx_error_t error = NQX_E_NONE;
    Result(T v) : value(std::move(v)) {}
    static Result fail(nqx_error_t e) {
        Result r{T{}};
        r.error = e;
        return r;
    }
    bool ok() const { return error == NQX_E_NONE; }
};

// The code the storage library's last failure pushed, or `fallback` when the
// stack holds none.
nqx_error_t last_error(nqx_error_t fallback = NQX_E_INTERNAL);
// True when the storage library ran out of memory in the current call (the
// stack is cleared when an entry point is entered): a step that failed then
// found nothing about the file.
bool memory_ran_out();
// Pushes a failure of an entry point.
void report(nqx_error_t code, const char *function);

// Handle look-ups; each gives nullptr and sets *error when the id is not one.
SdFile *file_of(int32_t sd_id, nqx_error_t *error);
Sds *sds_of(int32_t sds_id, nqx_error_t *error);
// A dimension id: its dataset and the dimension's index.
Sds *dim_of(int32_t dim_id, int32_t *index, nqx_error_t *error);
int32_t dim_id_for(int32_t sds_id, int32_t index);
// The start of an entry point on an open file (a selected dataset): the
// record, or nullptr with the failure reported under the caller's name; an
// unknown id is reported before the caller's own checks of its other
// arguments (bad_args: they failed, NQX_E_BAD_ARGS).
SdFile *file_for(int32_t sd_id, bool bad_args, const char *function);
Sds *sds_for(int32_t sds_id, bool bad_args, const char *function);
bool is_file_id(int32_t id);
bool is_sds_id(int32_t id);
// Registers a selected dataset; its id, or -1.
int32_t add_sds(Sds s);
int32_t add_file(SdFile f);
int32_t count_files();
void remove_sds(int32_t sds_id);
// Ends the data access of every dataset of the interface, then closes it.
nqx_error_t close_file(int32_t sd_id);

// Records of one dataset (sd_model.cpp).
Result<std::shared_ptr<Dataset>> load_dataset(SdFile &f, uint16_t ref);
nqx_error_t save_desc(SdFile &f, Dataset &d);
nqx_error_t load_file_attrs(SdFile &f);
nqx_error_t save_file_attrs(SdFile &f);
// Writes the records of a new dataset (its data come later).
nqx_error_t write_new_dataset(SdFile &f, Dataset &d);

// Data (sd_data.cpp).
nqx_error_t end_data_access(Dataset &d);
// Reads or writes all values of a dataset (machine order in data).
nqx_error_t whole_data(SdFile &f, Dataset &d, void *data, bool write);
// A new dataset on the interface, selected (sd_dataset.cpp).
Result<int32_t> create_dataset(int32_t sd_id, const char *name, int32_t number_type, int32_t rank,
                               const int32_t *dimsizes);

// Byte order: values of `size` bytes between the machine's order and
// big-endian (the same operation both ways).
void swap_values(uint8_t *data, int64_t count, int32_t size);
inline void to_native(uint8_t *data, int64_t count, int32_t size) { swap_values(data, count, size); }
inline void to_big_endian(uint8_t *data, int64_t count, int32_t size) { swap_values(data, count, size); }

// Copies count values of `size` bytes from src to dst turning their byte
// order (one pass, for writes from a caller's const buffer).
void copy_swapped(uint8_t *dst, const uint8_t *src, int64_t count, int32_t size);

// Copies a name into a caller's buffer of NQX_SD_NAME_MAX + 1 bytes.
void copy_name(const std::string &name, char *out);
// A caller's name, checked: at most NQX_SD_NAME_MAX bytes.
nqx_error_t check_name(const char *name, bool may_be_empty);

}  // namespace mfnqx
