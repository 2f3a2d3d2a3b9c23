// Vdatas: tables of records.  (Not built yet: no identifier is a vdata.)
#include "vset_internal.h"

namespace nqx {

bool vdata_identity(int32_t, int32_t *, uint16_t *) { return false; }

}  // namespace nqx
