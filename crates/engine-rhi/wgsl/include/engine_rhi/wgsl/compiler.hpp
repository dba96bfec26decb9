#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_rhi::wgsl {

enum class Stage { Vertex, Fragment };

struct EntryPoint {
    std::string name;
    Stage stage;
};

// One problem in the source, 1-based line and column.
struct Diagnostic {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string message;
    // "line:column: message"
    std::string to_string() const;
};

// A SPIR-V module holding every entry point of the source.
struct SpirvModule {
    std::vector<std::uint32_t> words;
    std::vector<EntryPoint> entry_points;
};

struct CompileResult {
    std::optional<SpirvModule> module;  // none when there are errors
    std::vector<Diagnostic> errors;
};

// Compiles WGSL text for the Vulkan back end.
CompileResult compile_to_spirv(std::string_view source);

}  // namespace engine_rhi::wgsl
