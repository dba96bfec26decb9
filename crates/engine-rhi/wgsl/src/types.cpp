/*
 * Builds WGSL types with their byte size and alignment, and answers questions about them.
 * TypeTable owns every Type through unique_ptr, so returned pointers stay valid for the table's
 * lifetime. Non-struct types are interned by kind, element pointer, count, rows, texture shape and
 * comparison flag, so equal shapes yield the same pointer and can be compared by address. Each
 * make_struct call makes a new type, keeps its StructInfo alive and records it in struct_list_.
 * Array and struct construction check size and nesting limits and report through fail with a
 * source location.
 */
#include "types.hpp"

#include <algorithm>

namespace engine_rhi::wgsl {

namespace {
// Keeps every byte count and flattened constant well inside 32 bits.
constexpr std::uint64_t kMaxTypeSize = 1u << 26;
// Later passes walk types recursively; deep nesting must fail here instead.
constexpr std::uint32_t kMaxTypeDepth = 32;
}  // namespace

// Recurses through element types, so vec3 of abstract-int counts as abstract; structs, textures
// and samplers fall to false.
bool Type::is_abstract() const {
    switch (kind) {
        case Kind::AbstractInt:
        case Kind::AbstractFloat: return true;
        case Kind::Vector:
        case Kind::Matrix:
        case Kind::Array: return elem->is_abstract();
        default: return false;
    }
}

// Textures, samplers and void are not constructible; arrays and structs are constructible only
// when every element or member is.
bool Type::is_constructible() const {
    switch (kind) {
        case Kind::Bool: case Kind::I32: case Kind::U32: case Kind::F32: case Kind::AbstractInt:
        case Kind::AbstractFloat: case Kind::Vector: case Kind::Matrix: return true;
        case Kind::Array: return elem->is_constructible();
        case Kind::Struct:
            for (const auto& m : st->members)
                if (!m.type->is_constructible()) return false;
            return true;
        default: return false;
    }
}

// Bool and the abstract scalars fall to the default, so vec2<bool> or a struct holding a bool is
// not host-shareable.
bool Type::is_host_shareable() const {
    switch (kind) {
        case Kind::I32: case Kind::U32: case Kind::F32: return true;
        case Kind::Vector: case Kind::Matrix: case Kind::Array: return elem->is_host_shareable();
        case Kind::Struct:
            for (const auto& m : st->members)
                if (!m.type->is_host_shareable()) return false;
            return true;
        default: return false;
    }
}

// A null type gives "?". For matrices n is the column count, so 3 columns of vec2<f32> print as
// "mat3x2<f32>".
std::string type_name(const Type* t) {
    if (!t) return "?";
    switch (t->kind) {
        case Kind::Void: return "void";
        case Kind::Bool: return "bool";
        case Kind::I32: return "i32";
        case Kind::U32: return "u32";
        case Kind::F32: return "f32";
        case Kind::AbstractInt: return "abstract-int";
        case Kind::AbstractFloat: return "abstract-float";
        case Kind::Vector: return "vec" + std::to_string(t->n) + "<" + type_name(t->elem) + ">";
        case Kind::Matrix:
            return "mat" + std::to_string(t->n) + "x" + std::to_string(t->rows) + "<" + type_name(t->elem) + ">";
        case Kind::Array: return "array<" + type_name(t->elem) + ", " + std::to_string(t->n) + ">";
        case Kind::Struct: return t->st->name;
        case Kind::Texture:
            switch (t->tex) {
                case TexShape::Tex2D: return "texture_2d<" + type_name(t->elem) + ">";
                case TexShape::Tex2DArray: return "texture_2d_array<" + type_name(t->elem) + ">";
                case TexShape::Depth2D: return "texture_depth_2d";
                case TexShape::Depth2DArray: return "texture_depth_2d_array";
            }
            return "texture";
        case Kind::Sampler: return t->comparison ? "sampler_comparison" : "sampler";
    }
    return "?";
}

// Counts scalar leaves and ignores padding: mat4x3 gives 12, and array<vec3<f32>, 4> gives 12
// although it occupies 64 bytes.
std::uint32_t scalar_count(const Type* t) {
    switch (t->kind) {
        case Kind::Vector: return t->n;
        case Kind::Matrix: return t->n * t->rows;
        case Kind::Array: return t->n * scalar_count(t->elem);
        case Kind::Struct: {
            std::uint32_t c = 0;
            for (const auto& m : t->st->members) c += scalar_count(m.type);
            return c;
        }
        default: return 1;
    }
}

// Abstract scalars get size and alignment 8; void gets size 0 and alignment 1; all others get 4.
TypeTable::TypeTable() {
    auto scalar = [&](Kind k) {
        Type t;
        t.kind = k;
        t.size = k == Kind::Void ? 0 : 4;
        t.align = k == Kind::Void ? 1 : 4;
        if (k == Kind::AbstractInt || k == Kind::AbstractFloat) t.size = t.align = 8;
        return intern(t);
    };
    void_ = scalar(Kind::Void);
    bool_ = scalar(Kind::Bool);
    i32_ = scalar(Kind::I32);
    u32_ = scalar(Kind::U32);
    f32_ = scalar(Kind::F32);
    aint_ = scalar(Kind::AbstractInt);
    afloat_ = scalar(Kind::AbstractFloat);
}

const Type* TypeTable::intern(const Type& t) {
    // Size and alignment are not part of the key because they follow from these fields.
    Key key{t.kind, t.elem, t.n, t.rows, t.tex, t.comparison};
    // Structs skip the lookup so two structs with identical members stay distinct types.
    if (t.kind != Kind::Struct) {
        auto it = index_.find(key);
        if (it != index_.end()) return it->second;
    }
    all_.push_back(std::make_unique<Type>(t));
    if (t.kind != Kind::Struct) index_[key] = all_.back().get();
    return all_.back().get();
}

const Type* TypeTable::vec(const Type* scalar, std::uint32_t n) {
    Type t;
    t.kind = Kind::Vector;
    t.elem = scalar;
    t.n = n;
    t.size = scalar->size * n;
    // A three-element vector aligns like four: vec3<f32> has size 12 but alignment 16, while
    // vec2<f32> has size 8 and alignment 8.
    t.align = scalar->size * (n == 3 ? 4 : n);
    return intern(t);
}

const Type* TypeTable::mat(std::uint32_t cols, std::uint32_t rows, const Type* scalar) {
    const Type* col = vec(scalar, rows);
    Type t;
    t.kind = Kind::Matrix;
    t.elem = scalar;
    t.n = cols;
    t.rows = rows;
    t.align = col->align;
    // Each column is padded to its alignment: mat3x3<f32> has columns of size 12 and alignment 16,
    // giving 3 × 16 = 48 bytes.
    t.size = cols * round_up(col->align, col->size);
    return intern(t);
}

const Type* TypeTable::array(const Type* elem, std::uint32_t count, SourceLoc loc) {
    // The stride is computed in 64 bits so the product below is checked before it is narrowed:
    // vec3<f32> has stride 16, and 4 elements take 64 bytes.
    std::uint64_t stride = round_up(elem->align, elem->size);
    if (stride * count > kMaxTypeSize) fail(loc, "array is too large");
    if (elem->depth + 1 > kMaxTypeDepth) fail(loc, "types nest too deeply");
    Type t;
    t.depth = elem->depth + 1;
    t.kind = Kind::Array;
    t.elem = elem;
    t.n = count;
    t.align = elem->align;
    t.size = static_cast<std::uint32_t>(stride * count);
    return intern(t);
}

const Type* TypeTable::texture(TexShape shape, const Type* sample) {
    Type t;
    t.kind = Kind::Texture;
    t.tex = shape;
    t.elem = sample;
    return intern(t);
}

const Type* TypeTable::sampler(bool comparison) {
    Type t;
    t.kind = Kind::Sampler;
    t.comparison = comparison;
    return intern(t);
}

const Type* TypeTable::make_struct(std::unique_ptr<StructInfo> info,
                                   std::vector<std::optional<std::uint32_t>> align_attr,
                                   std::vector<std::optional<std::uint32_t>> size_attr) {
    std::uint64_t offset = 0;
    std::uint32_t align = 1;
    std::uint32_t depth = 0;
    for (std::size_t i = 0; i < info->members.size(); ++i) {
        StructMember& m = info->members[i];
        depth = std::max(depth, m.type->depth + 1);
        if (depth > kMaxTypeDepth) fail(m.loc, "types nest too deeply");
        // Explicit align or size attributes replace the member type's own values.
        m.align = align_attr[i] ? *align_attr[i] : m.type->align;
        m.size = size_attr[i] ? *size_attr[i] : m.type->size;
        // Rounds the offset up to the member alignment, for example offset 12 with alignment 16
        // becomes 16.
        offset = (offset + m.align - 1) / m.align * m.align;
        m.offset = static_cast<std::uint32_t>(offset);
        offset += m.size;
        // Checking after every member keeps the 64-bit offset small enough for the 32-bit casts.
        if (offset > kMaxTypeSize) fail(info->loc, "structure is too large");
        if (m.align > align) align = m.align;
    }
    Type t;
    t.kind = Kind::Struct;
    t.depth = depth;
    t.st = info.get();
    t.align = align;
    // For { vec3<f32>, f32 } the f32 lands at offset 12, the running offset reaches 16, and the
    // alignment is 16, so the size is 16.
    t.size = round_up(align, static_cast<std::uint32_t>(offset));
    // t.st already points at the heap StructInfo, and moving the unique_ptr does not move that
    // object.
    infos_.push_back(std::move(info));
    const Type* r = intern(t);
    struct_list_.push_back(r);
    return r;
}

// Keeps the vector, matrix or array shape and swaps the leaf scalar; any other kind is replaced by
// the scalar itself.
const Type* TypeTable::with_scalar(const Type* t, const Type* scalar) {
    switch (t->kind) {
        case Kind::Vector: return vec(scalar, t->n);
        case Kind::Matrix: return mat(t->n, t->rows, scalar);
        case Kind::Array: return array(with_scalar(t->elem, scalar), t->n, {});
        default: return scalar;
    }
}

// Abstract-int becomes i32 and abstract-float becomes f32 at every level of vectors, matrices and
// arrays; other kinds return unchanged.
const Type* TypeTable::concretize(const Type* t) {
    switch (t->kind) {
        case Kind::AbstractInt: return i32_;
        case Kind::AbstractFloat: return f32_;
        case Kind::Vector: return vec(concretize(t->elem), t->n);
        case Kind::Matrix: return mat(t->n, t->rows, concretize(t->elem));
        case Kind::Array: return array(concretize(t->elem), t->n, {});
        default: return t;
    }
}

}  // namespace engine_rhi::wgsl
