// The compile process end to end: the real compiler program with real
// modules, killed, starved of memory, given up on; a compiler that hangs,
// crashes or answers what the runtime must refuse; and the checks the
// runtime makes of the code it is sent. In every case the plugin keeps the
// baseline's code, says why, and goes on running.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/code_loader.hpp"
#include "engine/compile_service.hpp"
#include "engine_core/log.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "engine_plugins/wasm_jit.hpp"
#include "engine_plugins_testing/wasm_builder.hpp"
#include "hostile_modules.hpp"
#include "jit/code_image.hpp"
#include "jit/context.hpp"
#include "sanitizer_build.hpp"
#include "test_support.hpp"

namespace {

namespace jit = engine_plugins::wasm::jit;
namespace d = engine_plugins::wasm::jit::detail;
namespace wb = qv_test::wasm_bin;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Far beyond what any machine takes for what is awaited.
constexpr auto kPatience = 10min;

template <class Pred>
bool eventually(Pred done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Within every budget, and a long compile: many minutes of LLVM's.
Bytes slow_to_optimise(bool trap_later = false) { return qv_test::deep_tables(9990, 10, 9990, trap_later); }

d::CompileService& service() { return d::CompileService::instance(); }

// The compile process's pid once it works on a compile.
pid_t working_child() {
    pid_t child = -1;
    EXPECT_TRUE(eventually([&] { return (child = service().compiling_child()) > 0; }));
    return child;
}

// Runs frames until the plugin's better code has come or been given up on.
void settle(engine_plugins::PluginHost& host) {
    qv_test::Frame frame;
    ASSERT_TRUE(eventually([&] {
        frame.run(host);
        return !host.plugins.at(0).store.runtime().compiling();
    }));
    // The frame that sees it settled says so.
    frame.run(host);
}

struct Plugin {
    engine_plugins::PluginHost host;
    explicit Plugin(const Bytes& bytes) {
        host.load_plugin("p", bytes);
        EXPECT_EQ(host.plugins.size(), 1u);
    }
    jit::Store& store() { return host.plugins.at(0).store.runtime(); }
};

TEST(CompileProcess, ModulesRunOptimisedOutOfProcess) {
    engine_core::log::configure(engine_core::log::Filter::parse("engine_plugins=debug"),
                                engine_core::log::ColorStyle::Never);
    engine_core::log::Capture log;
    Plugin p(wb::many_functions(4, 50).encode());
    settle(p.host);
    EXPECT_EQ(p.store().tier(), jit::Tier::Optimised);
    EXPECT_GT(service().child(), 0);
    EXPECT_TRUE(log.contains("plugin 'p': corre compilado (optimizado)"));
}

TEST(CompileProcess, ACompilerKilledMidCompileLeavesTheBaselineAndTheNextModuleIsCompiledAgain) {
    engine_core::log::Capture log;
    Plugin victim(slow_to_optimise());
    qv_test::Frame frame;
    frame.run(victim.host);  // what it runs is hot: its compile starts
    ASSERT_TRUE(victim.store().compiling());
    const pid_t child = working_child();
    kill(child, SIGKILL);
    settle(victim.host);
    EXPECT_EQ(victim.store().tier(), jit::Tier::Baseline);
    EXPECT_TRUE(log.contains("plugin 'p': sin código optimizado: the compile process ended with signal 9 (SIGKILL)"))
        << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(victim.host.plugins[0].disabled);

    // A new child for the next module.
    Plugin next(wb::many_functions(4, 50).encode());
    settle(next.host);
    EXPECT_EQ(next.store().tier(), jit::Tier::Optimised);
    EXPECT_NE(service().child(), child);
}

TEST(CompileProcess, AChildOverItsMemoryLimitLeavesTheBaseline) {
    if (engine_plugins::kSanitizedBuild) GTEST_SKIP() << "the sanitizers' shadow memory is beyond any address-space limit";
    d::CompileService::Settings s = service().settings();
    s.address_space = 160ull << 20;
    service().configure(s);
    // Every function at once, as a plugin that waits for its optimised code
    // asks: far more than the limit lets LLVM hold.
    jit::EngineChoice choice;
    choice.await_optimised = true;
    engine_plugins::PluginHost host(engine_plugins::PLUGIN_FUEL, choice);
    host.load_plugin("p", wb::many_functions(950, 2000).encode());
    ASSERT_EQ(host.plugins.size(), 1u);
    jit::Store& store = host.plugins[0].store.runtime();
    EXPECT_EQ(store.tier(), jit::Tier::Baseline);
    EXPECT_NE(store.background_failure().find("the compile process"), std::string::npos) << store.background_failure();
    qv_test::Frame frame;
    frame.run(host);
    EXPECT_FALSE(host.plugins[0].disabled);
}

// What is no longer wanted is killed, not waited for.
TEST(CompileProcess, ADisabledPluginsCompileIsKilled) {
    Plugin p(slow_to_optimise(true));
    qv_test::Frame frame;
    frame.run(p.host);
    const pid_t child = working_child();
    frame.run(p.host);  // traps
    ASSERT_TRUE(p.host.plugins[0].disabled);
    EXPECT_TRUE(eventually([&] { return process_gone(child) && service().idle(); }));
}

TEST(CompileProcess, DroppingAModuleBeingCompiledKillsItsCompile) {
    const Bytes bytes = slow_to_optimise();
    jit::Engine engine(engine_plugins::wasm::Config{true}, jit::Tier::Optimised, engine_plugins::wasm::EngineKind::Compiled,
                       jit::Compilation::Tiered);
    pid_t child = -1;
    {
        jit::Module module;
        ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &module));
        jit::Store store(engine, nullptr);
        store.set_fuel(1'000'000);
        ASSERT_FALSE(store.instantiate(module, engine_plugins::wasm::Linker()));
        ASSERT_FALSE(store.call(*store.get_func("update", engine_plugins::wasm::FuncType{})));
        child = working_child();
    }
    EXPECT_TRUE(eventually([&] { return process_gone(child) && service().idle(); }));
}

// --- a compiler that cannot be trusted ------------------------------------------

struct Misbehaviour {
    const char* mode;
    const char* reason;  // what the plugin's line says after "sin código optimizado: "
};

class UntrustedCompiler : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(UntrustedCompiler, LeavesThePluginOnTheBaselineWithItsReason) {
    setenv("QV_FAKE_COMPILER", GetParam().mode, 1);
    setenv("QV_FAKE_COMPILER_FUNCTIONS", "3", 1);
    d::CompileService::Settings s = service().settings();
    s.program = QV_FAKE_COMPILER_PATH;
    s.idle_seconds = 1;  // the fake that hangs uses no processor time at all
    service().configure(s);
    engine_core::log::Capture log;
    Plugin p(wb::many_functions(3, 20).encode());
    settle(p.host);
    EXPECT_EQ(p.store().tier(), jit::Tier::Baseline);
    const std::string line = std::string("plugin 'p': sin código optimizado: ") + GetParam().reason;
    EXPECT_TRUE(log.contains(line)) << ::testing::PrintToString(log.lines());
    qv_test::Frame frame;
    frame.run(p.host);
    EXPECT_FALSE(p.host.plugins[0].disabled);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UntrustedCompiler,
    ::testing::Values(Misbehaviour{"hang", "the compile process did not answer"},
                      Misbehaviour{"crash", "the compile process ended with signal 6 (SIGABRT)"},
                      Misbehaviour{"exit", "the compile process exited with status 0"},
                      Misbehaviour{"garbage", "the compile process answered nonsense"},
                      Misbehaviour{"bad-reloc", "its code was refused: relocation 0 is outside its section"},
                      Misbehaviour{"far-entry", "its code was refused: function 0 starts outside the code"}),
    [](const auto& info) {
        std::string name = info.param.mode;
        for (char& c : name) {
            if (c == '-') c = '_';
        }
        return name;
    });

// --- the checks of the code it is sent ---------------------------------------------

// One function which, called as the table calls it, stores 42 in its first
// slot and then calls memset through the runtime's symbols to clear the low
// byte of the slot below: ready to run.
d::CodeImage good_image() {
    d::CodeImage image;
    image.frame_bytes = 64;
    d::CodeImage::Section code;
    code.align = 16;
    code.bytes = {
        0x48, 0xC7, 0x01, 0x2A, 0x00, 0x00, 0x00,  // mov qword [rcx], 42
        0x48, 0x8D, 0x79, 0xF8,                    // lea rdi, [rcx - 8]
        0x31, 0xF6,                                // xor esi, esi
        0xBA, 0x01, 0x00, 0x00, 0x00,              // mov edx, 1
        0xE9, 0x00, 0x00, 0x00, 0x00,              // jmp memset
    };
    image.sections.push_back(code);
    d::CodeImage::Section data;
    data.kind = d::CodeImage::SectionKind::ReadOnly;
    data.align = 8;
    data.bytes.assign(16, 0);
    image.sections.push_back(data);
    d::CodeImage::Reloc call;
    call.section = 0;
    call.offset = 19;
    call.kind = d::CodeImage::RelocKind::Rel32;
    call.to_symbol = true;
    call.target = *d::runtime_symbol("memset");
    call.addend = -4;
    image.relocs.push_back(call);
    // The data's first slot holds the code's address.
    d::CodeImage::Reloc slot;
    slot.section = 1;
    slot.offset = 0;
    slot.kind = d::CodeImage::RelocKind::Abs64;
    slot.target = 0;
    image.relocs.push_back(slot);
    image.functions = {d::CodeImage::Location{0, 0}};
    return image;
}

TEST(CodeLoader, AGoodImageRuns) {
    std::unique_ptr<d::CompiledCode> code;
    ASSERT_EQ(d::load_image(good_image(), 1, {0}, &code), std::nullopt);
    std::uint64_t slots[2] = {0xFFFF, 0};
    reinterpret_cast<d::TableFn>(code->function(0))(nullptr, 0, 1, &slots[1], 0);
    EXPECT_EQ(slots[1], 42u);
    EXPECT_EQ(slots[0], 0xFF00u);
}

struct Fault {
    const char* name;
    void (*apply)(d::CodeImage&);
    const char* reason;
};

class CodeLoaderRefuses : public ::testing::TestWithParam<Fault> {};

TEST_P(CodeLoaderRefuses, AnImageWithOneFault) {
    d::CodeImage image = good_image();
    GetParam().apply(image);
    std::unique_ptr<d::CompiledCode> code;
    const auto why = d::load_image(image, 1, {0}, &code);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(*why, GetParam().reason);
    EXPECT_EQ(code, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CodeLoaderRefuses,
    ::testing::Values(
        Fault{"place_past_its_section", [](d::CodeImage& i) { i.relocs[0].offset = 21; },
              "relocation 0 is outside its section"},
        Fault{"place_in_no_section", [](d::CodeImage& i) { i.relocs[0].section = 7; },
              "relocation 0 is outside its section"},
        Fault{"unlisted_symbol", [](d::CodeImage& i) { i.relocs[0].target = d::kRuntimeSymbolCount; },
              "relocation 0 names no symbol of the runtime"},
        Fault{"beside_its_symbol", [](d::CodeImage& i) { i.relocs[0].addend = 4096; },
              "relocation 0 points beside its symbol"},
        Fault{"outside_the_image",
              [](d::CodeImage& i) { i.relocs[1].addend = std::int64_t{1} << 40; },
              "relocation 1 points outside the image"},
        Fault{"below_the_image", [](d::CodeImage& i) { i.relocs[1].addend = -(std::int64_t{1} << 20); },
              "relocation 1 points outside the image"},
        Fault{"no_such_section", [](d::CodeImage& i) { i.relocs[1].target = 2; },
              "relocation 1 names no section of the image"},
        Fault{"slot_into_the_code",
              [](d::CodeImage& i) { i.relocs[1].kind = d::CodeImage::RelocKind::GotRel32; },
              "relocation 1 reads the code through a slot"},
        Fault{"function_in_data", [](d::CodeImage& i) { i.functions[0] = d::CodeImage::Location{1, 0}; },
              "function 0 starts outside the code"},
        Fault{"function_past_the_code", [](d::CodeImage& i) { i.functions[0] = d::CodeImage::Location{0, 23}; },
              "function 0 starts outside the code"},
        Fault{"function_missing", [](d::CodeImage& i) { i.functions[0].reset(); }, "function 0 is missing"},
        Fault{"functions_of_another_module", [](d::CodeImage& i) { i.functions.push_back(i.functions[0]); },
              "its functions do not match the module's"},
        Fault{"alignment_beyond_a_page", [](d::CodeImage& i) { i.sections[1].align = 8192; },
              "section 1 has an alignment of 8192"},
        Fault{"alignment_not_a_power_of_two", [](d::CodeImage& i) { i.sections[0].align = 24; },
              "section 0 has an alignment of 24"},
        Fault{"frames_beyond_the_stack", [](d::CodeImage& i) { i.frame_bytes = std::uint64_t{1} << 40; },
              "its frames of 1099511627776 bytes are beyond the compiled stack"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodeImage, EncodingRoundTripsAndTruncationsAreRefused) {
    const d::CodeImage image = good_image();
    std::vector<std::uint8_t> bytes;
    d::encode_image(image, bytes);
    d::CodeImage back;
    ASSERT_EQ(d::decode_image(bytes.data(), bytes.size(), &back), std::nullopt);
    std::vector<std::uint8_t> again;
    d::encode_image(back, again);
    EXPECT_EQ(again, bytes);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_TRUE(d::decode_image(bytes.data(), n, &back).has_value()) << n;
    }
    bytes.push_back(0);
    EXPECT_EQ(d::decode_image(bytes.data(), bytes.size(), &back), std::string("bytes after the image"));
}

}  // namespace
