// libFuzzer target: any input must give either one diagnostic with a position
// or a module that passes SPIR-V validation; never a crash or a hang.

#include <spirv-tools/libspirv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine_rhi/wgsl/compiler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view src(reinterpret_cast<const char*>(data), size);
    auto r = engine_rhi::wgsl::compile_to_spirv(src);
    if (!r.module) {
        if (r.errors.size() != 1 || r.errors[0].line == 0 || r.errors[0].column == 0) std::abort();
        if (r.errors[0].message.rfind("internal compiler error", 0) == 0) {
            std::fprintf(stderr, "%s\n", r.errors[0].message.c_str());
            std::abort();
        }
        return 0;
    }
    static spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_const_binary_t bin{r.module->words.data(), r.module->words.size()};
    spv_diagnostic diag = nullptr;
    if (spvValidate(ctx, &bin, &diag) != SPV_SUCCESS) {
        std::fprintf(stderr, "invalid SPIR-V: %s\n", diag && diag->error ? diag->error : "?");
        std::abort();
    }
    spvDiagnosticDestroy(diag);
    (void)engine_rhi::wgsl::reflect_structs(src);
    return 0;
}
