/*
 * Loads textures by path. The id is cached under the path as given and, when the file resolves,
 * under its canonical path in the hot-reload map, whose directory is then watched.
 */
#include <filesystem>
#include <system_error>
#include <variant>

#include "engine_render/gpu_assets.hpp"
#include "gpu_assets_log.hpp"
#include "image_decode.hpp"

namespace engine_render::gpu_assets {

TextureId GpuAssets::load_texture(std::string_view path) {
    // A path seen before returns its cached id. This includes white after a failed decode, so
    // load_texture neither retries nor logs that path again.
    if (auto hit = names.find(path); hit != names.end()) return hit->second;

    TextureId id = white;
    auto decoded = decode_image_file(std::filesystem::path(path));
    if (auto* image = std::get_if<DecodedImage>(&decoded)) {
        id = alloc_texture(make_texture_sampled(image->width, image->height, image->rgba, linear_sampler));
    } else {
        log()->error("no se pudo cargar textura {}: {}. Uso blanco.", path, std::get<std::string>(decoded));
    }
    names.emplace(std::string(path), id);

    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
    // A path that cannot be made canonical keeps its cached id but is never watched.
    if (ec) return id;
    paths.insert_or_assign(canonical.string(), id);
    watch_directory_of(canonical);
    return id;
}

void GpuAssets::watch_directory_of(const std::filesystem::path& canonical) {
    if (!hot_reload || !canonical.has_parent_path()) return;
    std::filesystem::path dir = canonical.parent_path();
    // A directory is tried once: after a failed registration it stays in the
    // set, so the warning is not repeated.
    if (!hot_reload->watched.insert(dir.string()).second) return;
    if (auto err = hot_reload->watcher.watch(dir)) log()->warn("no se pudo watchear {}: {}", dir.string(), *err);
}

}  // namespace engine_render::gpu_assets
