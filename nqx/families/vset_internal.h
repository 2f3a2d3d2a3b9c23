// What the vgroup and vdata families know of each other.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/error_stack.h"
#include "core/file_record.h"
#include "core/id_tables.h"

namespace nqx {

// The file of an attach call ("r" or "w") and whether it attaches for
// writing; nullptr (error pushed) when the file, the mode string or the
// file's own access is wrong.
inline FileRecord *attach_file(int32_t file_id, const char *access, bool *write) {
    FileRecord *record = file_from_id(file_id);
    if (record == nullptr) return nullptr;
    if (access == nullptr || (std::strcmp(access, "r") != 0 && std::strcmp(access, "w") != 0)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return nullptr;
    }
    *write = access[0] == 'w';
    if (*write && !record->writable()) {
        NQX_ERROR(NQX_E_READ_ONLY);
        return nullptr;
    }
    return record;
}

// For an attached vdata: its file identifier and the ref of its header element
// (tag NQX_TAG_VDATA_HEADER).  False when vdata_id is not an attached vdata.
bool vdata_identity(int32_t vdata_id, int32_t *file_id, uint16_t *ref);

}  // namespace nqx
