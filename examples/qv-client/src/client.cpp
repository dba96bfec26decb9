/*
 * Drives the plugin host once loaded, carrying out its sound requests and persisting plugin stores
 * and settings. init must run first: it loads the manifest, restores each plugin's saved store and
 * sets `loaded`, and update does nothing until then. Each frame, update runs the host, points the
 * listener at the camera, plays the queued audio, then gathers changed stores into
 * `pending_saves`. That map is written at most every two seconds, and in full at destruction.
 * `voices` links plugin loop handles to engine voices so later move and stop requests can find
 * them.
 */
#include "qv_client/client.hpp"

#include <type_traits>
#include <variant>

#include "engine_core/log.hpp"
#include "qv_client/settings.hpp"

namespace qv_client {

QvClient::QvClient(engine_audio::Audio a, std::unique_ptr<engine_plugins::PluginHost> h, std::string manifest,
                   std::string loc, float sfx, float music)
    : audio(std::move(a)), host(std::move(h)), manifest_path(std::move(manifest)), locale(std::move(loc)),
      last_flush(std::chrono::steady_clock::now()), sfx_volume(sfx), music_volume(music) {}

QvClient::~QvClient() {
    // Collecting first catches changes made since the last frame's collection, so they are written
    // too.
    collect_dirty_stores();
    flush_saves();
    // The plugin host goes before the audio engine.
    host.reset();
}

void QvClient::save_settings() const { write_settings(locale, sfx_volume, music_volume); }

void QvClient::init() {
    host->load_manifest(manifest_path);
    std::size_t active = 0;
    for (const auto& p : host->plugins)
        if (!p.disabled) ++active;
    if (active == 0)
        engine_core::log::get("qv_client")->warn("no se cargó ninguna feature (¿compilaste los plugins a dist/?)");
    // A plugin's storage is replaced, not merged. A missing save file gives an empty store and so
    // empties it.
    for (const std::string& id : host->plugin_ids()) {
        Store restored = read_store(id);
        for (auto& p : host->plugins) {
            if (p.id != id) continue;
            auto& state = p.store.state();
            state.storage.clear();
            for (auto& [k, v] : restored) state.storage.emplace(k, std::move(v));
            // Cleared so the restored data is not reported as changed and written straight back.
            state.storage_dirty = false;
            break;
        }
    }
    loaded = true;
}

void QvClient::collect_dirty_stores() {
    if (!host) return;
    for (auto& [id, store] : host->take_dirty_storage()) {
        // The newest store replaces any waiting one for the same plugin: two changes within two
        // seconds cause one write.
        Store& waiting = pending_saves[id];
        waiting.clear();
        for (auto& [k, v] : store) waiting.emplace(std::move(k), std::move(v));
    }
}

void QvClient::flush_saves() {
    // The moved-from map is cleared because its state after a move is unspecified. Stores whose
    // write fails are not put back.
    auto waiting = std::move(pending_saves);
    pending_saves.clear();
    for (const auto& [id, store] : waiting) write_store(id, store);
    // Reset even when nothing was waiting, which restarts the two-second wait.
    last_flush = std::chrono::steady_clock::now();
}

void QvClient::run_audio_requests() {
    // requests_ is empty here: swapping hands its storage to the host's queue.
    std::swap(requests_, host->audio_queue);
    for (auto& request : requests_) {
        std::visit(
            [&](auto& r) {
                using T = std::decay_t<decltype(r)>;
                using engine_plugins::AudioCmd;
                if constexpr (std::is_same_v<T, AudioCmd::PlaySound>) {
                    audio.play(r.name);
                } else if constexpr (std::is_same_v<T, AudioCmd::PlaySoundAt>) {
                    audio.play_at(r.name, r.pos, false);
                } else if constexpr (std::is_same_v<T, AudioCmd::PlayLoopAt>) {
                    // A handle reused for a new loop stops its old voice first, so one handle
                    // never keeps two voices. If play_at returns no id, the handle stays unmapped.
                    if (auto it = voices.find(r.handle); it != voices.end()) {
                        audio.send(engine_audio::Cmd::Stop{it->second});
                        voices.erase(it);
                    }
                    if (auto id = audio.play_at(r.name, r.pos, true)) voices[r.handle] = *id;
                } else if constexpr (std::is_same_v<T, AudioCmd::MoveSound>) {
                    // Move and stop requests for unknown or already stopped handles do nothing.
                    if (auto it = voices.find(r.handle); it != voices.end())
                        audio.set_voice(it->second, r.pos, r.occlusion);
                } else if constexpr (std::is_same_v<T, AudioCmd::StopSound>) {
                    if (auto it = voices.find(r.handle); it != voices.end()) {
                        audio.send(engine_audio::Cmd::Stop{it->second});
                        voices.erase(it);
                    }
                } else if constexpr (std::is_same_v<T, AudioCmd::PlayMusic>) {
                    audio.play_music(r.name);
                } else if constexpr (std::is_same_v<T, AudioCmd::SetVolume>) {
                    sfx_volume = r.sfx;
                    music_volume = r.music;
                    audio.set_volumes(r.sfx, r.music);
                    // Every SetVolume request rewrites the settings file at once, not on the
                    // two-second schedule.
                    host->volumes = {r.sfx, r.music};
                    save_settings();
                }
            },
            request.cmd);
    }
    // Keep the strings' storage out of the host's queue; drop their contents.
    requests_.clear();
}

void QvClient::update(engine_core::FrameCtx& ctx) {
    if (!loaded) return;
    // A language change made through ctx is saved immediately.
    if (ctx.locale != locale) {
        locale.assign(ctx.locale);
        save_settings();
    }
    host->update(ctx);
    const auto& cam = ctx.render_list.camera;
    // The forward direction is target minus eye, not normalised here.
    audio.set_listener(cam.eye, cam.target - cam.eye, cam.up);
    run_audio_requests();
    collect_dirty_stores();
    // A plugin that changes its store every frame is written about once every two seconds; the
    // destructor writes whatever is still waiting.
    if (!pending_saves.empty() &&
        std::chrono::steady_clock::now() - last_flush > std::chrono::duration<double>(2.0))
        flush_saves();
}

}  // namespace qv_client
