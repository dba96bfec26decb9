// Writes the demo's lantern as a glTF 2.0 file (one embedded base64 buffer)
// and its banner as a PNG file, then reads both back through the engine's own
// loaders and writes them as a C header for the world plugin: plugins hand
// the host data, they do not open files. What the header holds is therefore
// exactly what the engine reads from the two files.
//
//   qv-make-demo-assets <assets dir> <header path>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

// The only translation unit of this tool that writes PNG files.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "engine_render/gltf_mesh.hpp"
#include "image_decode.hpp"

namespace fs = std::filesystem;
namespace ga = engine_render::gpu_assets;

namespace {

constexpr double PI = 3.14159265358979323846;

struct Lathe {
    std::vector<float> pos, nrm, uv;
    std::vector<std::uint16_t> idx;
};

// A lantern turned on a lathe: a profile of (radius, height) points from the
// axis at the foot to the axis at the top ring, swept around +Y. Each profile
// step is its own band so that the edges between foot, glass, roof and ring
// stay sharp; around the axis the normals are smooth.
Lathe make_lantern() {
    static const float profile[][2] = {
        {0.00f, 0.00f}, {0.12f, 0.00f}, {0.12f, 0.05f}, {0.09f, 0.07f}, {0.11f, 0.21f},
        {0.09f, 0.36f}, {0.15f, 0.38f}, {0.03f, 0.50f}, {0.03f, 0.54f}, {0.06f, 0.57f},
        {0.06f, 0.61f}, {0.00f, 0.63f},
    };
    constexpr int steps = sizeof profile / sizeof profile[0];
    constexpr int segments = 16;
    constexpr float height = 0.63f;
    Lathe m;
    for (int i = 0; i + 1 < steps; ++i) {
        const float dr = profile[i + 1][0] - profile[i][0], dy = profile[i + 1][1] - profile[i][1];
        const float len = std::sqrt(dr * dr + dy * dy);
        const float nr = dy / len, ny = -dr / len;  // outward, perpendicular to the profile
        const auto base = static_cast<std::uint16_t>(m.pos.size() / 3);
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j <= segments; ++j) {
                const double a = 2.0 * PI * j / segments;
                const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
                const float r = profile[i + k][0], y = profile[i + k][1];
                m.pos.insert(m.pos.end(), {r * c, y, r * s});
                m.nrm.insert(m.nrm.end(), {nr * c, ny, nr * s});
                m.uv.insert(m.uv.end(), {static_cast<float>(j) / segments, 1.0f - y / height});
            }
        for (int j = 0; j < segments; ++j) {
            const auto lo = static_cast<std::uint16_t>(base + j), hi = static_cast<std::uint16_t>(lo + segments + 1);
            // Counter-clockwise seen from outside.
            m.idx.insert(m.idx.end(), {lo, hi, static_cast<std::uint16_t>(lo + 1), static_cast<std::uint16_t>(lo + 1),
                                       hi, static_cast<std::uint16_t>(hi + 1)});
        }
    }
    return m;
}

std::string base64(const std::vector<unsigned char>& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (i + 1 < in.size() ? std::uint32_t{in[i + 1]} << 8 : 0u) |
                                (i + 2 < in.size() ? std::uint32_t{in[i + 2]} : 0u);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[n & 63] : '=';
    }
    return out;
}

template <typename T>
void append(std::vector<unsigned char>& buf, const std::vector<T>& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    buf.insert(buf.end(), p, p + v.size() * sizeof(T));
}

bool write_gltf(const fs::path& path, const Lathe& m) {
    std::vector<unsigned char> buf;
    append(buf, m.pos);
    append(buf, m.nrm);
    append(buf, m.uv);
    append(buf, m.idx);
    const std::size_t n = m.pos.size() / 3, pos_bytes = m.pos.size() * 4, uv_bytes = m.uv.size() * 4;
    float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
    for (std::size_t i = 0; i < m.pos.size(); ++i) {
        lo[i % 3] = std::fmin(lo[i % 3], m.pos[i]);
        hi[i % 3] = std::fmax(hi[i % 3], m.pos[i]);
    }
    char bounds[160];
    std::snprintf(bounds, sizeof bounds, R"("min":[%.6g,%.6g,%.6g],"max":[%.6g,%.6g,%.6g])", lo[0], lo[1], lo[2],
                  hi[0], hi[1], hi[2]);
    auto view = [](std::size_t offset, std::size_t length, int target) {
        return "{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) + ",\"byteLength\":" + std::to_string(length) +
               ",\"target\":" + std::to_string(target) + "}";
    };
    auto accessor = [](int view_index, int type_code, std::size_t count, const char* type, const std::string& extra) {
        return "{\"bufferView\":" + std::to_string(view_index) + ",\"componentType\":" + std::to_string(type_code) +
               ",\"count\":" + std::to_string(count) + ",\"type\":\"" + type + "\"" + extra + "}";
    };
    std::ofstream out(path, std::ios::binary);
    out << R"({"asset":{"version":"2.0","generator":"make_demo_assets"},"scene":0,"scenes":[{"nodes":[0]}],)"
        << R"("nodes":[{"mesh":0,"name":"lantern"}],)"
        << R"("meshes":[{"name":"lantern","primitives":[{"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3}]}],)"
        << "\"accessors\":[" << accessor(0, 5126, n, "VEC3", "," + std::string(bounds)) << ","
        << accessor(1, 5126, n, "VEC3", "") << "," << accessor(2, 5126, n, "VEC2", "") << ","
        << accessor(3, 5123, m.idx.size(), "SCALAR", "") << "],"
        << "\"bufferViews\":[" << view(0, pos_bytes, 34962) << "," << view(pos_bytes, pos_bytes, 34962) << ","
        << view(2 * pos_bytes, uv_bytes, 34962) << "," << view(2 * pos_bytes + uv_bytes, m.idx.size() * 2, 34963)
        << "],"
        << "\"buffers\":[{\"byteLength\":" << buf.size() << ",\"uri\":\"data:application/octet-stream;base64,"
        << base64(buf) << "\"}]}\n";
    return static_cast<bool>(out.flush());
}

// A pennant for the gate: a blue field in a gold border, a gold sun with
// twelve rays in the middle and a red band at either end.
std::vector<unsigned char> make_banner(int w, int h) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x - (w - 1) / 2.0, dy = y - (h - 1) / 2.0;
            const double d = std::sqrt(dx * dx + dy * dy), a = std::atan2(dy, dx);
            const bool border = x < 3 || y < 3 || x >= w - 3 || y >= h - 3;
            const bool sun = d < 9.0 || (d < 19.0 && std::cos(12.0 * a) > 0.55);
            const bool band = (x > 10 && x < 22) || (x > w - 23 && x < w - 11);
            unsigned char c[3] = {28, 46, 120};
            if (border || sun) c[0] = 236, c[1] = 182, c[2] = 48;
            else if (band) c[0] = 168, c[1] = 30, c[2] = 36;
            unsigned char* o = &px[static_cast<std::size_t>((y * w + x) * 4)];
            o[0] = c[0];
            o[1] = c[1];
            o[2] = c[2];
            o[3] = 255;
        }
    return px;
}

// A float as a C literal that reads back to the same value.
std::string c_float(float v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.9g", static_cast<double>(v));
    std::string out = s;
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out + "f";
}

bool write_header(const fs::path& path, const engine_core::assets::MeshData& mesh, const ga::DecodedImage& image) {
    std::ofstream out(path);
    out << "/* Made by the build (make_demo_assets) from assets/models/lantern.gltf and\n"
           "   assets/textures/banner.png as the engine reads them. Do not edit. */\n"
           "#ifndef DEMO_ASSETS_H\n#define DEMO_ASSETS_H\n\n";
    out << "/* 8 floats per vertex: position, normal, texture coordinates. */\n";
    out << "#define LANTERN_FLOATS " << mesh.vertices.size() * 8 << "\n";
    out << "#define LANTERN_INDICES " << mesh.indices.size() << "\n";
    out << "static const float lantern_verts[LANTERN_FLOATS] = {\n";
    for (const auto& v : mesh.vertices) {
        const float f[8] = {v.position.x, v.position.y, v.position.z, v.normal.x, v.normal.y, v.normal.z, v.uv.x, v.uv.y};
        out << "   ";
        for (float x : f) out << " " << c_float(x) << ",";
        out << "\n";
    }
    out << "};\nstatic const unsigned lantern_idx[LANTERN_INDICES] = {";
    for (std::size_t i = 0; i < mesh.indices.size(); ++i) out << (i % 18 ? " " : "\n    ") << mesh.indices[i] << ",";
    out << "\n};\n\n/* RGBA8, first row first. */\n";
    out << "#define BANNER_W " << image.width << "\n#define BANNER_H " << image.height << "\n";
    out << "static const unsigned char banner_rgba[BANNER_W * BANNER_H * 4] = {";
    for (std::size_t i = 0; i < image.rgba.size(); ++i) out << (i % 24 ? " " : "\n    ") << int{image.rgba[i]} << ",";
    out << "\n};\n\n#endif\n";
    return static_cast<bool>(out.flush());
}

int fail(const std::string& what) {
    std::fprintf(stderr, "make_demo_assets: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: make_demo_assets <assets dir> <header path>");
    const fs::path assets = argv[1], header = argv[2];
    std::error_code ec;
    for (const fs::path& dir : {assets / "models", assets / "textures", header.parent_path()}) {
        if (dir.empty()) continue;
        fs::create_directories(dir, ec);
        if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
    }

    const fs::path gltf = assets / "models" / "lantern.gltf", png = assets / "textures" / "banner.png";
    const Lathe lantern = make_lantern();
    if (!write_gltf(gltf, lantern)) return fail("cannot write " + gltf.string());
    constexpr int bw = 128, bh = 48;
    const auto banner = make_banner(bw, bh);
    if (!stbi_write_png(png.string().c_str(), bw, bh, 4, banner.data(), bw * 4))
        return fail("cannot write " + png.string());

    auto mesh = ga::load_gltf_mesh(gltf.string());
    if (auto* err = std::get_if<std::string>(&mesh)) return fail(gltf.string() + ": " + *err);
    auto image = ga::decode_image_file(png);
    if (auto* err = std::get_if<std::string>(&image)) return fail(png.string() + ": " + *err);
    // What comes back must be what was written: the plugin would otherwise
    // show a mesh or a picture the files do not hold.
    const auto& read_mesh = std::get<engine_core::assets::MeshData>(mesh);
    const auto& read_image = std::get<ga::DecodedImage>(image);
    if (read_mesh.vertices.size() != lantern.pos.size() / 3 ||
        !std::equal(read_mesh.indices.begin(), read_mesh.indices.end(), lantern.idx.begin(), lantern.idx.end()))
        return fail(gltf.string() + " reads back as a different mesh");
    for (std::size_t i = 0; i < read_mesh.vertices.size(); ++i) {
        const auto& v = read_mesh.vertices[i];
        if (v.position.y != lantern.pos[i * 3 + 1] || v.normal.x != lantern.nrm[i * 3] || v.uv.x != lantern.uv[i * 2])
            return fail(gltf.string() + " reads back with different vertices");
    }
    if (read_image.width != bw || read_image.height != bh || read_image.rgba != banner)
        return fail(png.string() + " reads back as a different picture");
    if (!write_header(header, read_mesh, read_image))
        return fail("cannot write " + header.string());
    return 0;
}
