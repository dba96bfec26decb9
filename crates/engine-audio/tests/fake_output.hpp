/*
 * Stands in for the platform output: default_output_device hands out a Device bound to this
 * object, whose build_output_stream records the config and the handler's MixerCallback and wraps
 * the handler in a Stream. play and the Stream's destructor set playing and clear callback, so the
 * fields mirror the stream's life.
 */
#pragma once

// An output facility for the tests: it answers the engine's questions as told
// and keeps the stream's handler, which the test then drives by hand.

#include <optional>
#include <string>

#include "engine_audio/audio.hpp"
#include "engine_audio/output.hpp"

struct FakeOutput final : engine_audio::OutputHost {
    bool has_device = true;
    engine_audio::Outcome<engine_audio::OutputConfig> config =
        engine_audio::OutputConfig{2, 48000, engine_audio::SampleFormat::F32};
    std::optional<std::string> build_error;

    // Filled while a built stream exists.
    engine_audio::MixerCallback* callback = nullptr;
    std::optional<engine_audio::OutputConfig> built;
    bool playing = false;

    struct Stream final : engine_audio::OutputStream {
        FakeOutput& out;
        std::unique_ptr<engine_audio::StreamHandler> handler;
        Stream(FakeOutput& o, std::unique_ptr<engine_audio::StreamHandler> h) : out(o), handler(std::move(h)) {}
        ~Stream() override {
            out.callback = nullptr;
            out.playing = false;
        }
        void play() override { out.playing = true; }
    };

    struct Device final : engine_audio::OutputDevice {
        FakeOutput& out;
        explicit Device(FakeOutput& o) : out(o) {}
        engine_audio::Outcome<engine_audio::OutputConfig> default_output_config() override { return out.config; }
        engine_audio::Outcome<std::unique_ptr<engine_audio::OutputStream>> build_output_stream(
            const engine_audio::OutputConfig& c, std::unique_ptr<engine_audio::StreamHandler> h) override {
            // A set build_error is returned in place of a stream, and nothing is recorded.
            if (out.build_error) return *out.build_error;
            out.built = c;
            // Null if the handler is not a MixerCallback, leaving the test nothing to drive.
            out.callback = dynamic_cast<engine_audio::MixerCallback*>(h.get());
            return std::unique_ptr<engine_audio::OutputStream>(std::make_unique<Stream>(out, std::move(h)));
        }
    };

    std::unique_ptr<engine_audio::OutputDevice> default_output_device() override {
        // With has_device false the engine finds no default device.
        if (!has_device) return nullptr;
        return std::make_unique<Device>(*this);
    }
};
