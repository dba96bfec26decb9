/*
 * Builds small glTF 2.0 test files in memory. `view` appends bytes to the one shared binary string
 * `bin` and records a bufferView on buffer 0 in `doc`. The `accessor` overloads describe elements
 * over those views, and `mesh` adds meshes that refer to accessors by index. The three const
 * writers each copy `doc`, add the single "buffers" entry for `bin` and serialise it as a .gltf
 * with the data embedded, as a .gltf naming a file the caller must write, or as a GLB container.
 * Builder calls may come in any order before writing, and a writer may be called more than once.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv_test {

// Takes the input three bytes at a time, turning each 24-bit group into four characters of six
// bits each. A tail of one or two bytes gives two or three characters plus "==" or "=". For
// example, 4 bytes give one full group and one leftover byte, so 8 characters in all. Empty input
// gives an empty string.
inline std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // The test is written as i + 3 <= size rather than i <= size - 3 so that the unsigned
    // subtraction cannot wrap on inputs shorter than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]),
             c = static_cast<unsigned char>(bytes[i + 2]);
        out += table[a >> 2];
        out += table[((a & 3) << 4) | (b >> 4)];
        out += table[((b & 15) << 2) | (c >> 6)];
        out += table[c & 63];
    }
    // After the loop, 0, 1 or 2 bytes remain; zero remaining bytes needs no padding.
    if (bytes.size() - i == 1) {
        auto a = static_cast<unsigned char>(bytes[i]);
        out += table[a >> 2];
        out += table[(a & 3) << 4];
        out += "==";
    } else if (bytes.size() - i == 2) {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        out += table[a >> 2];
        out += table[((a & 3) << 4) | (b >> 4)];
        out += table[(b & 15) << 2];
        out += '=';
    }
    return out;
}

// These are the glTF componentType codes written into accessors.
enum : int {
    UBYTE = 5121,
    USHORT = 5123,
    UINT = 5125,
    FLOAT = 5126,
};

// Builds small glTF documents with one binary buffer, written out as .gltf
// text (buffer embedded or in a file beside it) or as a .glb container.
class GltfBuilder {
public:
    // Only the required asset version is present at the start. "bufferViews", "accessors" and
    // "meshes" are created by their first push_back on the null value.
    nlohmann::json doc = {{"asset", {{"version", "2.0"}}}};
    std::string bin;

    // Appends raw bytes as a buffer view (4-byte aligned); returns its index.
    int view(const void* data, std::size_t size, int stride = 0) {
        while (bin.size() % 4 != 0) bin.push_back('\0');
        // The offset is read after padding, so each view starts on a multiple of 4. For example, 6
        // bytes of u16 data followed by a float view gets two zero bytes, and the next view starts
        // at 8.
        nlohmann::json v = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", size}};
        if (stride != 0) v["byteStride"] = stride;
        bin.append(static_cast<const char*>(data), size);
        doc["bufferViews"].push_back(v);
        return static_cast<int>(doc["bufferViews"].size()) - 1;
    }
    template <class T>
    int view(const std::vector<T>& values, int stride = 0) {
        // The length is given in bytes, so the count of elements times sizeof(T).
        return view(values.data(), values.size() * sizeof(T), stride);
    }

    // This overload takes a whole accessor object, so tests can write sparse accessors, byte
    // offsets, or accessors with no view at all.
    int accessor(nlohmann::json a) {
        doc["accessors"].push_back(std::move(a));
        return static_cast<int>(doc["accessors"].size()) - 1;
    }
    // An accessor over a whole new view of `values`.
    template <class T>
    int accessor(const std::vector<T>& values, int component_type, const char* type, std::size_t count,
                 bool normalized = false) {
        // `count` is separate from values.size() so that one accessor element can span several
        // values. For example, vec3 passes 9 floats with a count of 3.
        nlohmann::json a = {{"bufferView", view(values)}, {"componentType", component_type}, {"count", count},
                            {"type", type}};
        if (normalized) a["normalized"] = true;
        return accessor(std::move(a));
    }
    int vec3(const std::vector<float>& v) { return accessor(v, FLOAT, "VEC3", v.size() / 3); }
    int vec2(const std::vector<float>& v) { return accessor(v, FLOAT, "VEC2", v.size() / 2); }

    // Adds a mesh of the given primitives (each {"attributes": ..., "indices": ...}).
    void mesh(nlohmann::json primitives) { doc["meshes"].push_back({{"primitives", std::move(primitives)}}); }

    std::string gltf_embedded() const {
        nlohmann::json d = doc;
        // With an empty `bin`, no "buffers" entry is written at all.
        if (!bin.empty())
            d["buffers"] = {{{"byteLength", bin.size()},
                             {"uri", "data:application/octet-stream;base64," + base64(bin)}}};
        return d.dump();
    }
    std::string gltf_external(const std::string& uri) const {
        nlohmann::json d = doc;
        // The caller must write `bin` to `uri`. A relative uri is read relative to the document's
        // own directory.
        d["buffers"] = {{{"byteLength", bin.size()}, {"uri", uri}}};
        return d.dump();
    }
    std::string glb() const {
        nlohmann::json d = doc;
        // In a GLB the buffer has no uri; its bytes come from the BIN chunk.
        d["buffers"] = {{{"byteLength", bin.size()}}};
        std::string json = d.dump();
        while (json.size() % 4 != 0) json.push_back(' ');
        std::string data = bin;
        while (data.size() % 4 != 0) data.push_back('\0');
        std::string out;
        auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
        out += "glTF";
        u32(2);
        u32(static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + data.size()));
        u32(static_cast<std::uint32_t>(json.size()));
        u32(0x4E4F534Au);  // "JSON"
        out += json;
        u32(static_cast<std::uint32_t>(data.size()));
        u32(0x004E4942u);  // "BIN\0"
        out += data;
        return out;
    }
};

}  // namespace qv_test
