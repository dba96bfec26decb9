/*
 * Turns the SPIR-V of a vertex stage and an optional fragment stage into a GLSL ES 3.10 or 3.20
 * program, using the SPIRV-Cross C API, and reports each failure as text. translate sorts the
 * pipeline layout into a Layout that gives each entry a GL binding point within its kind, then
 * parses each stage and reflects it against that layout. Texture units are numbered across both
 * stages only after both are reflected. place_resources then rewrites bindings and names so that
 * the two stages agree, and each stage is compiled. Every SPIRV-Cross object lives in one Context,
 * which is freed when translate returns.
 */
#include "gles/shader_translate.hpp"

#include <algorithm>
#include <exception>
#include <string_view>

#include <spirv_cross/spirv_cross_c.h>

namespace engine_rhi::gles {
namespace {

// SPIRV-Cross declares this int uniform when the vertex stage reads the
// instance index with a non-zero first instance allowed.
constexpr std::string_view kBaseInstanceUniform = "SPIRV_Cross_BaseInstance";

// The fallback covers values outside the four the switch names.
const char* kind_name(ResourceKind kind) {
    switch (kind) {
    case ResourceKind::UniformBuffer: return "uniform buffer";
    case ResourceKind::StorageBuffer: return "storage buffer";
    case ResourceKind::Sampler: return "sampler";
    case ResourceKind::Texture: return "texture";
    }
    return "resource";
}

std::string slot_text(BindingSlot slot) {
    return "group " + std::to_string(slot.group) + ", binding " + std::to_string(slot.binding);
}

// Example: group 1, binding 3 gives "_g1_b3", where slot_text gives "group 1, binding 3".
std::string slot_suffix(BindingSlot slot) {
    return "_g" + std::to_string(slot.group) + "_b" + std::to_string(slot.binding);
}

// The pipeline layout sorted by slot, with each entry's binding point among
// the entries of its kind.
class Layout {
public:
    // Empty when the layout is usable, else what is wrong with it.
    std::string assign(std::span<const LayoutEntry> layout) {
        entries_.assign(layout.begin(), layout.end());
        // Sorting by slot lets find use a binary search and puts duplicates next to each other,
        // where the loop below catches them.
        std::sort(entries_.begin(), entries_.end(),
                  [](const LayoutEntry& a, const LayoutEntry& b) { return a.slot < b.slot; });
        points_.resize(entries_.size());
        // One running counter per ResourceKind, indexed by its value, so binding points count up
        // separately for each kind in slot order. Example: a uniform buffer at (0,0), a texture at
        // (0,1) and a uniform buffer at (1,0) get points 0, 0 and 1.
        std::uint32_t next[4] = {};
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (i > 0 && entries_[i].slot == entries_[i - 1].slot)
                return "the pipeline layout has " + slot_text(entries_[i].slot) + " twice";
            points_[i] = next[static_cast<std::size_t>(entries_[i].kind)]++;
        }
        return {};
    }

    // Binary search over the sorted entries. It returns null when no entry has exactly this slot,
    // and when point is given it receives the entry's binding point.
    const LayoutEntry* find(BindingSlot slot, std::uint32_t* point = nullptr) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), slot,
                                   [](const LayoutEntry& e, BindingSlot s) { return e.slot < s; });
        if (it == entries_.end() || !(it->slot == slot)) return nullptr;
        if (point) *point = points_[static_cast<std::size_t>(it - entries_.begin())];
        return &*it;
    }

    // Returns every entry of the kind, used by a stage or not, in slot order with its binding
    // point.
    std::vector<std::pair<BindingSlot, std::uint32_t>> points_of(ResourceKind kind) const {
        std::vector<std::pair<BindingSlot, std::uint32_t>> out;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].kind == kind) out.emplace_back(entries_[i].slot, points_[i]);
        return out;
    }

private:
    std::vector<LayoutEntry> entries_;
    std::vector<std::uint32_t> points_;
};

// variable is the block's instance and block_type its struct type; point is its binding point from
// the layout.
struct BlockUse {
    spvc_variable_id variable = 0;
    spvc_type_id block_type = 0;
    BindingSlot slot;
    ResourceKind kind = ResourceKind::UniformBuffer;
    std::uint32_t point = 0;
};

// sampler is empty when the texture was paired with SPIRV-Cross's dummy sampler instead of one
// declared in the module.
struct SamplerUse {
    spvc_variable_id combined = 0;
    BindingSlot texture;
    std::optional<BindingSlot> sampler;
};

struct Stage {
    const char* name = "";  // for messages
    SpvExecutionModel model = SpvExecutionModelVertex;
    const StageSource* source = nullptr;
    spvc_compiler compiler = nullptr;
    std::vector<BlockUse> blocks;
    std::vector<SamplerUse> samplers;
    // Set only for the vertex stage, when its entry point reads the instance index.
    bool reads_instance_index = false;
};

// One SPIRV-Cross context per translation: everything made in it goes with it.
class Context {
public:
    // ctx_ is left null on failure; translate checks get() before using the context.
    Context() {
        if (spvc_context_create(&ctx_) != SPVC_SUCCESS) ctx_ = nullptr;
    }
    ~Context() {
        if (ctx_) spvc_context_destroy(ctx_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    spvc_context get() const { return ctx_; }

    // Names the stage and its entry point, and appends the context's last SPIRV-Cross error text
    // when there is one.
    std::string failure(const Stage& stage, std::string_view what) const {
        const char* detail = spvc_context_get_last_error_string(ctx_);
        std::string text = std::string(stage.name) + " \"" + stage.source->entry_point + "\": SPIRV-Cross " +
                           std::string(what);
        if (detail && *detail) text += ": " + std::string(detail);
        return text;
    }

private:
    spvc_context ctx_ = nullptr;
};

BindingSlot slot_of(spvc_compiler compiler, spvc_variable_id id) {
    return {spvc_compiler_get_decoration(compiler, id, SpvDecorationDescriptorSet),
            spvc_compiler_get_decoration(compiler, id, SpvDecorationBinding)};
}

bool has_slot(spvc_compiler compiler, spvc_variable_id id) {
    return spvc_compiler_has_decoration(compiler, id, SpvDecorationDescriptorSet) &&
           spvc_compiler_has_decoration(compiler, id, SpvDecorationBinding);
}

// Empty when the layout has a resource of this kind at the slot.
std::string check_slot(const Stage& stage, const Layout& layout, BindingSlot slot, ResourceKind kind,
                       std::uint32_t* point = nullptr) {
    const LayoutEntry* entry = layout.find(slot, point);
    if (!entry)
        return std::string(stage.name) + ": the " + kind_name(kind) + " at " + slot_text(slot) +
               " is not in the pipeline layout";
    if (entry->kind != kind)
        return std::string(stage.name) + ": the " + kind_name(kind) + " at " + slot_text(slot) + " is a " +
               kind_name(entry->kind) + " in the pipeline layout";
    return {};
}

// Targets GLSL ES at the requested version without Vulkan semantics, separate shader objects or
// the 420pack extension, and makes float and int default to highp.
std::string set_options(const Context& ctx, const Stage& stage, const TranslateOptions& options) {
    spvc_compiler_options opts = nullptr;
    if (spvc_compiler_create_compiler_options(stage.compiler, &opts) != SPVC_SUCCESS)
        return ctx.failure(stage, "refused the options");
    spvc_compiler_options_set_uint(opts, SPVC_COMPILER_OPTION_GLSL_VERSION, options.glsl_version);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ES, SPVC_TRUE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_VULKAN_SEMANTICS, SPVC_FALSE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_SEPARATE_SHADER_OBJECTS, SPVC_FALSE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ENABLE_420PACK_EXTENSION, SPVC_FALSE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ES_DEFAULT_FLOAT_PRECISION_HIGHP, SPVC_TRUE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ES_DEFAULT_INT_PRECISION_HIGHP, SPVC_TRUE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_SUPPORT_NONZERO_BASE_INSTANCE, SPVC_TRUE);
    // When the context has clip control, the output keeps the SPIR-V conventions. Otherwise
    // SPIRV-Cross flips gl_Position.y and remaps depth from 0..1 to GL's -1..1 range in the vertex
    // shader.
    const spvc_bool fix_clip = options.clip_control ? SPVC_FALSE : SPVC_TRUE;
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_FLIP_VERTEX_Y, fix_clip);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_FIXUP_DEPTH_CONVENTION, fix_clip);
    if (spvc_compiler_install_compiler_options(stage.compiler, opts) != SPVC_SUCCESS)
        return ctx.failure(stage, "refused the options");
    return {};
}

// Selects the entry point, turns texture and sampler pairs into combined
// samplers and records what the entry point uses, checked against the layout.
std::string reflect_stage(const Context& ctx, Stage& stage, const Layout& layout, const TranslateOptions& options) {
    spvc_compiler c = stage.compiler;
    const spvc_entry_point* entry_points = nullptr;
    std::size_t entry_count = 0;
    if (spvc_compiler_get_entry_points(c, &entry_points, &entry_count) != SPVC_SUCCESS)
        return ctx.failure(stage, "could not list the entry points");
    // An entry point must match both the stage's execution model and the name, so one module with
    // a vertex and a fragment entry point of the same name serves both stages.
    const bool found = std::any_of(entry_points, entry_points + entry_count, [&](const spvc_entry_point& e) {
        return e.execution_model == stage.model && stage.source->entry_point == e.name;
    });
    if (!found)
        return std::string(stage.name) + ": the module has no " +
               (stage.model == SpvExecutionModelVertex ? "vertex" : "fragment") + " entry point named \"" +
               stage.source->entry_point + "\"";
    if (spvc_compiler_set_entry_point(c, stage.source->entry_point.c_str(), stage.model) != SPVC_SUCCESS)
        return ctx.failure(stage, "could not select the entry point");
    if (std::string err = set_options(ctx, stage, options); !err.empty()) return err;

    // GLSL has no separate textures and samplers; textureLoad needs a
    // sampler to make a sampler2D of, which the dummy provides.
    spvc_variable_id dummy = 0;
    if (spvc_compiler_build_dummy_sampler_for_combined_images(c, &dummy) != SPVC_SUCCESS ||
        spvc_compiler_build_combined_image_samplers(c) != SPVC_SUCCESS)
        return ctx.failure(stage, "could not combine textures and samplers");

    // Only what the entry point reaches is declared in the output, so a
    // module's other resources need not be in this pipeline's layout.
    spvc_set active = nullptr;
    spvc_resources resources = nullptr;
    if (spvc_compiler_get_active_interface_variables(c, &active) != SPVC_SUCCESS ||
        spvc_compiler_set_enabled_interface_variables(c, active) != SPVC_SUCCESS ||
        spvc_compiler_create_shader_resources_for_active_variables(c, &resources, active) != SPVC_SUCCESS)
        return ctx.failure(stage, "could not reflect the resources");

    auto list = [&](spvc_resource_type type) {
        const spvc_reflected_resource* items = nullptr;
        std::size_t count = 0;
        // The return value is not checked; items and count start as null and 0, which gives an
        // empty span if the call fills nothing in.
        spvc_resources_get_resource_list_for_type(resources, type, &items, &count);
        return std::span<const spvc_reflected_resource>(items, count);
    };

    const std::pair<spvc_resource_type, ResourceKind> blocks[] = {
        {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, ResourceKind::UniformBuffer},
        {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, ResourceKind::StorageBuffer}};
    for (auto [type, kind] : blocks) {
        for (const spvc_reflected_resource& r : list(type)) {
            // check_slot writes the binding point into use.point.
            BlockUse use{r.id, r.base_type_id, slot_of(c, r.id), kind, 0};
            if (std::string err = check_slot(stage, layout, use.slot, kind, &use.point); !err.empty()) return err;
            stage.blocks.push_back(use);
        }
    }

    // Textures and samplers are checked one by one, so that a sampler in the
    // place of a texture is named as such.
    const std::pair<spvc_resource_type, ResourceKind> separate[] = {
        {SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, ResourceKind::Texture},
        {SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, ResourceKind::Sampler}};
    for (auto [type, kind] : separate) {
        for (const spvc_reflected_resource& r : list(type)) {
            // The dummy sampler has no slot in the layout and is skipped.
            if (r.id == dummy) continue;
            if (std::string err = check_slot(stage, layout, slot_of(c, r.id), kind); !err.empty()) return err;
        }
    }
    // Only the first storage image is named in the message.
    if (auto storage_images = list(SPVC_RESOURCE_TYPE_STORAGE_IMAGE); !storage_images.empty())
        return std::string(stage.name) + ": the storage texture at " + slot_text(slot_of(c, storage_images[0].id)) +
               " has no GL translation";

    const spvc_combined_image_sampler* combined = nullptr;
    std::size_t combined_count = 0;
    if (spvc_compiler_get_combined_image_samplers(c, &combined, &combined_count) != SPVC_SUCCESS)
        return ctx.failure(stage, "could not list the combined samplers");
    for (const spvc_combined_image_sampler& s : std::span(combined, combined_count)) {
        // The dummy is exempt because SPIRV-Cross built it rather than the module declaring it;
        // any other texture or sampler lacking a group or binding ends the translation.
        if (!has_slot(c, s.image_id) || (s.sampler_id != dummy && !has_slot(c, s.sampler_id)))
            return std::string(stage.name) + ": a texture or sampler without a group and binding";
        SamplerUse use{s.combined_id, slot_of(c, s.image_id), std::nullopt};
        if (s.sampler_id != dummy) use.sampler = slot_of(c, s.sampler_id);
        stage.samplers.push_back(use);
    }

    // Only the vertex stage is asked about the instance index. Active builtins are updated first,
    // so the query reflects the selected entry point.
    if (stage.model == SpvExecutionModelVertex) {
        spvc_compiler_update_active_builtins(c);
        stage.reads_instance_index =
            spvc_compiler_has_active_builtin(c, SpvBuiltInInstanceIndex, SpvStorageClassInput) == SPVC_TRUE;
    }
    return {};
}

// Orders by texture, then a texture's pairs with a sampler by sampler slot, then its pair without
// one. Example: (t(0,1), s(0,2)) < (t(0,1), s(0,3)) < (t(0,1), none) < (t(0,4), s(0,2)).
bool pair_less(const CombinedSampler& a, const CombinedSampler& b) {
    if (!(a.texture == b.texture)) return a.texture < b.texture;
    // A texture's pair without a sampler comes after those with one.
    if (a.sampler.has_value() != b.sampler.has_value()) return a.sampler.has_value();
    // Two sampler-less pairs of one texture compare equal, so unique merges them.
    return a.sampler && *a.sampler < *b.sampler;
}

bool same_pair(const CombinedSampler& a, const CombinedSampler& b) {
    return a.texture == b.texture && a.sampler == b.sampler;
}

// Pairs from both stages go into one list, so a pair used by both gets one texture unit. Example:
// if the vertex stage uses (t0, s0) and the fragment stage uses (t0, s0) and (t1, none), then
// after sort and unique the units are 0 and 1.
std::vector<CombinedSampler> assign_units(const std::vector<Stage>& stages) {
    std::vector<CombinedSampler> pairs;
    for (const Stage& stage : stages)
        for (const SamplerUse& use : stage.samplers) pairs.push_back({use.texture, use.sampler, 0});
    std::sort(pairs.begin(), pairs.end(), pair_less);
    pairs.erase(std::unique(pairs.begin(), pairs.end(), same_pair), pairs.end());
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i].unit = static_cast<std::uint32_t>(i);
    return pairs;
}

std::uint32_t unit_of(const std::vector<CombinedSampler>& units, const SamplerUse& use) {
    const CombinedSampler key{use.texture, use.sampler, 0};
    // assign_units put every use into units, so lower_bound lands on its exact pair and never at
    // the end.
    return std::lower_bound(units.begin(), units.end(), key, pair_less)->unit;
}

std::string combined_name(const SamplerUse& use) {
    // Example: texture (0,1) with sampler (0,2) gives qv_tex_g0_b1_smp_g0_b2, and the same texture
    // read without a sampler gives qv_tex_g0_b1_fetch.
    return "qv_tex" + slot_suffix(use.texture) + (use.sampler ? "_smp" + slot_suffix(*use.sampler) : "_fetch");
}

// GL binding in the source for every block and combined sampler; names
// after the slots, so that both stages name one resource alike.
void place_resources(Stage& stage, const std::vector<CombinedSampler>& units) {
    spvc_compiler c = stage.compiler;
    for (const BlockUse& block : stage.blocks) {
        // GL has no descriptor sets, so the set decoration goes. The binding becomes the block's
        // point within its kind, which comes from the layout and is therefore the same in both
        // stages.
        spvc_compiler_unset_decoration(c, block.variable, SpvDecorationDescriptorSet);
        spvc_compiler_set_decoration(c, block.variable, SpvDecorationBinding, block.point);
        const std::string name =
            (block.kind == ResourceKind::UniformBuffer ? "qv_ubo" : "qv_ssbo") + slot_suffix(block.slot);
        spvc_compiler_set_name(c, block.block_type, "");
        spvc_compiler_set_name(c, block.variable, name.c_str());
    }
    for (const SamplerUse& use : stage.samplers) {
        spvc_compiler_set_decoration(c, use.combined, SpvDecorationBinding, unit_of(units, use));
        spvc_compiler_set_name(c, use.combined, combined_name(use).c_str());
    }
}

TranslateResult fail(std::string text) { return {std::nullopt, std::move(text)}; }

TranslateResult translate(const StageSource& vertex, const std::optional<StageSource>& fragment,
                          std::span<const LayoutEntry> layout_entries, const TranslateOptions& options) {
    if (options.glsl_version != 310 && options.glsl_version != 320)
        return fail("GLSL ES " + std::to_string(options.glsl_version) + " is not a target (310 or 320)");
    Layout layout;
    if (std::string err = layout.assign(layout_entries); !err.empty()) return fail(std::move(err));

    Context ctx;
    if (!ctx.get()) return fail("SPIRV-Cross could not make a context");

    std::vector<Stage> stages;
    stages.push_back({"vertex shader", SpvExecutionModelVertex, &vertex, nullptr, {}, {}, false});
    if (fragment) stages.push_back({"fragment shader", SpvExecutionModelFragment, &*fragment, nullptr, {}, {}, false});

    // Both stages of one module share one parse.
    const bool shared = fragment && fragment->spirv.data() == vertex.spirv.data() &&
                        fragment->spirv.size() == vertex.spirv.size();
    // shared holds only when both spans point at the same words with the same length; equal
    // contents in two separate copies are parsed twice. When shared holds, ir keeps the single
    // parse for the fragment stage.
    spvc_parsed_ir ir = nullptr;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        Stage& stage = stages[i];
        if (i == 0 || !shared) {
            const auto words = stage.source->spirv;
            if (spvc_context_parse_spirv(ctx.get(), words.data(), words.size(), &ir) != SPVC_SUCCESS)
                return fail(ctx.failure(stage, "could not read the SPIR-V"));
        }
        // The vertex compiler copies a shared parse so that the fragment compiler can still take
        // it; a parse used by one compiler only is handed over.
        const bool keep_ir = shared && i == 0;
        if (spvc_context_create_compiler(ctx.get(), SPVC_BACKEND_GLSL, ir,
                                         keep_ir ? SPVC_CAPTURE_MODE_COPY : SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                         &stage.compiler) != SPVC_SUCCESS)
            return fail(ctx.failure(stage, "could not take the SPIR-V"));
        if (std::string err = reflect_stage(ctx, stage, layout, options); !err.empty()) return fail(std::move(err));
    }

    TranslatedProgram program;
    // The block bindings list every layout entry of the kind, including ones no stage reads.
    program.bindings.uniform_blocks = layout.points_of(ResourceKind::UniformBuffer);
    program.bindings.storage_blocks = layout.points_of(ResourceKind::StorageBuffer);
    // Units are assigned only now, after both stages were reflected, so each stage's
    // place_resources sees the full numbering.
    program.bindings.samplers = assign_units(stages);

    for (Stage& stage : stages) {
        place_resources(stage, program.bindings.samplers);
        const char* source = nullptr;
        // source belongs to the context, which is freed when translate returns, so it is copied
        // into the program below.
        if (spvc_compiler_compile(stage.compiler, &source) != SPVC_SUCCESS || !source)
            return fail(ctx.failure(stage, "could not write GLSL"));
        (stage.model == SpvExecutionModelVertex ? program.vertex_glsl : program.fragment_glsl) = source;
    }
    // A vertex-only program gets an empty fragment shader of the same version, "#version 320 es"
    // for 320.
    if (!fragment)
        program.fragment_glsl = "#version " + std::to_string(options.glsl_version) + " es\nvoid main()\n{\n}\n";
    // When the vertex shader reads the instance index, its output must declare the base instance
    // uniform; the uniform's name is handed back for the caller to set.
    if (stages[0].reads_instance_index) {
        if (program.vertex_glsl.find(kBaseInstanceUniform) == std::string::npos)
            return fail("vertex shader: the first instance has no uniform in the output");
        program.base_instance_uniform = std::string(kBaseInstanceUniform);
    }
    return {std::move(program), {}};
}

}  // namespace

TranslateResult translate_program(const StageSource& vertex, const std::optional<StageSource>& fragment,
                                  std::span<const LayoutEntry> layout, const TranslateOptions& options) {
    // Any std::exception thrown during translation comes back as an error result instead of
    // escaping to the caller.
    try {
        return translate(vertex, fragment, layout, options);
    } catch (const std::exception& e) {
        return fail(std::string("shader translation failed: ") + e.what());
    }
}

}  // namespace engine_rhi::gles
