#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <glm/vec3.hpp>

#include "engine_audio/sample.hpp"

namespace engine_audio {

// Id of a playing voice; unique for the engine's lifetime, shared by effects
// and music.
using VoiceId = std::uint64_t;

// Where the listener stands and how it is turned (an orthonormal basis when
// it comes from Audio::set_listener).
struct Listener {
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::vec3 forward{0.0f, 0.0f, -1.0f};
    glm::vec3 up{0.0f, 1.0f, 0.0f};
    glm::vec3 right{1.0f, 0.0f, 0.0f};
};

// The two bus volumes.
struct Volumes {
    float sfx = 1.0f;
    float music = 1.0f;
};

// The variants of Cmd, defined outside it so that they are complete types
// (with their default values) when the variant is declared.
namespace cmd {

struct Play {
    std::optional<glm::vec3> position;  // none for a 2-D sound
    float occlusion = 0.0f;
    float ref_distance = 0.0f;
    std::shared_ptr<const Sample> sample;
    VoiceId id = 0;
    float volume = 1.0f;
    float pan = 0.5f;  // 0 left, 0.5 centre, 1 right; 2-D sounds only
    bool looped = false;
    bool music = false;  // music bus instead of the effects bus
};

struct SetVoice {
    VoiceId id = 0;
    glm::vec3 position{0.0f};
    float occlusion = 0.0f;
};

struct Stop {
    VoiceId id = 0;
};

}  // namespace cmd

// The only message from the audio engine to the mixer.
struct Cmd {
    using Play = cmd::Play;
    using SetVoice = cmd::SetVoice;
    using Stop = cmd::Stop;
    using Listener = engine_audio::Listener;
    using Volumes = engine_audio::Volumes;

    using Value = std::variant<Play, SetVoice, Stop, Listener, Volumes>;
    Value value;

    Cmd() = default;
    template <class T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Cmd>)
    Cmd(T&& v) : value(std::forward<T>(v)) {}  // implicit, so send(Cmd::Stop{id}) reads naturally
};

struct ChannelState;

// Sending end of the unbounded, lock-free command channel. Sending never
// blocks; it fails only when the receiving end is gone.
class CmdSender {
public:
    CmdSender(CmdSender&&) noexcept;
    CmdSender& operator=(CmdSender&&) noexcept;
    ~CmdSender();

    // False (and the command dropped) when the receiver no longer exists.
    bool send(Cmd cmd);

private:
    friend std::pair<CmdSender, class CmdReceiver> make_channel();
    explicit CmdSender(std::shared_ptr<ChannelState> state);
    std::shared_ptr<ChannelState> state_;
};

// Receiving end; used by one thread at a time. Receiving never blocks and
// never allocates.
class CmdReceiver {
public:
    CmdReceiver(CmdReceiver&&) noexcept;
    CmdReceiver& operator=(CmdReceiver&&) noexcept;
    ~CmdReceiver();

    // Moves the oldest pending command into `out`; false when none is pending.
    bool try_recv(Cmd& out);

private:
    friend std::pair<CmdSender, CmdReceiver> make_channel();
    explicit CmdReceiver(std::shared_ptr<ChannelState> state);
    void close();
    std::shared_ptr<ChannelState> state_;
};

std::pair<CmdSender, CmdReceiver> make_channel();

}  // namespace engine_audio
