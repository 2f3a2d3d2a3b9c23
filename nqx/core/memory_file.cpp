/*
 * Serves registered in-memory files by installing its lookup as the memory_lookup hook. A
 * mutex-guarded map takes each path to its image, whose bytes are shared and constant, so
 * replacing or removing an entry leaves an image already handed out intact.
 */
#include "core/memory_file.h"

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/posix_file.h"

namespace nqx {
namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, MemoryImage, std::less<>> files;
    ino_t next_inode = 1;
    int64_t next_version = 1;
    bool confined = false;
};

Registry &registry() {
    static Registry r;
    return r;
}

int lookup(std::string_view path, MemoryImage *image) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Outside the prefix, -1 says the path is not a memory file's, while EACCES refuses it when
    // confined.
    if (!path.starts_with(kMemoryPathPrefix)) return r.confined ? EACCES : -1;
    auto it = r.files.find(path);
    if (it == r.files.end()) return ENOENT;
    *image = it->second;
    return 0;
}

}  // namespace

std::string add_memory_file(std::string_view name, const void *data, size_t size) {
    memory_lookup = lookup;
    const auto *p = static_cast<const uint8_t *>(data);
    std::string path = std::string(kMemoryPathPrefix).append(name);
    auto bytes = std::make_shared<const std::vector<uint8_t>>(p, p + size);
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    MemoryImage &m = r.files[path];
    // Numbers start at 1, so 0 marks a new entry; registering a name again keeps its inode while
    // the version grows.
    if (m.inode == 0) m.inode = r.next_inode++;
    m.bytes = std::move(bytes);
    m.version = r.next_version++;
    return path;
}

void remove_memory_file(const std::string &path) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.files.erase(path);
}

void confine_to_memory(bool on) {
    memory_lookup = lookup;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.confined = on;
}

}  // namespace nqx
