#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_core/assets.hpp"
#include "engine_core/frame.hpp"
#include "engine_plugins/commands.hpp"
#include "engine_plugins/plugin_state.hpp"
#include "engine_plugins/wasm.hpp"
#include "engine_plugins/wasm_jit.hpp"

namespace engine_plugins {

// Fuel a call may use, charged as fuel_costs.hpp gives: the start function
// and "init" share one such budget at load, and every "update" call gets a
// fresh one.
inline constexpr std::uint64_t PLUGIN_FUEL = 400'000'000;

// A plugin's sandbox: the runtime store with its instance, memory and fuel,
// and the plugin's state, which it owns.
class PluginStore {
public:
    explicit PluginStore(const wasm::jit::Engine& engine);

    PluginState& state() { return *state_; }
    const PluginState& state() const { return *state_; }
    wasm::jit::Store& runtime() { return runtime_; }

private:
    // On the heap, declared before the store: host functions reach it by address.
    std::unique_ptr<PluginState> state_;
    wasm::jit::Store runtime_;
};

struct LoadedPlugin {
    std::string id;
    // Plugin mesh handle 1000 + i names entry i; freed entries hold FREED_ENTRY.
    std::vector<engine_core::assets::MeshId> meshes;
    // Plugin texture handle 100000 + i names entry i.
    std::vector<engine_core::assets::TextureId> textures;
    // The export "update" of type () -> (), when there is one.
    std::optional<wasm::Func> update_fn;
    PluginStore store;
    // Set when an "update" call fails; never cleared.
    bool disabled = false;
    // The engine it runs on is settled and logged.
    bool engine_noted = false;
    // The code its first update ran on is logged.
    bool first_noted = false;
};

class PluginHost {
public:
    // Creates the engine with fuel metering and registers the host functions.
    // Plugins start on the interpreter while their code is compiled in the
    // background, and run compiled from the first call after it is ready
    // (unless engine_kind_from_environment says otherwise).
    PluginHost();
    // The same with another instruction budget per call, for tests.
    explicit PluginHost(std::uint64_t fuel_budget);
    // With the engine chosen by the caller instead of the environment.
    PluginHost(std::uint64_t fuel_budget, const wasm::jit::EngineChoice& choice);

    // Compiles, instantiates and initialises one module (binary or text) and
    // appends it to `plugins` on success. Every failure is logged here.
    void load_plugin(std::string_view id, std::span<const std::uint8_t> bytes);

    // Ids of every loaded plugin in load order, disabled and inert ones too.
    std::vector<std::string> plugin_ids() const;

    // The per-frame bridge: runs every active plugin's "update" and carries out
    // what it queued on the render list, the asset store and the audio queue.
    void update(engine_core::FrameCtx& ctx);

    // Reads the manifest and loads every enabled entry in file order.
    void load_manifest(const std::filesystem::path& path);

    // (plugin id, copy of its store) for every plugin whose store changed since
    // the last collection, in plugin order; clears their flags.
    std::vector<std::pair<std::string, Storage>> take_dirty_storage();

    wasm::jit::Engine wasm_engine;
    wasm::Linker linker;
    std::vector<LoadedPlugin> plugins;
    // All plugins' audio requests of the frame; emptied by the client.
    std::vector<AudioCmd> audio_queue;
    // Cube, sphere, cylinder, cone, plane, pyramid; created by the first update.
    std::optional<std::array<engine_core::assets::MeshId, BUILTIN_MESH_COUNT>> builtin_meshes;
    // Effects and music level.
    std::array<float, 2> volumes{1.0f, 1.0f};
    // Instructions per call; PLUGIN_FUEL outside tests.
    std::uint64_t fuel_budget = PLUGIN_FUEL;

private:
    // Each plugin waits at load for its optimised code (QV_WASM_ENGINE=optimised).
    bool await_optimised_ = false;
    // The frame's audio requests, kept between frames for its storage.
    std::vector<AudioCmd> frame_audio_;
    std::optional<std::array<float, 2>> frame_volume_;
};

}  // namespace engine_plugins
