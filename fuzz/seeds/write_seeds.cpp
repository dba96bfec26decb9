// Writes the fuzz targets' starting corpora, one directory per target, from
// the same builders and cases the tests use.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "gltf_builder.hpp"
#include "test_files.hpp"
#include "wav_bytes.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The output directory comes from the command line, and every put writes below it.
fs::path root;

// Writes one seed file after creating the target's directory. Any write failure ends the program
// with status 1, kept apart from the usage error's status 2.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary);
    out << bytes;
    if (!out) {
        std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
        std::exit(1);
    }
}

// The byte-vector form, used by the WAV, image and glTF builders.
void put(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    put(target, name, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    root = argv[1];

    // Manifest forms of the manifest tests.
    put("manifest", "object", R"({"features": [{"wasm": "b.wasm", "enabled": false, "id": "b"}, {"id": "c", "wasm": "c", "enabled": true}]})");
    // A feature can also be an array of id and wasm file with an optional enabled flag. The seeds
    // after it cover a nested root and an enabled of the wrong type.
    put("manifest", "arrays", R"({"features": [["a", "a.wasm"], ["b", "b.wasm", true], ["c", "c.wasm", false]]})");
    put("manifest", "nested-root", R"([[{"id": "a", "wasm": "a.wasm"}]])");
    put("manifest", "bad-enabled", R"({"features": [{"id": "a", "wasm": "w", "enabled": "yes"}]})");

    // Locale tables.
    put("locales", "two-languages", R"({"es": {"menu.start": "Empezar", "n": 5}, "en": {"menu.start": "Start"}})");
    put("locales", "not-an-object", R"(["es"])");

    // Settings of the settings tests.
    put("settings", "written", R"({"locale":"es","music_volume":0.6000000238418579,"sfx_volume":0.800000011920929})");
    put("settings", "integer", R"({"sfx_volume":1})");
    // Both values lie outside the f32 range, the case where the settings parser falls back to its
    // defaults.
    put("settings", "out-of-f32", R"({"sfx_volume":1e79,"music_volume":-1e39})");
    put("settings", "wrong-types", R"({"sfx_volume":"0.3","music_volume":null,"locale":5})");

    // Save files.
    put("save_file", "store", R"({"level":"3","score":"12"})");
    // Only name is a string member, so the save-file reader keeps just that one.
    put("save_file", "mixed", R"({"name":"x","best":12,"flags":[1],"n":null})");

    // WAV files as the audio tests build them.
    using namespace wav_bytes;
    put("wav", "pcm16-stereo", pcm16(2, 44100, {0, 1000, -1000, 32767, -32768, 5}));
    put("wav", "pcm8", riff({fmt(1, 1, 8000, 8), data({0, 128, 255, 64})}));
    put("wav", "pcm24", riff({fmt(1, 1, 48000, 24), data({0, 0, 0x80, 0xff, 0xff, 0x7f})}));
    Bytes f32 = {0, 0, 0x80, 0x3f, 0, 0, 0x80, 0xbf};
    // Format code 3 is IEEE float in the WAV format, while the other seeds use 1 for integer PCM.
    put("wav", "float", riff({fmt(3, 1, 22050, 32), data(f32)}));
    put("wav", "lying-size", riff({fmt(1, 1, 8000, 16), Chunk("data", {1, 2, 3, 4}, 1000u)}));

    // Pictures as the image tests make them.
    put("png", "rgba", qv_test::encode_png(2, 2, 4, std::vector<std::uint8_t>(16, 9)));
    put("png", "grey", qv_test::encode_png(3, 2, 1, {0, 50, 100, 150, 200, 250}));
    put("png", "rgb", qv_test::encode_png(1, 3, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255}));
    // solid fills a 16×8 picture with one three-channel colour.
    put("jpeg", "colour", qv_test::encode_jpeg(16, 8, 3, qv_test::solid(16, 8, 200, 40, 90)));
    put("jpeg", "grey", qv_test::encode_jpeg(8, 8, 1, std::vector<std::uint8_t>(64, 128)));

    // glTF documents as the glTF tests build them.
    {
        qv_test::GltfBuilder b;
        // Each vec3 lists its vertices' components flat, nine floats for three vertices, and
        // returns the accessor index that the mesh refers to.
        int pos = b.vec3({0.5f, -1.25f, 3, 1, 0, 0, 0, 1, 0});
        int nrm = b.vec3({0, 0, 1, 0.6f, 0.8f, 0, 2, 0, 0});
        int uv = b.vec2({0, 0, 1, 0.5f, 0.25f, 1.5f});
        // The index accessor holds three unsigned shorts, a count that matches the vector.
        int idx = b.accessor(std::vector<std::uint16_t>{2, 0, 1}, qv_test::USHORT, "SCALAR", 3);
        b.mesh(json::array(
            {{{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}, {"TEXCOORD_0", uv}}}, {"indices", idx}}}));
        // The same mesh is written both as a binary .glb and as a .gltf with its buffers embedded.
        put("gltf", "tri.glb", b.glb());
        put("gltf", "tri.gltf", b.gltf_embedded());
    }
    {
        qv_test::GltfBuilder b;
        // Four vertices form a quad, drawn as two triangles from six byte-sized indices.
        int pos = b.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
        int idx = b.accessor(std::vector<std::uint8_t>{0, 2, 1, 1, 2, 3}, qv_test::UBYTE, "SCALAR", 6);
        b.mesh(json::array({{{"attributes", {{"POSITION", pos}}}, {"indices", idx}}}));
        put("gltf", "quad.gltf", b.gltf_embedded());
    }
    return 0;
}
