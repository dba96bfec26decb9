// What one call may queue: every request counts, and so do the bytes it
// copies out of guest memory.

#include <string>

#include "engine_plugins/guest_memory.hpp"
#include "host_fns_impl.hpp"

namespace engine_plugins::host {

bool refuse(Caller& c, std::uint64_t bytes) {
    if (!c.ok()) return false;
    const PluginState& s = state(c);
    if (s.call_requests >= MAX_QUEUED_REQUESTS) {
        c.fail_resource_limit("more than " + std::to_string(MAX_QUEUED_REQUESTS) + " requests queued in one call");
    } else if (bytes > MAX_QUEUED_BYTES - s.call_bytes) {
        c.fail_resource_limit("more than " + std::to_string(MAX_QUEUED_BYTES >> 20) +
                              " MiB copied from guest memory in one call");
    }
    return false;
}

std::uint64_t text_bytes(const Caller& c, i32 ptr, i32 len) {
    if (len <= 0) return 0;
    return guest_range(c, ptr, static_cast<std::uint64_t>(len)) ? static_cast<std::uint64_t>(len) : 0;
}

bool admit_text(Caller& c, i32 ptr, i32 len, std::string& out) {
    out.clear();
    if (!admit(c, text_bytes(c, ptr, len))) return false;
    read_string_into(c, ptr, len, out);
    return c.ok();
}

}  // namespace engine_plugins::host
