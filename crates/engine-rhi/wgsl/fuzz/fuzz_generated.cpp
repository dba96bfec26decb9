// Structure-aware libFuzzer target: the input bytes choose a well-typed WGSL
// program (declarations, nested control flow, expressions of every operand
// kind); the compiled module must pass SPIR-V validation. Reaches the writer
// far more often than mutated text does.

#include <spirv-tools/libspirv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine_rhi/wgsl/compiler.hpp"
#include "program_generator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string src = wgsl_test::ProgramGenerator(data, size).program();
    auto r = engine_rhi::wgsl::compile_to_spirv(src);
    if (!r.module) {
        // Generated programs are well typed; only constant expressions may be
        // rejected (a constant division by zero, a constant index out of bounds).
        const std::string& m = r.errors[0].message;
        if (m.find("constant expression") == std::string::npos && m.find("cannot be represented") == std::string::npos &&
            m.find("out of bounds") == std::string::npos) {
            std::fprintf(stderr, "rejected generated program: %s\n%s\n", r.errors[0].to_string().c_str(), src.c_str());
            std::abort();
        }
        return 0;
    }
    static spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_const_binary_t bin{r.module->words.data(), r.module->words.size()};
    spv_diagnostic diag = nullptr;
    if (spvValidate(ctx, &bin, &diag) != SPV_SUCCESS) {
        std::fprintf(stderr, "invalid SPIR-V: %s\n%s\n", diag && diag->error ? diag->error : "?", src.c_str());
        std::abort();
    }
    spvDiagnosticDestroy(diag);
    return 0;
}
