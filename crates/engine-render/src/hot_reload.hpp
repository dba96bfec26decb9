#pragma once

#include <filesystem>
#include <utility>
#include <variant>

#include "engine_render/channel.hpp"
#include "engine_render/file_watcher.hpp"

namespace engine_render::gpu_assets {

// The store's event handler, run on the watcher's thread: it only forwards
// the paths of creations and modifications (renames included) into the
// channel; everything else, errors included, is dropped.
inline EventHandler make_change_forwarder(Sender<std::filesystem::path> sender) {
    return [sender = std::move(sender)](WatchResult result) {
        auto* event = std::get_if<WatchEvent>(&result);
        if (!event || (event->kind != EventKind::Create && event->kind != EventKind::Modify)) return;
        for (auto& path : event->paths) {
            // A failed send means the store is gone; nothing is waiting.
            (void)sender.send(std::move(path));
        }
    };
}

}  // namespace engine_render::gpu_assets
