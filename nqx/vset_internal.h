// What the vgroup and vdata families know of each other.
#pragma once

#include <cstdint>

namespace nqx {

// For an attached vdata: its file identifier and the ref of its header element
// (tag NQX_TAG_VDATA_HEADER).  False when vdata_id is not an attached vdata.
bool vdata_identity(int32_t vdata_id, int32_t *file_id, uint16_t *ref);

}  // namespace nqx
