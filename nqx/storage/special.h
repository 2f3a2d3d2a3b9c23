// Special elements: the DD of the special form of a tag points at a special
// header that begins with the kind code (int16) and the logical length (int32),
// followed by the kind's own fields.  Each kind lives in a file of its own;
// this is where they are told apart.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nqx.h"
#include "storage/storage.h"

namespace nqx {

class FileRecord;

constexpr int32_t kSpecialPrefixSize = 6;
constexpr int32_t kMaxSpecialHeader = 1 << 16;  // larger headers are damage

struct SpecialHeader {
    int16_t kind = 0;
    int32_t length = 0;              // logical length of the element
    std::vector<uint8_t> bytes;      // the whole header
};

// Reads the header of the special element in `slot`; 0 or an error (pushed).
nqx_error_t read_special_header(FileRecord &record, size_t slot, SpecialHeader *header);
// For a kind whose header does not decode: pushes NQX_E_DAMAGED_ELEMENT and
// returns it.
nqx_error_t damaged_header();
// The two ends of each kind's open: a header that does not decode
// (NQX_E_DAMAGED_ELEMENT pushed and in *error; nullptr), and the storage made,
// handed back if `loaded` (what its header points at was read; the error
// pushed when not) and nullptr with *error NQX_E_DAMAGED_ELEMENT if not.
std::unique_ptr<Storage> damaged_open(nqx_error_t *error);
std::unique_ptr<Storage> opened(std::unique_ptr<Storage> storage, bool loaded, nqx_error_t *error);
// Fills the information record; codes the library does not know are reported
// as stored.  0 or an error (pushed).
nqx_error_t describe_special(const SpecialHeader &header, nqx_special_info *info);
// Opens the storage of a special element.
std::unique_ptr<Storage> open_special(FileRecord &record, size_t slot, const SpecialHeader &header,
                                      nqx_error_t *error);
// Points the slot's live DD at a header with these bytes (written now, at the
// end of the file unless it replaces a header of the same size in place).
nqx_error_t write_special_header(FileRecord &record, size_t slot, const std::vector<uint8_t> &bytes,
                                 bool in_place_ok = true);
// The same, then the slot's new DD is committed, after the internal slots made
// for it (the header must not reach the disk before what it points at).
nqx_error_t commit_special_header(FileRecord &record, size_t slot, const std::vector<uint8_t> &bytes,
                                  const std::vector<size_t> &internal_slots = {});

// The creators of special elements (HLcreate and its kin) share their start
// and their end; what lies between is each kind's own.
//
// The start: the file, which must be writable, and the checks on tag and ref
// that every kind makes (kind_args_ok: the kind's own arguments passed its
// checks).  nullptr (error pushed) on failure.
FileRecord *special_create_file(int32_t file_id, uint16_t tag, uint16_t ref, bool kind_args_ok);
// A new empty element (tag, ref) to be made special; kNoSlot (error pushed)
// when the tag is itself a special form or no slot is left.
size_t new_special_slot(FileRecord &record, uint16_t tag, uint16_t ref);
// The end, once the header is committed: accesses open on the element reopen
// its new storage, the directory reaches the disk, and the caller gets a write
// access at `position`; its identifier, or -1 (error pushed).
int32_t open_created_special(FileRecord &record, int32_t file_id, size_t slot, int32_t position);
// The end for a new element (from new_special_slot): its header is written
// but its entry is committed only when the access ends well, so that a run
// stopped before leaves no empty special element behind.  The access, or -1
// (error pushed, the slot empty again).
int32_t open_new_special(FileRecord &record, int32_t file_id, size_t slot, const std::vector<uint8_t> &header,
                         int32_t position);

// The storage kinds, one file each, each described by one entry of this
// shape.  Both calls decode the kind's own header fields, refusing damage;
// each kind's creator (HLcreate, HXcreate, HCcreate, HMCcreate) is a public
// entry point of its own file, as its arguments are its own.
struct SpecialKind {
    int16_t code;  // NQX_SPECIAL_*
    // Fills the kind's fields of the information record; 0 or an error (pushed).
    nqx_error_t (*describe)(const SpecialHeader &header, nqx_special_info *info);
    // Opens the element's storage; nullptr with *error set (and pushed).
    std::unique_ptr<Storage> (*open)(FileRecord &record, size_t slot, const SpecialHeader &header,
                                     nqx_error_t *error);
};

extern const SpecialKind kLinkedKind;
extern const SpecialKind kExternalKind;
extern const SpecialKind kCompressedKind;
extern const SpecialKind kChunkedKind;

// The kind of a code, or nullptr for a kind the library does not know.
const SpecialKind *special_kind(int16_t code);

namespace chunked {
// Threads that encode chunks leaving the cache together (0: min(4, cores));
// the file's bytes are the same for every count.
void set_encode_threads(size_t n);
}  // namespace chunked

}  // namespace nqx
