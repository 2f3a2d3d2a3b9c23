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

const char *call_name(FaultCall c) {
    switch (c) {
    case FaultCall::write: return "write";
    case FaultCall::pwrite: return "pwrite";
    case FaultCall::ftruncate: return "ftruncate";
    case FaultCall::fsync: return "fsync";
    case FaultCall::open: return "open";
    }
    return "";
}

std::string call_list(const std::vector<FaultCall> &calls) {
    std::string s;
    for (FaultCall c : calls) s += (s.empty() ? "" : ",") + std::string(call_name(c));
    return s;
}

// The wrapper goes in front of everything; a sanitized program must be told
// that its runtime no longer comes first.
RunOptions with_wrapper(RunOptions options, const std::vector<FaultCall> &calls) {
    std::string asan = "verify_asan_link_order=0";
    if (const char *old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0')
        asan = std::string(old) + ":" + asan;
    options.env.push_back({"LD_PRELOAD", NQX_FAULT_LIBRARY});
    options.env.push_back({"ASAN_OPTIONS", asan});
    options.env.push_back({"NQX_FAULT_CALLS", call_list(calls)});
    return options;
}

}  // namespace

std::vector<FaultCall> writes() { return {FaultCall::write, FaultCall::pwrite}; }

RunResult run_program_with_fault(const std::string &program, const std::vector<std::string> &args,
                                 const Fault &fault, const RunOptions &options) {
    RunOptions o = with_wrapper(options, fault.calls);
    o.env.push_back({"NQX_FAULT_AT", std::to_string(fault.at)});
    o.env.push_back({"NQX_FAULT_COUNT", std::to_string(fault.count)});
    const char *kind = fault.kind == FaultKind::enospc   ? "ENOSPC"
                       : fault.kind == FaultKind::sigkill ? "SIGKILL"
                                                          : "EIO";
    o.env.push_back({"NQX_FAULT_ERROR", kind});
    return run_program_with(program, args, o);
}

int64_t count_calls(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<FaultCall> &calls, const RunOptions &options, RunResult *result) {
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
