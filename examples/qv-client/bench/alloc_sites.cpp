/*
 * Records the call stack of each allocation made while sampling is on, by installing observe as
 * the allocation observer, and then reports the most common allocation sites. Samples go into a
 * fixed static store, each tagged with whether it came from the thread that called start. report
 * later groups the stored stacks by their text, separately for that thread and for all others.
 * Calls go start, the measured work, stop, then report, and report empties the store for the next
 * run.
 */
#include "alloc_sites.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include "engine_core/testing/alloc_counter.hpp"

namespace qv_client_bench::alloc_sites {

namespace {

// At most 24 frames per stack and 40000 stacks are kept. g_next keeps counting past capacity, so
// report can tell that samples were dropped.
constexpr int max_depth = 24;
constexpr std::size_t max_samples = 40000;

struct Sample {
    void* pc[max_depth];
    int depth;
    bool first_thread;
};

// Static storage: taking a sample must not allocate.
Sample g_samples[max_samples];
std::atomic<std::size_t> g_next{0};
thread_local bool t_first_thread = false;

void observe() {
    // fetch_add gives each concurrent allocation its own slot index.
    std::size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
    if (i >= max_samples) return;
    Sample& s = g_samples[i];
    s.depth = backtrace(s.pc, max_depth);
    s.first_thread = t_first_thread;
}

// Builds "module+0xoffset symbol" from the module's base name and the pc's distance from the
// module's load base, e.g. a pc 0x1234 past that base gives "+0x1234". It returns "?" when dladdr
// finds no module.
std::string describe(void* pc) {
    Dl_info info{};
    if (!dladdr(pc, &info) || !info.dli_fname) return "?";
    const char* slash = std::strrchr(info.dli_fname, '/');
    std::string out = slash ? slash + 1 : info.dli_fname;
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pc) -
                                             reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    out += offset;
    if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // The raw mangled name is kept when demangling fails.
        std::string name = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        if (name.size() > 110) name = name.substr(0, 110) + "...";
        out += " " + name;
    }
    return out;
}

// The allocator's own frames and the sampler's: not where an allocation comes from.
bool is_allocator_frame(const std::string& d) {
    static const char* const names[] = {"alloc_sites", "count_one", " malloc", " calloc", " realloc",
                                        " aligned_alloc", " posix_memalign", "operator new", "libc.so"};
    for (const char* n : names)
        if (d.find(n) != std::string::npos) return true;
    return false;
}

// Keeps only the samples of the chosen thread kind and uses frames_shown frames of text as each
// stack's key. Identical keys are counted, and stacks_shown of them are printed, most common
// first, as rates per frame.
void print_sites(std::FILE* out, bool first_thread, int frames_shown, std::size_t stacks_shown, std::int64_t frames,
                 std::size_t taken) {
    std::map<std::string, std::size_t> counts;
    std::size_t total = 0;
    for (std::size_t i = 0; i < taken; ++i) {
        const Sample& s = g_samples[i];
        if (s.first_thread != first_thread) continue;
        ++total;
        // From the first frame past the allocator's entry point (the
        // counting hook's own frames have no exported names).
        int first = 1;
        // Frame 0 is observe itself. Among frames 1 to 5, first lands one past the last allocator
        // frame, e.g. allocator frames at 2 and 3 give first = 4.
        for (int f = 1; f < s.depth && f < 6; ++f)
            if (is_allocator_frame(describe(s.pc[f]))) first = f + 1;
        std::string key;
        for (int f = first; f < s.depth && f < first + frames_shown; ++f) key += "    " + describe(s.pc[f]) + "\n";
        ++counts[key];
    }
    std::vector<std::pair<std::size_t, std::string>> sorted;
    for (auto& [k, n] : counts) sorted.emplace_back(n, k);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::fprintf(out, "  %s: %zu allocations sampled, %.2f per frame\n", first_thread ? "frame thread" : "other threads",
                 total, static_cast<double>(total) / static_cast<double>(frames));
    for (std::size_t i = 0; i < sorted.size() && i < stacks_shown; ++i)
        std::fprintf(out, "  %.2f per frame:\n%s", static_cast<double>(sorted[i].first) / static_cast<double>(frames),
                     sorted[i].second.c_str());
}

}  // namespace

// Any value of the variable turns sampling on.
bool requested() { return std::getenv("QV_ALLOC_SITES") != nullptr; }

void start() {
    void* warm[4];
    backtrace(warm, 4);  // its first call loads the unwinder, which allocates
    // The flag marks only the calling thread, so its allocations are reported as the frame
    // thread's.
    t_first_thread = true;
    engine_core::testing::set_allocation_observer(observe);
}

// The observer is removed before the flag is cleared.
void stop() {
    engine_core::testing::set_allocation_observer(nullptr);
    t_first_thread = false;
}

void report(std::FILE* out, const char* title, std::int64_t frames) {
    // taken is capped at the store's capacity; a count past capacity means later allocations were
    // not recorded.
    std::size_t taken = std::min(g_next.load(), max_samples);
    std::fprintf(out, "allocation sites of %s over %lld frames%s:\n", title, static_cast<long long>(frames),
                 g_next.load() > max_samples ? " (sample store full: later ones dropped)" : "");
    // The frame thread gets deeper stacks (12 frames) and up to 200 sites, the other threads 6
    // frames and 20 sites.
    print_sites(out, true, 12, 200, frames, taken);
    print_sites(out, false, 6, 20, frames, taken);
    // Resetting the index lets the next run overwrite the store from its start.
    g_next.store(0);
}

}  // namespace qv_client_bench::alloc_sites
