#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace engine_plugins {

// The whole file, or false with the system's description of the failure.
bool read_whole_file(const std::filesystem::path& path, std::string& out, std::string& error);

// The same for a file that must be a regular file of at most `max_bytes`,
// checked on the open file before anything is read: a device, a pipe or a
// huge file is refused at once.
bool read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& out,
                       std::string& error);

bool is_valid_utf8(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters
// escaped, the way paths appear in log lines.
std::string debug_quoted(std::string_view text);

}  // namespace engine_plugins
