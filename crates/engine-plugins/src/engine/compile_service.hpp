#pragma once

// The runtime's side of the compile process: one child process, started
// when the first compile is asked for, serves every module of this process
// in the order they ask. The child runs under limits the kernel enforces
// (address space, processor time per request, a lower priority, no
// descriptors but its own), and is killed the moment its work is no longer
// wanted: a job abandoned while it runs, or the process ending. A thread of
// ours talks to it; that thread never runs a compiler, so nothing here ever
// waits for LLVM. What the child sends back is checked and linked by
// code_loader before any of it runs.
//
// A child that crashes, hangs, exceeds a limit or answers nonsense fails
// the job it was doing, with the reason; the next job starts a new child, a
// few times at most.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../jit/compile_protocol.hpp"
#include "../jit/compiled_code.hpp"

namespace engine_plugins::wasm::jit::detail {

struct CompileJob;

// How a job ended.
struct CompileOutcome {
    std::shared_ptr<const CompiledCode> code;  // null when it failed
    std::string failure;                       // why, when it did
    bool unsupported = false;                  // the compiler does not take the module
};

class CompileService {
public:
    struct Settings {
        // The compiler's executable; empty: found beside this program or in the build.
        std::string program;
        std::uint64_t address_space = 2ull << 30;
        std::uint64_t cpu_seconds = 30;  // per request
        // A child whose processor time does not grow for this long while it
        // owes an answer is taken for hung.
        std::uint64_t idle_seconds = 60;
        int nice = 10;
        // New children started after one failed, over the process's life.
        unsigned restarts = 3;
    };

    // The one service of this process, made on first use.
    static CompileService& instance();

    // Queues a compile of `request` (its module named by `module_key`, whose
    // binary is `module`) for a module of `nfuncs` functions.
    std::shared_ptr<CompileJob> submit(std::uint64_t module_key,
                                       std::shared_ptr<const std::vector<std::uint8_t>> module,
                                       CompileRequest request, std::size_t nfuncs);
    // Starts the compile process, when it is not running, and hands it the
    // module, so that the first compile asked for later starts at once.
    void prepare(std::uint64_t module_key, std::shared_ptr<const std::vector<std::uint8_t>> module);
    // Whether the job has ended; then its outcome.
    bool done(const CompileJob& job) const;
    const CompileOutcome& outcome(const CompileJob& job) const;
    // Waits for the job to end.
    void wait(CompileJob& job);
    // Its outcome is not wanted: it leaves the queue, or its child is killed
    // while it runs. Never waits.
    void abandon(CompileJob& job);
    // The module of this key will not be compiled again.
    void forget(std::uint64_t module_key);
    // A unique key for a module.
    std::uint64_t new_module_key();

    // For tests: the settings children are started with from now on, the
    // running child, if any, that child while it works on a compile, and
    // whether nothing is queued or being done.
    void configure(const Settings& settings);
    Settings settings() const;
    pid_t child() const;
    pid_t compiling_child() const;
    bool idle() const;

    struct Impl;

private:
    CompileService();
    Impl* impl_;
};

// The processor time a process has used, in seconds.
double cpu_seconds_of(pid_t pid);

}  // namespace engine_plugins::wasm::jit::detail
