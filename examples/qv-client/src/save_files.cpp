/*
 * Maps each plugin id to a JSON file under the user's config directory and converts a plugin's
 * string-to-string store to and from that file. read_store and write_store both resolve the path
 * through sanitize_plugin_id, so a plugin reads back what it wrote. When no config directory is
 * known, both do nothing. Stores are written as compact JSON in key order, and reading returns an
 * empty or partial store for bad files rather than failing.
 */
#include "qv_client/save_files.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "engine_core/log.hpp"
#include "engine_platform/files.hpp"
#include "engine_platform/user_dirs.hpp"

namespace qv_client {

// Keeps ASCII letters, digits and '-' and turns every other byte into '_'. A UTF-8 lead byte also
// swallows its continuation bytes, so one multi-byte character gives one '_'. For example "my
// saver" becomes "my_saver" and the two-byte "é" becomes a single '_'. Distinct ids can share a
// name: "a b" and "a.b" both give "a_b".
std::string sanitize_plugin_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (std::size_t i = 0; i < id.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            out += static_cast<char>(c);
            continue;
        }
        out += '_';
        // Skip the continuation bytes of a multi-byte character.
        if (c >= 0xC0) {
            while (i + 1 < id.size() && (static_cast<unsigned char>(id[i + 1]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

std::optional<std::filesystem::path> plugin_storage_path(std::string_view id) {
    const std::string name = sanitize_plugin_id(id) + ".json";
    auto dir = engine_platform::config_dir();
    if (!dir) return std::nullopt;
    return *dir / "quorvane" / "save" / name;
}

namespace {
void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}
}  // namespace

std::string store_json(const Store& store) {
    // std::map over std::string already iterates in byte order.
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : store) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_json_string(out, v);
    }
    out += '}';
    return out;
}

// Parses without exceptions. Text that is not JSON, or not an object, yields an empty store, and
// members whose values are not strings are dropped, so {"old":"1","n":2} restores only old.
Store parse_store(std::string_view text) {
    Store store;
    auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return store;
    for (const auto& [k, v] : doc.items())
        if (v.is_string()) store[k] = v.get<std::string>();
    return store;
}

// A missing config directory and an unreadable file both give an empty store, the same result as a
// first run.
Store read_store(std::string_view id) {
    auto path = plugin_storage_path(id);
    if (!path) return {};
    auto text = engine_platform::read_file(*path);
    if (!text) return {};
    return parse_store(*text);
}

// Without a config directory nothing is written and nothing is logged.
void write_store(std::string_view id, const Store& store) {
    auto path = plugin_storage_path(id);
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);  // the write reports failures
    if (auto err = engine_platform::write_file_atomic(*path, store_json(store)))
        engine_core::log::get("qv_client")->warn("no se pudo guardar {}: {}", path->string(), *err);
}

}  // namespace qv_client
