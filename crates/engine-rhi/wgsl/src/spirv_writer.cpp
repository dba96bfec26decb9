/*
 * Lowers a resolved ir::Module to a SPIR-V binary word stream. Writer::run gives ids to the
 * GLSL.std.450 import and to every function first. It then writes globals, then function bodies,
 * then one wrapper function per stage function, which moves inputs and outputs through
 * Input/Output variables. Each section of the module (entry points, modes, names, decorations,
 * types/constants/globals, function code) has its own word buffer. Types, constants and
 * decorations can therefore be created lazily at any moment, and run joins the buffers in the
 * required order at the end. Types, pointer types, function types and constants are deduplicated
 * through maps, so each is declared once and afterwards referenced by id.
 */
#include "spirv_writer.hpp"

#include <cstring>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "spirv_ops.hpp"

namespace engine_rhi::wgsl {

using namespace spv;
using ir::BinOp;
using ir::ExprKind;
using ir::Fn;
using ir::StmtKind;

namespace {

using Words = std::vector<std::uint32_t>;

// Packs one instruction: the high 16 bits of the first word hold the total word count (operands
// plus this word) and the low 16 bits hold the opcode. For example, OpCapability with one operand
// gives (2 << 16) | 17.
void inst(Words& w, std::uint16_t op, std::initializer_list<std::uint32_t> operands) {
    w.push_back((static_cast<std::uint32_t>(operands.size() + 1) << 16) | op);
    w.insert(w.end(), operands.begin(), operands.end());
}

// Same encoding, for an operand list built word by word.
void inst(Words& w, std::uint16_t op, const Words& operands) {
    w.push_back((static_cast<std::uint32_t>(operands.size() + 1) << 16) | op);
    w.insert(w.end(), operands.begin(), operands.end());
}

// Appends s as a nul-terminated literal. size / 4 + 1 zero-filled words always leave at least one
// zero byte after the text; for example, the 12-character "GLSL.std.450" takes 4 words, the last
// of them all zero.
void append_string(Words& w, const std::string& s) {
    std::size_t words = s.size() / 4 + 1;
    std::size_t start = w.size();
    w.resize(start + words, 0);
    std::memcpy(w.data() + start, s.data(), s.size());
}

// Holds every id counter, cache and section buffer for one module; write_spirv builds a fresh
// Writer for each call.
class Writer {
public:
    Writer(const ir::Module& m, TypeTable& types) : M(m), T(types) {}

    Words run(std::vector<SpirvEntry>& entries) {
        glsl_ = id();
        // Function ids are handed out first, so calls and entry wrappers can name functions whose
        // bodies are written later.
        for (const auto& f : M.functions) fn_ids_[f.get()] = id();
        // Must run before global(), which wraps the uniform types found here.
        find_nested_blocks();
        for (const auto& g : M.globals) global(*g);
        for (const auto& f : M.functions) function(*f);
        // Entry wrappers are written after all bodies; they reuse body_ and call the stage
        // function by its pre-assigned id.
        for (const auto& f : M.functions)
            if (f->stage != ir::Stage::None) {
                entry_point(*f);
                entries.push_back({f->name, f->stage});
            }

        // Header words: magic number, version, generator, the id bound (patched below once all ids
        // exist) and a zero schema word.
        Words out = {0x07230203u, 0x00010000u, 0u, 0u, 0u};
        inst(out, OpCapability, {CapShader});
        // Capabilities requested while writing bodies (image queries, sample-rate shading) are
        // only known at this point, which is why the leading sections are assembled last.
        for (std::uint32_t c : extra_caps_) inst(out, OpCapability, {c});
        {
            Words ops{glsl_};
            append_string(ops, "GLSL.std.450");
            inst(out, OpExtInstImport, ops);
        }
        // Addressing model and memory model operands.
        inst(out, OpMemoryModel, {0, 1});
        // Sections are joined in the order the module layout requires. globals_ holds types,
        // constants and module variables in creation order, and every creator emits its operands
        // before itself, so each item follows what it references.
        out.insert(out.end(), entries_.begin(), entries_.end());
        out.insert(out.end(), modes_.begin(), modes_.end());
        out.insert(out.end(), debug_.begin(), debug_.end());
        out.insert(out.end(), annots_.begin(), annots_.end());
        out.insert(out.end(), globals_.begin(), globals_.end());
        out.insert(out.end(), funcs_.begin(), funcs_.end());
        // bound_ is now one past the largest id handed out.
        out[3] = bound_;
        return out;
    }

private:
    // Ids start at 1 because 0 is not a valid id.
    std::uint32_t id() { return bound_++; }

    void name(std::uint32_t target, const std::string& n) {
        Words ops{target};
        append_string(ops, n);
        inst(debug_, OpName, ops);
    }

    // ---------------------------------------------------------------- types

    std::uint32_t type(const Type* t) {
        auto it = types_.find(t);
        if (it != types_.end()) return it->second;
        std::uint32_t r = 0;
        switch (t->kind) {
            case Kind::Void: r = id(); inst(globals_, OpTypeVoid, {r}); break;
            case Kind::Bool: r = id(); inst(globals_, OpTypeBool, {r}); break;
            case Kind::I32: r = id(); inst(globals_, OpTypeInt, {r, 32, 1}); break;
            case Kind::U32: r = id(); inst(globals_, OpTypeInt, {r, 32, 0}); break;
            case Kind::F32: r = id(); inst(globals_, OpTypeFloat, {r, 32}); break;
            // Abstract types that reach the writer are emitted as i32 and f32 and share those ids.
            case Kind::AbstractInt: return type(T.i32());
            case Kind::AbstractFloat: return type(T.f32());
            case Kind::Vector: {
                std::uint32_t e = type(t->elem);
                r = id();
                inst(globals_, OpTypeVector, {r, e, t->n});
                break;
            }
            case Kind::Matrix: {
                // A matrix is declared over its column vector type: each column has rows
                // components, and there are n columns.
                std::uint32_t c = type(T.vec(t->elem, t->rows));
                r = id();
                inst(globals_, OpTypeMatrix, {r, c, t->n});
                break;
            }
            case Kind::Array: {
                std::uint32_t e = type(t->elem);
                // The array length operand must be a constant id, so the count becomes a u32
                // constant.
                std::uint32_t len = const_u32(t->n);
                r = id();
                inst(globals_, OpTypeArray, {r, e, len});
                // The stride decoration is written only when the element type is host-shareable;
                // it is derived from the element's alignment and size.
                if (t->elem->is_host_shareable())
                    inst(annots_, OpDecorate, {r, DecoArrayStride, round_up(t->elem->align, t->elem->size)});
                break;
            }
            case Kind::Struct: {
                Words ops;
                for (const auto& m : t->st->members) ops.push_back(type(m.type));
                r = id();
                // Member types were declared first, so the result id is only now put at the front
                // of the operands.
                ops.insert(ops.begin(), r);
                inst(globals_, OpTypeStruct, ops);
                name(r, t->st->name);
                // Offsets and matrix layout decorations are written only for host-shareable
                // structures.
                bool layout = t->is_host_shareable();
                for (std::uint32_t i = 0; i < t->st->members.size(); ++i) {
                    const StructMember& m = t->st->members[i];
                    Words mn{r, i};
                    append_string(mn, m.name);
                    inst(debug_, OpMemberName, mn);
                    if (layout) member_layout(r, i, m.offset, m.type);
                }
                break;
            }
            case Kind::Texture: {
                // The image's sampled type is always f32; the depth and arrayed flags follow from
                // the texture shape.
                std::uint32_t f = type(T.f32());
                bool depth = t->tex == TexShape::Depth2D || t->tex == TexShape::Depth2DArray;
                bool arrayed = t->tex == TexShape::Tex2DArray || t->tex == TexShape::Depth2DArray;
                r = id();
                inst(globals_, OpTypeImage, {r, f, Dim2D, depth ? 1u : 0u, arrayed ? 1u : 0u, 0, 1, 0});
                break;
            }
            case Kind::Sampler:
                // Every sampler Type maps to the one OpTypeSampler, declared on first use, since a
                // non-aggregate type may be declared only once.
                if (!sampler_type_) {
                    sampler_type_ = id();
                    inst(globals_, OpTypeSampler, {sampler_type_});
                }
                r = sampler_type_;
                break;
        }
        types_[t] = r;
        return r;
    }

    // Every member gets its Offset. A matrix member, or an array of matrices at any depth, also
    // needs column-major order and the stride between its column vectors.
    void member_layout(std::uint32_t st, std::uint32_t i, std::uint32_t offset, const Type* mt) {
        inst(annots_, OpMemberDecorate, {st, i, DecoOffset, offset});
        const Type* inner = mt;
        while (inner->kind == Kind::Array) inner = inner->elem;
        if (inner->kind == Kind::Matrix) {
            const Type* col = T.vec(inner->elem, inner->rows);
            inst(annots_, OpMemberDecorate, {st, i, DecoColMajor});
            inst(annots_, OpMemberDecorate, {st, i, DecoMatrixStride, round_up(col->align, col->size)});
        }
    }

    // Keyed by (storage class, pointee id), so each combination is declared once.
    std::uint32_t ptr_type(std::uint32_t storage, std::uint32_t pointee) {
        auto key = std::make_pair(storage, pointee);
        auto it = ptr_types_.find(key);
        if (it != ptr_types_.end()) return it->second;
        std::uint32_t r = id();
        inst(globals_, OpTypePointer, {r, storage, pointee});
        ptr_types_[key] = r;
        return r;
    }

    // Keyed by the return type id followed by the parameter type ids.
    std::uint32_t fn_type(std::uint32_t ret, const Words& params) {
        Words key{ret};
        key.insert(key.end(), params.begin(), params.end());
        auto it = fn_types_.find(key);
        if (it != fn_types_.end()) return it->second;
        std::uint32_t r = id();
        Words ops{r, ret};
        ops.insert(ops.end(), params.begin(), params.end());
        inst(globals_, OpTypeFunction, ops);
        fn_types_[key] = r;
        return r;
    }

    // One OpTypeSampledImage per image type id, created when a sample call first needs it.
    std::uint32_t sampled_image_type(std::uint32_t image) {
        auto it = sampled_types_.find(image);
        if (it != sampled_types_.end()) return it->second;
        std::uint32_t r = id();
        inst(globals_, OpTypeSampledImage, {r, image});
        sampled_types_[image] = r;
        return r;
    }

    // Maps IR address spaces to storage classes; every other space, such as function locals, gets
    // Function storage.
    static std::uint32_t storage_of(ir::Space s) {
        switch (s) {
            case ir::Space::Private: return StoragePrivate;
            case ir::Space::Uniform: return StorageUniform;
            case ir::Space::Handle: return StorageUniformConstant;
            default: return StorageFunction;
        }
    }

    // ---------------------------------------------------------------- constants

    std::uint32_t const_words(std::uint32_t type_id, std::uint16_t op, const Words& values) {
        Words key{type_id, op};
        key.insert(key.end(), values.begin(), values.end());
        auto it = consts_.find(key);
        if (it != consts_.end()) return it->second;
        std::uint32_t r = id();
        Words ops{type_id, r};
        ops.insert(ops.end(), values.begin(), values.end());
        inst(globals_, op, ops);
        consts_[key] = r;
        return r;
    }

    std::uint32_t const_u32(std::uint32_t v) { return const_words(type(T.u32()), OpConstant, {v}); }
    std::uint32_t const_i32(std::int32_t v) {
        return const_words(type(T.i32()), OpConstant, {static_cast<std::uint32_t>(v)});
    }
    // The float's bit pattern goes in unchanged as the single value word.
    std::uint32_t const_f32(float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return const_words(type(T.f32()), OpConstant, {bits});
    }
    std::uint32_t null_of(const Type* t) { return const_words(type(t), OpConstantNull, {}); }

    std::uint32_t scalar_const(const Type* t, ir::Scalar s) {
        switch (t->kind) {
            // Bool constants carry no value word; a nonzero i selects OpConstantTrue.
            case Kind::Bool: return const_words(type(t), s.i ? OpConstantTrue : OpConstantFalse, {});
            case Kind::F32:
            case Kind::AbstractFloat: return const_f32(static_cast<float>(s.f));
            case Kind::U32: return const_u32(static_cast<std::uint32_t>(s.i));
            // I32, AbstractInt and any other remaining kind fall back to an i32 word; a negative
            // value keeps its two's-complement bits.
            default: return const_i32(static_cast<std::int32_t>(s.i));
        }
    }

    // Rebuilds a composite from the flattened scalar list s. It consumes entries from pos in this
    // order: vector components, matrix columns, array elements, struct members. For example,
    // mat2x2<f32> with s = [1,2,3,4] yields columns (1,2) and (3,4), and pos ends at 4.
    std::uint32_t const_at(const Type* t, const std::vector<ir::Scalar>& s, std::size_t& pos) {
        if (t->is_scalar()) return scalar_const(t, s[pos++]);
        Words parts;
        switch (t->kind) {
            case Kind::Vector:
                for (std::uint32_t i = 0; i < t->n; ++i) parts.push_back(const_at(t->elem, s, pos));
                break;
            case Kind::Matrix: {
                const Type* col = T.vec(t->elem, t->rows);
                for (std::uint32_t i = 0; i < t->n; ++i) parts.push_back(const_at(col, s, pos));
                break;
            }
            case Kind::Array:
                for (std::uint32_t i = 0; i < t->n; ++i) parts.push_back(const_at(t->elem, s, pos));
                break;
            case Kind::Struct:
                for (const auto& m : t->st->members) parts.push_back(const_at(m.type, s, pos));
                break;
            default: break;
        }
        return const_words(type(t), OpConstantComposite, parts);
    }

    std::uint32_t constant(const ir::ConstVal& v) {
        // References to one constant declaration share its value: emit it once.
        auto cached = const_ptrs_.find(&v);
        // The cache is keyed by the ConstVal's address; equal values at different addresses still
        // meet in consts_.
        if (cached != const_ptrs_.end()) return cached->second;
        std::uint32_t r = build_constant(v);
        const_ptrs_[&v] = r;
        return r;
    }

    std::uint32_t build_constant(const ir::ConstVal& v) {
        std::size_t pos = 0;
        bool all_zero = true;
        // A composite whose scalars are all zero becomes OpConstantNull. The signbit test keeps
        // -0.0 out, because a null value would give +0.0.
        for (const auto& s : v.s) all_zero = all_zero && s.i == 0 && s.f == 0.0 && !std::signbit(s.f);
        // Scalars stay OpConstant even when they are zero.
        if (all_zero && !v.type->is_scalar()) return null_of(v.type);
        return const_at(v.type, v.s, pos);
    }

    // Splat of a scalar constant to the shape of t (scalar or vector).
    std::uint32_t shaped_const(const Type* t, ir::Scalar s) {
        // Every component references the same scalar id; for example, vec3<u32> with 31 gives a
        // composite that uses the one constant 31 three times.
        if (t->kind != Kind::Vector) return scalar_const(t, s);
        Words parts(t->n, scalar_const(t->elem, s));
        return const_words(type(t), OpConstantComposite, parts);
    }

    // ---------------------------------------------------------------- globals

    static bool contains(const Type* outer, const Type* inner) {
        // True when inner appears anywhere inside outer, through array elements or struct members
        // at any depth; types are compared by pointer.
        if (outer->kind == Kind::Array) return outer->elem == inner || contains(outer->elem, inner);
        if (outer->kind != Kind::Struct) return false;
        for (const auto& m : outer->st->members)
            if (m.type == inner || contains(m.type, inner)) return true;
        return false;
    }

    // A Block structure must not sit inside another Block: such uniforms get a wrapper.
    void find_nested_blocks() {
        // Quadratic over the globals: a uniform's type is marked when it sits inside the type of
        // any uniform.
        for (const auto& a : M.globals) {
            if (a->space != ir::Space::Uniform) continue;
            for (const auto& b : M.globals)
                if (b->space == ir::Space::Uniform && contains(b->type, a->type)) nested_blocks_.insert(a->type);
        }
    }

    void global(const ir::Global& g) {
        std::uint32_t sc = storage_of(g.space);
        std::uint32_t pointee;
        // Wrapping applies when the uniform is not a structure, or when its structure lies inside
        // another uniform's type. The wrapper holds the value as member 0 at offset 0 and takes
        // the Block decoration, and wrapped_ makes ptr() add the index-0 step.
        if (g.space == ir::Space::Uniform && (g.type->kind != Kind::Struct || nested_blocks_.count(g.type))) {
            // Uniform blocks must be structures of their own: wrap the value in one.
            std::uint32_t inner = type(g.type);
            pointee = id();
            inst(globals_, OpTypeStruct, {pointee, inner});
            member_layout(pointee, 0, 0, g.type);
            inst(annots_, OpDecorate, {pointee, DecoBlock});
            wrapped_.insert(&g);
        } else {
            pointee = type(g.type);
            // Several uniforms can share one structure type; block_structs_ keeps its Block
            // decoration from being written twice.
            if (g.space == ir::Space::Uniform && block_structs_.insert(pointee).second)
                inst(annots_, OpDecorate, {pointee, DecoBlock});
        }
        std::uint32_t pt = ptr_type(sc, pointee);
        std::uint32_t v = id();
        // Private variables always get an initializer: the declared constant, or else the type's
        // null value.
        if (g.space == ir::Space::Private) {
            std::uint32_t init = g.init ? constant(*g.init) : null_of(g.type);
            inst(globals_, OpVariable, {pt, v, sc, init});
        } else {
            inst(globals_, OpVariable, {pt, v, sc});
        }
        name(v, g.name);
        // Only resource variables carry a descriptor set and binding.
        if (g.space == ir::Space::Uniform || g.space == ir::Space::Handle) {
            inst(annots_, OpDecorate, {v, DecoDescriptorSet, g.group});
            inst(annots_, OpDecorate, {v, DecoBinding, g.binding});
        }
        globals_ids_[&g] = v;
        if (g.space != ir::Space::Handle && g.space != ir::Space::Uniform) private_vars_.push_back(v);
        else resource_vars_.push_back(v);
    }

    // ---------------------------------------------------------------- functions

    struct LoopCtx {
        // Branch targets for break (merge) and continue (cont) of one open loop; the innermost
        // loop sits at the back of loops_.
        std::uint32_t merge;
        std::uint32_t cont;
    };

    // Emits a value instruction into the current body with a fresh result id and returns that id.
    std::uint32_t ins(std::uint16_t op, std::uint32_t result_type, const Words& operands) {
        std::uint32_t r = id();
        Words ops{result_type, r};
        ops.insert(ops.end(), operands.begin(), operands.end());
        inst(body_, op, ops);
        return r;
    }
    // Calls a GLSL.std.450 instruction through the import id set up in run.
    std::uint32_t ext(const Type* result, std::uint32_t fn, const Words& args) {
        Words ops{glsl_, fn};
        ops.insert(ops.end(), args.begin(), args.end());
        return ins(OpExtInst, type(result), ops);
    }

    // Starts a block. cur_label_ records it as the current predecessor for OpPhi, and open_ marks
    // that it still needs a terminator.
    void label(std::uint32_t l) {
        inst(body_, OpLabel, {l});
        cur_label_ = l;
        open_ = true;
    }
    // Ends the current block; stmts skips every statement after this until the next label.
    void branch(std::uint32_t target) {
        inst(body_, OpBranch, {target});
        open_ = false;
    }

    // Writes one IR function in three pieces: head (OpFunction, parameters, entry label), vars_
    // (every OpVariable, which must sit at the start of the entry block) and body_. Locals get
    // their variables while the body is being written, so the pieces are only joined at the end.
    void function(const ir::Function& f) {
        cur_fn_ = &f;
        // Per-function state is reset because its ids and loop targets belong to the previous
        // function.
        body_.clear();
        vars_.clear();
        locals_.clear();
        loops_.clear();
        Words param_types;
        for (const auto* p : f.params) param_types.push_back(param_type(p->type));
        std::uint32_t ret = type(f.result);
        std::uint32_t ft = fn_type(ret, param_types);
        std::uint32_t fid = fn_ids_[&f];
        Words head;
        inst(head, OpFunction, {ret, fid, 0, ft});
        // A stage function is named with a "_body" suffix because its entry wrapper takes the
        // plain name.
        name(fid, f.stage == ir::Stage::None ? f.name : f.name + "_body");
        for (const auto* p : f.params) {
            std::uint32_t pid = id();
            inst(head, OpFunctionParameter, {param_type(p->type), pid});
            // Parameters are bound to their SSA ids, not to variables.
            locals_[p] = pid;
            name(pid, p->name);
        }
        std::uint32_t entry_label = id();
        inst(head, OpLabel, {entry_label});
        cur_label_ = entry_label;
        open_ = true;
        stmts(f.body);
        // A block still open at the end needs a terminator. Void functions return; others get
        // OpUnreachable, since there is no value to return.
        if (open_) {
            if (f.result == T.void_t()) inst(body_, OpReturn, {});
            else inst(body_, OpUnreachable, {});
        }
        funcs_.insert(funcs_.end(), head.begin(), head.end());
        funcs_.insert(funcs_.end(), vars_.begin(), vars_.end());
        funcs_.insert(funcs_.end(), body_.begin(), body_.end());
        inst(funcs_, OpFunctionEnd, {});
    }

    // Textures and samplers travel as pointers to their resource variables.
    std::uint32_t param_type(const Type* t) {
        // Matches the Call case in value(), which passes ptr() for handle-typed arguments.
        return t->is_handle() ? ptr_type(StorageUniformConstant, type(t)) : type(t);
    }

    // The id of a parameter, let value or variable. A declaration skipped as
    // unreachable (after a break) can still be named by the loop's continuing
    // block; it then gets storage of its own that nothing reaches at run time.
    std::uint32_t local_slot(const ir::Local* l) {
        auto it = locals_.find(l);
        if (it != locals_.end()) return it->second;
        // Variables, and lets read in a continuing block, get Function storage; any other let not
        // seen yet gets an OpUndef value.
        std::uint32_t v = l->is_var || l->read_in_continuing ? new_local_var(l->type)
                                                              : ins(OpUndef, type(l->type), {});
        locals_[l] = v;
        return v;
    }

    // The declaration goes to vars_, not body_, so it lands in the entry block however deeply
    // nested the point of use is.
    std::uint32_t new_local_var(const Type* t) {
        std::uint32_t v = id();
        inst(vars_, OpVariable, {ptr_type(StorageFunction, type(t)), v, StorageFunction});
        return v;
    }

    void stmts(const std::vector<ir::StmtPtr>& list) {
        for (const auto& s : list) {
            if (!open_) return;  // unreachable code after a jump
            stmt(*s);
        }
    }

    void stmt(const ir::Stmt& s) {
        switch (s.kind) {
            case StmtKind::Block: stmts(s.body); return;
            case StmtKind::Let: {
                // A let is normally just the SSA id of its value. A let read in a continuing block
                // is stored into a variable instead, and value() loads it there. That way the
                // continuing block never uses an id defined in a block that may not dominate it.
                std::uint32_t v = value(*s.value);
                if (s.local->read_in_continuing) {
                    std::uint32_t var = new_local_var(s.local->type);
                    inst(body_, OpStore, {var, v});
                    v = var;
                }
                locals_[s.local] = v;
                return;
            }
            case StmtKind::Var: {
                // A var always gets its own variable; without an initializer it is set to the
                // type's null value.
                std::uint32_t v = new_local_var(s.local->type);
                name(v, s.local->name);
                locals_[s.local] = v;
                std::uint32_t init = s.value ? value(*s.value) : null_of(s.local->type);
                inst(body_, OpStore, {v, init});
                return;
            }
            case StmtKind::Store: {
                std::uint32_t p = ptr(*s.target);
                std::uint32_t v = value(*s.value);
                inst(body_, OpStore, {p, v});
                return;
            }
            // The target pointer is computed once and used for both the load and the store, so an
            // index expression inside it runs once; for example, a[f()] += 1 calls f once.
            case StmtKind::Compound: {
                std::uint32_t p = ptr(*s.target);
                std::uint32_t old = ins(OpLoad, type(s.target->type), {p});
                std::uint32_t v = value(*s.value);
                std::uint32_t r = binop(s.bin, old, s.target->type, v, s.value->type, s.target->type);
                inst(body_, OpStore, {p, r});
                return;
            }
            case StmtKind::Eval: value(*s.value); return;
            case StmtKind::If: {
                // With no else body, the false edge goes straight to the merge label.
                // OpSelectionMerge must come immediately before the conditional branch, and each
                // arm branches to the merge only if it did not already end in a jump.
                std::uint32_t c = value(*s.value);
                std::uint32_t then_l = id(), merge_l = id();
                std::uint32_t else_l = s.else_body.empty() ? merge_l : id();
                inst(body_, OpSelectionMerge, {merge_l, 0});
                inst(body_, OpBranchConditional, {c, then_l, else_l});
                label(then_l);
                stmts(s.body);
                if (open_) branch(merge_l);
                if (!s.else_body.empty()) {
                    label(else_l);
                    stmts(s.else_body);
                    if (open_) branch(merge_l);
                }
                // The merge block is opened even when both arms ended, so any code that follows
                // still lands in a well-formed block.
                label(merge_l);
                return;
            }
            // Lays out header (with OpLoopMerge), then body, then continuing, then a back edge to
            // the header, with the loop exit at merge. A while-style condition in s.value is
            // tested at the top of the body and leaves through merge when it is false.
            case StmtKind::Loop: {
                std::uint32_t header = id(), body_l = id(), cont = id(), merge = id();
                branch(header);
                label(header);
                inst(body_, OpLoopMerge, {merge, cont, 0});
                branch(body_l);
                label(body_l);
                loops_.push_back({merge, cont});
                if (s.value) {
                    std::uint32_t c = value(*s.value);
                    std::uint32_t go = id();
                    inst(body_, OpBranchConditional, {c, go, merge});
                    label(go);
                }
                stmts(s.body);
                if (open_) branch(cont);
                // The continue target is always emitted, even when the body never falls through to
                // it.
                label(cont);
                stmts(s.cont);
                if (open_) {
                    // For break-if, true leaves through merge and false repeats through the
                    // header.
                    if (s.break_if) {
                        std::uint32_t c = value(*s.break_if);
                        inst(body_, OpBranchConditional, {c, merge, header});
                        open_ = false;
                    } else {
                        branch(header);
                    }
                }
                // Popped before the merge label, so break and continue after the loop address the
                // enclosing loop.
                loops_.pop_back();
                label(merge);
                return;
            }
            // Jumps to the innermost loop's merge or continue target and closes the block.
            case StmtKind::Break: branch(loops_.back().merge); return;
            case StmtKind::Continue: branch(loops_.back().cont); return;
            case StmtKind::Return:
                if (s.value) {
                    std::uint32_t v = value(*s.value);
                    inst(body_, OpReturnValue, {v});
                } else {
                    inst(body_, OpReturn, {});
                }
                // Closing the block makes stmts skip anything after the return.
                open_ = false;
                return;
            case StmtKind::Discard:
                inst(body_, OpKill, {});
                open_ = false;
                return;
        }
    }

    // ---------------------------------------------------------------- expressions

    std::uint32_t index_value(const ir::Expr& ix, std::uint32_t count) {
        // A constant index is emitted as a u32 constant as given, with no clamp.
        if (ix.cval) return const_u32(static_cast<std::uint32_t>(ix.cval->s[0].i));
        std::uint32_t v = value(ix);
        // A dynamic i32 index is bitcast to u32, so a negative index becomes large and is clamped
        // like any other. For example, -1 with count 4 becomes 0xFFFFFFFF, then min(0xFFFFFFFF, 3)
        // = 3.
        if (ix.type->kind == Kind::I32) v = ins(OpBitcast, type(T.u32()), {v});
        // Out-of-range indices read and write the last element instead of memory outside.
        return ext(T.u32(), GlslUMin, {v, const_u32(count - 1)});
    }

    // Vector width, matrix column count or array length: the number of elements an index selects
    // among.
    static std::uint32_t count_of(const Type* t) { return t->n; }

    // Builds a pointer for a reference expression by chaining OpAccessChain steps from its root
    // variable; each step's pointer type uses the storage class of the expression's space.
    std::uint32_t ptr(const ir::Expr& e) {
        std::uint32_t sc = storage_of(e.space);
        switch (e.kind) {
            case ExprKind::LocalRef: return local_slot(e.local);
            case ExprKind::GlobalRef: {
                std::uint32_t v = globals_ids_.at(e.global);
                // A wrapped uniform sits as member 0 of its wrapper struct, so an extra index-0
                // step reaches the value.
                if (wrapped_.count(e.global))
                    return ins(OpAccessChain, ptr_type(sc, type(e.type)), {v, const_u32(0)});
                return v;
            }
            case ExprKind::Member: {
                std::uint32_t b = ptr(*e.args[0]);
                return ins(OpAccessChain, ptr_type(sc, type(e.type)), {b, const_u32(e.member)});
            }
            case ExprKind::Swizzle: {
                std::uint32_t b = ptr(*e.args[0]);
                // Only the first swizzle component is used as the access step.
                return ins(OpAccessChain, ptr_type(sc, type(e.type)), {b, const_u32(e.swz[0])});
            }
            case ExprKind::Index: {
                std::uint32_t b = ptr(*e.args[0]);
                std::uint32_t ix = index_value(*e.args[1], count_of(e.args[0]->type));
                return ins(OpAccessChain, ptr_type(sc, type(e.type)), {b, ix});
            }
            default: break;
        }
        return 0;
    }

    // Produces an SSA id for e. Constants come from the constant cache, references are loaded
    // through ptr(), and every other expression is built from its operands' values.
    std::uint32_t value(const ir::Expr& e) {
        if (e.kind == ExprKind::Const) return constant(*e.cval);
        if (e.is_ref) return ins(OpLoad, type(e.type), {ptr(e)});
        switch (e.kind) {
            case ExprKind::LocalRef:
                // A let read in a continuing block lives in a variable (see the Let case), so
                // reading it needs a load.
                if (e.local->read_in_continuing) return ins(OpLoad, type(e.type), {local_slot(e.local)});
                return local_slot(e.local);
            case ExprKind::Member: return ins(OpCompositeExtract, type(e.type), {value(*e.args[0]), e.member});
            case ExprKind::Swizzle: {
                std::uint32_t b = value(*e.args[0]);
                if (e.swz_n == 1) return ins(OpCompositeExtract, type(e.type), {b, e.swz[0]});
                // OpVectorShuffle takes two vectors. Passing b twice with indices below its width
                // selects from the first copy only.
                Words ops{b, b};
                for (int i = 0; i < e.swz_n; ++i) ops.push_back(e.swz[i]);
                return ins(OpVectorShuffle, type(e.type), ops);
            }
            case ExprKind::Index: {
                const ir::Expr& base = *e.args[0];
                const ir::Expr& ix = *e.args[1];
                std::uint32_t b = value(base);
                if (ix.cval)
                    return ins(OpCompositeExtract, type(e.type), {b, static_cast<std::uint32_t>(ix.cval->s[0].i)});
                if (base.type->kind == Kind::Vector)
                    return ins(OpVectorExtractDynamic, type(e.type), {b, index_value(ix, base.type->n)});
                // A constant array or matrix: index a module-scope table made
                // once with the constant as its initializer. Drivers keep such
                // a never-written table as constant data; a copy in a function
                // variable becomes a per-invocation array that every
                // invocation writes before its dynamic read.
                if (base.cval) {
                    // The table is keyed by the constant's id, so repeated dynamic indexing of the
                    // same constant shares one Private variable.
                    auto [it, fresh] = const_tables_.try_emplace(b, 0);
                    if (fresh) {
                        it->second = id();
                        inst(globals_, OpVariable,
                             {ptr_type(StoragePrivate, type(base.type)), it->second, StoragePrivate, b});
                    }
                    std::uint32_t p = ins(OpAccessChain, ptr_type(StoragePrivate, type(e.type)),
                                          {it->second, index_value(ix, base.type->n)});
                    return ins(OpLoad, type(e.type), {p});
                }
                // Other arrays and matrices held as values: index through a temporary.
                std::uint32_t tmp = new_local_var(base.type);
                inst(body_, OpStore, {tmp, b});
                std::uint32_t p = ins(OpAccessChain, ptr_type(StorageFunction, type(e.type)),
                                      {tmp, index_value(ix, base.type->n)});
                return ins(OpLoad, type(e.type), {p});
            }
            case ExprKind::Unary: {
                std::uint32_t a = value(*e.args[0]);
                const Type* s = e.type->scalar();
                switch (e.un) {
                    case ir::UnOp::Neg:
                        // Float negation uses OpFNegate; i32 and u32 both use OpSNegate, which
                        // wraps in two's complement.
                        return ins(s->kind == Kind::F32 ? OpFNegate : OpSNegate, type(e.type), {a});
                    case ir::UnOp::Not: return ins(OpLogicalNot, type(e.type), {a});
                    case ir::UnOp::BitNot: return ins(OpNot, type(e.type), {a});
                }
                return 0;
            }
            case ExprKind::Binary: {
                // Branching control flow is used only when the right side contains a call;
                // otherwise both sides are evaluated and combined directly.
                if ((e.bin == BinOp::LogicalAnd || e.bin == BinOp::LogicalOr) && e.args[1]->has_call)
                    return short_circuit(e);
                std::uint32_t a = value(*e.args[0]);
                std::uint32_t b = value(*e.args[1]);
                return binop(e.bin, a, e.args[0]->type, b, e.args[1]->type, e.type);
            }
            case ExprKind::Call: {
                Words ops{fn_ids_.at(e.callee)};
                // Handle-typed arguments are passed as their resource pointers, matching
                // param_type.
                for (const auto& a : e.args) ops.push_back(a->type->is_handle() ? ptr(*a) : value(*a));
                return ins(OpFunctionCall, type(e.type), ops);
            }
            case ExprKind::Builtin: return builtin(e);
            case ExprKind::Construct: {
                Words ops;
                for (const auto& a : e.args) ops.push_back(value(*a));
                return ins(OpCompositeConstruct, type(e.type), ops);
            }
            case ExprKind::Splat: {
                std::uint32_t a = value(*e.args[0]);
                return ins(OpCompositeConstruct, type(e.type), Words(e.type->n, a));
            }
            case ExprKind::Convert: return convert(value(*e.args[0]), e.args[0]->type, e.type);
            case ExprKind::Bitcast: return ins(OpBitcast, type(e.type), {value(*e.args[0])});
            default: break;
        }
        return 0;
    }

    // Evaluates the left side in the current block and branches to the right side only when
    // needed: left true for &&, left false for ||. The value arriving from the left block is a
    // itself, which is exactly the result when the right side is skipped (false for &&, true for
    // ||).
    std::uint32_t short_circuit(const ir::Expr& e) {
        std::uint32_t a = value(*e.args[0]);
        std::uint32_t from = cur_label_;
        std::uint32_t rhs_l = id(), merge_l = id();
        inst(body_, OpSelectionMerge, {merge_l, 0});
        if (e.bin == BinOp::LogicalAnd) inst(body_, OpBranchConditional, {a, rhs_l, merge_l});
        else inst(body_, OpBranchConditional, {a, merge_l, rhs_l});
        label(rhs_l);
        std::uint32_t b = value(*e.args[1]);
        // The right side may open blocks of its own, for example a nested short circuit, so the
        // phi's second parent is the block current after it, not rhs_l.
        std::uint32_t rhs_end = cur_label_;
        branch(merge_l);
        label(merge_l);
        return ins(OpPhi, type(T.bool_t()), {a, from, b, rhs_end});
    }

    std::uint32_t splat_to(std::uint32_t v, const Type* vec) {
        // Repeats the scalar id once per vector component.
        return ins(OpCompositeConstruct, type(vec), Words(vec->n, v));
    }

    // Bool result shape matching t: vecN<bool> for a vector, bool otherwise, as comparison
    // instructions need.
    const Type* bool_shape(const Type* t) { return t->kind == Kind::Vector ? T.vec(T.bool_t(), t->n) : T.bool_t(); }

    // Emits a binary operation on ids that are already evaluated: A and B are the operand types
    // and R the result type. The left operand's scalar kind chooses between the float, signed and
    // unsigned forms.
    std::uint32_t binop(BinOp op, std::uint32_t a, const Type* A, std::uint32_t b, const Type* B, const Type* R) {
        const Type* s = A->scalar();
        bool fl = s->kind == Kind::F32;
        bool sg = s->kind == Kind::I32;
        std::uint32_t rt = type(R);
        switch (op) {
            case BinOp::LogicalAnd: return ins(OpLogicalAnd, rt, {a, b});
            case BinOp::LogicalOr: return ins(OpLogicalOr, rt, {a, b});
            case BinOp::Shl:
            case BinOp::Shr: {
                // Only the low five bits of the shift count take effect.
                std::uint32_t m = ins(OpBitwiseAnd, type(B), {b, shaped_const(B, {0, 31})});
                // Right shifts are arithmetic for i32 and logical otherwise.
                std::uint16_t o = op == BinOp::Shl ? OpShiftLeftLogical : sg ? OpShiftRightArithmetic : OpShiftRightLogical;
                return ins(o, rt, {a, m});
            }
            case BinOp::Eq: case BinOp::Ne: case BinOp::Lt: case BinOp::Le: case BinOp::Gt: case BinOp::Ge: {
                std::uint16_t o = 0;
                if (s->kind == Kind::Bool) {
                    // Bool comparisons use the logical forms; every op other than Eq maps to
                    // not-equal.
                    o = op == BinOp::Eq ? OpLogicalEqual : OpLogicalNotEqual;
                } else if (fl) {
                    // The tables rely on BinOp listing Eq, Ne, Lt, Le, Gt, Ge consecutively in
                    // that order. Float != is the unordered form, so it is true when either side
                    // is NaN, while the ordered comparisons are false then.
                    const std::uint16_t f[] = {OpFOrdEqual, OpFUnordNotEqual, OpFOrdLessThan, OpFOrdLessThanEqual,
                                               OpFOrdGreaterThan, OpFOrdGreaterThanEqual};
                    o = f[static_cast<int>(op) - static_cast<int>(BinOp::Eq)];
                } else if (sg) {
                    const std::uint16_t f[] = {OpIEqual, OpINotEqual, OpSLessThan, OpSLessThanEqual, OpSGreaterThan,
                                               OpSGreaterThanEqual};
                    o = f[static_cast<int>(op) - static_cast<int>(BinOp::Eq)];
                } else {
                    const std::uint16_t f[] = {OpIEqual, OpINotEqual, OpULessThan, OpULessThanEqual, OpUGreaterThan,
                                               OpUGreaterThanEqual};
                    o = f[static_cast<int>(op) - static_cast<int>(BinOp::Eq)];
                }
                return ins(o, rt, {a, b});
            }
            // On bools, & and | use the logical instructions on two values that are both already
            // evaluated.
            case BinOp::And:
                return ins(s->kind == Kind::Bool ? OpLogicalAnd : OpBitwiseAnd, rt, {a, b});
            case BinOp::Or:
                return ins(s->kind == Kind::Bool ? OpLogicalOr : OpBitwiseOr, rt, {a, b});
            case BinOp::Xor: return ins(OpBitwiseXor, rt, {a, b});
            default: break;
        }
        // Arithmetic.
        if (A->kind == Kind::Matrix || B->kind == Kind::Matrix) {
            if (op == BinOp::Mul) {
                if (A->kind == Kind::Matrix && B->kind == Kind::Matrix) return ins(OpMatrixTimesMatrix, rt, {a, b});
                if (A->kind == Kind::Matrix && B->kind == Kind::Vector) return ins(OpMatrixTimesVector, rt, {a, b});
                if (A->kind == Kind::Vector && B->kind == Kind::Matrix) return ins(OpVectorTimesMatrix, rt, {a, b});
                if (A->kind == Kind::Matrix) return ins(OpMatrixTimesScalar, rt, {a, b});
                // Scalar times matrix: the operands are swapped because OpMatrixTimesScalar takes
                // the matrix first.
                return ins(OpMatrixTimesScalar, rt, {b, a});
            }
            const Type* col = T.vec(A->elem, A->rows);
            Words cols;
            for (std::uint32_t i = 0; i < A->n; ++i) {
                std::uint32_t ca = ins(OpCompositeExtract, type(col), {a, i});
                std::uint32_t cb = ins(OpCompositeExtract, type(col), {b, i});
                // Float add for Add; any other op reaching here uses OpFSub.
                cols.push_back(ins(op == BinOp::Add ? OpFAdd : OpFSub, type(col), {ca, cb}));
            }
            return ins(OpCompositeConstruct, rt, cols);
        }
        // A vector with a scalar: float multiplication has OpVectorTimesScalar, with the vector
        // first. Every other case splats the scalar to R first; for example, vec3<i32>(1,2,3) + 1
        // becomes (1,2,3) + (1,1,1).
        if (A->kind != B->kind) {
            if (fl && op == BinOp::Mul) {
                if (A->kind == Kind::Vector) return ins(OpVectorTimesScalar, rt, {a, b});
                return ins(OpVectorTimesScalar, rt, {b, a});
            }
            if (A->kind != Kind::Vector) a = splat_to(a, R);
            else b = splat_to(b, R);
        }
        switch (op) {
            case BinOp::Add: return ins(fl ? OpFAdd : OpIAdd, rt, {a, b});
            case BinOp::Sub: return ins(fl ? OpFSub : OpISub, rt, {a, b});
            case BinOp::Mul: return ins(fl ? OpFMul : OpIMul, rt, {a, b});
            case BinOp::Div:
            case BinOp::Rem: {
                if (fl) return ins(op == BinOp::Div ? OpFDiv : OpFRem, rt, {a, b});
                // Division by zero (and i32 MIN / -1) divides by one instead, as WGSL defines.
                std::uint32_t bt = type(bool_shape(R));
                // For example, 7 / 0 yields 7 / 1 = 7 and 7 % 0 yields 0; for i32, -2147483648 /
                // -1 yields -2147483648.
                std::uint32_t cond = ins(OpIEqual, bt, {b, shaped_const(R, {0, 0})});
                if (sg) {
                    std::uint32_t is_min = ins(OpIEqual, bt, {a, shaped_const(R, {0, -2147483648LL})});
                    std::uint32_t is_m1 = ins(OpIEqual, bt, {b, shaped_const(R, {0, -1})});
                    std::uint32_t ovf = ins(OpLogicalAnd, bt, {is_min, is_m1});
                    cond = ins(OpLogicalOr, bt, {cond, ovf});
                }
                // Select works per component, so in a vector only the lanes with a zero or
                // overflowing divisor get divisor 1.
                std::uint32_t safe = ins(OpSelect, rt, {cond, shaped_const(R, {0, 1}), b});
                // OpSRem gives the result the dividend's sign; u32 uses OpUMod.
                std::uint16_t o = op == BinOp::Div ? (sg ? OpSDiv : OpUDiv) : (sg ? OpSRem : OpUMod);
                return ins(o, rt, {a, safe});
            }
            default: break;
        }
        return 0;
    }

    // Converts between scalar kinds, per component for vectors; when the scalar kinds are the
    // same, v is returned unchanged.
    std::uint32_t convert(std::uint32_t v, const Type* from, const Type* to) {
        Kind fk = from->scalar()->kind, tk = to->scalar()->kind;
        std::uint32_t rt = type(to);
        if (fk == tk) return v;
        if (fk == Kind::Bool)
            return ins(OpSelect, rt, {v, shaped_const(to, {1.0, 1}), shaped_const(to, {0.0, 0})});
        if (tk == Kind::Bool) {
            // Number to bool is a test against zero; floats use the unordered form, so NaN
            // converts to true.
            if (fk == Kind::F32) return ins(OpFUnordNotEqual, rt, {v, shaped_const(from, {0.0, 0})});
            return ins(OpINotEqual, rt, {v, shaped_const(from, {0.0, 0})});
        }
        if (fk == Kind::F32) {
            // WGSL's float-to-integer conversion saturates.
            bool s = tk == Kind::I32;
            std::uint32_t lo = shaped_const(from, {s ? -2147483648.0 : 0.0, 0});
            // The upper bounds are the largest f32 values below 2^31 and 2^32 (2^31 - 128 and 2^32
            // - 256), so the clamped value always fits the target. For example, 3e9 to i32 gives
            // 2147483520, and -5.0 to u32 gives 0.
            std::uint32_t hi = shaped_const(from, {s ? 2147483520.0 : 4294967040.0, 0});
            std::uint32_t c = ext(from, GlslFClamp, {v, lo, hi});
            return ins(s ? OpConvertFToS : OpConvertFToU, rt, {c});
        }
        // Integer to float uses the converter that matches the source's signedness.
        if (tk == Kind::F32) return ins(fk == Kind::I32 ? OpConvertSToF : OpConvertUToF, rt, {v});
        // The remaining case is between i32 and u32: a bit reinterpretation, so for example i32 -1
        // becomes u32 4294967295.
        return ins(OpBitcast, rt, {v});
    }

    // Image coordinate, layer and level operands are written as i32; u32 values (scalar or vector)
    // are reinterpreted bit for bit.
    std::uint32_t to_i32(std::uint32_t v, const Type* t) {
        if (t->scalar()->kind == Kind::I32) return v;
        return ins(OpBitcast, type(T.with_scalar(t, T.i32())), {v});
    }

    // Lowers a built-in call to a GLSL.std.450 or core instruction. All arguments are evaluated
    // first, in order, and the first argument's scalar kind picks the float, signed or unsigned
    // variant.
    std::uint32_t builtin(const ir::Expr& e) {
        // Relies on every texture Fn sitting at or after TextureSample in the Fn enum.
        if (e.fn >= Fn::TextureSample) return texture(e);
        Words a;
        for (const auto& x : e.args) a.push_back(value(*x));
        const Type* t0 = e.args[0]->type;
        Kind k = t0->scalar()->kind;
        bool fl = k == Kind::F32;
        bool sg = k == Kind::I32;
        auto g = [&](std::uint32_t op) { return ext(e.type, op, a); };
        switch (e.fn) {
            case Fn::Abs:
                // The abs of a u32 is the value itself.
                if (k == Kind::U32) return a[0];
                return g(fl ? GlslFAbs : GlslSAbs);
            case Fn::Min: return g(fl ? GlslFMin : sg ? GlslSMin : GlslUMin);
            case Fn::Max: return g(fl ? GlslFMax : sg ? GlslSMax : GlslUMax);
            case Fn::Clamp: {
                // min(max(e, low), high): defined even when low > high, unlike the clamp instructions.
                std::uint32_t lo = ext(e.type, fl ? GlslFMax : sg ? GlslSMax : GlslUMax, {a[0], a[1]});
                // For example, clamp(5, 10, 0) gives min(max(5, 10), 0) = 0.
                return ext(e.type, fl ? GlslFMin : sg ? GlslSMin : GlslUMin, {lo, a[2]});
            }
            case Fn::Mix:
                // A scalar blend factor is splatted because FMix needs every operand in the
                // result's shape.
                if (e.args[2]->type->kind != e.type->kind) a[2] = splat_to(a[2], e.type);
                return g(GlslFMix);
            case Fn::Step: return g(GlslStep);
            case Fn::Smoothstep: return g(GlslSmoothStep);
            case Fn::Sqrt: return g(GlslSqrt);
            case Fn::InverseSqrt: return g(GlslInverseSqrt);
            case Fn::Pow: return g(GlslPow);
            case Fn::Exp: return g(GlslExp);
            case Fn::Exp2: return g(GlslExp2);
            case Fn::Log: return g(GlslLog);
            case Fn::Log2: return g(GlslLog2);
            case Fn::Sin: return g(GlslSin);
            case Fn::Cos: return g(GlslCos);
            case Fn::Tan: return g(GlslTan);
            case Fn::Asin: return g(GlslAsin);
            case Fn::Acos: return g(GlslAcos);
            case Fn::Atan: return g(GlslAtan);
            case Fn::Atan2: return g(GlslAtan2);
            case Fn::Floor: return g(GlslFloor);
            case Fn::Ceil: return g(GlslCeil);
            case Fn::Round: return g(GlslRoundEven);
            case Fn::Trunc: return g(GlslTrunc);
            case Fn::Fract: return g(GlslFract);
            case Fn::Sign: return g(fl ? GlslFSign : GlslSSign);
            case Fn::Length: return g(GlslLength);
            case Fn::Distance: return g(GlslDistance);
            case Fn::Cross: return g(GlslCross);
            case Fn::Normalize: return g(GlslNormalize);
            case Fn::Dot: return ins(OpDot, type(e.type), a);
            case Fn::Select: {
                // select(f, t, cond) maps to OpSelect(cond, t, f). A scalar condition with vector
                // operands is splatted to a bool vector.
                std::uint32_t c = a[2];
                if (e.args[2]->type->kind != Kind::Vector && e.type->kind == Kind::Vector)
                    c = splat_to(c, T.vec(T.bool_t(), e.type->n));
                return ins(OpSelect, type(e.type), {c, a[1], a[0]});
            }
            case Fn::Any:
            case Fn::All:
                // On a scalar bool, any and all are both the value itself.
                if (t0->kind != Kind::Vector) return a[0];
                return ins(e.fn == Fn::Any ? OpAny : OpAll, type(e.type), {a[0]});
            case Fn::Dpdx: return ins(OpDPdx, type(e.type), a);
            case Fn::Dpdy: return ins(OpDPdy, type(e.type), a);
            case Fn::Fwidth: return ins(OpFwidth, type(e.type), a);
            default: break;
        }
        return 0;
    }

    // Lowers texture built-ins. Loads take texture, coordinates, an optional array layer, then the
    // level. Sampling takes texture, sampler, coordinates and an optional array layer, followed at
    // index i by the level or depth reference.
    std::uint32_t texture(const ir::Expr& e) {
        const Type* tt = e.args[0]->type;
        bool depth = tt->tex == TexShape::Depth2D || tt->tex == TexShape::Depth2DArray;
        bool arrayed = tt->tex == TexShape::Tex2DArray || tt->tex == TexShape::Depth2DArray;
        std::uint32_t img_t = type(tt);
        std::uint32_t img = value(*e.args[0]);
        const Type* vec4f = T.vec(T.f32(), 4);
        std::uint32_t f32 = type(T.f32());
        // Depth textures sample to a four-component result whose first component holds the depth;
        // depth_result extracts it as f32.
        auto depth_result = [&](std::uint32_t r) { return depth ? ins(OpCompositeExtract, f32, {r, 0}) : r; };

        if (e.fn == Fn::TextureDimensions) {
            // Size queries need the ImageQuery capability, recorded here and emitted by run.
            extra_caps_.insert(CapImageQuery);
            // Without a level argument, the size of level 0 is queried.
            std::uint32_t lod = e.args.size() > 1 ? to_i32(value(*e.args[1]), e.args[1]->type) : const_i32(0);
            if (!arrayed) return ins(OpImageQuerySizeLod, type(e.type), {img, lod});
            std::uint32_t r = ins(OpImageQuerySizeLod, type(T.vec(T.u32(), 3)), {img, lod});
            // Arrayed queries return width, height and layer count; the shuffle keeps the first
            // two.
            return ins(OpVectorShuffle, type(e.type), {r, r, 0, 1});
        }
        if (e.fn == Fn::TextureLoad) {
            std::uint32_t c = to_i32(value(*e.args[1]), e.args[1]->type);
            std::size_t i = 2;
            if (arrayed) {
                std::uint32_t layer = to_i32(value(*e.args[i]), e.args[i]->type);
                ++i;
                // The layer becomes the third integer coordinate.
                c = ins(OpCompositeConstruct, type(T.vec(T.i32(), 3)), {c, layer});
            }
            std::uint32_t lod = to_i32(value(*e.args[i]), e.args[i]->type);
            // The level operand follows the Lod mask word.
            return depth_result(ins(OpImageFetch, type(vec4f), {img, c, ImageOperandsLod, lod}));
        }
        std::uint32_t smp = value(*e.args[1]);
        std::uint32_t coords = value(*e.args[2]);
        std::size_t i = 3;
        if (arrayed) {
            const ir::Expr& le = *e.args[i++];
            // Sampling coordinates are float, so the integer layer is converted and appended as
            // the third coordinate.
            std::uint32_t layer = ins(le.type->kind == Kind::I32 ? OpConvertSToF : OpConvertUToF, f32, {value(le)});
            coords = ins(OpCompositeConstruct, type(T.vec(T.f32(), 3)), {coords, layer});
        }
        // The image and sampler are combined right before the sample instruction.
        std::uint32_t si = ins(OpSampledImage, sampled_image_type(img_t), {img, smp});
        switch (e.fn) {
            case Fn::TextureSample:
                return depth_result(ins(OpImageSampleImplicitLod, type(vec4f), {si, coords}));
            case Fn::TextureSampleLevel: {
                const ir::Expr& le = *e.args[i];
                std::uint32_t lod = value(le);
                // An integer level is converted to float.
                if (le.type->kind != Kind::F32)
                    lod = ins(le.type->kind == Kind::I32 ? OpConvertSToF : OpConvertUToF, f32, {lod});
                return depth_result(ins(OpImageSampleExplicitLod, type(vec4f), {si, coords, ImageOperandsLod, lod}));
            }
            case Fn::TextureSampleCompare:
                // Comparison samples already return a scalar f32, so depth_result is not needed.
                return ins(OpImageSampleDrefImplicitLod, f32, {si, coords, value(*e.args[i])});
            case Fn::TextureSampleCompareLevel:
                return ins(OpImageSampleDrefExplicitLod, f32,
                           {si, coords, value(*e.args[i]), ImageOperandsLod, const_f32(0.0f)});
            default: break;
        }
        return 0;
    }

    // ---------------------------------------------------------------- entry points

    std::uint32_t io_var(const Type* t, bool input, const IoAttrs& io, ir::Stage stage, Words& iface) {
        std::uint32_t sc = input ? StorageInput : StorageOutput;
        std::uint32_t v = id();
        inst(globals_, OpVariable, {ptr_type(sc, type(t)), v, sc});
        iface.push_back(v);
        bool vertex = stage == ir::Stage::Vertex;
        if (io.builtin != Builtin::None) {
            std::uint32_t b = 0;
            switch (io.builtin) {
                // position maps to Position in the vertex stage and to FragCoord otherwise.
                case Builtin::Position: b = vertex ? BuiltInPosition : BuiltInFragCoord; break;
                case Builtin::VertexIndex: b = BuiltInVertexIndex; break;
                case Builtin::InstanceIndex: b = BuiltInInstanceIndex; break;
                case Builtin::FrontFacing: b = BuiltInFrontFacing; break;
                case Builtin::FragDepth: b = BuiltInFragDepth; break;
                case Builtin::None: break;
            }
            inst(annots_, OpDecorate, {v, DecoBuiltIn, b});
            // Invariant is only ever written for built-ins.
            if (io.invariant) inst(annots_, OpDecorate, {v, DecoInvariant});
            return v;
        }
        // Precondition: a value without a built-in has io.location set.
        inst(annots_, OpDecorate, {v, DecoLocation, *io.location});
        // Only vertex outputs and fragment inputs cross the interpolation stage, so only they get
        // interpolation decorations.
        bool crosses = (vertex && !input) || (!vertex && input);
        if (crosses) {
            Kind k = t->scalar()->kind;
            bool integer = k == Kind::I32 || k == Kind::U32;
            // Integer values are always Flat. Otherwise linear means NoPerspective, and centroid
            // or sample sampling adds its own decoration.
            if (integer || (io.has_interp && io.interp == Interp::Flat)) {
                inst(annots_, OpDecorate, {v, DecoFlat});
            } else {
                if (io.has_interp && io.interp == Interp::Linear) inst(annots_, OpDecorate, {v, DecoNoPerspective});
                if (io.sampling == Sampling::Centroid) inst(annots_, OpDecorate, {v, DecoCentroid});
                if (io.sampling == Sampling::Sample) {
                    inst(annots_, OpDecorate, {v, DecoSample});
                    // Per-sample interpolation needs the SampleRateShading capability.
                    extra_caps_.insert(CapSampleRateShading);
                }
            }
        }
        return v;
    }

    // Writes a void, parameterless wrapper for a stage function. It loads each input from its
    // Input variable, calls the user function by id, stores the result into Output variables and
    // returns. OpEntryPoint names the wrapper under the user's function name and lists every IO
    // variable made along the way.
    void entry_point(const ir::Function& f) {
        Words iface;
        // body_ is reused after function(); the wrapper declares no variables, so only head and
        // body_ are emitted.
        body_.clear();
        std::uint32_t void_t = type(T.void_t());
        std::uint32_t wrapper = id();
        Words head;
        inst(head, OpFunction, {void_t, wrapper, 0, fn_type(void_t, {})});
        std::uint32_t l = id();
        inst(head, OpLabel, {l});
        bool depth_replacing = false;

        Words args;
        for (std::size_t i = 0; i < f.params.size(); ++i) {
            const Type* pt = f.params[i]->type;
            // A structure parameter gets one Input variable per member, each with that member's IO
            // attributes, and is then reassembled.
            if (pt->kind == Kind::Struct) {
                Words parts;
                for (const auto& m : pt->st->members) {
                    std::uint32_t v = io_var(m.type, true, m.io, f.stage, iface);
                    parts.push_back(ins(OpLoad, type(m.type), {v}));
                }
                args.push_back(ins(OpCompositeConstruct, type(pt), parts));
            } else {
                std::uint32_t v = io_var(pt, true, f.param_io[i], f.stage, iface);
                args.push_back(ins(OpLoad, type(pt), {v}));
            }
        }
        Words call{fn_ids_.at(&f)};
        call.insert(call.end(), args.begin(), args.end());
        std::uint32_t r = ins(OpFunctionCall, type(f.result), call);
        // A structure result is split into one Output variable per member.
        if (f.result->kind == Kind::Struct) {
            for (std::uint32_t i = 0; i < f.result->st->members.size(); ++i) {
                const StructMember& m = f.result->st->members[i];
                std::uint32_t v = io_var(m.type, false, m.io, f.stage, iface);
                // Writing frag_depth requires the DepthReplacing execution mode added below.
                if (m.io.builtin == Builtin::FragDepth) depth_replacing = true;
                std::uint32_t x = ins(OpCompositeExtract, type(m.type), {r, i});
                inst(body_, OpStore, {v, x});
            }
        } else if (f.result != T.void_t()) {
            std::uint32_t v = io_var(f.result, false, f.result_io, f.stage, iface);
            if (f.result_io.builtin == Builtin::FragDepth) depth_replacing = true;
            inst(body_, OpStore, {v, r});
        }
        inst(body_, OpReturn, {});
        funcs_.insert(funcs_.end(), head.begin(), head.end());
        funcs_.insert(funcs_.end(), body_.begin(), body_.end());
        inst(funcs_, OpFunctionEnd, {});

        bool vertex = f.stage == ir::Stage::Vertex;
        Words ep{vertex ? ExecModelVertex : ExecModelFragment, wrapper};
        append_string(ep, f.name);
        ep.insert(ep.end(), iface.begin(), iface.end());
        inst(entries_, OpEntryPoint, ep);
        name(wrapper, f.name);
        if (!vertex) {
            // Fragment entries always use the upper-left origin.
            inst(modes_, OpExecutionMode, {wrapper, ExecModeOriginUpperLeft});
            if (depth_replacing) inst(modes_, OpExecutionMode, {wrapper, ExecModeDepthReplacing});
        }
    }

    const ir::Module& M;
    TypeTable& T;
    // Next free id; ids start at 1.
    std::uint32_t bound_ = 1;
    // Id of the GLSL.std.450 import, taken first in run.
    std::uint32_t glsl_ = 0;
    std::uint32_t sampler_type_ = 0;
    // An ordered set, so capabilities come out deduplicated and in numeric order.
    std::set<std::uint32_t> extra_caps_;
    // One buffer per module section, joined in run.
    Words entries_, modes_, debug_, annots_, globals_, funcs_;
    std::unordered_map<const Type*, std::uint32_t> types_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ptr_types_;
    std::unordered_map<std::uint32_t, std::uint32_t> const_tables_;  // constant id -> its Private table
    std::map<Words, std::uint32_t> fn_types_;
    // Keyed by type id, opcode and value words.
    std::map<Words, std::uint32_t> consts_;
    // Keyed by the ConstVal's address.
    std::unordered_map<const ir::ConstVal*, std::uint32_t> const_ptrs_;
    std::unordered_map<std::uint32_t, std::uint32_t> sampled_types_;
    // Struct type ids already decorated Block.
    std::unordered_set<std::uint32_t> block_structs_;
    // Uniforms reached through member 0 of a wrapper struct.
    std::unordered_set<const ir::Global*> wrapped_;
    // Uniform types nested inside another uniform's type, filled by find_nested_blocks.
    std::unordered_set<const Type*> nested_blocks_;
    std::unordered_map<const ir::Global*, std::uint32_t> globals_ids_;
    std::vector<std::uint32_t> private_vars_, resource_vars_;
    // Assigned for every function before any body is written.
    std::unordered_map<const ir::Function*, std::uint32_t> fn_ids_;

    // Per function.
    const ir::Function* cur_fn_ = nullptr;
    // body_ holds the current function's instructions and vars_ its OpVariables; function() resets
    // both.
    Words body_, vars_;
    // Maps parameters, lets and vars to either an SSA id or a variable id, depending on how the
    // statement or local_slot bound them.
    std::unordered_map<const ir::Local*, std::uint32_t> locals_;
    std::vector<LoopCtx> loops_;
    // Current block label, used as a phi parent.
    std::uint32_t cur_label_ = 0;
    // Whether the current block still needs a terminator.
    bool open_ = false;
};

}  // namespace

// entries gains one item per stage function, in function order.
std::vector<std::uint32_t> write_spirv(const ir::Module& m, TypeTable& types, std::vector<SpirvEntry>& entries) {
    return Writer(m, types).run(entries);
}

}  // namespace engine_rhi::wgsl
