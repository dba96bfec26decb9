// Reading the manifest and loading its enabled entries.

#include <spdlog/logger.h>

#include "engine_plugins/manifest.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "file_io.hpp"
#include "plugin_log.hpp"

namespace engine_plugins {

// Each failure is logged and ends the load, except a module that cannot be read, which is logged
// and skipped so that later entries still load. Entries with enabled false are never read. The
// text must pass the UTF-8 check before it is parsed.
void PluginHost::load_manifest(const std::filesystem::path& path) {
    const auto& log = plugin_logger();
    std::string text;
    std::string error;
    if (!read_whole_file(path, text, error)) {
        log->error("no se pudo leer el manifest {}: {}", debug_quoted(path.string()), error);
        return;
    }
    if (!is_valid_utf8(text)) {
        log->error("no se pudo leer el manifest {}: {}", debug_quoted(path.string()), "stream did not contain valid UTF-8");
        return;
    }
    auto decoded = Manifest::parse(text);
    if (const auto* message = std::get_if<std::string>(&decoded)) {
        log->error("manifest inválido: {}", *message);
        return;
    }
    const Manifest& manifest = std::get<Manifest>(decoded);

    // Module paths are relative to the manifest's directory; a bare file name
    // has none and resolves against the working directory.
    std::filesystem::path base = path.parent_path();
    // A path with a root but no relative part, such as "/", gets the working directory as its
    // base.
    if (path.has_root_path() && !path.has_relative_path()) base = ".";

    for (const FeatureEntry& entry : manifest.features) {
        if (!entry.enabled) continue;
        // An empty base keeps the entry's path as written; std::filesystem's / also returns an
        // absolute entry path unchanged.
        const std::filesystem::path module_path = base.empty() ? std::filesystem::path(entry.wasm) : base / entry.wasm;
        std::string bytes;
        if (!read_regular_file(module_path, wasm::MAX_MODULE_BYTES, bytes, error)) {
            log->error("no se pudo leer el wasm {}: {}", debug_quoted(module_path.string()), error);
            continue;
        }
        load_plugin(entry.id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                            bytes.size()));
    }
}

}  // namespace engine_plugins
