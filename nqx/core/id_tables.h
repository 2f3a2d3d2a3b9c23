// The identifier tables of files and accesses, and the registry of the open
// file records that file identifiers name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "core/access.h"
#include "core/file_record.h"

namespace nqx {

// Makes sure the tables exist (they are built on first use), so that exit
// handlers registered afterwards run before the tables are destroyed.
void ensure_tables();

// The record of an open file with that device and inode, or nullptr.
FileRecord *find_record(dev_t dev, ino_t ino);
// The record of a new file this process writes under a temporary name, which
// takes the name with that pending_key (new_file.h) when committed; or nullptr.
FileRecord *find_pending(const std::string &key);
// Whether a record with that serial is open.
bool record_open(uint64_t serial);
// Keeps a newly opened record; the record.
FileRecord *add_record(std::unique_ptr<FileRecord> record);
// Forgets (and destroys) a record.
void drop_record(FileRecord *record);

// File identifiers name a shared record; several may name the same one.
FileRecord *file_from_id(int32_t file_id);
// A new identifier on the record (its count of identifiers grows), or -1.
int32_t new_file_id(FileRecord *record);
// Frees an identifier (the record's count of identifiers shrinks).
void remove_file_id(int32_t file_id);

Access *access_from_id(int32_t access_id);
int32_t new_access(FileRecord *record, int32_t file_id, size_t slot, bool write);
void remove_access(int32_t access_id);
// True when an access is open on the record.
bool has_access(const FileRecord *record);
// True when some record is a pending new file.
bool has_pending();
// Calls f(id, access) for every open access, lowest identifier first; f may
// end the access it is given.  The callable is passed by address, never
// copied into an allocation: a close must not fail before it starts.
void for_each_access(void (*f)(void *context, int32_t id, const Access &a), void *context);
template <typename F>
void for_each_access(F &&f) {
    for_each_access([](void *c, int32_t id, const Access &a) { (*static_cast<std::remove_reference_t<F> *>(c))(id, a); },
                    &f);
}

}  // namespace nqx
