#pragma once

// The resolved types of a module, interned so that pointer equality is type
// equality, with WGSL's host-shareable layout (alignment, size, strides).

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "diag.hpp"

namespace engine_rhi::wgsl {

enum class Kind : std::uint8_t {
    Void,
    Bool,
    I32,
    U32,
    F32,
    AbstractInt,
    AbstractFloat,
    Vector,
    Matrix,
    Array,
    Struct,
    Texture,
    Sampler,
};

enum class TexShape : std::uint8_t { Tex2D, Tex2DArray, Depth2D, Depth2DArray };

enum class Builtin : std::uint8_t { None, Position, VertexIndex, InstanceIndex, FrontFacing, FragDepth };
enum class Interp : std::uint8_t { Perspective, Linear, Flat };
enum class Sampling : std::uint8_t { Center, Centroid, Sample };

// Shader-interface attributes of a parameter, result or structure member.
struct IoAttrs {
    std::optional<std::uint32_t> location;
    Builtin builtin = Builtin::None;
    bool has_interp = false;
    Interp interp = Interp::Perspective;
    Sampling sampling = Sampling::Center;
    bool invariant = false;
    SourceLoc loc;
};

struct Type;

struct StructMember {
    std::string name;
    const Type* type = nullptr;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t align = 0;
    IoAttrs io;
    SourceLoc loc;
};

struct StructInfo {
    std::string name;
    SourceLoc loc;
    std::vector<StructMember> members;
};

struct Type {
    Kind kind = Kind::Void;
    const Type* elem = nullptr;  // vector, matrix (column scalar) and array element; texture sample type
    std::uint32_t n = 0;         // vector width, matrix columns, array count
    std::uint32_t rows = 0;      // matrix rows
    const StructInfo* st = nullptr;
    TexShape tex = TexShape::Tex2D;
    bool comparison = false;     // sampler_comparison
    std::uint32_t size = 0;
    std::uint32_t align = 0;
    std::uint32_t depth = 0;  // nesting of arrays and structures

    bool is_scalar() const {
        return kind == Kind::Bool || kind == Kind::I32 || kind == Kind::U32 || kind == Kind::F32 ||
               kind == Kind::AbstractInt || kind == Kind::AbstractFloat;
    }
    bool is_abstract_scalar() const { return kind == Kind::AbstractInt || kind == Kind::AbstractFloat; }
    // The scalar of a scalar or vector (matrices: their component), else null.
    const Type* scalar() const {
        if (is_scalar()) return this;
        if (kind == Kind::Vector || kind == Kind::Matrix) return elem;
        return nullptr;
    }
    bool is_abstract() const;  // contains an abstract scalar anywhere
    bool is_float_scalar() const { return kind == Kind::F32 || kind == Kind::AbstractFloat; }
    bool is_int_scalar() const { return kind == Kind::I32 || kind == Kind::U32 || kind == Kind::AbstractInt; }
    bool is_handle() const { return kind == Kind::Texture || kind == Kind::Sampler; }
    bool is_constructible() const;  // storable plain data (no handles, no void)
    bool is_host_shareable() const;
};

std::string type_name(const Type* t);

// Number of scalar components when flattened (vectors, matrices, arrays, structures).
std::uint32_t scalar_count(const Type* t);

class TypeTable {
public:
    TypeTable();

    const Type* void_t() const { return void_; }
    const Type* bool_t() const { return bool_; }
    const Type* i32() const { return i32_; }
    const Type* u32() const { return u32_; }
    const Type* f32() const { return f32_; }
    const Type* abstract_int() const { return aint_; }
    const Type* abstract_float() const { return afloat_; }

    const Type* vec(const Type* scalar, std::uint32_t n);
    const Type* mat(std::uint32_t cols, std::uint32_t rows, const Type* scalar);
    const Type* array(const Type* elem, std::uint32_t count, SourceLoc loc);
    const Type* texture(TexShape shape, const Type* sample);
    const Type* sampler(bool comparison);
    // Lays out the members (their align/size overrides already set in size/align when non-zero).
    const Type* make_struct(std::unique_ptr<StructInfo> info, std::vector<std::optional<std::uint32_t>> align_attr,
                            std::vector<std::optional<std::uint32_t>> size_attr);

    // Same shape with another scalar (vectors and matrices keep their dimensions).
    const Type* with_scalar(const Type* t, const Type* scalar);
    // The concrete type an abstract value becomes when nothing else decides.
    const Type* concretize(const Type* t);

    const std::vector<const Type*>& structs() const { return struct_list_; }

private:
    const Type* intern(const Type& t);

    using Key = std::tuple<Kind, const Type*, std::uint32_t, std::uint32_t, TexShape, bool>;
    std::vector<std::unique_ptr<Type>> all_;
    std::map<Key, const Type*> index_;
    std::vector<std::unique_ptr<StructInfo>> infos_;
    std::vector<const Type*> struct_list_;
    const Type* void_;
    const Type* bool_;
    const Type* i32_;
    const Type* u32_;
    const Type* f32_;
    const Type* aint_;
    const Type* afloat_;
};

inline std::uint32_t round_up(std::uint32_t align, std::uint32_t v) { return (v + align - 1) / align * align; }

}  // namespace engine_rhi::wgsl
