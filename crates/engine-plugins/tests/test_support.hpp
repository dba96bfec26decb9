#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_core/assets.hpp"
#include "engine_core/draw.hpp"
#include "engine_core/frame.hpp"
#include "engine_core/i18n.hpp"
#include "engine_core/input.hpp"
#include "engine_core/text_metrics.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "engine_plugins/plugin_state.hpp"
#include "engine_plugins/wasm.hpp"
#include "engine_plugins/wasm_jit.hpp"

namespace qv_test {

using engine_plugins::wasm::Val;

inline Val i32(std::int32_t v) {
    Val x;
    x.i32 = v;
    return x;
}
inline Val f32(float v) {
    Val x;
    x.f32 = v;
    return x;
}

std::span<const std::uint8_t> bytes_of(std::string_view text);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Test plugins shipped as text, and their binary form made by the build.
std::filesystem::path text_plugin(std::string_view name);
std::filesystem::path binary_plugin(std::string_view name);

// The host functions, registered once for every test.
const engine_plugins::wasm::Linker& host_linker();

// One instance linked against the host functions, with its own PluginState,
// for calling exports directly.
class Guest {
public:
    explicit Guest(std::string_view module_text, std::uint64_t fuel = 10'000'000);

    engine_plugins::PluginState state;

    // Calls an export of the given type; the test fails when the call does.
    Val call(std::string_view name, const engine_plugins::wasm::FuncType& type, std::initializer_list<Val> args = {});
    engine_plugins::wasm::Error try_call(std::string_view name, const engine_plugins::wasm::FuncType& type,
                                         std::initializer_list<Val> args = {}, Val* result = nullptr);
    // () -> ()
    Val run(std::string_view name) { return call(name, {}); }

    std::span<std::uint8_t> memory();
    void poke(std::uint32_t at, std::string_view bytes);
    std::string peek(std::uint32_t at, std::size_t n);

    engine_plugins::wasm::jit::Store& store() { return *store_; }

private:
    // The engine the plugin host runs plugins on.
    engine_plugins::wasm::jit::Engine engine_;
    std::unique_ptr<engine_plugins::wasm::jit::Store> store_;
};

const engine_plugins::wasm::FuncType& host_type(std::string_view host_fn);

// A module that imports one host function and exports "call" with the same
// type, forwarding to it; with a one-page "memory" export unless told not to.
std::string forwarding_module(std::string_view host_fn, bool with_memory = true);

// A guest of a forwarding module: calls go through the plugin engine into the
// host function, with the guest's memory as the caller's.
class HostCall : public Guest {
public:
    explicit HostCall(std::string_view host_fn, bool with_memory = true)
        : Guest(forwarding_module(host_fn, with_memory)), type_(host_type(host_fn)) {}
    Val operator()(std::initializer_list<Val> args = {}) { return call("call", type_, args); }

private:
    const engine_plugins::wasm::FuncType& type_;
};

// A module importing every host function as $host_..., with a one-page
// "memory" export, around the given fields.
std::string plugin_module(std::string_view fields);

// Records every asset call; ids count up from 10 (meshes) and 20 (textures)
// so that they differ from plugin handles and from each other.
class RecordingAssets : public engine_core::assets::Assets {
public:
    struct Call {
        std::string op;
        std::uint32_t id = 0;
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        std::vector<std::uint8_t> bytes;
        std::size_t vertices = 0;
        std::size_t indices = 0;
    };

    std::vector<Call> calls;
    std::vector<engine_core::assets::MeshData> meshes;
    engine_core::assets::MeshId next_mesh = 10;
    engine_core::assets::TextureId next_texture = 20;

    engine_core::assets::TextureId load_texture(std::string_view) override;
    engine_core::assets::TextureId create_texture_rgba(std::uint32_t w, std::uint32_t h,
                                                       std::span<const std::uint8_t> rgba) override;
    engine_core::assets::TextureId create_texture_pixel(std::uint32_t w, std::uint32_t h,
                                                        std::span<const std::uint8_t> rgba) override;
    engine_core::assets::MeshId create_mesh(const engine_core::assets::MeshData& mesh) override;
    engine_core::assets::MeshId load_mesh(std::string_view) override;
    void free_mesh(engine_core::assets::MeshId id) override;
    void free_texture(engine_core::assets::TextureId id) override;

    std::vector<std::string> ops() const;
};

// Width 10 per byte times scale, lines 12 times scale: easy to tell from the
// built-in fallback.
class FakeMetrics : public engine_core::TextMetrics {
public:
    float text_width(std::string_view text, float scale) const override {
        return static_cast<float>(text.size()) * 10.0f * scale;
    }
    float line_height(float scale) const override { return 12.0f * scale; }
};

// Everything a frame context borrows.
struct Frame {
    engine_core::input::Input input;
    engine_core::draw::RenderList render_list;
    RecordingAssets assets;
    bool want_grab = false;
    bool quit = false;
    std::string locale = "es";
    engine_core::i18n::Locales locales{"en"};
    std::optional<std::string> pending_locale;
    FakeMetrics metrics;
    glm::vec2 viewport{800.0f, 600.0f};
    float dt = 0.25f;
    float time = 3.5f;

    // begin_frame, then one update of the host.
    void run(engine_plugins::PluginHost& host);
};

// A host with a small budget so that endless loops end quickly.
inline constexpr std::uint64_t TEST_FUEL = 2'000'000;

void load_text(engine_plugins::PluginHost& host, std::string_view id, std::string_view module_text);

}  // namespace qv_test
