// The choice of adapter among the back ends' adapters, on made-up adapter
// lists: what is taken, what is passed over and why, and which back ends
// were asked for their adapters at all.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_choice.hpp"
#include "gles/gl.hpp"

using namespace engine_rhi;
using namespace engine_rhi::detail;

namespace {

// create_device always fails, so these adapters can only be chosen, never opened, and
// supports_surface answers presents whatever surface it is given.
struct FakeAdapter : AdapterImpl {
    bool presents = true;
    bool supports_surface(const SurfaceImpl&) const override { return presents; }
    SurfaceCapabilities surface_capabilities(const SurfaceImpl&) const override { return {}; }
    Result<std::shared_ptr<DeviceCore>> create_device(const std::shared_ptr<AdapterImpl>&,
                                                      const DeviceDescriptor&) override {
        return Result<std::shared_ptr<DeviceCore>>::failure("a made-up adapter");
    }
};

struct FakeBackend : BackendInstance {
    Backend kind;
    std::vector<std::shared_ptr<FakeAdapter>> adapters;
    // How often the choice enumerated this back end; the test expects one for Vulkan and compares
    // GL's count with Case::gl_asked.
    int enumerations = 0;

    explicit FakeBackend(Backend b) : kind(b) {}
    Backend backend() const override { return kind; }
    std::vector<std::shared_ptr<AdapterImpl>> enumerate_adapters() override {
        ++enumerations;
        // An empty list leaves "no driver here" as the back end's reason, which the rows with no
        // Vulkan adapter, or no adapter at all, expect as Vulkan's refusal.
        no_adapter_reason = adapters.empty() ? "no driver here" : "";
        return {adapters.begin(), adapters.end()};
    }
    std::unique_ptr<BackendSurface> create_surface(const std::shared_ptr<Window>&, std::string*) override {
        return nullptr;
    }
};

// One adapter of a list: its name, what it is, whether it presents to the window.
struct Offer {
    const char* name;
    DeviceType type;
    bool presents = true;
};

// One row of the table: the two made-up adapter lists, the request, whether a window surface is
// given, and what the choice must take, ask and report.
struct Case {
    const char* what;
    std::vector<Offer> vulkan;  // empty: the back end finds no adapter
    std::vector<Offer> gl;
    RequestAdapterOptions options;
    bool with_surface = false;
    const char* taken;      // the adapter's name, or null: none fits
    bool gl_asked;          // whether GL's adapters were enumerated
    const char* vulkan_reason = nullptr;  // why Vulkan was passed over, when it was
};

// Builds a fresh back end for each case, so its enumeration counter starts at zero; each adapter's
// info carries the offer's name and type and the given back end.
std::shared_ptr<FakeBackend> backend_of(Backend b, const std::vector<Offer>& offers) {
    auto out = std::make_shared<FakeBackend>(b);
    for (const Offer& o : offers) {
        auto a = std::make_shared<FakeAdapter>();
        a->info.name = o.name;
        a->info.device_type = o.type;
        a->info.backend = b;
        a->presents = o.presents;
        out->adapters.push_back(std::move(a));
    }
    return out;
}

// Short aliases keep each row of the table on few lines.
constexpr auto HP = PowerPreference::HighPerformance;
constexpr auto Discrete = DeviceType::DiscreteGpu;
constexpr auto Integrated = DeviceType::IntegratedGpu;
constexpr auto Other = DeviceType::Other;
constexpr auto Virtual = DeviceType::VirtualGpu;
constexpr auto Cpu = DeviceType::Cpu;

}  // namespace

// The rows expect a CPU adapter below other hardware, integrated above other, virtual equal to
// other, and Vulkan's adapter on a tie. GL stays unenumerated only where Vulkan already offers a
// fitting discrete GPU under high performance, an integrated GPU under low power, or a CPU adapter
// under fallback.
TEST(AdapterChoice, RanksTheAdaptersOfBothBackEndsTogetherAndAsksGlOnlyWhenItCouldWin) {
    const Case cases[] = {
        {"both software: Vulkan among equals", {{"lavapipe", Cpu}}, {{"llvmpipe", Cpu}}, {.power_preference = HP},
         false, "lavapipe", true},
        {"a GL-only hardware GPU beats lavapipe", {{"lavapipe", Cpu}}, {{"Mesa Intel(R) UHD 620", Other}},
         {.power_preference = HP}, false, "Mesa Intel(R) UHD 620", true,
         "lavapipe (CPU) por debajo de Mesa Intel(R) UHD 620 (otro hardware)"},
        {"a discrete Vulkan GPU: GL is never probed", {{"lavapipe", Cpu}, {"Radeon RX", Discrete}},
         {{"Radeon RX (GL)", Other}}, {.power_preference = HP}, false, "Radeon RX", false},
        {"integrated Vulkan beats other GL hardware", {{"Intel Vulkan", Integrated}}, {{"Intel GL", Other}},
         {.power_preference = HP}, false, "Intel Vulkan", true},
        {"virtual and other hardware are equals", {{"virtio", Virtual}}, {{"Intel GL", Other}},
         {.power_preference = HP}, false, "virtio", true},
        {"the better adapter of one back end", {{"lavapipe", Cpu}, {"Intel Vulkan", Integrated}}, {},
         {.power_preference = HP}, false, "Intel Vulkan", true},
        {"no Vulkan adapter", {}, {{"llvmpipe", Cpu}}, {.power_preference = HP}, false, "llvmpipe", true,
         "no driver here"},
        {"the window decides", {{"Radeon RX", Discrete, false}, {"lavapipe", Cpu}}, {{"Intel GL", Other}},
         {.power_preference = HP}, true, "Intel GL", true,
         "lavapipe (CPU) por debajo de Intel GL (otro hardware)"},
        {"nothing presents on Vulkan", {{"Radeon RX", Discrete, false}}, {{"llvmpipe", Cpu}},
         {.power_preference = HP}, true, "llvmpipe", true, "ningún adaptador presenta en la ventana"},
        {"fallback: Vulkan's CPU adapter, GL not probed", {{"Radeon RX", Discrete}, {"lavapipe", Cpu}},
         {{"llvmpipe", Cpu}}, {.power_preference = HP, .force_fallback_adapter = true}, false, "lavapipe", false},
        {"fallback: only GL has a CPU adapter", {{"Radeon RX", Discrete}}, {{"llvmpipe", Cpu}},
         {.force_fallback_adapter = true}, false, "llvmpipe", true, "ningún adaptador de CPU"},
        {"low power: integrated first", {{"Radeon RX", Discrete}, {"Intel Vulkan", Integrated}}, {{"llvmpipe", Cpu}},
         {.power_preference = PowerPreference::LowPower}, false, "Intel Vulkan", false},
        {"low power: a discrete GPU still asks GL", {{"Radeon RX", Discrete}}, {{"Intel GL", Other}},
         {.power_preference = PowerPreference::LowPower}, false, "Radeon RX", true},
        {"no adapter anywhere", {}, {}, {.power_preference = HP}, false, nullptr, true, "no driver here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto vulkan = backend_of(Backend::Vulkan, c.vulkan);
        auto gl = backend_of(Backend::Gl, c.gl);
        std::vector<std::shared_ptr<BackendInstance>> backends{vulkan, gl};
        RequestAdapterOptions options = c.options;
        // The surface is an empty SurfaceImpl; only FakeAdapter::presents decides whether an
        // adapter can serve it.
        if (c.with_surface) options.compatible_surface = WindowSurface(std::make_shared<SurfaceImpl>());

        AdapterChoice choice = choose_adapter(backends, options);

        if (!c.taken) {
            EXPECT_EQ(choice.adapter, nullptr);
        } else {
            ASSERT_NE(choice.adapter, nullptr);
            EXPECT_EQ(choice.adapter->info.name, c.taken);
        }
        // Vulkan must be enumerated exactly once in every case, and GL once or not at all.
        EXPECT_EQ(vulkan->enumerations, 1);
        EXPECT_EQ(gl->enumerations, c.gl_asked ? 1 : 0);
        const BackendRefusal* vulkan_refusal = nullptr;
        // Finds Vulkan's entry among the back ends passed over, if there is one.
        for (const auto& r : choice.passed_over)
            if (r.backend == Backend::Vulkan) vulkan_refusal = &r;
        if (c.vulkan_reason) {
            ASSERT_NE(vulkan_refusal, nullptr);
            EXPECT_EQ(vulkan_refusal->reason, c.vulkan_reason);
        } else {
            EXPECT_EQ(vulkan_refusal, nullptr);
        }
        // Every back end not taken is named once, with a reason.
        std::size_t expected = (c.taken ? 1u : 2u);
        // E.g. in the discrete Vulkan row Radeon RX is taken and GL is never enumerated, yet GL
        // still appears once with a reason and Vulkan does not appear; with no adapter anywhere
        // both back ends appear.
        EXPECT_EQ(choice.passed_over.size(), expected);
        for (const auto& r : choice.passed_over) EXPECT_FALSE(r.reason.empty());
    }
}

// Renderer strings naming llvmpipe, softpipe or swrast count as CPU and hardware names as other
// hardware, while any name counts as CPU when EGL reports a software device.
TEST(AdapterChoice, AGlAdapterIsACpuWhenItsRendererNamesASoftwareRasteriser) {
    struct Type {
        const char* renderer;
        bool egl_software;
        DeviceType type;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", false, Cpu},
        {"softpipe", false, Cpu},
        {"Mesa swrast", false, Cpu},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false, Other},
        {"AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49)", false, Other},
        {"Some renderer", true, Cpu},
    };
    // The renderer is streamed into the failure message so that it shows which row failed.
    for (const auto& c : cases) EXPECT_EQ(gles::gl_device_type(c.renderer, c.egl_software), c.type) << c.renderer;
}
