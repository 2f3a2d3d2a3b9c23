// The storage kinds' side of element storage: the opener the access layer
// hands to each file it opens, and plain storage, which the special kinds
// also use for their internal elements.
#pragma once

#include <cstdint>
#include <memory>

#include "core/element_storage.h"
#include "nqx.h"

namespace nqx {

// Storage of a plain element.  declared_length > 0 reserves that many bytes
// for a new element (Hstartwrite), which then has at least that length.
std::unique_ptr<Storage> open_plain(FileRecord &record, size_t slot, int32_t declared_length,
                                    nqx_error_t *error);

// The element's storage, plain or of its special kind: the StorageOpener of
// every file.
std::unique_ptr<Storage> open_storage(FileRecord &record, size_t slot, int32_t declared_length,
                                      nqx_error_t *error);

}  // namespace nqx
