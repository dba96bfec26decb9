#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "engine_editor/editor.hpp"
#include "engine_editor/testing/text_capture.hpp"
#include "engine_rhi/testing/gpu_fixture.hpp"

namespace editor_test {

// A window of a given physical size as the GPU layer sees it.
class FakeWindow final : public engine_rhi::Window {
public:
    FakeWindow(std::uint32_t w, std::uint32_t h) : size_{w, h} {}
    engine_rhi::NativeWindowHandle native_handle() const override { return std::monostate{}; }
    engine_rhi::PhysicalSize inner_size() const override { return size_; }

private:
    engine_rhi::PhysicalSize size_;
};

// The overlay on the shared software device (lavapipe or llvmpipe), with its
// GUI on an SDL window of SDL's offscreen video driver (no display needed).
class EditorTest : public rhi_test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("overlay-test", 0, 0, 640, 480, 0);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        gpu.instance = gpu_->instance;
        gpu.adapter = gpu_->adapter;
        gpu.device = gpu_->device;
        gpu.queue = gpu_->queue;
    }
    void TearDown() override {
        editor.reset();
        gpu.device.poll(engine_rhi::Maintain::Wait);
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        GpuTest::TearDown();
    }

    void make_editor(engine_rhi::TextureFormat format) { editor.emplace(gpu, window, format); }

    // One overlay frame onto `target`, submitted and finished.
    void draw(const engine_rhi::Texture& target, engine_editor::Stats stats,
              const engine_rhi::Window& w = FakeWindow(640, 480)) {
        auto encoder = device().create_command_encoder();
        editor->draw(gpu, w, target.create_view(), encoder, std::move(stats));
        submit(encoder);
    }

    // Clears the target to one colour.
    void clear(const engine_rhi::Texture& target, engine_rhi::Color c) {
        auto encoder = device().create_command_encoder();
        engine_rhi::RenderPassDescriptor desc;
        desc.color_attachments.push_back(
            engine_rhi::RenderPassColorAttachment{target.create_view(), std::nullopt, engine_rhi::LoadOp::Clear,
                                                  engine_rhi::StoreOp::Store, c});
        encoder.begin_render_pass(desc).end();
        submit(encoder);
    }

    ImGuiContext* ctx() { return editor->ctx.get(); }

    engine_rhi::Gpu gpu;
    SDL_Window* window = nullptr;
    std::optional<engine_editor::Editor> editor;
};

}  // namespace editor_test
