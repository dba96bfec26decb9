#include "engine_plugins/plugin_host.hpp"

#include <cstdlib>

#include <spdlog/logger.h>

#include "engine_core/log.hpp"
#include "engine_plugins/host_fns.hpp"
#include "plugin_log.hpp"

namespace engine_plugins {

const std::shared_ptr<spdlog::logger>& plugin_logger() {
    static const auto logger = engine_core::log::get("engine_plugins");
    return logger;
}

namespace {

// () -> (), the type of "init" and "update".
const wasm::FuncType kEntryType{};

}  // namespace

PluginStore::PluginStore(const wasm::jit::Engine& engine)
    : state_(std::make_unique<PluginState>()), runtime_(engine, state_.get()) {}

PluginHost::PluginHost() : PluginHost(PLUGIN_FUEL) {}

PluginHost::PluginHost(std::uint64_t fuel)
    : PluginHost(fuel, wasm::jit::engine_choice_from_environment()) {}

PluginHost::PluginHost(std::uint64_t fuel, const wasm::jit::EngineChoice& choice)
    : wasm_engine(wasm::Config{true}, choice),
      fuel_budget(fuel),
      await_optimised_(choice.await_optimised) {
    if (auto err = register_host_fns(linker)) {
        plugin_logger()->critical("no se pudo registrar las funciones del host: {}", *err);
        std::abort();
    }
}

void PluginHost::load_plugin(std::string_view id, std::span<const std::uint8_t> bytes) {
    const auto& log = plugin_logger();
    wasm::jit::Module module;
    if (auto err = wasm_engine.compile(bytes.data(), bytes.size(), &module)) {
        log->error("plugin '{}': módulo inválido: {}", id, *err);
        return;
    }

    // Known to stay on the interpreter already: said here, once. What the
    // background compile finds is said after the first update that sees it,
    // however fast it was, so the log reads the same on every run.
    const bool settled = module.left_to_the_interpreter();
    if (settled && wasm_engine.kind() == wasm::EngineKind::Compiled) {
        log->info("plugin '{}': corre en el intérprete: {}", id, module.fallback_reason());
    }

    PluginStore store(wasm_engine);
    store.state().plugin_id = std::string(id);
    // Loop-sound handles of different plugins differ in these upper bits.
    store.state().handle_base = (static_cast<std::uint32_t>(plugins.size()) << 20) + (1u << 20);
    // The start function and "init" share this one budget.
    store.runtime().set_fuel(fuel_budget);
    if (auto err = store.runtime().instantiate(module, linker)) {
        log->error("plugin '{}': no instancia (¿faltan imports?): {}", id, *err);
        return;
    }

    // A forced tier runs from the first call on.
    if (await_optimised_) store.runtime().finish_compiling();

    if (auto init = store.runtime().get_func("init", kEntryType)) {
        if (auto err = store.runtime().call(*init)) log->error("plugin '{}': falló init: {}", id, *err);
    }
    auto update = store.runtime().get_func("update", kEntryType);
    if (!update) log->warn("plugin '{}': no exporta `update`", id);
    log->info("plugin cargado: {}", id);

    plugins.push_back(LoadedPlugin{std::string(id), {}, {}, update, std::move(store), false, settled});
}

std::vector<std::string> PluginHost::plugin_ids() const {
    std::vector<std::string> ids;
    ids.reserve(plugins.size());
    for (const auto& p : plugins) ids.push_back(p.id);
    return ids;
}

std::vector<std::pair<std::string, Storage>> PluginHost::take_dirty_storage() {
    std::vector<std::pair<std::string, Storage>> out;
    for (auto& p : plugins) {
        PluginState& s = p.store.state();
        if (!s.storage_dirty) continue;
        out.emplace_back(p.id, s.storage);
        s.storage_dirty = false;
    }
    return out;
}

}  // namespace engine_plugins
