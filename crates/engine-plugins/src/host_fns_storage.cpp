// The plugin's persistent key-value store.

#include "engine_plugins/guest_memory.hpp"
#include "host_fns_impl.hpp"

namespace engine_plugins::host {

void host_save(Caller& c, i32 key_ptr, i32 key_len, i32 val_ptr, i32 val_len) {
    PluginState& s = state(c);
    std::string key = read_string(c, key_ptr, key_len);
    std::string value = read_string(c, val_ptr, val_len);
    auto it = s.storage.find(key);
    if (it != s.storage.end()) {
        // An unchanged value must not make the client write the save file.
        if (it->second == value) return;
        it->second = std::move(value);
    } else {
        s.storage.emplace(std::move(key), std::move(value));
    }
    s.storage_dirty = true;
}

i32 host_load(Caller& c, i32 key_ptr, i32 key_len, i32 out_ptr, i32 out_cap) {
    const PluginState& s = state(c);
    auto it = s.storage.find(read_string(c, key_ptr, key_len));
    if (it == s.storage.end()) return -1;
    return static_cast<i32>(write_str(c, out_ptr, out_cap, it->second));
}

}  // namespace engine_plugins::host
