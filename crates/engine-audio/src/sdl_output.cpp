// The audio output facility on SDL2's audio: the default output device, its
// default configuration and a callback-driven stream on SDL's audio thread.

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

#include <SDL.h>

#include "engine_audio/output.hpp"
#include "engine_core/log.hpp"

namespace engine_audio {

namespace {

// ALSA's library reports its own failures (no card, unknown PCM) on standard
// error, before SDL gives up on the driver and we log "audio deshabilitado".
// Its lines go to our log at debug level instead, where they are available
// without looking like failures of the client.
void alsa_error(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    engine_core::log::get("engine_audio")->debug("ALSA {}:{} ({}): {} ({})", file ? file : "?", line,
                                                 function ? function : "?", text, err);
}

void route_alsa_errors() {
    static const bool done = [] {
        // SDL loads the library at run time too; the same soname gives the
        // same instance, so the handler set here is the one SDL's calls use.
        void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
        if (!alsa) {
            dlerror();  // releases the message glibc keeps for the failure
            return true;
        }
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetHandler = int (*)(Handler);
        if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(alsa_error);
        return true;  // the library stays loaded for the handler's sake
    }();
    (void)done;
}

// One reference to SDL's audio subsystem (SDL counts them).
class AudioSubsystem {
public:
    AudioSubsystem() = default;
    AudioSubsystem(const AudioSubsystem&) = delete;
    AudioSubsystem& operator=(const AudioSubsystem&) = delete;
    ~AudioSubsystem() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }
};

SampleFormat from_sdl(SDL_AudioFormat f) {
    const int bits = SDL_AUDIO_BITSIZE(f);
    if (SDL_AUDIO_ISFLOAT(f)) return bits == 64 ? SampleFormat::F64 : SampleFormat::F32;
    const bool is_signed = SDL_AUDIO_ISSIGNED(f);
    switch (bits) {
        case 8: return is_signed ? SampleFormat::I8 : SampleFormat::U8;
        case 16: return is_signed ? SampleFormat::I16 : SampleFormat::U16;
        case 32: return is_signed ? SampleFormat::I32 : SampleFormat::U32;
        default: return is_signed ? SampleFormat::I64 : SampleFormat::U64;
    }
}

class SdlStream final : public OutputStream {
public:
    SdlStream(std::shared_ptr<AudioSubsystem> subsystem, std::unique_ptr<StreamHandler> handler)
        : subsystem_(std::move(subsystem)), handler_(std::move(handler)) {}

    // Opens the device paused; false with SDL's error text left in SDL_GetError.
    bool open(const OutputConfig& config) {
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(config.sample_rate);
        want.format = config.format == SampleFormat::F32 ? AUDIO_F32SYS : AUDIO_S16SYS;
        want.channels = static_cast<Uint8>(config.channels);
        want.samples = 0;  // SDL's default buffer size
        want.callback = config.format == SampleFormat::F32 ? &SdlStream::fill_f32 : &SdlStream::fill_i16;
        want.userdata = handler_.get();
        SDL_AudioSpec got{};
        // No changes allowed: SDL converts to the device if it must, so the
        // callback always sees exactly this configuration.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0);
        if (device_ == 0) return false;
        SDL_AddEventWatch(&SdlStream::watch, this);
        return true;
    }

    ~SdlStream() override {
        if (device_ == 0) return;
        SDL_DelEventWatch(&SdlStream::watch, this);
        SDL_CloseAudioDevice(device_);  // waits for the callback to return
    }

    void play() override { SDL_PauseAudioDevice(device_, 0); }

private:
    static void SDLCALL fill_f32(void* user, Uint8* bytes, int len) {
        static_cast<StreamHandler*>(user)->data(
            std::span<float>(reinterpret_cast<float*>(bytes), static_cast<std::size_t>(len) / sizeof(float)));
    }
    static void SDLCALL fill_i16(void* user, Uint8* bytes, int len) {
        static_cast<StreamHandler*>(user)->data(std::span<std::int16_t>(
            reinterpret_cast<std::int16_t*>(bytes), static_cast<std::size_t>(len) / sizeof(std::int16_t)));
    }
    // SDL reports a failing output device only as a removal event.
    static int SDLCALL watch(void* user, SDL_Event* event) {
        auto* self = static_cast<SdlStream*>(user);
        if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
            event->adevice.which == self->device_) {
            self->handler_->error("audio device removed");
        }
        return 0;
    }

    std::shared_ptr<AudioSubsystem> subsystem_;
    std::unique_ptr<StreamHandler> handler_;
    SDL_AudioDeviceID device_ = 0;
};

class SdlDevice final : public OutputDevice {
public:
    explicit SdlDevice(std::shared_ptr<AudioSubsystem> subsystem) : subsystem_(std::move(subsystem)) {}

    Outcome<OutputConfig> default_output_config() override {
        SDL_AudioSpec spec{};
        char* name = nullptr;
        if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0) {
            SDL_free(name);
            return OutputConfig{spec.channels, static_cast<std::uint32_t>(spec.freq), from_sdl(spec.format)};
        }
        // Most drivers (ALSA among them) cannot report it; open the default
        // device once, letting it pick rate and channel count, and keep what
        // it chose. SDL supplies f32 for any device.
        SDL_AudioSpec want{};
        want.freq = 48000;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = 0;
        want.callback = [](void*, Uint8* bytes, int len) { SDL_memset(bytes, 0, static_cast<std::size_t>(len)); };
        SDL_AudioSpec got{};
        const SDL_AudioDeviceID probe = SDL_OpenAudioDevice(
            nullptr, 0, &want, &got, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
        if (probe == 0) return std::string(SDL_GetError());
        SDL_CloseAudioDevice(probe);
        return OutputConfig{got.channels, static_cast<std::uint32_t>(got.freq), from_sdl(got.format)};
    }

    Outcome<std::unique_ptr<OutputStream>> build_output_stream(const OutputConfig& config,
                                                               std::unique_ptr<StreamHandler> handler) override {
        if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
            return std::string("unsupported sample format");
        auto stream = std::make_unique<SdlStream>(subsystem_, std::move(handler));
        if (!stream->open(config)) return std::string(SDL_GetError());
        return std::unique_ptr<OutputStream>(std::move(stream));
    }

private:
    std::shared_ptr<AudioSubsystem> subsystem_;
};

class SdlHost final : public OutputHost {
public:
    std::unique_ptr<OutputDevice> default_output_device() override {
        // SDL always has a default output once one of its audio drivers comes
        // up; without any there is no device at all.
        route_alsa_errors();
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
        return std::make_unique<SdlDevice>(std::make_shared<AudioSubsystem>());
    }
};

}  // namespace

std::unique_ptr<OutputHost> sdl_output_host() { return std::make_unique<SdlHost>(); }

}  // namespace engine_audio
