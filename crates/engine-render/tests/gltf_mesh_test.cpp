/*
 * Tests load_gltf_mesh on glTF and GLB files that GltfBuilder writes into a temporary directory.
 * The helpers `loaded` and `failure` run the loader and turn the wrong alternative of its result
 * variant into a non-fatal failure with an empty result, so later checks still run. The tests
 * cover attribute values, defaults for missing or unreadable optional data, index widths, texture
 * coordinate encodings, sparse and interleaved accessors, node transforms, external buffers,
 * attribute lists of the wrong length, and the error text for files that cannot be used.
 */
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine_render/gltf_mesh.hpp"
#include "gltf_builder.hpp"
#include "test_files.hpp"

using engine_core::assets::MeshData;
using engine_render::gpu_assets::load_gltf_mesh;
using nlohmann::json;
using qv_test::FLOAT;
using qv_test::GltfBuilder;
using qv_test::UBYTE;
using qv_test::UINT;
using qv_test::USHORT;

namespace {

// A right triangle of three vertices in the z = 0 plane. It is used both as input data and as the
// expected flattened positions.
const std::vector<float> TRI_POS = {0, 0, 0, 1, 0, 0, 0, 1, 0};

// On an error this returns an empty MeshData, so a following ASSERT on the vertex count stops the
// test instead of indexing empty vectors.
MeshData loaded(const std::filesystem::path& p) {
    auto r = load_gltf_mesh(p.string());
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << p << ": " << *err;
        return {};
    }
    return std::get<MeshData>(r);
}

// If the load succeeds this returns an empty string, so the callers' EXPECT_FALSE(err.empty())
// fails as well.
std::string failure(const std::filesystem::path& p) {
    auto r = load_gltf_mesh(p.string());
    if (!std::holds_alternative<std::string>(r)) {
        ADD_FAILURE() << p << " loaded";
        return {};
    }
    return std::get<std::string>(r);
}

// Flattens the vertices to x, y, z triples so that a whole mesh compares against one float list
// such as TRI_POS.
std::vector<float> positions(const MeshData& m) {
    std::vector<float> out;
    for (const auto& v : m.vertices) out.insert(out.end(), {v.position.x, v.position.y, v.position.z});
    return out;
}

}  // namespace

// Every value comes through untouched. The index order 2, 0, 1 is kept, the normal (2, 0, 0) keeps
// its length, and v = 1.5 is not turned into 1 - v = -0.5.
TEST(GltfMesh, GlbTriangleCarriesEveryAttributeExactly) {
    qv_test::TempDir dir;
    GltfBuilder b;
    int pos = b.vec3({0.5f, -1.25f, 3, 1, 0, 0, 0, 1, 0});
    int nrm = b.vec3({0, 0, 1, 0.6f, 0.8f, 0, 2, 0, 0});  // used as stored, not normalised
    int uv = b.vec2({0, 0, 1, 0.5f, 0.25f, 1.5f});
    int idx = b.accessor(std::vector<std::uint16_t>{2, 0, 1}, USHORT, "SCALAR", 3);
    b.mesh(json::array({{{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}, {"TEXCOORD_0", uv}}}, {"indices", idx}}}));
    qv_test::write_bytes(dir / "tri.glb", b.glb());

    MeshData m = loaded(dir / "tri.glb");
    ASSERT_EQ(m.vertices.size(), 3u);
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{2, 0, 1}));
    EXPECT_EQ(positions(m), (std::vector<float>{0.5f, -1.25f, 3, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(m.vertices[1].normal, glm::vec3(0.6f, 0.8f, 0));
    EXPECT_EQ(m.vertices[2].normal, glm::vec3(2, 0, 0));
    EXPECT_EQ(m.vertices[1].uv, glm::vec2(1, 0.5f));
    EXPECT_EQ(m.vertices[2].uv, glm::vec2(0.25f, 1.5f));  // not flipped
}

// With only POSITION, every vertex gets the normal (0, 1, 0) and the uv (0, 0), and the indices
// run 0 to n-1. The six positions therefore still read as two triangles.
TEST(GltfMesh, PositionsOnlyTakeDefaultsAndSequentialIndices) {
    qv_test::TempDir dir;
    GltfBuilder b;
    int pos = b.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 2, 2, 2, 3, 3, 3});
    b.mesh(json::array({{{"attributes", {{"POSITION", pos}}}, {"mode", 1}}}));  // the mode is ignored
    qv_test::write_bytes(dir / "pos.gltf", b.gltf_embedded());

    MeshData m = loaded(dir / "pos.gltf");
    ASSERT_EQ(m.vertices.size(), 6u);
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    for (const auto& v : m.vertices) {
        EXPECT_EQ(v.normal, glm::vec3(0, 1, 0));
        EXPECT_EQ(v.uv, glm::vec2(0, 0));
    }
}

// The second primitive and the second mesh have accessors of their own; the expectation is that
// neither of them reaches the result.
TEST(GltfMesh, OnlyTheFirstPrimitiveOfTheFirstMeshIsRead) {
    qv_test::TempDir dir;
    GltfBuilder b;
    int first = b.vec3(TRI_POS);
    int second = b.vec3({5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8});
    int third = b.vec3({9, 9, 9});
    b.mesh(json::array({{{"attributes", {{"POSITION", first}}}}, {{"attributes", {{"POSITION", second}}}}}));
    b.mesh(json::array({{{"attributes", {{"POSITION", third}}}}}));
    qv_test::write_bytes(dir / "many.gltf", b.gltf_embedded());
    EXPECT_EQ(positions(loaded(dir / "many.gltf")), TRI_POS);
}

// The same six indices stored at 8, 16 and 32 bits must all widen to the same u32 list.
TEST(GltfMesh, IndicesOfEveryWidthGiveTheSameValues) {
    qv_test::TempDir dir;
    const std::vector<std::uint32_t> want = {0, 2, 1, 1, 2, 3};
    struct Case {
        const char* name;
        int type;
    };
    for (const Case& c : {Case{"u8", UBYTE}, Case{"u16", USHORT}, Case{"u32", UINT}}) {
        SCOPED_TRACE(c.name);
        GltfBuilder b;
        int pos = b.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
        // The builder call differs per case because the vector's element type sets both the byte
        // width and sizeof(T). The u32 case reuses `want` directly.
        int idx = c.type == UBYTE    ? b.accessor(std::vector<std::uint8_t>{0, 2, 1, 1, 2, 3}, UBYTE, "SCALAR", 6)
                  : c.type == USHORT ? b.accessor(std::vector<std::uint16_t>{0, 2, 1, 1, 2, 3}, USHORT, "SCALAR", 6)
                                     : b.accessor(want, UINT, "SCALAR", 6);
        b.mesh(json::array({{{"attributes", {{"POSITION", pos}}}, {"indices", idx}}}));
        auto file = dir / (std::string(c.name) + ".glb");
        qv_test::write_bytes(file, b.glb());
        EXPECT_EQ(loaded(file).indices, want);
    }
}

// For normalised data, 255 in u8 and 65535 in u16 both map to 1.0 and 0 maps to 0. Unnormalised u8
// is not accepted for UVs, and the load still succeeds with (0, 0) at every vertex.
TEST(GltfMesh, TextureCoordinateEncodings) {
    qv_test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<glm::vec2> want;
    };
    const Case cases[] = {
        {"unorm8", {{0, 1}, {1, 0}, {0, 0}}},
        {"unorm16", {{0, 1}, {1, 0}, {0, 0}}},
        {"uint8 without normalisation is unreadable", {{0, 0}, {0, 0}, {0, 0}}},
    };
    // The index i selects the encoding in the conditional below, so the order of `cases` must
    // match that conditional.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        GltfBuilder b;
        int pos = b.vec3(TRI_POS);
        int uv = i == 0   ? b.accessor(std::vector<std::uint8_t>{0, 255, 255, 0, 0, 0}, UBYTE, "VEC2", 3, true)
                 : i == 1 ? b.accessor(std::vector<std::uint16_t>{0, 65535, 65535, 0, 0, 0}, USHORT, "VEC2", 3, true)
                          : b.accessor(std::vector<std::uint8_t>{0, 255, 255, 0, 0, 0}, UBYTE, "VEC2", 3, false);
        b.mesh(json::array({{{"attributes", {{"POSITION", pos}, {"TEXCOORD_0", uv}}}}}));
        auto file = dir / ("uv" + std::to_string(i) + ".gltf");
        qv_test::write_bytes(file, b.gltf_embedded());
        MeshData m = loaded(file);
        ASSERT_EQ(m.vertices.size(), 3u);
        for (std::size_t v = 0; v < 3; ++v) EXPECT_EQ(m.vertices[v].uv, cases[i].want[v]) << "vertex " << v;
    }
}

// The base list has 9s at vertices 1 and 3. The sparse indices 1 and 3 replace them with (1, 0, 0)
// and (1, 1, 0), giving a unit square.
TEST(GltfMesh, SparseAccessorsReplaceTheirElements) {
    qv_test::TempDir dir;
    GltfBuilder b;
    // POSITION: a base list with vertex 1 and 3 replaced.
    int base_view = b.view(std::vector<float>{0, 0, 0, 9, 9, 9, 0, 1, 0, 9, 9, 9});
    int sidx = b.view(std::vector<std::uint16_t>{1, 3});
    int sval = b.view(std::vector<float>{1, 0, 0, 1, 1, 0});
    int pos = b.accessor({{"bufferView", base_view},
                          {"componentType", FLOAT},
                          {"count", 4},
                          {"type", "VEC3"},
                          {"sparse",
                           {{"count", 2},
                            {"indices", {{"bufferView", sidx}, {"componentType", USHORT}}},
                            {"values", {{"bufferView", sval}}}}}});
    // NORMAL: no base view at all, so zeros with one element set.
    int nidx = b.view(std::vector<std::uint8_t>{2, 0, 0, 0});
    int nval = b.view(std::vector<float>{0, 0, 1});
    // With no bufferView the base elements are zeros. Since the sparse count is 1, only the first
    // u8 index, 2, is read, and it sets vertex 2's normal.
    int nrm = b.accessor({{"componentType", FLOAT},
                          {"count", 4},
                          {"type", "VEC3"},
                          {"sparse",
                           {{"count", 1},
                            {"indices", {{"bufferView", nidx}, {"componentType", UBYTE}}},
                            {"values", {{"bufferView", nval}}}}}});
    b.mesh(json::array({{{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}}}}}));
    qv_test::write_bytes(dir / "sparse.gltf", b.gltf_embedded());

    MeshData m = loaded(dir / "sparse.gltf");
    EXPECT_EQ(positions(m), (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}));
    ASSERT_EQ(m.vertices.size(), 4u);
    // Vertex 0 keeps the zero normal rather than the default (0, 1, 0), because the sparse
    // accessor itself is readable.
    EXPECT_EQ(m.vertices[0].normal, glm::vec3(0, 0, 0));
    EXPECT_EQ(m.vertices[2].normal, glm::vec3(0, 0, 1));
}

// There are 6 floats per vertex, so the stride is 6 × 4 = 24 bytes and the normal sits at byte 12.
// Vertex 2's normal is floats 15 to 17, which is (1, 0, 0).
TEST(GltfMesh, InterleavedAttributesFollowTheViewStride) {
    qv_test::TempDir dir;
    GltfBuilder b;
    // position, normal per vertex: 24-byte stride.
    std::vector<float> inter = {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0};
    int v = b.view(inter, 24);
    int pos = b.accessor({{"bufferView", v}, {"componentType", FLOAT}, {"count", 3}, {"type", "VEC3"}});
    int nrm = b.accessor(
        {{"bufferView", v}, {"byteOffset", 12}, {"componentType", FLOAT}, {"count", 3}, {"type", "VEC3"}});
    b.mesh(json::array({{{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}}}}}));
    qv_test::write_bytes(dir / "inter.glb", b.glb());
    MeshData m = loaded(dir / "inter.glb");
    EXPECT_EQ(positions(m), TRI_POS);
    ASSERT_EQ(m.vertices.size(), 3u);
    EXPECT_EQ(m.vertices[0].normal, glm::vec3(0, 0, 1));
    EXPECT_EQ(m.vertices[2].normal, glm::vec3(1, 0, 0));
}

// Neither the translation of (10, 20, 30) nor the scale of 2 is applied; the positions stay
// exactly as stored.
TEST(GltfMesh, NodeTransformsDoNotMoveTheGeometry) {
    qv_test::TempDir dir;
    GltfBuilder b;
    int pos = b.vec3(TRI_POS);
    b.mesh(json::array({{{"attributes", {{"POSITION", pos}}}}}));
    b.doc["nodes"] = json::array({{{"mesh", 0}, {"translation", {10, 20, 30}}, {"scale", {2, 2, 2}}}});
    b.doc["scenes"] = json::array({{{"nodes", {0}}}});
    b.doc["scene"] = 0;
    qv_test::write_bytes(dir / "node.gltf", b.gltf_embedded());
    EXPECT_EQ(positions(loaded(dir / "node.gltf")), TRI_POS);
}

// "ext.bin" is written only inside "sub", so the first load passes only if the uri is resolved
// beside the document. After the file is removed, the error text must name it.
TEST(GltfMesh, ExternalBufferFileBesideTheDocument) {
    qv_test::TempDir dir;
    GltfBuilder b;
    int pos = b.vec3(TRI_POS);
    b.mesh(json::array({{{"attributes", {{"POSITION", pos}}}}}));
    std::filesystem::create_directory(dir / "sub");
    qv_test::write_bytes(dir / "sub" / "ext.gltf", b.gltf_external("ext.bin"));
    qv_test::write_bytes(dir / "sub" / "ext.bin", b.bin);
    EXPECT_EQ(positions(loaded(dir / "sub" / "ext.gltf")), TRI_POS);

    std::filesystem::remove(dir / "sub" / "ext.bin");
    std::string err = failure(dir / "sub" / "ext.gltf");
    EXPECT_FALSE(err.empty());
    EXPECT_NE(err.find("ext.bin"), std::string::npos) << err;
}

// The two normals cover vertices 0 and 1; vertices 2 and 3 get the default. Of the five uvs, the
// first four are used and (7, 7) is dropped.
TEST(GltfMesh, ShortAndLongAttributeListsAgainstThePositions) {
    qv_test::TempDir dir;
    GltfBuilder b;
    int pos = b.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
    int nrm = b.vec3({0, 0, 1, 0, 0, 1});                        // two of four
    int uv = b.vec2({0.5f, 0.5f, 1, 1, 0.25f, 0.25f, 1, 0, 7, 7});  // five of four
    b.mesh(json::array({{{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}, {"TEXCOORD_0", uv}}}}}));
    qv_test::write_bytes(dir / "short.gltf", b.gltf_embedded());

    MeshData m = loaded(dir / "short.gltf");
    ASSERT_EQ(m.vertices.size(), 4u);
    EXPECT_EQ(m.vertices[1].normal, glm::vec3(0, 0, 1));
    EXPECT_EQ(m.vertices[2].normal, glm::vec3(0, 1, 0));
    EXPECT_EQ(m.vertices[3].normal, glm::vec3(0, 1, 0));
    EXPECT_EQ(m.vertices[3].uv, glm::vec2(1, 0));
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

// The normals claim 3 elements but their view holds 12 bytes, one vec3. The whole accessor is
// dropped, so even vertex 0 gets the default normal. The indices need 6 bytes against 4, so they
// fall back to 0, 1, 2.
TEST(GltfMesh, UnreadableOptionalAccessorsFallBackToDefaults) {
    qv_test::TempDir dir;
    GltfBuilder b;
    int pos = b.vec3(TRI_POS);
    // Normals and indices that claim more elements than their view holds.
    int v = b.view(std::vector<float>{0, 0, 1});
    int nrm = b.accessor({{"bufferView", v}, {"componentType", FLOAT}, {"count", 3}, {"type", "VEC3"}});
    int iv = b.view(std::vector<std::uint16_t>{2, 1});
    int idx = b.accessor({{"bufferView", iv}, {"componentType", USHORT}, {"count", 3}, {"type", "SCALAR"}});
    b.mesh(json::array({{{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}}}, {"indices", idx}}}));
    qv_test::write_bytes(dir / "bad-optional.gltf", b.gltf_embedded());
    MeshData m = loaded(dir / "bad-optional.gltf");
    ASSERT_EQ(m.vertices.size(), 3u);
    EXPECT_EQ(m.vertices[0].normal, glm::vec3(0, 1, 0));
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

// Each file fails for one reason. Every POSITION problem, whether missing, without data, past the
// end or of the wrong type, gives the same exact text. The other cases check a fragment: the image
// name or the missing file's name. For not-json only a non-empty error is required, because
// find("") always matches at 0.
TEST(GltfMesh, FilesThatCannotBeUsedGiveTheirErrorText) {
    qv_test::TempDir dir;
    auto write = [&](const char* name, const GltfBuilder& b) { qv_test::write_bytes(dir / name, b.gltf_embedded()); };

    GltfBuilder no_meshes;
    // This builder has an accessor but no "meshes" at all.
    no_meshes.vec3(TRI_POS);
    write("no-meshes.gltf", no_meshes);

    GltfBuilder no_prims;
    no_prims.doc["meshes"] = json::array({{{"primitives", json::array()}}});
    write("no-primitives.gltf", no_prims);

    GltfBuilder no_pos;
    int n = no_pos.vec3({0, 1, 0});
    no_pos.mesh(json::array({{{"attributes", {{"NORMAL", n}}}}}));
    write("no-position.gltf", no_pos);

    GltfBuilder no_data;  // an accessor without a view or a sparse part
    // This is accessor 0, which has no data. The vec3 after it gives `bin` bytes, so the document
    // still has a buffer.
    int a = no_data.accessor({{"componentType", FLOAT}, {"count", 3}, {"type", "VEC3"}});
    no_data.vec3(TRI_POS);
    no_data.mesh(json::array({{{"attributes", {{"POSITION", a}}}}}));
    write("position-without-data.gltf", no_data);

    GltfBuilder too_long;  // more elements than the view holds
    int v = too_long.view(TRI_POS);
    int p = too_long.accessor({{"bufferView", v}, {"componentType", FLOAT}, {"count", 4}, {"type", "VEC3"}});
    too_long.mesh(json::array({{{"attributes", {{"POSITION", p}}}}}));
    write("position-past-the-end.gltf", too_long);

    GltfBuilder vec2;  // POSITION must be three floats
    int p2 = vec2.vec2({0, 0, 1, 0, 0, 1});
    vec2.mesh(json::array({{{"attributes", {{"POSITION", p2}}}}}));
    write("position-vec2.gltf", vec2);

    // The mesh on its own would load; the error comes from the image file that cannot be found.
    GltfBuilder with_image;
    int p3 = with_image.vec3(TRI_POS);
    with_image.mesh(json::array({{{"attributes", {{"POSITION", p3}}}}}));
    with_image.doc["images"] = json::array({{{"uri", "missing-picture.png"}}});
    write("missing-image.gltf", with_image);

    qv_test::write_bytes(dir / "not-json.gltf", "{ this is not json");

    struct Case {
        const char* file;
        const char* text;  // whole text, or a fragment for the loader's own texts
        bool exact;
    };
    const Case cases[] = {
        {"no-meshes.gltf", "el glTF no tiene mallas", true},
        {"no-primitives.gltf", "la malla no tiene primitivas", true},
        {"no-position.gltf", "la primitiva no tiene posiciones", true},
        {"position-without-data.gltf", "la primitiva no tiene posiciones", true},
        {"position-past-the-end.gltf", "la primitiva no tiene posiciones", true},
        {"position-vec2.gltf", "la primitiva no tiene posiciones", true},
        {"missing-image.gltf", "missing-picture.png", false},
        {"not-json.gltf", "", false},
        {"does-not-exist.gltf", "does-not-exist.gltf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string err = failure(dir / c.file);
        EXPECT_FALSE(err.empty());
        // The exact cases compare the whole text; the others look only for the fragment inside it.
        if (c.exact)
            EXPECT_EQ(err, c.text);
        else
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
}
