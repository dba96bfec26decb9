#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine_platform {

// The whole content of a file, or none when it cannot be read; then `error`,
// when given, receives the system's description of the failure.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error = nullptr);

// "No such file or directory (os error 2)": the system's text for errno `err`.
std::string system_error_text(int err);

// Replaces the file's content atomically: the bytes go to a temporary file in
// the same directory, which is flushed to disk and renamed over the target,
// so a crash never leaves a truncated file. A symbolic link is followed to
// the file it names, which is the one replaced (the temporary file goes
// beside it), so the link stays; an existing file keeps its mode. Returns the
// system error text on failure, none on success.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace engine_platform
