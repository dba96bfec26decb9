#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine_audio/audio.hpp"
#include "engine_platform/game.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "qv_client/save_files.hpp"

namespace qv_client {

// The client: runs the plugins every frame, carries out their sound
// requests on the audio engine and keeps their stores on disk.
class QvClient final : public engine_platform::Game {
public:
    QvClient(engine_audio::Audio audio, std::unique_ptr<engine_plugins::PluginHost> host, std::string manifest_path,
             std::string locale, float sfx_volume, float music_volume);
    // Collects the last changed stores and writes them.
    ~QvClient() override;
    QvClient(const QvClient&) = delete;
    QvClient& operator=(const QvClient&) = delete;

    // Loads the manifest's plugins, then restores every plugin's store.
    void init() override;
    void update(engine_core::FrameCtx& ctx) override;

    void save_settings() const;
    // Writes every waiting store; `pending_saves` is empty afterwards.
    void flush_saves();
    // Carries out and empties the plugin host's audio requests.
    void run_audio_requests();

    engine_audio::Audio audio;
    std::unique_ptr<engine_plugins::PluginHost> host;
    std::string manifest_path;
    std::string locale;
    std::chrono::steady_clock::time_point last_flush;
    std::map<std::string, Store> pending_saves;
    std::unordered_map<std::uint32_t, engine_audio::VoiceId> voices;
    float sfx_volume;
    float music_volume;
    bool loaded = false;

private:
    void collect_dirty_stores();
    std::vector<engine_plugins::AudioCmd> requests_;  // kept for its storage
};

}  // namespace qv_client
