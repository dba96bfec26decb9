#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv_client {

using Store = std::map<std::string, std::string>;

// Every character other than an ASCII letter, digit or '-' becomes one '_'
// (a multi-byte UTF-8 character counts as one character).
std::string sanitize_plugin_id(std::string_view id);

// <config dir>/quorvane/save/<sanitised id>.json, or none without a config
// directory.
std::optional<std::filesystem::path> plugin_storage_path(std::string_view id);

// Compact JSON object, members in ascending byte order of their keys, every
// value a string.
std::string store_json(const Store& store);

// Only the string members of a root object; anything else is empty.
Store parse_store(std::string_view text);

// Reads a plugin's save file; missing or unusable files give an empty store.
Store read_store(std::string_view id);

// Writes a plugin's save file atomically; failures are logged.
void write_store(std::string_view id, const Store& store);

}  // namespace qv_client
