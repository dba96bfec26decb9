// WebAssembly modules, binary or text, through everything a plugin meets:
// compile, instantiate (start function), "init" and two "update" calls with
// the bridge applying their requests. A small fuel budget keeps every input
// short; the limits of fuel_costs.hpp keep every input small.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "engine_core/assets.hpp"
#include "engine_core/draw.hpp"
#include "engine_core/frame.hpp"
#include "engine_core/i18n.hpp"
#include "engine_core/input.hpp"
#include "engine_core/text_metrics.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "quiet.hpp"

namespace {

namespace assets = engine_core::assets;

// Hands out ids and checks that the bridge never frees what it did not get.
class CountingAssets : public assets::Assets {
public:
    assets::TextureId load_texture(std::string_view) override { return ++textures_; }
    assets::TextureId create_texture_rgba(std::uint32_t w, std::uint32_t h,
                                          std::span<const std::uint8_t> rgba) override {
        check_pixels(w, h, rgba);
        return ++textures_;
    }
    assets::TextureId create_texture_pixel(std::uint32_t w, std::uint32_t h,
                                           std::span<const std::uint8_t> rgba) override {
        check_pixels(w, h, rgba);
        return ++textures_;
    }
    assets::MeshId create_mesh(const assets::MeshData&) override { return ++meshes_; }
    assets::MeshId load_mesh(std::string_view) override { return ++meshes_; }
    void free_mesh(assets::MeshId id) override {
        if (id == 0 || id > meshes_) std::abort();
    }
    void free_texture(assets::TextureId id) override {
        if (id == 0 || id > textures_) std::abort();
    }

private:
    static void check_pixels(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba) {
        // Either the whole picture or nothing (pixels outside guest memory).
        if (!rgba.empty() && rgba.size() != std::uint64_t{w} * h * 4) std::abort();
    }
    assets::TextureId textures_ = 0;
    assets::MeshId meshes_ = 0;
};

class FixedMetrics : public engine_core::TextMetrics {
public:
    float text_width(std::string_view text, float scale) const override {
        return static_cast<float>(text.size()) * 8.0f * scale;
    }
    float line_height(float scale) const override { return 8.0f * scale; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv_fuzz::quiet_logs();
    engine_plugins::PluginHost host(1'000'000);
    host.load_plugin("fuzz", std::span<const std::uint8_t>(data, size));

    engine_core::input::Input input;
    engine_core::draw::RenderList render_list;
    CountingAssets store;
    FixedMetrics metrics;
    engine_core::i18n::Locales locales{"en"};
    bool want_grab = false, quit = false;
    std::optional<std::string> pending_locale;
    for (int frame = 0; frame < 2; ++frame) {
        render_list.begin_frame();
        engine_core::FrameCtx ctx{input,   render_list,    store,   want_grab,   quit, "es",
                                  locales, pending_locale, metrics, {640, 480}, 0.016f, 0.016f * static_cast<float>(frame),
                                  0.0f};
        host.update(ctx);
        host.audio_queue.clear();
    }
    for (const auto& p : host.plugins) {
        const auto& s = p.store.state();
        if (s.call_requests > engine_plugins::MAX_QUEUED_REQUESTS || s.call_bytes > engine_plugins::MAX_QUEUED_BYTES) {
            std::abort();
        }
    }
    return 0;
}
