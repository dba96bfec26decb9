/*
 * Reloads textures whose source files change on disk. init_hot_reload, called from the GpuAssets
 * constructor, connects a file watcher to a channel; if the watcher cannot be created, a warning
 * is logged and hot reload stays off. poll_hot_reload drains the channel without blocking,
 * canonicalises each path and looks it up in the paths map. It then decodes the file again and
 * replaces the texture in the same slot, so every existing id shows the new picture.
 */
#include "hot_reload.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "engine_render/gpu_assets.hpp"
#include "gpu_assets_log.hpp"
#include "image_decode.hpp"

namespace engine_render::gpu_assets {

void GpuAssets::init_hot_reload() {
    auto [sender, receiver] = unbounded_channel<std::filesystem::path>();
    std::string error;
    auto watcher = FileWatcher::create(make_change_forwarder(std::move(sender)), error);
    if (!watcher) {
        log()->warn("hot-reload deshabilitado: {}", error);
        return;  // the channel goes with this scope
    }
    hot_reload.emplace(HotReload{std::move(*watcher), std::move(receiver), {}});
}

void GpuAssets::poll_hot_reload() {
    if (!hot_reload) return;
    auto first = hot_reload->changes.try_recv();
    if (!first) return;  // the every-frame case: one non-blocking receive

    std::vector<std::filesystem::path> changed;
    for (auto path = std::move(first); path; path = hot_reload->changes.try_recv()) {
        std::error_code ec;
        // Paths that cannot be canonicalised, such as deleted files, are dropped. The rest are
        // compared to the paths map as canonical strings.
        auto canonical = std::filesystem::canonical(*path, ec);
        if (!ec) changed.push_back(std::move(canonical));
    }

    for (const auto& canonical : changed) {
        const std::string key = canonical.string();
        auto it = paths.find(key);
        if (it == paths.end()) continue;
        const TextureId id = it->second;
        // White stands in for every texture that failed to load; it never changes.
        if (id == white || id >= textures.size()) continue;
        auto decoded = decode_image_file(canonical);
        if (auto* err = std::get_if<std::string>(&decoded)) {
            log()->warn("hot-reload falló {}: {}", key, *err);
            continue;
        }
        const auto& image = std::get<DecodedImage>(decoded);
        // The new texture replaces the old one in place and keeps its id. If decoding fails, the
        // step above keeps the old texture.
        textures[id] = make_texture_sampled(image.width, image.height, image.rgba, linear_sampler);
        log()->info("hot-reload: {}", key);
    }
}

}  // namespace engine_render::gpu_assets
