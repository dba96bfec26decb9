#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <glm/vec3.hpp>

#include "engine_audio/cmd.hpp"
#include "engine_audio/mixer.hpp"
#include "engine_audio/output.hpp"
#include "engine_audio/sample.hpp"

namespace engine_audio {

// Hash for string keys that can be looked up with a string_view.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The game side of the audio subsystem, used from the main thread only. It
// never touches sample data in real time: it loads and caches sounds, hands
// out voice ids and sends commands to the mixer on the output thread.
// Creating it never fails; without a usable output it accepts every call and
// discards the commands.
class Audio {
public:
    // Opens the default output device through SDL.
    static Audio create();
    static Audio create(OutputHost& host);

    Audio(Audio&&) noexcept = default;
    // Stops the old stream before anything else is replaced.
    Audio& operator=(Audio&& other) noexcept;
    ~Audio() = default;

    // A 2-D one-shot on the effects bus; none when the sound cannot be loaded.
    std::optional<VoiceId> play(std::string_view name);
    // A positioned sound on the effects bus; none when it cannot be loaded.
    std::optional<VoiceId> play_at(std::string_view name, glm::vec3 position, bool looped);
    // Switches the music track; the current name again changes nothing.
    void play_music(std::string_view name);
    // Clamps both into [0, 1] (NaN becomes 0).
    void set_volumes(float effects, float music);
    void set_listener(glm::vec3 position, glm::vec3 forward, glm::vec3 up);
    void set_voice(VoiceId id, glm::vec3 position, float occlusion);
    // Sends when enabled; a send to a vanished mixer is ignored.
    void send(Cmd cmd);
    // The shared decoded sound, loading it on first use; null when it fails.
    std::shared_ptr<const Sample> sample(std::string_view name);
    // Makes sure the name is either cached or remembered as failed. A name is
    // a path relative to the working directory, the assets root; nothing
    // outside it is read.
    void load(std::string_view name);

    std::optional<CmdSender> tx;  // none when disabled
    std::optional<std::pair<std::string, VoiceId>> music;
    std::unordered_map<std::string, std::shared_ptr<const Sample>, NameHash, std::equal_to<>> samples;
    std::unordered_set<std::string, NameHash, std::equal_to<>> failed;
    // Declared after the cache so that it is destroyed first: the mixer then
    // goes away on this thread, after the output thread has stopped, and the
    // last reference to a sample is never dropped on the output thread.
    std::unique_ptr<OutputStream> stream;  // none when disabled
    std::uint64_t next_id = 1;
    Listener listener;
    Volumes volumes;

private:
    Audio() = default;
    VoiceId take_id() { return ++next_id; }
};

// The data and error callbacks of an output stream, with the mixer they own.
class MixerCallback final : public StreamHandler {
public:
    MixerCallback(Mixer mixer, std::uint16_t channels) : mixer(std::move(mixer)), channels(channels) {}
    void data(std::span<float> out) override { data_callback_f32(mixer, channels, out); }
    void data(std::span<std::int16_t> out) override { data_callback_i16(mixer, channels, out); }
    void error(std::string_view text) override { error_callback(text); }

    Mixer mixer;
    std::uint16_t channels;
};

}  // namespace engine_audio
