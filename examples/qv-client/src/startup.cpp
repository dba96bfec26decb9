/*
 * Prepares the process before the client starts: it fixes the glibc mmap threshold, finds and
 * enters the directory holding assets/ and plugins/manifest.json, reads the locale table there and
 * picks the locale. enter_assets_root builds its candidates from the working directory and from
 * the executable's location, read from /proc/self/exe. It stops at the first candidate that
 * qualifies, so relative paths read later depend on it having run first.
 */
#include "qv_client/startup.hpp"

#include <system_error>

#include <malloc.h>
#include <unistd.h>

#include "engine_core/log.hpp"
#include "engine_platform/files.hpp"
#include "engine_platform/locales_file.hpp"

namespace qv_client {

namespace fs = std::filesystem;

void configure_heap() {
    // glibc's own start value; setting it also ends the dynamic adjustment
    // of the mmap and trim thresholds.
    constexpr int kMmapThreshold = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

// The order here is the search order: the working directory, then the executable's directory, its
// ../Resources and its parent. An executable path without a parent adds none of the last three.
std::vector<fs::path> assets_root_candidates(const std::optional<fs::path>& cwd, const std::optional<fs::path>& exe) {
    std::vector<fs::path> out;
    if (cwd) out.push_back(*cwd);
    if (exe && exe->has_parent_path()) {
        fs::path dir = exe->parent_path();
        out.push_back(dir);
        out.push_back(dir / ".." / "Resources");
        out.push_back(dir / "..");
    }
    return out;
}

// Errors count as absence, because the error_code overloads return false instead of throwing.
bool is_assets_root(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir / "assets", ec) && fs::is_regular_file(dir / "plugins" / "manifest.json", ec);
}

namespace {
std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<fs::path> working_dir() {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    if (ec) return std::nullopt;
    return p;
}
}  // namespace

std::optional<fs::path> enter_assets_root() {
    return enter_assets_root(assets_root_candidates(working_dir(), executable_path()));
}

std::optional<fs::path> enter_assets_root(const std::vector<fs::path>& candidates) {
    auto log = engine_core::log::get("qv_client");
    for (const fs::path& candidate : candidates) {
        if (!is_assets_root(candidate)) continue;
        std::error_code ec;
        fs::current_path(candidate, ec);
        // A failed change of directory ends the search rather than trying later candidates, and
        // the process stays where it was.
        if (ec) {
            log->warn("no pude entrar a {}: {}", candidate.string(), ec.message());
            return std::nullopt;
        }
        return candidate;
    }
    log->warn("no encontré assets/ ni plugins/manifest.json cerca del ejecutable; sigo desde el cwd");
    return std::nullopt;
}

// Picks the first offered choice among the forced locale, the saved one and the system's preferred
// language. A choice the table does not offer falls through to the next.
std::string choose_locale(const engine_core::i18n::Locales& locales, std::optional<std::string_view> forced,
                          std::string_view saved, std::optional<std::string_view> preferred) {
    auto offered = [&](std::string_view l) { return locales.has(l); };
    if (forced && offered(*forced)) return std::string(*forced);
    if (!saved.empty() && offered(saved)) return std::string(saved);
    if (preferred) {
        // Only the language part of the system locale is tried, lower-cased, so "pt_BR" gives "pt"
        // and "EN-us" gives "en".
        std::string base(preferred->substr(0, preferred->find_first_of("_-")));
        for (char& c : base)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!base.empty() && offered(base)) return base;
    }
    // The last resort is "es" when the table is empty, otherwise "en" if offered, else the table's
    // first language.
    if (locales.map.empty()) return "es";
    return offered("en") ? std::string("en") : locales.langs().front();
}

engine_core::i18n::Locales read_locale_table() {
    // This path is relative to the working directory, so the call belongs after enter_assets_root.
    // A missing file still returns a table instead of stopping startup.
    auto text = engine_platform::read_file("plugins/locales.json");
    if (!text) return engine_core::i18n::Locales("");
    return engine_platform::load_locales_json(*text);
}

}  // namespace qv_client
