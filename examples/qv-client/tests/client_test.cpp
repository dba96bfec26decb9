/*
 * Tests how QvClient turns plugin audio requests into mixer commands, how it restores, throttles
 * and writes plugin stores, and when it rewrites settings, plus the demo world's frame-time
 * independence. CapturingHost stands in for the audio output: its stream never plays, so each
 * command sent to the mixer stays queued until drain() collects it. Sandbox gives a test a fresh
 * temporary working directory and config home. Frame builds the FrameCtx passed to update() from
 * hand-set input, null assets and fixed text metrics.
 */
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>

#include <gtest/gtest.h>

#include "engine_audio/audio.hpp"
#include "engine_core/log.hpp"
#include "engine_platform/files.hpp"
#include "qv_client/client.hpp"

namespace fs = std::filesystem;
using engine_plugins::AudioCmd;

namespace {

// An output facility whose stream never runs: the test drains the commands
// that reach the mixer itself.
struct CapturingHost final : engine_audio::OutputHost {
    // Set when the audio engine builds its stream. It stays null, and drain() returns nothing, if
    // the handler is not a MixerCallback.
    engine_audio::MixerCallback* handler = nullptr;

    struct Stream final : engine_audio::OutputStream {
        std::unique_ptr<engine_audio::StreamHandler> h;
        void play() override {}
    };
    struct Device final : engine_audio::OutputDevice {
        CapturingHost* host;
        explicit Device(CapturingHost* h) : host(h) {}
        engine_audio::Outcome<engine_audio::OutputConfig> default_output_config() override {
            return engine_audio::OutputConfig{2, 48000, engine_audio::SampleFormat::F32};
        }
        engine_audio::Outcome<std::unique_ptr<engine_audio::OutputStream>> build_output_stream(
            const engine_audio::OutputConfig&, std::unique_ptr<engine_audio::StreamHandler> handler) override {
            auto s = std::make_unique<Stream>();
            // A borrowed pointer, since the handler itself is owned by the returned Stream.
            host->handler = dynamic_cast<engine_audio::MixerCallback*>(handler.get());
            s->h = std::move(handler);
            return std::unique_ptr<engine_audio::OutputStream>(std::move(s));
        }
    };
    std::unique_ptr<engine_audio::OutputDevice> default_output_device() override {
        return std::make_unique<Device>(this);
    }

    // Pops commands until try_recv reports the channel empty.
    std::vector<engine_audio::Cmd> drain() {
        std::vector<engine_audio::Cmd> out;
        engine_audio::Cmd c;
        while (handler && handler->mixer.rx.try_recv(c)) out.push_back(std::move(c));
        return out;
    }
};

// The RIFF size 36 + 16 counts the 36 header bytes after it plus 16 data bytes. The format fields
// are PCM format 1, one channel, 48000 Hz, byte rate 96000 = 48000 × 2, block align 2 and 16 bits,
// and the data chunk is 8 frames × 2 bytes = 16.
void write_wav(const fs::path& p) {
    // 16-bit mono, 8 frames
    std::ofstream f(p, std::ios::binary);
    // Integers are written in host byte order.
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + 16);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(16);
    for (int i = 0; i < 8; ++i) u16(static_cast<std::uint16_t>(i * 1000));
}

// The constructor creates the directory and points XDG_CONFIG_HOME at its cfg/, so the client's
// settings and saves land there. It also makes the directory the working directory. The destructor
// restores the old directory before deleting the tree.
struct Sandbox {
    fs::path dir;
    // Initialised before the constructor body runs, so it records the directory the test started
    // in.
    fs::path old_cwd = fs::current_path();
    Sandbox() {
        char tmpl[] = "/tmp/qv-client-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "cfg");
        ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
        fs::current_path(dir);
        write_wav(dir / "a.wav");
        write_wav(dir / "b.wav");
    }
    ~Sandbox() {
        fs::current_path(old_cwd);
        ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Returns null when the command holds a different alternative, so ASSERT_TRUE on the result checks
// the command's kind.
template <class T>
const T* as(const engine_audio::Cmd& c) {
    return std::get_if<T>(&c.value);
}

}  // namespace

// Twelve requests give nine mixer commands. Unknown handle 8, the failed load of missing.wav and
// the move of its handle 9 produce nothing. The second PlayLoopAt on handle 7 adds a Stop before
// its Play.
TEST(ClientAudio, RequestTable) {
    Sandbox box;
    CapturingHost output;
    qv_client::QvClient client(engine_audio::Audio::create(output), std::make_unique<engine_plugins::PluginHost>(),
                               "plugins/manifest.json", "es", 0.8f, 0.6f);
    auto& q = client.host->audio_queue;
    q.push_back({AudioCmd::PlaySound{"a.wav"}});
    q.push_back({AudioCmd::PlaySoundAt{{1, 2, 3}, "a.wav"}});
    q.push_back({AudioCmd::PlayLoopAt{7, {0, 0, -2}, "b.wav"}});
    q.push_back({AudioCmd::PlayLoopAt{7, {0, 0, -3}, "b.wav"}});  // same handle: the old voice stops first
    q.push_back({AudioCmd::MoveSound{7, {4, 5, 6}, 0.5f}});
    q.push_back({AudioCmd::MoveSound{8, {4, 5, 6}, 0.5f}});  // unknown handle: nothing
    q.push_back({AudioCmd::StopSound{8}});                  // unknown handle: nothing
    q.push_back({AudioCmd::PlayLoopAt{9, {0, 0, 0}, "missing.wav"}});  // fails: no voice kept
    q.push_back({AudioCmd::MoveSound{9, {0, 0, 0}, 0.0f}});
    q.push_back({AudioCmd::PlayMusic{"b.wav"}});
    q.push_back({AudioCmd::StopSound{7}});
    q.push_back({AudioCmd::SetVolume{0.25f, 0.5f}});
    // Discards the commands sent while the client was built, so cmds[0] below belongs to the first
    // request.
    output.drain();  // the volumes and listener sent at creation
    {
        engine_core::log::Capture quiet;
        client.run_audio_requests();
    }
    EXPECT_TRUE(client.host->audio_queue.empty());

    auto cmds = output.drain();
    ASSERT_EQ(cmds.size(), 9u);
    const auto* p1 = as<engine_audio::Cmd::Play>(cmds[0]);
    ASSERT_TRUE(p1);
    EXPECT_FALSE(p1->position.has_value());
    EXPECT_EQ(p1->id, 2u);
    const auto* p2 = as<engine_audio::Cmd::Play>(cmds[1]);
    ASSERT_TRUE(p2 && p2->position);
    EXPECT_EQ(*p2->position, glm::vec3(1, 2, 3));
    EXPECT_FALSE(p2->looped);
    const auto* loop1 = as<engine_audio::Cmd::Play>(cmds[2]);
    ASSERT_TRUE(loop1 && loop1->looped);
    const auto* stop_old = as<engine_audio::Cmd::Stop>(cmds[3]);
    ASSERT_TRUE(stop_old);
    EXPECT_EQ(stop_old->id, loop1->id);
    const auto* loop2 = as<engine_audio::Cmd::Play>(cmds[4]);
    ASSERT_TRUE(loop2 && loop2->looped);
    EXPECT_EQ(*loop2->position, glm::vec3(0, 0, -3));
    const auto* move = as<engine_audio::Cmd::SetVoice>(cmds[5]);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->id, loop2->id);
    EXPECT_EQ(move->position, glm::vec3(4, 5, 6));
    EXPECT_FLOAT_EQ(move->occlusion, 0.5f);
    const auto* music = as<engine_audio::Cmd::Play>(cmds[6]);
    ASSERT_TRUE(music && music->music);
    const auto* stop = as<engine_audio::Cmd::Stop>(cmds[7]);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->id, loop2->id);
    const auto* vol = as<engine_audio::Cmd::Volumes>(cmds[8]);
    ASSERT_TRUE(vol);
    EXPECT_FLOAT_EQ(vol->sfx, 0.25f);
    EXPECT_FLOAT_EQ(vol->music, 0.5f);

    // Handle 7 was stopped and handle 9 never got a voice, so no handles remain.
    EXPECT_TRUE(client.voices.empty());
    EXPECT_FLOAT_EQ(client.sfx_volume, 0.25f);
    EXPECT_FLOAT_EQ(client.music_volume, 0.5f);
    EXPECT_EQ(client.host->volumes, (std::array<float, 2>{0.25f, 0.5f}));
    // SetVolume also saves settings, using the locale the client was built with. 0.25 and 0.5 are
    // exact in float, so they print short.
    EXPECT_EQ(engine_platform::read_file(box.dir / "cfg" / "quorvane" / "settings.json"),
              R"({"locale":"es","music_volume":0.5,"sfx_volume":0.25})");
}

namespace {
// Every asset call succeeds: created and loaded meshes and textures take 1, 2, 3 and so on from
// one counter, and load_texture returns 0.
struct NullAssets final : engine_core::assets::Assets {
    std::uint32_t next = 1;
    engine_core::assets::TextureId load_texture(std::string_view) override { return 0; }
    engine_core::assets::TextureId create_texture_rgba(std::uint32_t, std::uint32_t,
                                                       std::span<const std::uint8_t>) override {
        return next++;
    }
    engine_core::assets::TextureId create_texture_pixel(std::uint32_t, std::uint32_t,
                                                        std::span<const std::uint8_t>) override {
        return next++;
    }
    engine_core::assets::MeshId create_mesh(const engine_core::assets::MeshData&) override { return next++; }
    engine_core::assets::MeshId load_mesh(std::string_view) override { return next++; }
    void free_mesh(engine_core::assets::MeshId) override {}
    void free_texture(engine_core::assets::TextureId) override {}
};
// Each byte of text is 8 × scale wide, and a line is 8 × scale high.
struct Metrics final : engine_core::TextMetrics {
    float text_width(std::string_view t, float s) const override { return 8.0f * s * static_cast<float>(t.size()); }
    float line_height(float s) const override { return 8.0f * s; }
};

// A plugin that stores "k" -> "v<n>" on its n-th update.
const char* SAVER = R"((module
  (import "env" "host_save" (func $save (param i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "kv0")
  (func (export "update")
    (i32.store8 (i32.const 2) (i32.add (i32.load8_u (i32.const 2)) (i32.const 1)))
    (call $save (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 2))))
)";

// Owns everything the FrameCtx refers to, so one Frame can drive many updates. Changing locale
// between runs stands in for a language change reported to the client.
struct Frame {
    engine_core::input::Input input;
    engine_core::draw::RenderList rl;
    NullAssets assets;
    Metrics metrics;
    engine_core::i18n::Locales locales{"en"};
    bool grab = false, quit = false;
    std::optional<std::string> pending;
    std::string locale = "es";
    float dt = 0.016f;
    // A template, so the same frame can drive a bare PluginHost and a QvClient.
    template <class Updated>
    void run(Updated& c) {
        rl.begin_frame();
        engine_core::FrameCtx ctx{input, rl, assets, grab, quit, locale, locales, pending, metrics, {800, 600},
                                  dt, 0.0f, 0.0f};
        c.update(ctx);
        input.end_frame();
    }
};
}  // namespace

// The demo's walk covers the same ground in a second however the second is
// cut into frames; one long frame (a stall) moves the player no further than
// a quarter of a second does. The world plugin keeps the player's place in
// its store, in millimetres; it starts at (0, 14) facing -z.
TEST(DemoWalk, TheDistanceWalkedDoesNotDependOnTheFrameTime) {
    std::ifstream in(QV_DEMO_WORLD_WASM, std::ios::binary);
    const std::vector<std::uint8_t> world((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(world.empty()) << QV_DEMO_WORLD_WASM;
    struct Case {
        int frames;
        float dt;
        float metres;  // walked with W held, at 3.5 m/s
    };
    // The multi-frame cases each cover one second. 0.875 m is a quarter second at 3.5 m/s, so a
    // single frame of 1, 3 or 60 s counts as 0.25 s, while 60, 10 or 4 frames reach the full 3.5
    // m.
    const Case cases[] = {
        {60, 1.0f / 60.0f, 3.5f}, {10, 0.1f, 3.5f}, {4, 0.25f, 3.5f}, {1, 1.0f, 0.875f}, {1, 3.0f, 0.875f},
        {1, 60.0f, 0.875f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.dt) + " s");
        engine_core::log::Capture quiet;
        engine_plugins::PluginHost host;
        host.load_plugin("demo-world", world);
        ASSERT_EQ(host.plugin_ids(), std::vector<std::string>{"demo-world"});
        Frame f;
        for (int k = 0; k < c.frames; ++k) {
            f.dt = c.dt;
            f.input.set_key(engine_core::input::Key::W, true);
            f.run(host);
        }
        const auto stores = host.take_dirty_storage();
        ASSERT_EQ(stores.size(), 1u);
        const auto& store = stores.front().second;
        ASSERT_TRUE(store.contains("world.x") && store.contains("world.z"));
        // The stored values are millimetres, divided here to metres.
        const float x = std::stof(store.at("world.x")) / 1000.0f, z = std::stof(store.at("world.z")) / 1000.0f;
        EXPECT_LT(z, 14.0f);
        // Straight-line distance from the start (0, 14); z below 14 shows the walk went along -z.
        EXPECT_NEAR(std::hypot(x, z - 14.0f), c.metres, 0.01f);
    }
}

// The manifest id "my saver" maps to my_saver.json. That file holds a non-string n, which the
// restore drops.
TEST(ClientSaves, RestoreAfterInitThrottleAndFinalWrite) {
    Sandbox box;
    fs::create_directories(box.dir / "plugins");
    std::ofstream(box.dir / "plugins" / "saver.wat") << SAVER;
    std::ofstream(box.dir / "plugins" / "manifest.json") << R"({"features":[{"id":"my saver","wasm":"saver.wat"}]})";
    fs::create_directories(box.dir / "cfg" / "quorvane" / "save");
    std::ofstream(box.dir / "cfg" / "quorvane" / "save" / "my_saver.json") << R"({"old":"1","n":2})";
    const fs::path save = box.dir / "cfg" / "quorvane" / "save" / "my_saver.json";

    CapturingHost output;
    Frame frame;
    {
        auto client = std::make_unique<qv_client::QvClient>(engine_audio::Audio::create(output),
                                                            std::make_unique<engine_plugins::PluginHost>(),
                                                            "plugins/manifest.json", "es", 0.8f, 0.6f);
        // The plugin is loaded by init(), so an update before it has nothing to run.
        frame.run(*client);  // before init: nothing runs
        EXPECT_TRUE(client->host->plugins.empty());
        client->init();
        ASSERT_EQ(client->host->plugins.size(), 1u);
        const auto& state = client->host->plugins[0].store.state();
        EXPECT_EQ(state.storage.size(), 1u);
        EXPECT_EQ(state.storage.at("old"), "1");
        // Restored data is not dirty, so on its own it does not cause a save.
        EXPECT_FALSE(state.storage_dirty);

        // This update stores k = v1, which waits in pending_saves instead of being written.
        frame.run(*client);
        EXPECT_EQ(client->pending_saves.count("my saver"), 1u) << "collected, waiting for the throttle";
        EXPECT_EQ(engine_platform::read_file(save), R"({"old":"1","n":2})");

        // Backdating the last flush past the 2 s throttle lets the next update's value, now v2,
        // reach the file. n is gone because the file is rewritten from the restored store.
        client->last_flush -= std::chrono::seconds(3);
        frame.run(*client);
        EXPECT_TRUE(client->pending_saves.empty());
        EXPECT_EQ(engine_platform::read_file(save), R"({"k":"v2","old":"1"})");

        // This update stores v3, but the flush has just happened, so the file keeps v2.
        frame.run(*client);  // changed again, within 2 s of the flush
        EXPECT_EQ(engine_platform::read_file(save), R"({"k":"v2","old":"1"})");
    }
    // destruction writes what was waiting
    EXPECT_EQ(engine_platform::read_file(save), R"({"k":"v3","old":"1"})");
}

// The sandbox has no plugins/, so init loads nothing and warns. Settings are written only once the
// frame reports a new locale. The volumes are widened from float to double, hence
// 0.6000000238418579.
TEST(ClientSaves, NoFeatureWarningAndLanguageChangeRewritesSettings) {
    Sandbox box;
    CapturingHost output;
    Frame frame;
    engine_core::log::Capture cap;
    qv_client::QvClient client(engine_audio::Audio::create(output), std::make_unique<engine_plugins::PluginHost>(),
                               "plugins/manifest.json", "es", 0.8f, 0.6f);
    client.init();
    EXPECT_TRUE(cap.contains("WARN qv_client: no se cargó ninguna feature (¿compilaste los plugins a dist/?)"));
    const fs::path settings = box.dir / "cfg" / "quorvane" / "settings.json";
    frame.run(client);
    EXPECT_FALSE(fs::exists(settings)) << "not written while the language stays";
    frame.locale = "en";
    frame.run(client);
    EXPECT_EQ(client.locale, "en");
    EXPECT_EQ(engine_platform::read_file(settings),
              R"({"locale":"en","music_volume":0.6000000238418579,"sfx_volume":0.800000011920929})");
}
