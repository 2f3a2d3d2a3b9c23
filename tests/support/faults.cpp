/*
 * Runs a program as a child with the fault wrapper preloaded, handing it the fault through
 * environment variables, and captures what a file holds so that states can be compared. A clean
 * counting run gives the range of calls, a faulted run stops or fails at one of them, and
 * snapshots of the file before, after a complete run and after the faulted one go to the
 * comparison at the end. Nothing is shared between runs but the files themselves.
 */
#include "faults.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#ifndef NQX_FAULT_LIBRARY
#error "NQX_FAULT_LIBRARY must name the built fault-injection wrapper"
#endif

namespace nqxtest {
namespace {

// These strings must match the wrapper's own table exactly, because it skips a name it does not
// know and those calls would then go uncounted without an error.
const char *call_name(FaultCall c) {
    switch (c) {
    case FaultCall::write: return "write";
    case FaultCall::pwrite: return "pwrite";
    case FaultCall::ftruncate: return "ftruncate";
    case FaultCall::fsync: return "fsync";
    case FaultCall::open: return "open";
    case FaultCall::read: return "read";
    case FaultCall::pread: return "pread";
    case FaultCall::rename: return "rename";
    }
    return "";
}

// Write and pwrite give "write,pwrite"; an empty list gives an empty string, with which the
// wrapper counts nothing.
std::string call_list(const std::vector<FaultCall> &calls) {
    std::string s;
    for (FaultCall c : calls) s += (s.empty() ? "" : ",") + std::string(call_name(c));
    return s;
}

// The wrapper goes in front of everything; a sanitized program must be told
// that its runtime no longer comes first.
RunOptions with_wrapper(RunOptions options, const std::vector<FaultCall> &calls) {
    std::string asan = "verify_asan_link_order=0";
    // Options from this process's environment are kept in front, since the variable pushed below
    // carries a single value: "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
    if (const char *old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0')
        asan = std::string(old) + ":" + asan;
    // The parameter was taken by value, so these additions stay out of the caller's options and
    // one set can serve many runs.
    options.env.push_back({"LD_PRELOAD", NQX_FAULT_LIBRARY});
    options.env.push_back({"ASAN_OPTIONS", asan});
    options.env.push_back({"NQX_FAULT_CALLS", call_list(calls)});
    return options;
}

}  // namespace

std::vector<FaultCall> writes() { return {FaultCall::write, FaultCall::pwrite}; }
std::vector<FaultCall> reads() { return {FaultCall::read, FaultCall::pread}; }

RunResult run_program_with_fault(const std::string &program, const std::vector<std::string> &args,
                                 const Fault &fault, const RunOptions &options) {
    RunOptions o = with_wrapper(options, fault.calls);
    // With at 3 and count 2 the wrapper fails counted calls 3 and 4 and lets the fifth through; an
    // at of 0 would fail nothing.
    o.env.push_back({"NQX_FAULT_AT", std::to_string(fault.at)});
    o.env.push_back({"NQX_FAULT_COUNT", std::to_string(fault.count)});
    const char *kind = fault.kind == FaultKind::enospc   ? "ENOSPC"
                       : fault.kind == FaultKind::sigkill ? "SIGKILL"
                                                          : "EIO";
    o.env.push_back({"NQX_FAULT_ERROR", kind});
    return run_program_with(program, args, o);
}

// No failing position is set here, so the wrapper only counts. It writes the log from a
// destructor, which means a run that ends by a signal leaves the log empty and yields -1.
int64_t count_calls(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<FaultCall> &calls, const RunOptions &options, RunResult *result) {
    // This has to be a writable array, because mkstemp replaces the X characters in place.
    char log[] = "/tmp/nqx-fault-count-XXXXXX";
    int fd = mkstemp(log);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    RunOptions o = with_wrapper(options, calls);
    o.env.push_back({"NQX_FAULT_LOG", log});
    RunResult r = run_program_with(program, args, o);
    if (result != nullptr) *result = r;
    int64_t n = -1;
    std::ifstream in(log);
    // A failed extraction can store 0, which would pass for a run that made no counted calls.
    if (!(in >> n)) n = -1;
    unlink(log);
    return n;
}

RunResult run_program_with_file_limit(const std::string &program, const std::vector<std::string> &args,
                                      int64_t bytes, const RunOptions &options) {
    RunOptions o = options;
    o.file_limit = bytes;
    return run_program_with(program, args, o);
}

}  // namespace nqxtest

#include "nqx.h"

namespace nqxtest {

// Works in two passes: the directory walk gathers the names, then each element is read through an
// access of its own. A file that Hopen refuses returns with exists true and opens false.
ElementSnapshot snapshot_elements(const std::string &path) {
    ElementSnapshot s;
    s.exists = ::access(path.c_str(), F_OK) == 0;
    if (!s.exists) return s;
    int32_t fid = Hopen(path.c_str(), NQX_ACC_READ, 0);
    if (fid == -1) return s;
    std::vector<std::pair<uint16_t, uint16_t>> names;
    bool walked = true;
    // A walk that cannot start leaves `walked` true, so the file is not marked as damaged for that
    // alone.
    int32_t walk = Hstartread(fid, NQX_WILDCARD, NQX_WILDCARD);
    if (walk != -1) {
        do {
            uint16_t tag = 0, ref = 0;
            if (Hinquire(walk, nullptr, &tag, &ref, nullptr, nullptr, nullptr, nullptr, nullptr) == -1) {
                // Still listed: its (tag, ref) is known, and it will not read.
                walked = walked && tag != 0;
            }
            if (tag != NQX_TAG_NULL && tag != NQX_TAG_SPECIAL_DATA) names.emplace_back(tag, ref);
        } while (Hnextread(walk, NQX_WILDCARD, NQX_WILDCARD, NQX_SEEK_CUR) == 0);
        if (Hendaccess(walk) == -1) walked = false;
    }
    for (auto [tag, ref] : names) {
        std::optional<std::vector<uint8_t>> bytes;
        int32_t aid = Hstartread(fid, tag, ref);
        if (aid != -1) {
            std::vector<uint8_t> data;
            uint8_t buf[4096];
            bool ok = true;
            for (;;) {
                int32_t n = Hread(aid, static_cast<int32_t>(sizeof buf), buf);
                // An error part way drops the bytes already gathered, so a truncated read never
                // passes for the contents.
                if (n < 0) ok = false;
                if (n <= 0) break;
                data.insert(data.end(), buf, buf + n);
            }
            if (Hendaccess(aid) == -1) ok = false;
            if (ok) bytes = std::move(data);
        }
        // The key is stored even without bytes, which keeps an unreadable element distinct from a
        // missing one.
        s.elements[{tag, ref}] = std::move(bytes);
    }
    s.opens = walked && Hclose(fid) == 0;
    return s;
}

// Each element is judged by itself, so a mix passes: if a run changes A and adds B, then old A
// with new B is accepted. The first violation found is the one reported.
std::string old_or_new_contents(const ElementSnapshot &before, const ElementSnapshot &complete,
                                const ElementSnapshot &now) {
    auto name = [](std::pair<uint16_t, uint16_t> k) {
        return std::to_string(k.first) + "/" + std::to_string(k.second);
    };
    if (!now.exists) return before.exists ? "the file is gone" : "";
    if (!now.opens) return "the file does not open";
    for (const auto &[key, bytes] : now.elements) {
        if (!bytes) return "element " + name(key) + " does not read";
        auto old_it = before.elements.find(key);
        auto new_it = complete.elements.find(key);
        // `bytes` is known to hold a value here, so an element that was unreadable in the other
        // snapshot cannot match.
        bool is_old = old_it != before.elements.end() && old_it->second == bytes;
        bool is_new = new_it != complete.elements.end() && new_it->second == bytes;
        if (!is_old && !is_new)
            return "element " + name(key) + " reads neither its old nor its new contents (" +
                   std::to_string(bytes->size()) + " bytes)";
    }
    // An element may be missing if it was unreadable before or if the complete run removes it too.
    for (const auto &[key, bytes] : before.elements)
        if (bytes && now.elements.count(key) == 0 && complete.elements.count(key) != 0)
            return "element " + name(key) + " is lost";
    return "";
}

}  // namespace nqxtest
