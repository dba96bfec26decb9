// After warm-up, a frame with the same draws allocates nothing in the host
// functions, the bridge or compiled plugin code: the per-call queues keep
// their storage. (The interpreter, chosen with QV_WASM_ENGINE=interp,
// allocates argument vectors per host call; then only that is allowed.)

#include <string>

#include <gtest/gtest.h>

#include "engine_core/testing/alloc_counter.hpp"
#include "test_support.hpp"

namespace {

namespace wasm = engine_plugins::wasm;

template <typename F>
long allocations_during(F&& f) {
    engine_core::testing::AllocationScope scope;
    f();
    return static_cast<long>(scope.count());
}

const char* kWhite = "(f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1)";

// A text of `length` bytes, printable and without quotes for a WAT string.
std::string text_of(std::size_t length) {
    std::string t;
    for (std::size_t i = 0; i < length; ++i) t += static_cast<char>('a' + i % 26);
    return t;
}

// A steady scene: every kind of draw, 100 texts of the given text (measured
// and translated too), settings and one sound request, the same every frame,
// plus retained draws made in init.
std::string steady_plugin(const std::string& text) {
    const std::string w = kWhite;
    const std::string len = std::to_string(text.size());
    return qv_test::plugin_module(R"(
        (data (i32.const 1024) ")" + text + R"(")
        (func (export "init")
          (drop (call $host_retain_mesh (i32.const 1) (i32.const 64) )" + w + R"( (i32.const 0) (i32.const 0)))
          (drop (call $host_retain_mesh (i32.const 2) (i32.const 64) )" + w + R"( (i32.const 0) (i32.const 0))))
        (func (export "update")
          (local $i i32)
          (loop $l
            (call $host_draw_sprite (f32.const 1) (f32.const 2) (f32.const 3) (f32.const 4) (f32.const 0) )" + w + R"()
            (call $host_draw_rect (f32.const 1) (f32.const 2) (f32.const 3) (f32.const 4) )" + w + R"()
            (call $host_draw_mesh (i32.const 3) (i32.const 64) )" + w + R"( (i32.const 0))
            (call $host_particle (f32.const 1) (f32.const 2) (f32.const 3) (f32.const 1) (f32.const 1) )" + w +
                                  R"( (i32.const 1))
            (call $host_draw_text (i32.const 1024) (i32.const )" + len + R"() (f32.const 1) (f32.const 1) (f32.const 1) )" + w + R"()
            (drop (call $host_text_width (i32.const 1024) (i32.const )" + len + R"() (f32.const 1)))
            (drop (call $host_translate (i32.const 1024) (i32.const )" + len + R"() (i32.const 128) (i32.const 16)))
            (drop (call $host_key_held (i32.const 3)))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 100))))
          (call $host_point_light (f32.const 0) (f32.const 1) (f32.const 0) (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 2) (f32.const 3))
          (call $host_point_light (f32.const 0) (f32.const 1) (f32.const 0) (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 2) (f32.const 3))
          (call $host_fire (f32.const 0) (f32.const 0) (f32.const 0) (f32.const 1) (f32.const 1))
          (call $host_set_camera3d (f32.const 0) (f32.const 2) (f32.const 5) (f32.const 0) (f32.const 0) (f32.const 0)
                                   (f32.const 60))
          (call $host_set_clear (f32.const 0) (f32.const 0) (f32.const 0))
          (call $host_set_volume (f32.const 0.5) (f32.const 0.5))
          (call $host_stop_sound (i32.const 5))))");
}

void noop(wasm::Caller&, const wasm::Val*, wasm::Val* results) { results[0].i32 = 0; }

// What the interpreter itself allocates for the same sequence of host calls,
// measured against host functions that do nothing.
long runtime_allocations(const std::string& module_text) {
    wasm::Linker noops;
    for (const auto& def : qv_test::host_linker().definitions()) noops.define(def.module, def.name, def.type, &noop);
    wasm::Engine engine{wasm::Config{true}};
    wasm::Module module;
    auto bytes = qv_test::bytes_of(module_text);
    EXPECT_FALSE(engine.compile(bytes.data(), bytes.size(), &module));
    engine_plugins::PluginState state;
    wasm::Store store(engine, &state);
    store.set_fuel(10'000'000);
    EXPECT_FALSE(store.instantiate(module, noops));
    auto update = store.get_func("update", wasm::FuncType{});
    EXPECT_TRUE(update);
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(store.call(*update));
    return allocations_during([&] { EXPECT_FALSE(store.call(*update)); });
}

TEST(SteadyFrames, AllocateNothingOnCompiledCode) {
    // Texts within the small-string size, beyond it, and beyond one block of
    // the render list's text storage.
    const std::size_t lengths[] = {5, 40, engine_core::draw::TextArena::BLOCK_SIZE + 100};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE("texts of " + std::to_string(length) + " bytes");
        const std::string text = text_of(length);
        const std::string module = steady_plugin(text);

        engine_plugins::PluginHost host(qv_test::TEST_FUEL);
        qv_test::load_text(host, "steady", module);
        ASSERT_EQ(host.plugins.size(), 1u);
        qv_test::Frame frame;
        for (int k = 0; k < 3; ++k) {
            frame.run(host);
            host.audio_queue.clear();
        }
        ASSERT_FALSE(host.plugins[0].disabled);
        const bool compiled = host.plugins[0].store.runtime().finish_compiling();
        // A frame on the new code before counting.
        frame.run(host);
        host.audio_queue.clear();
        const long allowed = compiled ? 0 : runtime_allocations(module);
        ASSERT_EQ(frame.render_list.sprites.size(), 100u);
        ASSERT_EQ(frame.render_list.meshes.size(), 102u);
        ASSERT_EQ(frame.render_list.texts.size(), 100u);

        for (int k = 0; k < 3; ++k) {
            const long frame_allocations = allocations_during([&] { frame.run(host); });
            host.audio_queue.clear();
            EXPECT_EQ(frame_allocations, allowed) << "frame " << k << (compiled ? " (compiled)" : " (interpreted)");
        }
        for (const auto& t : frame.render_list.texts) ASSERT_EQ(t.text, text);
    }
}

}  // namespace
