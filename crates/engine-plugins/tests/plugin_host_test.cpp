// Loading plugins: outcomes and their log lines, init, handle bases, ids and
// the collection of changed stores.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "test_support.hpp"

namespace {

using engine_plugins::PluginHost;
using qv_test::load_text;
using qv_test::plugin_module;

// Same filter as the manifest tests: only lines with the " engine_plugins: " target.
std::vector<std::string> plugin_lines(const engine_core::log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& l : cap.lines()) {
        if (l.find(" engine_plugins: ") != std::string::npos) out.push_back(l);
    }
    return out;
}

// Failures before an instance exists add nothing: unparsable text, a bad binary, a missing import,
// a trapping start function. A trapping init or a missing or ill-typed "update" still adds the
// plugin, with an error or warning before the load line.
TEST(LoadPlugin, EachOutcomeLogsItsLines) {
    struct Case {
        const char* name;
        std::string module;
        // Each expected entry is a prefix, not the full line.
        std::vector<std::string> lines;  // each a prefix of the logged line, in order
        bool added;
    };
    // The bad binary is built with an explicit length of 10 so that its embedded zero bytes are
    // kept. "wrong types" shows that an "update" with the wrong signature counts as not exported,
    // while an ill-typed "init" adds no line.
    const Case cases[] = {
        {"garbage", "\x01\x02 not a module", {"ERROR engine_plugins: plugin 'p': módulo inválido: module.wat:1:"}, false},
        {"bad binary", std::string("\0asm\x01\0\0\0\x63\x00", 10),
         {"ERROR engine_plugins: plugin 'p': módulo inválido: 000000a: error: invalid section code: 99"}, false},
        {"missing import", R"((module (import "env" "host_fly" (func)) (func (export "update"))))",
         {"ERROR engine_plugins: plugin 'p': no instancia (¿faltan imports?): unknown import \"env\".\"host_fly\""},
         false},
        {"start traps", R"((module (func $s unreachable) (start $s) (func (export "update"))))",
         {"ERROR engine_plugins: plugin 'p': no instancia (¿faltan imports?): trap in the start function: "
          "unreachable executed"},
         false},
        {"init traps", R"((module (func (export "init") unreachable) (func (export "update"))))",
         {"ERROR engine_plugins: plugin 'p': falló init: trap in \"init\": unreachable executed",
          "INFO engine_plugins: plugin cargado: p"},
         true},
        {"no exports", "(module)",
         {"WARN engine_plugins: plugin 'p': no exporta `update`", "INFO engine_plugins: plugin cargado: p"}, true},
        {"wrong types", R"((module (func (export "init") (param i32) unreachable)
                              (func (export "update") (result i32) unreachable)))",
         {"WARN engine_plugins: plugin 'p': no exporta `update`", "INFO engine_plugins: plugin cargado: p"}, true},
        {"update is memory", R"((module (memory (export "update") 1)))",
         {"WARN engine_plugins: plugin 'p': no exporta `update`", "INFO engine_plugins: plugin cargado: p"}, true},
        {"fine", R"((module (func (export "init")) (func (export "update"))))",
         {"INFO engine_plugins: plugin cargado: p"}, true},
    };
    for (const auto& c : cases) {
        PluginHost host(qv_test::TEST_FUEL);
        engine_core::log::Capture cap;
        load_text(host, "p", c.module);
        const auto lines = plugin_lines(cap);
        // Counts are asserted first, so indexing both vectors in the loop stays in range.
        ASSERT_EQ(lines.size(), c.lines.size()) << c.name << ": " << ::testing::PrintToString(lines);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            // rfind with position 0 tests whether the line starts with the prefix.
            EXPECT_EQ(lines[k].rfind(c.lines[k], 0), 0u) << c.name << ": " << lines[k];
            // Every message must fit on one line, whatever text the runtime's error carries.
            EXPECT_EQ(lines[k].find('\n'), std::string::npos);
        }
        EXPECT_EQ(host.plugins.size(), c.added ? 1u : 0u) << c.name;
        if (c.added) {
            EXPECT_FALSE(host.plugins[0].disabled);
            EXPECT_TRUE(host.plugins[0].meshes.empty());
        }
    }
}

// handle_base is (position among added plugins + 1) << 20. The two "a"s get 1<<20 and 2<<20,
// "broken" is never added, and "c" gets 3<<20 rather than 4<<20. Duplicate ids are both kept.
TEST(LoadPlugin, HandleBasesCountOnlyAddedPluginsAndIdsAreNotCompared) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "a", "(module)");
    load_text(host, "a", "(module)");
    load_text(host, "broken", "(module (func");
    load_text(host, "c", "(module)");
    EXPECT_EQ(host.plugin_ids(), (std::vector<std::string>{"a", "a", "c"}));
    ASSERT_EQ(host.plugins.size(), 3u);
    EXPECT_EQ(host.plugins[0].store.state().handle_base, 1u << 20);
    EXPECT_EQ(host.plugins[1].store.state().handle_base, 2u << 20);
    EXPECT_EQ(host.plugins[2].store.state().handle_base, 3u << 20);
}

// The same counter plugin in both formats: after 12 frames both stores must be equal, with "count"
// at "12".
TEST(LoadPlugin, TextAndBinaryFilesLoadAlike) {
    PluginHost host(qv_test::TEST_FUEL);
    host.load_plugin("text", qv_test::read_file(qv_test::text_plugin("counter")));
    host.load_plugin("binary", qv_test::read_file(qv_test::binary_plugin("counter")));
    ASSERT_EQ(host.plugins.size(), 2u);
    qv_test::Frame frame;
    for (int k = 0; k < 12; ++k) frame.run(host);
    EXPECT_EQ(host.plugins[0].store.state().storage, host.plugins[1].store.state().storage);
    EXPECT_EQ(host.plugins[1].store.state().storage.at("count"), "12");
}

TEST(LoadPlugin, ATrappingStartFunctionFailsAlikeInBothFormats) {
    std::vector<std::vector<std::string>> logged;
    // The second log must equal the first exactly, so the trap reason does not depend on the
    // format.
    for (const auto& path : {qv_test::text_plugin("start_trap"), qv_test::binary_plugin("start_trap")}) {
        PluginHost host(qv_test::TEST_FUEL);
        engine_core::log::Capture cap;
        host.load_plugin("st", qv_test::read_file(path));
        EXPECT_TRUE(host.plugins.empty());
        logged.push_back(plugin_lines(cap));
    }
    EXPECT_EQ(logged[0], (std::vector<std::string>{"ERROR engine_plugins: plugin 'st': no instancia (¿faltan imports?): "
                                                   "trap in the start function: integer divide by zero"}));
    EXPECT_EQ(logged[0], logged[1]);
}

// "init" runs with the zero snapshot: no screen, no volumes, no font, no table.
TEST(LoadPlugin, InitSeesTheInitialSnapshot) {
    // The draw_rect arguments carry host readings: x, y = screen width and height, w = dt, h =
    // volume 0. Its color carries volume 1, the width of "abc", the line height, and the locale's
    // length.
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "p", plugin_module(R"(
        (data (i32.const 0) "abc")
        (func (export "init")
          (call $host_draw_rect (call $host_screen_w) (call $host_screen_h) (call $host_dt)
                                (call $host_volume (i32.const 0)) (call $host_volume (i32.const 1))
                                (call $host_text_width (i32.const 0) (i32.const 3) (f32.const 1))
                                (call $host_line_height (f32.const 1))
                                (f32.convert_i32_s (call $host_locale (i32.const 100) (i32.const 8))))
          (drop (call $host_translate (i32.const 0) (i32.const 3) (i32.const 200) (i32.const 8)))))"));
    ASSERT_EQ(host.plugins.size(), 1u);
    const auto& s = host.plugins[0].store.state();
    // draw.at(0) throws if "init" drew nothing. The expected color (0, 24, 8, 0) means 8 per
    // character for the three letters, a line height of 8, and a locale of length 0.
    const auto& r = std::get<engine_plugins::DrawCmd::Rect>(s.draw.at(0).cmd);
    EXPECT_EQ(glm::vec4(r.x, r.y, r.w, r.h), glm::vec4(0, 0, 0, 0));
    EXPECT_EQ(r.color, glm::vec4(0, 24, 8, 0));  // fallback widths; the language code is empty
    EXPECT_EQ(s.text_metrics, nullptr);
    EXPECT_EQ(s.locales, nullptr);
}

// The start function and "init" share the load budget; the first update
// starts with a full one.
TEST(LoadPlugin, InitOutOfFuelStillLoadsAndUpdateGetsAFreshBudget) {
    // The start function burns 100000 iterations, and "init" loops until the fuel runs out. The
    // plugin must still load.
    PluginHost host(qv_test::TEST_FUEL);
    engine_core::log::Capture cap;
    load_text(host, "p", plugin_module(R"(
        (global $frames (mut i32) (i32.const 0))
        (func $burn (param $n i32)
          (loop $l (local.set $n (i32.sub (local.get $n) (i32.const 1))) (br_if $l (local.get $n))))
        (func $start (call $burn (i32.const 100000)))
        (start $start)
        (func (export "init") (loop $l br $l))
        ;; About 75% of the budget: only possible with a refill.
        (func (export "update")
          (call $burn (i32.const 250000))
          (call $host_draw_sprite (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 0)
                                  (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1))))"));
    ASSERT_EQ(host.plugins.size(), 1u);
    // Running out of fuel in "init" is logged as an init failure, not as a load failure.
    EXPECT_TRUE(cap.contains("plugin 'p': falló init: out of fuel in \"init\""));
    qv_test::Frame frame;
    // Two frames: each update burns 250000 iterations and draws its sprite only if fuel lasts past
    // the burn.
    frame.run(host);
    frame.run(host);
    EXPECT_FALSE(host.plugins[0].disabled);
    EXPECT_EQ(frame.render_list.sprites.size(), 1u);
}

// Two plugins save, and "quiet" never does, so only "first" and "last" may be returned, in load
// order.
TEST(TakeDirtyStorage, ReturnsChangedStoresInPluginOrderOnce) {
    PluginHost host(qv_test::TEST_FUEL);
    const char* saver = R"(
        (data (i32.const 0) "k" "v")
        (func (export "update") (call $host_save (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1))))";
    load_text(host, "first", plugin_module(saver));
    load_text(host, "quiet", "(module (func (export \"update\")))");
    load_text(host, "last", plugin_module(saver));
    // Nothing has been saved yet, so nothing is dirty after loading.
    EXPECT_TRUE(host.take_dirty_storage().empty());

    qv_test::Frame frame;
    frame.run(host);
    auto dirty = host.take_dirty_storage();
    ASSERT_EQ(dirty.size(), 2u);
    EXPECT_EQ(dirty[0].first, "first");
    EXPECT_EQ(dirty[1].first, "last");
    EXPECT_EQ(dirty[0].second, (engine_plugins::Storage{{"k", "v"}}));
    // Taking clears the flags: a second take right away is empty.
    EXPECT_TRUE(host.take_dirty_storage().empty());
    // Taking copies the maps out; each store keeps its own.
    EXPECT_EQ(host.plugins[0].store.state().storage.size(), 1u);  // the maps stay

    // Saving the same value again changes nothing.
    frame.run(host);
    // Saving the same key with the same value does not mark the store dirty.
    EXPECT_TRUE(host.take_dirty_storage().empty());

    // A disabled plugin's changes are still collected.
    host.plugins[2].store.state().storage_dirty = true;
    host.plugins[2].disabled = true;
    dirty = host.take_dirty_storage();
    ASSERT_EQ(dirty.size(), 1u);
    EXPECT_EQ(dirty[0].first, "last");
}

// A plugin the compiler gives up on in the background says so once, when
// that is known; one that compiles says nothing more at this level.
TEST(LoadPlugin, APluginLeftOnTheInterpreterSaysSoOnce) {
    PluginHost host(qv_test::TEST_FUEL);
    // The test needs a compiling engine; with only the interpreter there is no background verdict
    // to wait for.
    if (host.wasm_engine.kind() == engine_plugins::wasm::EngineKind::Interpreter) {
        GTEST_SKIP() << "every plugin runs on the interpreter";
    }
    engine_core::log::Capture cap;
    // The SIMD operators make the background compile give up on this plugin. "plain" has none.
    load_text(host, "simd", R"((module (func (export "update")
        (drop (i32x4.extract_lane 0 (i32x4.splat (i32.const 1)))))))");
    load_text(host, "plain", "(module (func (export \"update\")))");
    qv_test::Frame frame;
    const std::string said = "INFO engine_plugins: plugin 'simd': corre en el intérprete: the operator i32x4.splat";
    // The background compile's verdict comes when it comes; the limit only
    // ends a run where it never does.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // Frames keep running while waiting, with short sleeps, until the line appears or three
    // minutes pass.
    while (!cap.contains(said) && std::chrono::steady_clock::now() < until) {
        frame.run(host);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Three more frames, then a finished compile for "plain": the line must still appear only
    // once, and "plain" must add nothing.
    for (int k = 0; k < 3; ++k) frame.run(host);
    EXPECT_TRUE(host.plugins[1].store.runtime().finish_compiling());
    frame.run(host);
    // The line for "simd" comes after both load lines, because it is logged only when the verdict
    // arrives.
    EXPECT_EQ(plugin_lines(cap), (std::vector<std::string>{"INFO engine_plugins: plugin cargado: simd",
                                                           "INFO engine_plugins: plugin cargado: plain", said}));
    EXPECT_FALSE(host.plugins[0].disabled);
    // Staying on the interpreter neither disables the plugin nor marks it compiled.
    EXPECT_FALSE(host.plugins[0].store.runtime().compiled());
}

// "init" runs on compiled code, the baseline's, made at load: it charges
// what the interpreter charges and calls the host alike. Better code takes
// over between two calls once it is ready.
TEST(LoadPlugin, InitRunsCompiledFromTheStart) {
    PluginHost host(qv_test::TEST_FUEL);
    if (host.wasm_engine.kind() == engine_plugins::wasm::EngineKind::Interpreter) {
        GTEST_SKIP() << "every plugin runs on the interpreter";
    }
    // "init" sums the squares of 0 to 999 in a global, then logs "sum" through the host.
    const std::string module = plugin_module(R"(
        (data (i32.const 0) "sum")
        (global $sum (mut i32) (i32.const 0))
        (func (export "init") (local $i i32)
          (loop $l
            (global.set $sum (i32.add (global.get $sum) (i32.mul (local.get $i) (local.get $i))))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 1000))))
          (call $host_log (i32.const 0) (i32.const 3)))
        (func (export "update")))");
    engine_core::log::Capture cap;
    load_text(host, "p", module);
    ASSERT_EQ(host.plugins.size(), 1u);
    auto& store = host.plugins[0].store.runtime();
    // Right after load the store runs baseline code, and the log line shows "init" has already
    // called the host through it.
    EXPECT_EQ(store.tier(), engine_plugins::wasm::jit::Tier::Baseline);
    EXPECT_TRUE(cap.contains("INFO engine_plugins: [plugin] sum"));

    // A second, reference engine runs the same module's "init" with the same fuel. compile,
    // instantiate and call report success as false.
    engine_plugins::wasm::Engine interp{engine_plugins::wasm::Config{true}};
    engine_plugins::wasm::Module m;
    ASSERT_FALSE(interp.compile(reinterpret_cast<const std::uint8_t*>(module.data()), module.size(), &m));
    engine_plugins::PluginState state;
    engine_plugins::wasm::Store ref(interp, &state);
    ref.set_fuel(qv_test::TEST_FUEL);
    ASSERT_FALSE(ref.instantiate(m, qv_test::host_linker()));
    ASSERT_FALSE(ref.call(*ref.get_func("init", {})));
    // Equal remaining fuel means the baseline code charged exactly what the reference run charged.
    EXPECT_EQ(store.fuel(), ref.fuel());

    // Once compiling finishes, the store moves up to the optimised tier.
    EXPECT_TRUE(store.finish_compiling());
    EXPECT_EQ(store.tier(), engine_plugins::wasm::jit::Tier::Optimised);
}

// The one test with the real budget: an endless loop costs exactly one budget.
TEST(PluginFuel, AnEndlessUpdateIsStoppedByTheRealBudget) {
    // A host built without a budget uses PLUGIN_FUEL.
    PluginHost host;
    ASSERT_EQ(host.fuel_budget, engine_plugins::PLUGIN_FUEL);
    load_text(host, "spin", "(module (func (export \"update\") (loop $l br $l)))");
    load_text(host, "next", plugin_module(R"(
        (func (export "update") (call $host_quit)))"));
    engine_core::log::Capture cap;
    qv_test::Frame frame;
    frame.run(host);
    EXPECT_TRUE(host.plugins[0].disabled);
    // Remaining fuel of 0 means the endless loop used the whole budget.
    EXPECT_EQ(host.plugins[0].store.runtime().fuel(), 0u);
    EXPECT_EQ(plugin_lines(cap), (std::vector<std::string>{
                                     "ERROR engine_plugins: plugin 'spin' crasheó/excedió fuel; desactivado: out of "
                                     "fuel in \"update\": the budget of instructions ran out"}));
    // Only "next" calls host_quit, so quit proves it ran after "spin" was disabled in the same
    // frame.
    EXPECT_TRUE(frame.quit);  // the plugin after it still ran
}

}  // namespace
