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

// Compiles WGSL text for the Vulkan back end (SPIR-V 1.0, Vulkan 1.1 rules).
// (group, binding) become (DescriptorSet, Binding); textures and samplers stay
// separate resources as in WGSL.
CompileResult compile_to_spirv(std::string_view source);

// Host-shareable layout of one member, in bytes.
struct MemberLayout {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t align = 0;
};

// WGSL layout of a structure as a uniform buffer holds it.
struct StructLayout {
    std::string name;
    std::uint32_t size = 0;
    std::uint32_t align = 0;
    std::vector<MemberLayout> members;

    const MemberLayout* member(std::string_view member_name) const;
};

struct ReflectResult {
    std::vector<StructLayout> structs;  // in declaration order
    std::vector<Diagnostic> errors;

    const StructLayout* find(std::string_view struct_name) const;
};

// Checks the source and reports the layout of every structure it declares,
// so host records can be checked against the shader byte for byte.
ReflectResult reflect_structs(std::string_view source);

}  // namespace engine_rhi::wgsl
