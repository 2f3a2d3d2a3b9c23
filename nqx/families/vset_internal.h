// What the vgroup and vdata families know of each other.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/error_stack.h"
#include "core/file_query.h"

namespace nqx {

// The identity of the file of an attach call ("r" or "w") and whether it
// attaches for writing; 0 (error pushed) when the file, the mode string or the
// file's own access is wrong.
inline uint64_t attach_file(int32_t file_id, const char *access, bool *write) {
    uint64_t file = file_serial(file_id);
    if (file == 0) return 0;
    if (access == nullptr || (std::strcmp(access, "r") != 0 && std::strcmp(access, "w") != 0)) {
        NQX_ERROR(NQX_E_BAD_ARGS);
        return 0;
    }
    *write = access[0] == 'w';
    if (*write && !file_writable(file_id)) {
        NQX_ERROR(NQX_E_READ_ONLY);
        return 0;
    }
    return file;
}

// For an attached vdata: its file identifier and the ref of its header element
// (tag NQX_TAG_VDATA_HEADER).  False when vdata_id is not an attached vdata.
bool vdata_identity(int32_t vdata_id, int32_t *file_id, uint16_t *ref);

}  // namespace nqx
