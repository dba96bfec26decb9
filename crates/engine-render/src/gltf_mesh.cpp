// The one translation unit of the program that holds tinygltf's
// implementation (its header is heavy; nothing else includes it). Images are
// decoded by our own PNG and JPEG decoder (image_decode.cpp), not stb_image.
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#include <tiny_gltf.h>

#include "image_decode.hpp"

#include "engine_render/gltf_mesh.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace engine_render::gpu_assets {

namespace {

using engine_core::assets::MeshData;
using engine_core::assets::Vertex;

// Returns the bytes per component for a glTF component type, or 0 for any other type. The
// attribute and index readers reject other types before reading, and an unknown sparse index type
// fails in read_index_value.
std::size_t component_size(int component_type) {
    switch (component_type) {
        case TINYGLTF_COMPONENT_TYPE_BYTE:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
        case TINYGLTF_COMPONENT_TYPE_SHORT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
        case TINYGLTF_COMPONENT_TYPE_INT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
        default: return 0;
    }
}

// Elements inside one imported buffer, every byte of them range-checked.
struct Strided {
    // Points to the first byte of element 0.
    const std::uint8_t* base = nullptr;
    // Holds the byte distance between consecutive elements. locate guarantees that it is at least
    // the element size.
    std::size_t stride = 0;
};

// The bytes of the imported buffer with the given index; empty when the
// document names a buffer it does not have.
std::span<const std::uint8_t> buffer_bytes(const tinygltf::Model& model, int index) {
    // An empty span makes the range checks in locate fail unless nothing is read.
    if (index < 0 || static_cast<std::size_t>(index) >= model.buffers.size()) return {};
    const auto& data = model.buffers[static_cast<std::size_t>(index)].data;
    return {data.data(), data.size()};
}

// Finds where an accessor's elements start in a buffer view. It first checks that the view lies
// inside its buffer and that the last element ends inside the view. Sparse index and value arrays
// pass honour_stride false, so they are read as tightly packed.
std::optional<Strided> locate(const tinygltf::Model& model, int view_index, std::size_t byte_offset,
                              std::size_t count, std::size_t element_size, bool honour_stride) {
    if (view_index < 0 || static_cast<std::size_t>(view_index) >= model.bufferViews.size()) return std::nullopt;
    const auto& view = model.bufferViews[static_cast<std::size_t>(view_index)];
    auto bytes = buffer_bytes(model, view.buffer);
    // The check is written as a subtraction so that byteOffset + byteLength cannot overflow.
    if (view.byteOffset > bytes.size() || view.byteLength > bytes.size() - view.byteOffset) return std::nullopt;
    // A byteStride of 0 means the elements are packed back to back.
    std::size_t stride = honour_stride && view.byteStride != 0 ? view.byteStride : element_size;
    if (stride < element_size) return std::nullopt;
    // A count of 0 skips the check, because count - 1 would wrap around.
    if (count > 0) {
        std::size_t span = 0;
        // The last element must end inside the view, and any overflow rejects the read. For 4
        // elements of 12 bytes at stride 12 and offset 8: 3*12 + 12 + 8 = 56, so byteLength must
        // be at least 56.
        if (__builtin_mul_overflow(count - 1, stride, &span) || __builtin_add_overflow(span, element_size, &span) ||
            __builtin_add_overflow(span, byte_offset, &span) || span > view.byteLength)
            return std::nullopt;
    }
    return Strided{bytes.data() + view.byteOffset + byte_offset, stride};
}

// memcpy allows the index bytes to be unaligned. Signed and float types give nothing.
std::optional<std::uint32_t> read_index_value(const std::uint8_t* p, int component_type) {
    switch (component_type) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return p[0];
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        default: return std::nullopt;
    }
}

// Reads every element of an accessor, `components` values each, through
// `convert` (one component's bytes to T), with a sparse substitution applied.
// Nothing when the accessor's data is missing or out of its buffer's range.
template <class T, class Convert>
std::optional<std::vector<T>> read_accessor(const tinygltf::Model& model, const tinygltf::Accessor& accessor,
                                            std::size_t components, Convert convert) {
    // For example, a float VEC3 gives csize 4 and esize 12.
    const std::size_t csize = component_size(accessor.componentType);
    const std::size_t esize = csize * components;
    const std::size_t count = accessor.count;

    std::optional<Strided> base;
    // A bufferView of -1 means the accessor has no view.
    if (accessor.bufferView >= 0) {
        base = locate(model, accessor.bufferView, accessor.byteOffset, count, esize, true);
        if (!base) return std::nullopt;
    } else if (!accessor.sparse.isSparse) {
        return std::nullopt;  // no data at all
    }

    // Returns one flat list of count*components values.
    std::vector<T> out(count * components, T{});  // a sparse accessor without a view starts from zeros
    if (base) {
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t k = 0; k < components; ++k)
                out[i * components + k] = convert(base->base + i * base->stride + k * csize);
    }

    // Each sparse entry overwrites one whole element. If an index repeats, the later entry wins.
    if (accessor.sparse.isSparse) {
        const auto& sparse = accessor.sparse;
        // Negative values are rejected before being cast to size_t, where they would become huge.
        if (sparse.count < 0 || sparse.indices.byteOffset < 0 || sparse.values.byteOffset < 0) return std::nullopt;
        const auto n = static_cast<std::size_t>(sparse.count);
        const std::size_t isize = component_size(sparse.indices.componentType);
        auto idx = locate(model, sparse.indices.bufferView, static_cast<std::size_t>(sparse.indices.byteOffset), n,
                          isize, false);
        auto vals = locate(model, sparse.values.bufferView, static_cast<std::size_t>(sparse.values.byteOffset), n,
                           esize, false);
        if (!idx || !vals) return std::nullopt;
        for (std::size_t j = 0; j < n; ++j) {
            auto target = read_index_value(idx->base + j * idx->stride, sparse.indices.componentType);
            // An index outside the element count rejects the whole accessor instead of writing
            // past the end of out.
            if (!target || *target >= count) return std::nullopt;
            for (std::size_t k = 0; k < components; ++k)
                out[*target * components + k] = convert(vals->base + j * vals->stride + k * csize);
        }
    }
    return out;
}

// Returns the accessor that the named attribute refers to, or null when the attribute is missing
// or its index falls outside the accessor list.
const tinygltf::Accessor* attribute(const tinygltf::Model& model, const tinygltf::Primitive& prim,
                                    const char* name) {
    auto it = prim.attributes.find(name);
    if (it == prim.attributes.end() || it->second < 0 ||
        static_cast<std::size_t>(it->second) >= model.accessors.size())
        return nullptr;
    return &model.accessors[static_cast<std::size_t>(it->second)];
}

// Reads the bytes with memcpy because they may be unaligned.
float read_f32(const std::uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// A float attribute of `components` values: 32-bit floats, or (for texture
// coordinates) normalised unsigned bytes or shorts.
std::optional<std::vector<float>> read_float_attribute(const tinygltf::Model& model, const tinygltf::Accessor* acc,
                                                       int type, bool allow_normalized) {
    // A type mismatch, such as VEC2 positions, gives nothing. Callers pass only VEC2 or VEC3,
    // which map to 2 and 3 components.
    if (!acc || acc->type != type) return std::nullopt;
    const auto components = static_cast<std::size_t>(type == TINYGLTF_TYPE_VEC2 ? 2 : 3);
    switch (acc->componentType) {
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return read_accessor<float>(model, *acc, components, read_f32);
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
            // Integer components are accepted only when normalisation is allowed and the accessor
            // is normalised. For example, the byte 128 becomes 128/255, about 0.502.
            if (!allow_normalized || !acc->normalized) return std::nullopt;
            return read_accessor<float>(model, *acc, components,
                                        [](const std::uint8_t* p) { return static_cast<float>(p[0]) / 255.0f; });
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
            if (!allow_normalized || !acc->normalized) return std::nullopt;
            return read_accessor<float>(model, *acc, components, [](const std::uint8_t* p) {
                std::uint16_t v;
                std::memcpy(&v, p, 2);
                return static_cast<float>(v) / 65535.0f;
            });
        default: return std::nullopt;
    }
}

// Reads the primitive's index list. Only unsigned scalar indices are accepted, and they are
// widened to 32 bits.
std::optional<std::vector<std::uint32_t>> read_indices(const tinygltf::Model& model, const tinygltf::Primitive& prim) {
    if (prim.indices < 0 || static_cast<std::size_t>(prim.indices) >= model.accessors.size()) return std::nullopt;
    const auto& acc = model.accessors[static_cast<std::size_t>(prim.indices)];
    if (acc.type != TINYGLTF_TYPE_SCALAR) return std::nullopt;
    const int ct = acc.componentType;
    if (ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE && ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
        ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT)
        return std::nullopt;
    // The component type was checked above, so read_index_value returns a value for every element
    // here.
    return read_accessor<std::uint32_t>(model, acc, 1,
                                        [ct](const std::uint8_t* p) { return *read_index_value(p, ct); });
}

// Strips trailing newlines, carriage returns and spaces from loader messages.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Decides the container type from the file's first four bytes. A file that is short or cannot be
// opened counts as text, so the text loader reports the error.
bool is_binary_container(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && std::memcmp(magic, "glTF", 4) == 0;
}

// Uses only the first primitive of the first mesh. Positions are required, while normals and
// texture coordinates are optional; the error strings are returned as the failure reason.
std::variant<MeshData, std::string> build_mesh(const tinygltf::Model& model) {
    if (model.meshes.empty()) return std::string("el glTF no tiene mallas");
    const auto& mesh = model.meshes[0];
    if (mesh.primitives.empty()) return std::string("la malla no tiene primitivas");
    const auto& prim = mesh.primitives[0];

    auto positions = read_float_attribute(model, attribute(model, prim, "POSITION"), TINYGLTF_TYPE_VEC3, false);
    if (!positions) return std::string("la primitiva no tiene posiciones");
    auto normals = read_float_attribute(model, attribute(model, prim, "NORMAL"), TINYGLTF_TYPE_VEC3, false);
    auto uvs = read_float_attribute(model, attribute(model, prim, "TEXCOORD_0"), TINYGLTF_TYPE_VEC2, true);

    // The vertex count is the number of floats divided by three, so 9 floats give 3 vertices.
    const std::size_t n = positions->size() / 3;
    // Lists shorter than the positions break the format; their missing
    // entries take the defaults rather than reading past the end.
    const std::size_t n_normals = normals ? normals->size() / 3 : 0;
    const std::size_t n_uvs = uvs ? uvs->size() / 2 : 0;

    MeshData out;
    out.vertices.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        Vertex& v = out.vertices[i];
        const float* p = positions->data() + i * 3;
        v.position = {p[0], p[1], p[2]};
        if (i < n_normals) {
            const float* q = normals->data() + i * 3;
            v.normal = {q[0], q[1], q[2]};
        } else {
            // A vertex without a normal gets one pointing along +Y.
            v.normal = {0.0f, 1.0f, 0.0f};
        }
        if (i < n_uvs) {
            const float* t = uvs->data() + i * 2;
            v.uv = {t[0], t[1]};
        } else {
            v.uv = {0.0f, 0.0f};
        }
    }
    // Without a usable index list, the vertices are drawn in order 0, 1, 2 and onward, as a plain
    // triangle list.
    if (auto indices = read_indices(model, prim)) {
        out.indices = std::move(*indices);
    } else {
        out.indices.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.indices[i] = static_cast<std::uint32_t>(i);
    }
    return out;
}

}  // namespace

// tinygltf's image callback: the picture as 8-bit RGBA, or the decoder's reason.
static bool load_gltf_image(tinygltf::Image* image, const int index, std::string* err, std::string*, int, int,
                     const unsigned char* bytes, int size, void*) {
    // On failure, "image[i]: reason" is appended to the error text and false is returned, which
    // fails the import.
    auto decoded = decode_image_bytes(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(size)));
    if (auto* reason = std::get_if<std::string>(&decoded)) {
        if (err) *err += "image[" + std::to_string(index) + "]: " + *reason + "\n";
        return false;
    }
    auto& picture = std::get<DecodedImage>(decoded);
    image->width = static_cast<int>(picture.width);
    image->height = static_cast<int>(picture.height);
    // The decoder always produces 8-bit RGBA, whatever the source format.
    image->component = 4;
    image->bits = 8;
    image->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
    image->image = std::move(picture.rgba);
    return true;
}

// Picks the binary or text loader by the file's magic bytes. It returns the first primitive's
// mesh, or the reason the import failed.
std::variant<MeshData, std::string> load_gltf_mesh(std::string_view path_text) {
    const std::string path(path_text);
    try {
        tinygltf::Model model;
        tinygltf::TinyGLTF loader;
        // Routes every embedded or external image through the decoder above.
        loader.SetImageLoader(&load_gltf_image, nullptr);
        std::string err, warn;
        bool ok = is_binary_container(path) ? loader.LoadBinaryFromFile(&model, &err, &warn, path)
                                            : loader.LoadASCIIFromFile(&model, &err, &warn, path);
        if (!ok) {
            // The loader's error is preferred, then its warnings, then a fixed message.
            err = trimmed(err.empty() ? warn : err);
            return err.empty() ? std::string("glTF import failed") : err;
        }
        // The loader only warns about an external image it cannot read;
        // that is a failed import all the same.
        for (std::size_t i = 0; i < model.images.size(); ++i) {
            if (model.images[i].image.empty()) {
                std::string text = trimmed(warn);
                return text.empty() ? "image[" + std::to_string(i) + "] could not be loaded" : text;
            }
        }
        return build_mesh(model);
    } catch (const std::bad_alloc&) {
        return std::string("out of memory while reading the glTF file");
    } catch (const std::length_error& e) {
        return std::string(e.what());
    }
}

}  // namespace engine_render::gpu_assets
