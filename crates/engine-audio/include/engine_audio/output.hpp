#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace engine_audio {

// The audio output facility as the engine sees it. The real one is SDL's
// audio; tests put their own behind the same interface.

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// Short name: signedness or float letter and bit width ("I16", "F32", "U8").
std::string_view short_name(SampleFormat format);

struct OutputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// A value or the facility's error text.
template <class T>
using Outcome = std::variant<T, std::string>;

// What a stream calls on its own thread: `data` of the stream's sample type
// for every buffer to fill, `error` for stream errors.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    virtual void data(std::span<float> out) = 0;
    virtual void data(std::span<std::int16_t> out) = 0;
    virtual void error(std::string_view text) = 0;
};

// A built output stream; destroying it stops the callbacks first, then
// destroys the handler.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual void play() = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    virtual Outcome<OutputConfig> default_output_config() = 0;
    // `config.format` is F32 or I16; the stream uses the facility's default
    // buffer size.
    virtual Outcome<std::unique_ptr<OutputStream>> build_output_stream(
        const OutputConfig& config, std::unique_ptr<StreamHandler> handler) = 0;
};

class OutputHost {
public:
    virtual ~OutputHost() = default;
    // None when there is no output device.
    virtual std::unique_ptr<OutputDevice> default_output_device() = 0;
};

// The SDL audio facility.
std::unique_ptr<OutputHost> sdl_output_host();

}  // namespace engine_audio
