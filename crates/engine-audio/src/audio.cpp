/*
 * Implements the game-side Audio: it opens an output stream whose handler owns a Mixer, keeps the
 * sending end of the command channel, and turns play, music, volume, listener and voice calls into
 * commands after checking their input. Sounds are read and decoded on first use into a shared
 * cache. Names that fail are remembered so they are never read again. Any failure while opening
 * the output leaves tx and stream empty; send then drops every command, while loading and id
 * handout still work.
 */
#include "engine_audio/audio.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>
#include <system_error>
#include <vector>

#include <glm/geometric.hpp>

#include "engine_core/log.hpp"
#include "sound_file.hpp"

namespace engine_audio {

namespace {
bool all_finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
}  // namespace


namespace {

std::shared_ptr<spdlog::logger> logger() { return engine_core::log::get("engine_audio"); }

float length(glm::vec3 v) { return std::sqrt(glm::dot(v, v)); }

}  // namespace

Audio Audio::create() {
    auto host = sdl_output_host();
    return create(*host);
}

Audio Audio::create(OutputHost& host) {
    Audio audio;
    // Each failure path logs and returns the object with neither tx nor stream set, which is what
    // makes it disabled.
    auto fail = [&](const std::string& text) {
        logger()->warn("audio deshabilitado: {}", text);
        return std::move(audio);
    };

    auto device = host.default_output_device();
    if (!device) return fail("no hay dispositivo de salida");

    auto config_or = device->default_output_config();
    if (auto* e = std::get_if<std::string>(&config_or)) return fail(*e);
    const OutputConfig config = std::get<OutputConfig>(config_or);
    // With zero channels the data callback would write nothing.
    if (config.channels == 0) return fail("dispositivo sin canales");

    auto [tx, rx] = make_channel();
    auto callback = std::make_unique<MixerCallback>(Mixer(std::move(rx), static_cast<float>(config.sample_rate)),
                                                    config.channels);
    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16) {
        // Dropping the mixer leaves the channel without a receiver.
        return fail(fmt::format("formato de muestra no soportado: {}", short_name(config.format)));
    }
    auto stream_or = device->build_output_stream(config, std::move(callback));
    if (auto* e = std::get_if<std::string>(&stream_or)) return fail(*e);
    auto stream = std::move(std::get<std::unique_ptr<OutputStream>>(stream_or));

    // Playback starts only after the build succeeded. tx and stream are stored together, so the
    // object is either fully enabled or fully disabled.
    stream->play();
    logger()->info("audio: {} Hz, {} canales, mezclador binaural propio", config.sample_rate, config.channels);
    audio.tx = std::move(tx);
    audio.stream = std::move(stream);
    return audio;
}

// Dropping the old stream first stops its callbacks and destroys its mixer and voices on this
// thread. The old cache still holds the same samples at that point, so no sample is released on
// the output thread.
Audio& Audio::operator=(Audio&& other) noexcept {
    if (this != &other) {
        stream.reset();
        tx = std::move(other.tx);
        music = std::move(other.music);
        samples = std::move(other.samples);
        failed = std::move(other.failed);
        stream = std::move(other.stream);
        next_id = other.next_id;
        listener = other.listener;
        volumes = other.volumes;
    }
    return *this;
}

void Audio::load(std::string_view name) {
    // Transparent hashing lets the string_view be looked up without building a key; a name that
    // failed once is never read again.
    if (samples.contains(name) || failed.contains(name)) return;
    std::string key(name);
    std::string error;
    auto bytes = read_sound_file(key);
    if (auto* data = std::get_if<std::vector<std::uint8_t>>(&bytes)) {
        // A long sound decodes to more memory than its file holds; without
        // it the sound fails like one that cannot be read.
        try {
            auto decoded = load_wav(*data);
            // The file bytes are released before the decoded sample is moved into shared storage,
            // which lowers peak memory.
            data->clear();
            data->shrink_to_fit();
            if (auto* s = std::get_if<Sample>(&decoded)) {
                samples.emplace(std::move(key), std::make_shared<const Sample>(std::move(*s)));
                return;
            }
            error = std::get<std::string>(decoded);
        } catch (const std::bad_alloc&) {
            // An allocation failure is logged with the system's out-of-memory message.
            error = std::system_category().message(ENOMEM);
        }
    } else {
        error = std::get<std::string>(bytes);
    }
    logger()->error("no se pudo cargar sonido {}: {}", key, error);
    failed.insert(std::move(key));
}

std::shared_ptr<const Sample> Audio::sample(std::string_view name) {
    load(name);
    auto it = samples.find(name);
    return it == samples.end() ? nullptr : it->second;
}

void Audio::send(Cmd cmd) {
    if (tx) tx->send(std::move(cmd));  // a vanished mixer is not an error
}

std::optional<VoiceId> Audio::play(std::string_view name) {
    auto s = sample(name);
    if (!s) return std::nullopt;
    // take_id pre-increments, so with next_id starting at 1 the first id handed out is 2.
    const VoiceId id = take_id();
    send(Cmd::Play{.position = std::nullopt,
                   .occlusion = 0.0f,
                   .ref_distance = 0.0f,
                   .sample = std::move(s),
                   .id = id,
                   .volume = 1.0f,
                   .pan = 0.5f,
                   .looped = false,
                   .music = false});
    return id;
}

std::optional<VoiceId> Audio::play_at(std::string_view name, glm::vec3 position, bool looped) {
    // A non-finite position would poison the voice's filters and the whole mix.
    if (!all_finite(position)) return std::nullopt;
    auto s = sample(name);
    if (!s) return std::nullopt;
    const VoiceId id = take_id();
    // With ref_distance 6, a source 6 units away gets q = 1, so distance attenuation halves its
    // level.
    send(Cmd::Play{.position = position,
                   .occlusion = 0.0f,
                   .ref_distance = 6.0f,
                   .sample = std::move(s),
                   .id = id,
                   .volume = 1.0f,
                   .pan = 0.5f,
                   .looped = looped,
                   .music = false});
    return id;
}

void Audio::play_music(std::string_view name) {
    if (music && music->first == name) return;  // the same track keeps playing
    if (music) {
        // The old voice is stopped even when the new name then fails to load; in that case no
        // music plays and no track is remembered.
        send(Cmd::Stop{music->second});
        music.reset();
    }
    auto s = sample(name);
    if (!s) return;
    const VoiceId id = take_id();
    send(Cmd::Play{.position = std::nullopt,
                   .occlusion = 0.0f,
                   .ref_distance = 0.0f,
                   .sample = std::move(s),
                   .id = id,
                   .volume = 1.0f,
                   .pan = 0.5f,
                   .looped = true,
                   .music = true});
    // Remembering the name is what makes a repeated call with the same track a no-op.
    music.emplace(std::string(name), id);
}

void Audio::set_volumes(float effects, float music_volume) {
    // fmax before fmin: a NaN becomes 0.
    volumes.sfx = std::fmin(std::fmax(effects, 0.0f), 1.0f);
    volumes.music = std::fmin(std::fmax(music_volume, 0.0f), 1.0f);
    // Sent as a whole Volumes value, so the mixer replaces both bus levels at once.
    send(volumes);
}

void Audio::set_listener(glm::vec3 position, glm::vec3 forward, glm::vec3 up) {
    // A broken camera keeps the last listener rather than silencing every sound.
    if (!all_finite(position) || !all_finite(forward) || !all_finite(up)) return;
    // A near-zero vector is left as it is rather than divided by a tiny length.
    if (const float len = length(forward); len > 1e-6f) forward = forward / len;
    glm::vec3 u = up;
    if (const float len = length(up); len > 1e-6f) u = up / len;
    glm::vec3 right = glm::cross(forward, u);
    if (const float len = length(right); len > 1e-6f) right = right / len;
    // When forward and up are parallel or zero, the cross product vanishes and right falls back to
    // +X.
    if (length(right) < 0.001f) right = glm::vec3(1.0f, 0.0f, 0.0f);
    // Recomputing up from right and forward gives an orthogonal basis even when the given up was
    // tilted.
    const glm::vec3 true_up = glm::cross(right, forward);
    listener = Listener{position, forward, true_up, right};
    send(listener);
}

void Audio::set_voice(VoiceId id, glm::vec3 position, float occlusion) {
    if (!all_finite(position)) return;  // the voice stays where it was
    // std::clamp would pass a NaN through, so NaN is replaced by 0 first; a value such as 1.7
    // becomes 1.
    send(Cmd::SetVoice{id, position, std::isnan(occlusion) ? 0.0f : std::clamp(occlusion, 0.0f, 1.0f)});
}

}  // namespace engine_audio
