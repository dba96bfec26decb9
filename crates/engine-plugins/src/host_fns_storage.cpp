// The plugin's persistent key-value store.

#include <spdlog/logger.h>

#include "engine_plugins/guest_memory.hpp"
#include "host_fns_impl.hpp"
#include "plugin_log.hpp"

namespace engine_plugins::host {

namespace {

std::uint64_t count_storage_bytes(const Storage& storage) {
    std::uint64_t n = 0;
    for (const auto& [key, value] : storage) n += key.size() + value.size();
    return n;
}

// A full store refuses the save; saving never traps.
void refuse_save(PluginState& s) {
    if (s.storage_full_warned) return;
    s.storage_full_warned = true;
    plugin_logger()->warn("plugin '{}': almacén lleno (más de {} bytes); host_save no guarda nada", s.plugin_id,
                          MAX_STORE_BYTES);
}

}  // namespace

void host_save(Caller& c, i32 key_ptr, i32 key_len, i32 val_ptr, i32 val_len) {
    PluginState& s = state(c);
    // Refused before anything is copied: a key or value alone may not pass the bound.
    if (text_bytes(c, key_ptr, key_len) + text_bytes(c, val_ptr, val_len) > MAX_STORE_BYTES) {
        refuse_save(s);
        return;
    }
    std::string key = read_string(c, key_ptr, key_len);
    std::string value = read_string(c, val_ptr, val_len);
    if (!c.ok()) return;
    if (!s.storage_bytes) s.storage_bytes = count_storage_bytes(s.storage);
    auto it = s.storage.find(key);
    const std::uint64_t old_size = it == s.storage.end() ? 0 : it->first.size() + it->second.size();
    const std::uint64_t new_total = *s.storage_bytes - old_size + key.size() + value.size();
    if (new_total > MAX_STORE_BYTES) {
        refuse_save(s);
        return;
    }
    if (it != s.storage.end()) {
        // An unchanged value must not make the client write the save file.
        if (it->second == value) return;
        it->second = std::move(value);
    } else {
        s.storage.emplace(std::move(key), std::move(value));
    }
    s.storage_bytes = new_total;
    s.storage_dirty = true;
}

i32 host_load(Caller& c, i32 key_ptr, i32 key_len, i32 out_ptr, i32 out_cap) {
    const PluginState& s = state(c);
    auto it = s.storage.find(read_string(c, key_ptr, key_len));
    if (it == s.storage.end()) return -1;
    return static_cast<i32>(write_str(c, out_ptr, out_cap, it->second));
}

}  // namespace engine_plugins::host
