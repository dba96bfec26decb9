#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_core/i18n.hpp"

namespace qv_client {

// Keeps large blocks out of the heap: glibc raises its mmap threshold to
// the size of every large block freed, up to 32 MiB, after which
// window-sized buffers (depth, eye and swapchain images) come from the heap,
// and each new window size leaves the old ones' holes behind. The threshold
// stays at its start value instead, so such blocks are always mapped and
// given back when freed.
void configure_heap();

// The places where the assets root may be, in the order they are tried: the
// working directory, the executable's directory, its ../Resources and its
// parent. Joins are literal; nothing is normalised.
std::vector<std::filesystem::path> assets_root_candidates(const std::optional<std::filesystem::path>& cwd,
                                                          const std::optional<std::filesystem::path>& exe);

// Whether `dir` holds a directory "assets" and a regular file
// "plugins/manifest.json" (symbolic links followed).
bool is_assets_root(const std::filesystem::path& dir);

// Makes the first candidate that is an assets root the working directory,
// logging the two warnings when it cannot. Returns the directory entered.
std::optional<std::filesystem::path> enter_assets_root(const std::vector<std::filesystem::path>& candidates);
// The same with the candidates of this process (working and executable directory).
std::optional<std::filesystem::path> enter_assets_root();

// The UI language: QV_LOCALE, then the saved language, then the first
// preferred locale cut at '_' or '-' and lower-cased, then "en", then the
// first language in sorted order, then "es" for an empty table.
std::string choose_locale(const engine_core::i18n::Locales& locales, std::optional<std::string_view> forced,
                          std::string_view saved, std::optional<std::string_view> preferred);

// Reads plugins/locales.json relative to the working directory; an
// unreadable file gives an empty table with an empty fallback.
engine_core::i18n::Locales read_locale_table();

}  // namespace qv_client
