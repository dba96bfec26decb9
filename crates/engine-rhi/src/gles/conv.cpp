/*
 * Translates the layer's enum values into the GLenum values and format triples that OpenGL ES
 * calls take, one switch per enum. For a value its switch does not name, each function falls back
 * to a fixed result: an empty GlFormat or GlVertexFormat, GL_ALWAYS, GL_ONE, GL_FUNC_ADD,
 * GL_TRIANGLES or GL_CLAMP_TO_EDGE.
 */
#include "gles/gl.hpp"

namespace engine_rhi::gles {

// Returns the sized internal format for creating the texture, plus the format/type pair used when
// texels are uploaded or read back. Undefined, and any value not listed, yields a GlFormat with
// internal, format and type all 0 and swap_red_blue false.
GlFormat gl_format(TextureFormat f) {
    switch (f) {
        case TextureFormat::R8Unorm: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
        case TextureFormat::Rgba8Unorm: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
        // The sRGB format keeps the same RGBA/UNSIGNED_BYTE transfer pair as the linear one,
        // because GL applies sRGB decoding when sampling, not during pixel transfer.
        case TextureFormat::Rgba8UnormSrgb: return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
        // GL ES has no BGRA sRGB format: BGRA is stored as RGBA and its bytes
        // are swapped where texels cross between host and GPU.
        case TextureFormat::Bgra8Unorm: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, true};
        // Both BGRA variants set the fourth field, swap_red_blue. Otherwise they match their RGBA
        // counterparts field for field.
        case TextureFormat::Bgra8UnormSrgb: return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, true};
        // GL_HALF_FLOAT as the transfer type means host data is 2 bytes per channel, so 8 bytes
        // per texel.
        case TextureFormat::Rgba16Float: return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
        // GL_UNSIGNED_INT_2_10_10_10_REV packs all four channels into one 32-bit word, with red in
        // the low 10 bits and alpha in the top 2. Each texel is therefore 4 bytes.
        case TextureFormat::Rgb10a2Unorm: return {GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV};
        // Depth texels transfer as single GL_FLOAT components, 4 bytes each.
        case TextureFormat::Depth32Float: return {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT};
        // Undefined has no GL equivalent, so it breaks out to the zeroed default instead of
        // returning inside the switch.
        case TextureFormat::Undefined: break;
    }
    return {};
}

// Each comparison maps one to one onto the GL function with the same meaning.
GLenum gl_compare(CompareFunction f) {
    switch (f) {
        case CompareFunction::Never: return GL_NEVER;
        case CompareFunction::Less: return GL_LESS;
        case CompareFunction::Equal: return GL_EQUAL;
        case CompareFunction::LessEqual: return GL_LEQUAL;
        case CompareFunction::Greater: return GL_GREATER;
        case CompareFunction::NotEqual: return GL_NOTEQUAL;
        case CompareFunction::GreaterEqual: return GL_GEQUAL;
        case CompareFunction::Always: return GL_ALWAYS;
    }
    // Reached only for a value that none of the cases name. GL_ALWAYS makes such a test pass every
    // fragment.
    return GL_ALWAYS;
}

GLenum gl_blend_factor(BlendFactor f) {
    switch (f) {
        case BlendFactor::Zero: return GL_ZERO;
        case BlendFactor::One: return GL_ONE;
        // Src and Dst are colour factors, so they map to GL_SRC_COLOR and GL_DST_COLOR rather than
        // to the alpha factors.
        case BlendFactor::Src: return GL_SRC_COLOR;
        case BlendFactor::OneMinusSrc: return GL_ONE_MINUS_SRC_COLOR;
        case BlendFactor::SrcAlpha: return GL_SRC_ALPHA;
        case BlendFactor::OneMinusSrcAlpha: return GL_ONE_MINUS_SRC_ALPHA;
        case BlendFactor::Dst: return GL_DST_COLOR;
        case BlendFactor::OneMinusDst: return GL_ONE_MINUS_DST_COLOR;
        case BlendFactor::DstAlpha: return GL_DST_ALPHA;
        case BlendFactor::OneMinusDstAlpha: return GL_ONE_MINUS_DST_ALPHA;
        case BlendFactor::SrcAlphaSaturated: return GL_SRC_ALPHA_SATURATE;
        // Constant and OneMinusConstant read the context's blend colour state, not a per-fragment
        // value.
        case BlendFactor::Constant: return GL_CONSTANT_COLOR;
        case BlendFactor::OneMinusConstant: return GL_ONE_MINUS_CONSTANT_COLOR;
    }
    // For an unnamed factor, a factor of one leaves the blend term unchanged.
    return GL_ONE;
}

GLenum gl_blend_op(BlendOperation o) {
    switch (o) {
        case BlendOperation::Add: return GL_FUNC_ADD;
        case BlendOperation::Subtract: return GL_FUNC_SUBTRACT;
        case BlendOperation::ReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
        // GL_MIN and GL_MAX ignore the blend factors and compare the source and destination values
        // directly.
        case BlendOperation::Min: return GL_MIN;
        case BlendOperation::Max: return GL_MAX;
    }
    return GL_FUNC_ADD;
}

GLenum gl_topology(PrimitiveTopology t) {
    switch (t) {
        case PrimitiveTopology::PointList: return GL_POINTS;
        case PrimitiveTopology::LineList: return GL_LINES;
        case PrimitiveTopology::LineStrip: return GL_LINE_STRIP;
        case PrimitiveTopology::TriangleList: return GL_TRIANGLES;
        case PrimitiveTopology::TriangleStrip: return GL_TRIANGLE_STRIP;
    }
    // An unnamed topology draws triangle lists.
    return GL_TRIANGLES;
}

GLenum gl_address(AddressMode m) {
    switch (m) {
        case AddressMode::Repeat: return GL_REPEAT;
        case AddressMode::MirrorRepeat: return GL_MIRRORED_REPEAT;
        // ClampToEdge shares the fallback return with any unnamed value, so an unknown mode
        // clamps.
        case AddressMode::ClampToEdge: break;
    }
    return GL_CLAMP_TO_EDGE;
}

// Fills {size, type, normalized, integer}. The integer flag marks the Uint/Sint formats that
// shaders read as integers, which GL feeds through glVertexAttribIPointer. Unorm/Snorm set
// normalized, and Float16/Float32 set neither flag.
GlVertexFormat gl_vertex_format(VertexFormat f) {
    switch (f) {
        case VertexFormat::Uint8x2: return {2, GL_UNSIGNED_BYTE, false, true};
        case VertexFormat::Uint8x4: return {4, GL_UNSIGNED_BYTE, false, true};
        case VertexFormat::Sint8x2: return {2, GL_BYTE, false, true};
        case VertexFormat::Sint8x4: return {4, GL_BYTE, false, true};
        // Example: Unorm8x4 bytes 255, 0, 128, 255 reach the shader as 1.0, 0.0, about 0.502 and
        // 1.0.
        case VertexFormat::Unorm8x2: return {2, GL_UNSIGNED_BYTE, true, false};
        case VertexFormat::Unorm8x4: return {4, GL_UNSIGNED_BYTE, true, false};
        // Snorm8 byte 127 reads as 1.0 and -127 as -1.0.
        case VertexFormat::Snorm8x2: return {2, GL_BYTE, true, false};
        case VertexFormat::Snorm8x4: return {4, GL_BYTE, true, false};
        case VertexFormat::Uint16x2: return {2, GL_UNSIGNED_SHORT, false, true};
        case VertexFormat::Uint16x4: return {4, GL_UNSIGNED_SHORT, false, true};
        case VertexFormat::Sint16x2: return {2, GL_SHORT, false, true};
        case VertexFormat::Sint16x4: return {4, GL_SHORT, false, true};
        case VertexFormat::Unorm16x2: return {2, GL_UNSIGNED_SHORT, true, false};
        case VertexFormat::Unorm16x4: return {4, GL_UNSIGNED_SHORT, true, false};
        case VertexFormat::Snorm16x2: return {2, GL_SHORT, true, false};
        case VertexFormat::Snorm16x4: return {4, GL_SHORT, true, false};
        case VertexFormat::Float16x2: return {2, GL_HALF_FLOAT, false, false};
        case VertexFormat::Float16x4: return {4, GL_HALF_FLOAT, false, false};
        // Only the 32-bit formats here come in 1- and 3-component forms; the 8- and 16-bit ones
        // have 2 or 4 components.
        case VertexFormat::Float32: return {1, GL_FLOAT, false, false};
        case VertexFormat::Float32x2: return {2, GL_FLOAT, false, false};
        case VertexFormat::Float32x3: return {3, GL_FLOAT, false, false};
        case VertexFormat::Float32x4: return {4, GL_FLOAT, false, false};
        case VertexFormat::Uint32: return {1, GL_UNSIGNED_INT, false, true};
        case VertexFormat::Uint32x2: return {2, GL_UNSIGNED_INT, false, true};
        case VertexFormat::Uint32x3: return {3, GL_UNSIGNED_INT, false, true};
        case VertexFormat::Uint32x4: return {4, GL_UNSIGNED_INT, false, true};
        case VertexFormat::Sint32: return {1, GL_INT, false, true};
        case VertexFormat::Sint32x2: return {2, GL_INT, false, true};
        case VertexFormat::Sint32x3: return {3, GL_INT, false, true};
        case VertexFormat::Sint32x4: return {4, GL_INT, false, true};
    }
    // An unnamed format yields the struct defaults: 4 floats, neither normalized nor integer.
    return {};
}

}  // namespace engine_rhi::gles
