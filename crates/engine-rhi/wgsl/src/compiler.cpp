#include "engine_rhi/wgsl/compiler.hpp"

namespace engine_rhi::wgsl {

std::string Diagnostic::to_string() const {
    return std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

// Placeholder until the compiler's front end and SPIR-V writer land.
CompileResult compile_to_spirv(std::string_view) {
    CompileResult r;
    r.errors.push_back({1, 1, "WGSL compiler not built yet"});
    return r;
}

}  // namespace engine_rhi::wgsl
