#include "core/error_stack.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>

namespace nqx {
namespace {

constexpr size_t kMaxEntries = 64;  // the oldest entries go first beyond this

struct Entry {
    nqx_error_t code;
    std::string function;
    std::string file;
    int line;
};

// One stack per thread, as errno is: a thread reads only what its own calls
// pushed, whatever other threads do meanwhile.
struct Stack {
    std::deque<Entry> entries;
    ~Stack();
};

// Set when this thread's stack is gone: a thread's objects are destroyed
// before the exit handlers run, and a handler may still make a call; its
// errors then have nowhere to go, and the stack reads as empty.
thread_local bool stack_gone = false;

Stack::~Stack() { stack_gone = true; }

// Null too when the stack cannot be made: a deque allocates as it is built,
// and the first call of a thread may find no memory for it.
std::deque<Entry> *stack() noexcept {
    try {
        thread_local Stack s;
        return stack_gone ? nullptr : &s.entries;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Public calls nested on this thread (see ApiScope).
thread_local int api_depth = 0;

// The capture of the current thread, if any (see CaptureScope).
thread_local CapturedErrors *capture = nullptr;

struct CodeText {
    nqx_error_t code;
    const char *text;
};

constexpr CodeText kTexts[] = {
    {NQX_E_NONE, "No error"},
    {NQX_E_FILE_NOT_FOUND, "File not found"},
    {NQX_E_ACCESS, "Access to the file denied"},
    {NQX_E_TOO_MANY_FILES, "Too many open files"},
    {NQX_E_BAD_FILE_ID, "Bad file identifier"},
    {NQX_E_BAD_ACCESS_ID, "Bad access identifier"},
    {NQX_E_BAD_ARGS, "Invalid arguments to routine"},
    {NQX_E_NO_MEMORY, "Unable to allocate memory"},
    {NQX_E_READ, "Error reading from file"},
    {NQX_E_WRITE, "Error writing to file"},
    {NQX_E_SEEK, "Position outside the element or file"},
    {NQX_E_NOT_FOUND, "No element with that tag and ref"},
    {NQX_E_EXISTS, "An element with that tag and ref already exists"},
    {NQX_E_DAMAGED_DIR, "Element directory is damaged"},
    {NQX_E_DAMAGED_ELEMENT, "Element is damaged"},
    {NQX_E_READ_ONLY, "File is not open for writing"},
    {NQX_E_IN_USE, "File or element is in use"},
    {NQX_E_TOO_LARGE, "Offset or length past the 2^31 - 1 byte limit"},
    {NQX_E_NO_REF, "No free reference number left"},
    {NQX_E_BAD_ACCESS_MODE, "Operation not allowed by the access"},
    {NQX_E_UNSUPPORTED, "Storage kind or compression not supported"},
    {NQX_E_NOT_SPECIAL, "Element is not a special element"},
    {NQX_E_EXTERNAL, "External file cannot be used"},
    {NQX_E_CODEC, "Compressed data cannot be decoded"},
    {NQX_E_OPEN, "Unable to open file"},
    {NQX_E_CLOSE, "Unable to close file cleanly"},
    {NQX_E_NOT_NQX, "Not an NQX file"},
    {NQX_E_BAD_ID, "Identifier of the wrong kind"},
    {NQX_E_BAD_RECORD, "Object record is damaged"},
    {NQX_E_BAD_NUMBER_TYPE, "Unknown number type"},
    {NQX_E_INTERNAL, "Internal library error"},
    {NQX_E_NO_MORE, "No further matching object"},
    {NQX_E_TOO_MANY_ACCESSES, "Too many open accesses"},
    {NQX_E_TOO_MANY_VGROUPS, "Too many attached vgroups"},
    {NQX_E_TOO_MANY_VDATAS, "Too many attached vdatas"},
    {NQX_E_TOO_MANY_GROUPS, "Too many groups"},
    {NQX_E_RESERVED_TAG, "Tag reserved for the library's own elements"},
    {NQX_E_TOO_MANY_IDS, "Too many identifiers of this kind"},
    {NQX_E_EXTERNAL_SELF, "External file is the NQX file itself or another one held open"},
    {NQX_E_DAMAGED_DATASET, "Dataset records are damaged"},
    {NQX_E_DATA_WRITTEN, "Dataset storage must be set before its first write"},
    {NQX_E_NO_DATASET, "No such dataset"},
    {NQX_E_BAD_SLAB, "Start, stride or edge outside the dataset"},
    {NQX_E_NOT_CHUNKED, "Dataset is not chunked"},
    {NQX_E_NO_ATTRIBUTE, "No such attribute"},
    {NQX_E_NO_SCALE, "Dimension has no scale"},
    {NQX_E_NAME_TOO_LONG, "Name too long"},
    {NQX_E_FORTRAN_CALL, "Call of the Fortran dataset interface failed"},
    {NQX_E_CODEC_LENGTH, "Data length differs from the codec's image size"},
    {NQX_E_APPLICATION, "Application error"},
};

}  // namespace

void push_error(nqx_error_t code, const char *function, const char *file, int line) {
    try {
        if (capture != nullptr) {
            capture->entries.push_back({code, function ? function : "", file ? file : "", line});
            return;
        }
        auto *s = stack();
        if (s == nullptr) return;
        if (s->size() == kMaxEntries) s->pop_front();
        s->push_back(Entry{code, function ? function : "", file ? file : "", line});
    } catch (const std::bad_alloc &) {  // never out of a C call: the entry is lost
    }
}

// Entries go through push_error, so inside another capture they land there, in the same order. The
// scope that filled this object must have ended: pushing onto entries while the loop walks them
// would break the loop.
void CapturedErrors::replay() const {
    for (const auto &e : entries) push_error(e.code, e.function.c_str(), e.file.c_str(), e.line);
}

// Saves the capture it replaces, so scopes can nest, as long as they end in reverse order on the
// thread that made them.
CaptureScope::CaptureScope(CapturedErrors *into) : outer_(capture) { capture = into; }
CaptureScope::~CaptureScope() { capture = outer_; }

ApiScope::ApiScope() {
    if (api_depth++ == 0) HEclear();
}
bool memory_ran_out() noexcept {
    const auto *s = stack();
    if (s == nullptr) return false;
    for (const auto &e : *s)
        if (e.code == NQX_E_NO_MEMORY) return true;
    return false;
}

// Memory that ran out anywhere in a call is the reason the call gives: a
// step that failed for want of memory may have been taken by its caller for
// an answer (nothing found, nothing more), which would hide it.
void surface_no_memory() noexcept {
    const auto *s = stack();
    if (s == nullptr || s->empty() || s->back().code == NQX_E_NO_MEMORY) return;
    for (const auto &e : *s) {
        if (e.code != NQX_E_NO_MEMORY) continue;
        try {
            const Entry again = e;
            push_error(again.code, again.function.c_str(), again.file.c_str(), again.line);
        } catch (const std::bad_alloc &) {
            push_error(NQX_E_NO_MEMORY, "", "", 0);
        }
        return;
    }
}

ApiScope::~ApiScope() {
    if (--api_depth == 0) surface_no_memory();
}


}  // namespace nqx

extern "C" {

void HEpush(nqx_error_t code, const char *function_name, const char *file_name,
            int32_t line) {
    nqx::push_error(code, function_name, file_name, line);
}

void HEprint(FILE *stream, int32_t level) {
    (void)level;  // every level prints the whole stack
    if (stream == nullptr) return;
    // In the order pushed: the failure that started it comes first.
    const auto *s = nqx::stack();
    if (s == nullptr) return;
    for (const auto &e : *s) {
        std::fprintf(stream, "NQX error %d: %s, in %s() [%s line %d]\n",
                     static_cast<int>(e.code), HEstring(e.code), e.function.c_str(),
                     e.file.c_str(), e.line);
    }
}

nqx_error_t HEvalue(int32_t level) {
    const auto *s = nqx::stack();
    if (s == nullptr || level < 1 || static_cast<size_t>(level) > s->size()) return NQX_E_NONE;
    return (*s)[s->size() - static_cast<size_t>(level)].code;
}

const char *HEstring(nqx_error_t code) {
    for (const auto &t : nqx::kTexts)
        if (t.code == code) return t.text;
    return "Unknown error";
}

void HEclear(void) {
    if (auto *s = nqx::stack()) s->clear();
}

}  // extern "C"
