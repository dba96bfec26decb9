#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace engine_platform {

// The per-user configuration directory: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config; none when neither is usable.
std::optional<std::filesystem::path> config_dir();

// The user's preferred locales, most preferred first, from LANGUAGE (a
// colon-separated list), LC_ALL, LC_MESSAGES and LANG, in that order of
// precedence. Encodings and modifiers are cut ("de_DE.UTF-8@euro" gives
// "de_DE"); "C" and "POSIX" name no language and are left out.
std::vector<std::string> preferred_locales();

}  // namespace engine_platform
