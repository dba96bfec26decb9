#pragma once

#include <cstdint>
#include <cstdio>

namespace qv_client_bench {

// With QV_ALLOC_SITES set in the environment: samples the call stack of
// every heap allocation made between start() and stop(), on any thread;
// report() prints the commonest stacks, those of the thread that called
// start() apart from the others', and begins a new sample. Frames print as
// module+offset (for addr2line) and the nearest exported symbol, so link the
// benchmark with its symbols exported.
namespace alloc_sites {

bool requested();
void start();
void stop();
void report(std::FILE* out, const char* title, std::int64_t frames);

}  // namespace alloc_sites

}  // namespace qv_client_bench
