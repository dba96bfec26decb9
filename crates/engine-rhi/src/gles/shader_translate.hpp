#pragma once

// SPIR-V from our WGSL compiler to GLSL ES for the OpenGL ES back end, with
// the binding map that the pipeline layout gives.
//
// The map, which the GL device relies on when it binds:
// - Uniform blocks: the binding point of a block is the index of its entry
//   among the layout's UniformBuffer entries in (group, binding) order,
//   whether or not the program uses the others. Every pipeline of one layout
//   therefore shares the points, and a bound group stays bound across a
//   pipeline change. Storage blocks the same among the StorageBuffer entries.
// - Texture units: one per distinct (texture, sampler) pair that either stage
//   uses, numbered from 0 in (texture slot, sampler slot) order, a pair
//   without a sampler after every pair of the same texture with one. A
//   texture used with two samplers takes two units; a texture read without
//   a sampler (textureLoad, textureDimensions) gets a pair of its own with
//   `sampler` empty; texelFetch ignores filtering and wrapping, but the
//   texture must still be complete under the unit's sampler state.
// - Both stages see the same points and units; every block and combined
//   sampler carries its GL binding (layout(binding = N)) in the source, so
//   the device sets nothing per program.
// - Names follow the slots, so that the two stages agree on them even when
//   they come from different modules or share a structure type: uniform
//   blocks are qv_ubo_gG_bB, storage blocks qv_ssbo_gG_bB, combined samplers
//   qv_tex_gG_bB_smp_gG_bB, or qv_tex_gG_bB_fetch without a sampler.
// - A vertex stage that reads instance_index gets an int uniform to add the
//   first instance (GL's gl_InstanceID starts at 0 for every draw): its name
//   is in base_instance_uniform, and the draw sets it.
// - Only what an entry point uses must be in the layout; resources a module
//   declares but the entry point does not touch are left out of the source.
//
// Each stage comes out as "#version N es" with highp defaults for float and
// int, its entry point renamed to main, and no Vulkan semantics.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace engine_rhi::gles {

enum class ResourceKind : std::uint8_t { UniformBuffer, StorageBuffer, Sampler, Texture };

struct BindingSlot {
    std::uint32_t group = 0;
    std::uint32_t binding = 0;

    friend bool operator==(const BindingSlot&, const BindingSlot&) = default;
    friend bool operator<(const BindingSlot& a, const BindingSlot& b) {
        return a.group != b.group ? a.group < b.group : a.binding < b.binding;
    }
};

// One entry of the pipeline layout.
struct LayoutEntry {
    BindingSlot slot;
    ResourceKind kind = ResourceKind::UniformBuffer;
};

struct CombinedSampler {
    BindingSlot texture;
    std::optional<BindingSlot> sampler;  // none: read without a sampler (textureLoad)
    std::uint32_t unit = 0;

    friend bool operator==(const CombinedSampler&, const CombinedSampler&) = default;
};

struct BindingMap {
    std::vector<std::pair<BindingSlot, std::uint32_t>> uniform_blocks;  // -> GL_UNIFORM_BUFFER binding point
    std::vector<std::pair<BindingSlot, std::uint32_t>> storage_blocks;  // -> GL_SHADER_STORAGE_BUFFER binding point
    std::vector<CombinedSampler> samplers;                              // sorted by unit
};

struct StageSource {
    std::span<const std::uint32_t> spirv;
    std::string entry_point;
};

struct TranslateOptions {
    std::uint32_t glsl_version = 320;  // GLSL ES 3.10 or 3.20
    // EXT_clip_control set to upper-left, zero-to-one: positions are written
    // as they are. Without it the y axis is flipped and depth is mapped from
    // 0..1 to -1..1 in the vertex stage.
    bool clip_control = true;
};

struct TranslatedProgram {
    std::string vertex_glsl;
    std::string fragment_glsl;  // an empty main() of the same #version when there is no fragment stage
    BindingMap bindings;
    // Set when the vertex stage reads instance_index: the int uniform that
    // the draw sets to its first instance.
    std::optional<std::string> base_instance_uniform;
};

struct TranslateResult {
    std::optional<TranslatedProgram> program;  // none on error
    std::string error;                         // names the stage and the slot
};

// Translates the vertex stage and, when there is one, the fragment stage of
// one pipeline. Never throws: every failure comes back as an error text.
TranslateResult translate_program(const StageSource& vertex, const std::optional<StageSource>& fragment,
                                  std::span<const LayoutEntry> layout, const TranslateOptions& options = {});

}  // namespace engine_rhi::gles
