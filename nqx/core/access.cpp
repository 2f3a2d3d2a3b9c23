#include "core/access.h"

#include "core/error_stack.h"
#include "core/file_record.h"
#include "core/id_tables.h"

namespace nqx {

void Access::retire_storage() {
    if (!storage) return;
    nqx_error_t e = storage->finish();
    if (deferred_error == NQX_E_NONE) deferred_error = e;
    storage.reset();
}

Storage *access_storage(Access &a) {
    FileRecord &r = *a.record;
    if (a.storage && a.generation == r.dir().generation(a.slot)) return a.storage.get();
    a.retire_storage();
    a.generation = r.dir().generation(a.slot);
    if (r.dir().dd(a.slot).tag == NQX_TAG_NULL) {
        NQX_ERROR(NQX_E_NOT_FOUND);
        return nullptr;
    }
    nqx_error_t e = NQX_E_NONE;
    a.storage = r.open_storage(a.slot, a.declared_length, &e);
    return a.storage.get();
}

nqx_error_t end_access(int32_t access_id) {
    Access *a = access_from_id(access_id);
    if (a == nullptr) return NQX_E_BAD_ACCESS_ID;
    nqx_error_t e = NQX_E_NONE;
    FileRecord *record = a->record;
    // A new element that was never written still exists, with the length its
    // Hstartwrite declared (0 for an empty element).
    const bool new_element = a->write && a->created && a->generation == record->dir().generation(a->slot);
    if (new_element && !a->storage && access_storage(*a) == nullptr) e = NQX_E_WRITE;
    if (a->storage) e = a->storage->finish();
    if (e == NQX_E_NONE) e = a->deferred_error;
    bool write = a->write;
    size_t slot = a->slot;
    remove_access(access_id);
    if (e == NQX_E_NONE && new_element) record->dir().commit(slot);
    // A new element whose data did not all reach the file is not made.
    if (e != NQX_E_NONE && new_element) record->dir().set(slot, DD{});
    if (e == NQX_E_NONE && write) e = record->flush_directory();
    if (e != NQX_E_NONE && write && !has_access(record)) record->give_back(record->opened_size());
    return e;
}

}  // namespace nqx
