#include "core/id_tables.h"

#include <algorithm>
#include <vector>

#include "core/handle_table.h"
#include "core/object_ids.h"

namespace nqx {
namespace {

std::vector<std::unique_ptr<FileRecord>> &records() {
    static std::vector<std::unique_ptr<FileRecord>> r;
    return r;
}
HandleTable<FileRecord *> &file_ids() {
    static HandleTable<FileRecord *> ids(kFileIdBase, kMaxIds, NQX_E_BAD_FILE_ID, NQX_E_TOO_MANY_FILES);
    return ids;
}
HandleTable<Access> &accesses() {
    static HandleTable<Access> a(kAccessIdBase, kMaxAccesses, NQX_E_BAD_ACCESS_ID, NQX_E_TOO_MANY_ACCESSES);
    return a;
}

}  // namespace

void ensure_tables() {
    records();
    file_ids();
    accesses();
}

FileRecord *find_record(dev_t dev, ino_t ino) {
    for (auto &r : records())
        if (r->is(dev, ino)) return r.get();
    return nullptr;
}

FileRecord *add_record(std::unique_ptr<FileRecord> record) {
    records().push_back(std::move(record));
    return records().back().get();
}

void drop_record(FileRecord *record) {
    auto &recs = records();
    recs.erase(std::remove_if(recs.begin(), recs.end(),
                              [record](const std::unique_ptr<FileRecord> &p) { return p.get() == record; }),
               recs.end());
}

FileRecord *file_from_id(int32_t file_id) {
    FileRecord **r = file_ids().find(file_id);
    return r == nullptr ? nullptr : *r;
}

int32_t new_file_id(FileRecord *record) {
    int32_t id = file_ids().add(record);
    if (id != -1) record->add_id();
    return id;
}

void remove_file_id(int32_t file_id) {
    FileRecord *r = file_ids().peek(file_id) == nullptr ? nullptr : *file_ids().peek(file_id);
    if (r == nullptr) return;
    file_ids().remove(file_id);
    r->drop_id();
}

Access *access_from_id(int32_t access_id) { return accesses().find(access_id); }

int32_t new_access(FileRecord *record, int32_t file_id, size_t slot, bool write) {
    Access a;
    a.record = record;
    a.file_id = file_id;
    a.slot = slot;
    a.write = write;
    a.generation = record->dir().generation(slot);
    return accesses().add(std::move(a));
}

void remove_access(int32_t access_id) { accesses().remove(access_id); }

void for_each_access(const std::function<void(int32_t, const Access &)> &f) {
    accesses().for_each([&](int32_t id, const Access &a) { f(id, a); });
}

}  // namespace nqx
