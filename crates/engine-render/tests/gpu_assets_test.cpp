/*
 * Exercises the GPU asset store on the shared software device through the StoreTest fixture. Each
 * test gets a fresh store, creates or frees texture and mesh slots, and checks the slot vectors
 * and free lists directly. Pixel results are read back by drawing through the store's own bind
 * groups and vertex buffers (texels, sample, draw_mesh), so the checks see what a pipeline sees
 * after sRGB decode and encode. Log lines are captured with log::Capture and compared word for
 * word, which relies on the fixture's info filter and colourless output. The fixture's teardown
 * also fails any test that left a validation message or GPU error.
 */
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "engine_render/gpu_assets.hpp"
#include "gltf_builder.hpp"
#include "gpu_support.hpp"
#include "test_files.hpp"

using namespace engine_render::gpu_assets;
using engine_core::assets::Vertex;
using qv_test::Rgba;

namespace {

// Expected readback of the white fallback texture. Slot 0 and every rejected texture request
// compare against it.
constexpr Rgba WHITE{255, 255, 255, 255};

// Flattens texels into the tightly packed byte array the create_texture_* calls take, four bytes
// per texel in list order. For example, {{1,2,3,4}} gives {1,2,3,4}.
std::vector<std::uint8_t> pixels(std::initializer_list<Rgba> px) {
    std::vector<std::uint8_t> out;
    for (const auto& p : px) out.insert(out.end(), {p.r, p.g, p.b, p.a});
    return out;
}

// sRGB encoding of a linear value as an 8-bit channel.
int srgb8(float linear) {
    // Piecewise sRGB transfer. A linear value at or below 0.0031308 is scaled by 12.92, and a
    // larger one goes through the power curve. The result is then rounded to 0..255. Worked
    // example: srgb8(0.4) gives about 0.665, then 169.6 after scaling, so 170.
    float s = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    return static_cast<int>(std::lround(s * 255.0f));
}

using AssetsTest = qv_test::StoreTest;

}  // namespace

TEST_F(AssetsTest, NewStoreHoldsOnlyTheWhiteTextureAndItsSharedObjects) {
    GpuAssets& a = store();
    // A fresh store holds exactly one texture slot, the white fallback at id 0, and no meshes.
    // Both free lists and the names and paths containers start empty.
    ASSERT_EQ(a.textures.size(), 1u);
    ASSERT_TRUE(a.textures[0].has_value());
    EXPECT_EQ(a.white, 0u);
    EXPECT_TRUE(a.meshes.empty());
    EXPECT_TRUE(a.free_textures.empty());
    EXPECT_TRUE(a.free_meshes.empty());
    EXPECT_TRUE(a.names.empty());
    EXPECT_TRUE(a.paths.empty());
    // The hot-reload state is set up at construction; StoreTest::poll_until drives the store's
    // hot-reload poll.
    EXPECT_TRUE(a.hot_reload.has_value());

    EXPECT_EQ(a.texture_bgl.label(), "texture-bgl");
    EXPECT_EQ(a.linear_sampler.label(), "linear-sampler");
    EXPECT_EQ(a.nearest_sampler.label(), "nearest-sampler");
    EXPECT_EQ(a.nearest_repeat_sampler.label(), "nearest-repeat-sampler");
    // All three samplers must be plain, not comparison samplers. Only the linear one filters,
    // which is why the sampling test below sees blended values only for create_texture_rgba
    // textures.
    for (const auto* s : {&a.linear_sampler, &a.nearest_sampler, &a.nearest_repeat_sampler}) {
        EXPECT_TRUE(s->is_valid());
        EXPECT_FALSE(s->is_comparison());
    }
    EXPECT_TRUE(a.linear_sampler.is_filtering());
    EXPECT_FALSE(a.nearest_sampler.is_filtering());
    EXPECT_FALSE(a.nearest_repeat_sampler.is_filtering());

    const GpuTexture& w = *a.textures[0];
    EXPECT_EQ(w.bind_group.label(), "texture-bg");
    EXPECT_EQ(w.texture.label(), "texture");
    EXPECT_EQ(w.texture.width(), 1u);
    EXPECT_EQ(w.texture.height(), 1u);
    EXPECT_EQ(w.texture.depth_or_array_layers(), 1u);
    EXPECT_EQ(w.texture.mip_level_count(), 1u);
    EXPECT_EQ(w.texture.sample_count(), 1u);
    EXPECT_EQ(w.texture.format(), engine_rhi::TextureFormat::Rgba8UnormSrgb);
    // The white texture is only a copy destination and a shader binding, in an sRGB format.
    // Readbacks therefore decode through sRGB, and 255 round-trips exactly to WHITE.
    EXPECT_EQ(w.texture.usage(), engine_rhi::TextureUsages::CopyDst | engine_rhi::TextureUsages::TextureBinding);
    EXPECT_EQ(texels(a, 0), std::vector<Rgba>{WHITE});
}

TEST_F(AssetsTest, TextureSlotsReuseTheMostRecentlyFreedIdFirst) {
    GpuAssets& a = store();
    auto px = pixels({{1, 2, 3, 4}});
    // Ids start at 1 because slot 0 is the white texture. Rgba and pixel textures share one id
    // space.
    EXPECT_EQ(a.create_texture_rgba(1, 1, px), 1u);
    EXPECT_EQ(a.create_texture_rgba(1, 1, px), 2u);
    EXPECT_EQ(a.create_texture_pixel(1, 1, px), 3u);
    a.free_texture(1);
    a.free_texture(3);
    // Freed ids are pushed in free order. The slot's optional is emptied rather than removed, so
    // textures.size() stays at 4.
    EXPECT_EQ(a.free_textures, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_FALSE(a.textures[1].has_value());
    // Reuse pops from the back of the free list: first 3 (freed last), then 1. Only when the list
    // is empty does a new slot 4 get appended.
    EXPECT_EQ(a.create_texture_rgba(1, 1, px), 3u);
    EXPECT_EQ(a.create_texture_rgba(1, 1, px), 1u);
    EXPECT_EQ(a.create_texture_rgba(1, 1, px), 4u);

    // A second free of the same id does not stack it twice.
    a.free_texture(2);
    a.free_texture(2);
    EXPECT_EQ(a.free_textures, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(a.create_texture_rgba(1, 1, px), 2u);
    // With 2 reused the list is empty again, so the next id extends the vector. That gives ids
    // 0..5, six slots in all.
    EXPECT_EQ(a.create_texture_rgba(1, 1, px), 5u);
    EXPECT_EQ(a.textures.size(), 6u);

    // Mesh ids are a number space of their own.
    EXPECT_EQ(a.create_mesh(MeshData::plane(1.0f)), 0u);
    // The mesh took id 0 in its own vector without touching the texture vector, so the next
    // texture id continues at 6.
    EXPECT_EQ(a.create_texture_rgba(1, 1, px), 6u);
}

TEST_F(AssetsTest, TheWhiteTextureIsNeverFreedAndOutOfRangeFreesChangeNothing) {
    GpuAssets& a = store();
    // The bind group handle is kept to prove that the free calls neither replaced nor rebuilt slot
    // 0's objects.
    const auto white_group = a.textures[0]->bind_group;
    // Id 0 is refused, and 1 and 1000 lie past the end of a one-slot vector. None of the three
    // calls may push onto free_textures or grow the vector.
    a.free_texture(0);
    a.free_texture(1);
    a.free_texture(1000);
    EXPECT_EQ(a.textures.size(), 1u);
    ASSERT_TRUE(a.textures[0].has_value());
    EXPECT_TRUE(a.textures[0]->bind_group == white_group);
    EXPECT_TRUE(a.free_textures.empty());
    // The first real texture still gets id 1 and leaves slot 0's pixel unchanged.
    EXPECT_EQ(a.create_texture_rgba(1, 1, pixels({{0, 0, 0, 255}})), 1u);
    EXPECT_EQ(texels(a, 0), std::vector<Rgba>{WHITE});
}

TEST_F(AssetsTest, MeshSlotsFreeIdZeroLikeAnyOther) {
    GpuAssets& a = store();
    EXPECT_EQ(a.create_mesh(MeshData::cube()), 0u);
    EXPECT_EQ(a.create_mesh(MeshData::cube()), 1u);
    // Unlike for textures, mesh id 0 has no reserved meaning and can be freed. The repeated free
    // is ignored, and so is id 7, which is out of range, leaving exactly {0}.
    a.free_mesh(0);
    a.free_mesh(0);
    a.free_mesh(7);
    EXPECT_EQ(a.free_meshes, (std::vector<std::uint32_t>{0}));
    EXPECT_FALSE(a.meshes[0].has_value());
    // The freed id 0 is reused first. The following mesh appends id 2 because id 1 is still live.
    EXPECT_EQ(a.create_mesh(MeshData::plane(2.0f)), 0u);
    EXPECT_EQ(a.create_mesh(MeshData::plane(2.0f)), 2u);
    EXPECT_TRUE(a.free_meshes.empty());
}

TEST_F(AssetsTest, TexturesKeepTheirPixelsRowByRow) {
    GpuAssets& a = store();
    // A 3 x 2 image in row-major order, including one fully transparent texel and one with partial
    // alpha. It checks that no channel is reordered and that alpha is carried through unchanged.
    const std::vector<Rgba> want = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255},
                                    {10, 20, 30, 40},  {0, 0, 0, 0},     {200, 100, 50, 255}};
    auto px = pixels({want[0], want[1], want[2], want[3], want[4], want[5]});
    TextureId id = a.create_texture_rgba(3, 2, px);
    EXPECT_EQ(a.textures[id]->texture.width(), 3u);
    EXPECT_EQ(a.textures[id]->texture.height(), 2u);
    auto got = texels(a, id);
    ASSERT_EQ(got.size(), want.size());
    // Tolerance 1 allows the sRGB decode on fetch and encode on write to move a channel by one
    // step.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(qv_test::near(got[i], want[i], 1)) << i << ": " << got[i];
}

TEST_F(AssetsTest, PixelAndRgbaTexturesDifferOnlyInTheirSampler) {
    GpuAssets& a = store();
    auto px = pixels({{0, 0, 0, 255}, {255, 255, 255, 255}});  // black | white
    TextureId rgba = a.create_texture_rgba(2, 1, px);
    TextureId pixel = a.create_texture_pixel(2, 1, px);
    // A third texture holds the same pixels but uses the clamping nearest sampler, built through
    // the lower-level make_texture_sampled/alloc_texture pair. It separates filtering from
    // wrapping.
    TextureId nearest = a.alloc_texture(a.make_texture_sampled(2, 1, px, a.nearest_sampler));
    // The texel data is the same whichever sampler is attached. Only sampling through the bind
    // group can tell the three textures apart.
    EXPECT_EQ(texels(a, rgba), texels(a, pixel));

    // Between the texel centres, past the right edge, before the left edge.
    const std::vector<glm::vec2> uvs = {{0.45f, 0.5f}, {1.2f, 0.5f}, {-0.2f, 0.5f}};
    auto lin = sample(a, rgba, uvs);
    auto rep = sample(a, pixel, uvs);
    auto clamp = sample(a, nearest, uvs);
    ASSERT_EQ(lin.size(), 3u);
    ASSERT_EQ(rep.size(), 3u);
    ASSERT_EQ(clamp.size(), 3u);
    // With two texels, the centres lie at u = 0.25 and u = 0.75. So u = 0.45 is 0.4 of the way
    // from black (0.0) to white (1.0) in linear light, and a filtering sampler returns 0.4. That
    // is written back as srgb8(0.4) = 170, and tolerance 4 covers the filtering precision.
    const int grey = srgb8(0.4f);  // filtering mixes decoded values
    EXPECT_TRUE(qv_test::near(lin[0], {std::uint8_t(grey), std::uint8_t(grey), std::uint8_t(grey), 255}, 4)) << lin[0];
    // The linear sampler clamps: sampling past the right edge reads the white texel, and before
    // the left edge the black one.
    EXPECT_EQ(lin[1], WHITE);
    EXPECT_EQ(lin[2], (Rgba{0, 0, 0, 255}));
    // The pixel texture is nearest and repeating, so 0.45 lands in the black texel without
    // blending.
    EXPECT_EQ(rep[0], (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(rep[1], (Rgba{0, 0, 0, 255}));  // 1.2 wraps to 0.2
    EXPECT_EQ(rep[2], WHITE);                  // -0.2 wraps to 0.8
    // The nearest sampler made here clamps to the edge texels: white past 1, black below 0.
    EXPECT_EQ(clamp[0], (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(clamp[1], WHITE);
    EXPECT_EQ(clamp[2], (Rgba{0, 0, 0, 255}));
}

TEST_F(AssetsTest, RejectedTextureRequestsStillGetASlotWithOneWhitePixel) {
    GpuAssets& a = store();
    // One past the device's 2D dimension limit. The expected warning shows the store rejects the
    // size itself, rather than the device raising an error that teardown would count.
    const std::uint32_t too_big = device().limits().max_texture_dimension_2d + 1;
    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::size_t bytes;
        bool pixel;
    };
    // Each case breaks one rule: a zero dimension, a side above the limit, or fewer than w*h*4
    // bytes. A 2 x 2 image needs 16 bytes and gets 15; a 3 x 3 needs 36 and gets 0. Rgba and pixel
    // requests alternate so both paths are covered.
    const Case cases[] = {
        {"zero width", 0, 4, 64, false},   {"zero height", 4, 0, 64, true},
        {"too wide", too_big, 1, 16, false}, {"too tall", 1, too_big, 16, true},
        {"short pixels", 2, 2, 15, false}, {"no pixels", 3, 3, 0, true},
    };
    // Rejected requests still consume consecutive ids 1..6, each backed by its own 1 x 1 white
    // texture.
    TextureId expected = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Capture per case, so each case's log is checked on its own.
        engine_core::log::Capture cap;
        std::vector<std::uint8_t> px(c.bytes, 7);
        TextureId id = c.pixel ? a.create_texture_pixel(c.w, c.h, px) : a.create_texture_rgba(c.w, c.h, px);
        EXPECT_EQ(id, expected++);
        ASSERT_TRUE(a.textures[id].has_value());
        EXPECT_EQ(a.textures[id]->texture.width(), 1u);
        EXPECT_EQ(a.textures[id]->texture.height(), 1u);
        EXPECT_EQ(texels(a, id), std::vector<Rgba>{WHITE});
        // Exactly one warning per rejection, quoting the requested width, height and byte count as
        // passed in.
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{"WARN engine_render::gpu_assets: textura rechazada (" +
                                                         std::to_string(c.w) + "x" + std::to_string(c.h) + ", " +
                                                         std::to_string(c.bytes) + " bytes): uso un píxel blanco"}));
    }
    // A longer pixel array than needed is fine: only the first w x h texels count.
    engine_core::log::Capture cap;
    TextureId id = a.create_texture_rgba(1, 1, pixels({{9, 8, 7, 255}, {1, 1, 1, 1}}));
    EXPECT_TRUE(qv_test::near(texels(a, id)[0], {9, 8, 7, 255}, 1));
    // An oversized pixel array is not an error, so nothing is logged.
    EXPECT_TRUE(cap.lines().empty());
}

TEST_F(AssetsTest, MeshBuffersHoldExactlyTheVerticesAndIndices) {
    GpuAssets& a = store();
    // A default MeshData has no vertices or indices. The store still creates both buffers, at size
    // 0, with zero bounds and no flat faces.
    MeshId empty = a.create_mesh(MeshData{});
    const GpuMesh& e = *a.meshes[empty];
    EXPECT_EQ(e.vertex_buffer.label(), "mesh-vertices");
    EXPECT_EQ(e.index_buffer.label(), "mesh-indices");
    EXPECT_TRUE(e.vertex_buffer.is_valid());
    EXPECT_TRUE(e.index_buffer.is_valid());
    EXPECT_EQ(e.vertex_buffer.size(), 0u);
    EXPECT_EQ(e.index_buffer.size(), 0u);
    EXPECT_EQ(e.index_count, 0u);
    EXPECT_EQ(e.radius, 0.0f);
    EXPECT_EQ(e.aabb_min, glm::vec3(0));
    EXPECT_EQ(e.aabb_max, glm::vec3(0));
    EXPECT_EQ(e.flat_faces, (std::array<bool, 6>{}));

    MeshId cube = a.create_mesh(MeshData::cube());
    const GpuMesh& c = *a.meshes[cube];
    // Each vertex is 32 bytes (position 12, normal 12, uv 8) and each index is a 32-bit value. For
    // the cube that is 24 * 32 = 768 and 36 * 4 = 144 bytes.
    EXPECT_EQ(c.vertex_buffer.size(), 24u * 32u);
    EXPECT_EQ(c.index_buffer.size(), 36u * 4u);
    EXPECT_EQ(c.vertex_buffer.usage(), engine_rhi::BufferUsages::Vertex);
    EXPECT_EQ(c.index_buffer.usage(), engine_rhi::BufferUsages::Index);
    EXPECT_EQ(c.index_count, 36u);
    EXPECT_EQ(c.center, glm::vec3(0));
    // The radius is the distance from the centre to a corner: sqrt(3 * 0.5^2) = sqrt(0.75), about
    // 0.866.
    EXPECT_FLOAT_EQ(c.radius, std::sqrt(0.75f));
    EXPECT_EQ(c.aabb_min, glm::vec3(-0.5f));
    EXPECT_EQ(c.aabb_max, glm::vec3(0.5f));
    EXPECT_EQ(c.flat_faces, (std::array<bool, 6>{true, true, true, true, true, true}));
}

TEST_F(AssetsTest, VerticesAreDrawnThroughThe32ByteLayout) {
    GpuAssets& a = store();
    // Left half of clip space, two triangles; colour = (uv.x, uv.y, normal.z).
    MeshData m;
    // The quad spans clip x -1..0, so in a 4 x 2 target it covers columns 0 and 1 of both rows.
    // Every vertex has normal z 0.75 and uv (0.25, 0.5).
    for (glm::vec3 p : {glm::vec3(-1, -1, 0), glm::vec3(0, -1, 0), glm::vec3(0, 1, 0), glm::vec3(-1, 1, 0)})
        m.vertices.push_back(Vertex{p, {0.1f, 0.2f, 0.75f}, {0.25f, 0.5f}});
    m.indices = {0, 1, 2, 0, 2, 3};
    MeshId id = a.create_mesh(m);
    auto img = draw_mesh(a, id, 4, 2);
    ASSERT_EQ(img.size(), 8u);
    // The linear colour (0.25, 0.5, 0.75) is sRGB-encoded on write to the target, giving about
    // (137, 188, 225).
    const Rgba lit{std::uint8_t(srgb8(0.25f)), std::uint8_t(srgb8(0.5f)), std::uint8_t(srgb8(0.75f)), 255};
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            // Columns 2 and 3 keep the black clear colour.
            Rgba want = x < 2 ? lit : Rgba{0, 0, 0, 255};
            EXPECT_TRUE(qv_test::near(img[y * 4 + x], want, 2)) << x << "," << y << ": " << img[y * 4 + x];
        }
}

TEST_F(AssetsTest, InvalidIndicesAreCutToWholeValidTriangles) {
    GpuAssets& a = store();
    MeshData m;
    for (glm::vec3 p : {glm::vec3(-1, -1, 0), glm::vec3(0, -1, 0), glm::vec3(0, 1, 0), glm::vec3(-1, 1, 0),
                        glm::vec3(1, 1, 0)})
        m.vertices.push_back(Vertex{p, {0, 0, 1}, {1, 1}});
    // Left half, then a triangle reaching vertex 9, then a stray pair.
    m.indices = {0, 1, 2, 0, 2, 3, 1, 9, 4, 1, 4};
    engine_core::log::Capture cap;
    // Indices are kept only in whole valid triangles. (0,1,2) and (0,2,3) stay, (1,9,4) is dropped
    // because 9 is past the five vertices, and the trailing pair 1,4 cannot form a triangle. That
    // leaves 6 of 11 indices, 6 * 4 = 24 bytes.
    MeshId id = a.create_mesh(m);
    const GpuMesh& g = *a.meshes[id];
    EXPECT_EQ(g.index_count, 6u);
    EXPECT_EQ(g.index_buffer.size(), 24u);
    EXPECT_EQ(g.aabb_max, glm::vec3(1, 1, 0));  // every vertex still counts for the bounds
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "WARN engine_render::gpu_assets: malla con índices inválidos: uso 6 de 11 índices"}));
    auto img = draw_mesh(a, id, 4, 2);
    ASSERT_EQ(img.size(), 8u);
    // The kept triangles cover the left half with uv (1,1) and normal z 1, so column 0 is white.
    // Column 3 was reachable only through the dropped triangle and stays black.
    EXPECT_EQ(img[0], WHITE);
    EXPECT_EQ(img[3], (Rgba{0, 0, 0, 255}));

    // No vertices at all: nothing to draw, still a slot.
    MeshId none = a.create_mesh(MeshData{{}, {0, 1, 2}});
    EXPECT_EQ(a.meshes[none]->index_count, 0u);
    EXPECT_EQ(a.meshes[none]->index_buffer.size(), 0u);
}

TEST_F(AssetsTest, LoadMeshReadsTheFileOrFallsBackToANewCube) {
    GpuAssets& a = store();
    qv_test::TempDir dir;
    qv_test::GltfBuilder b;
    // Three positions form one triangle, and the primitive lists no indices. The loaded mesh still
    // reports an index count of 3.
    int pos = b.vec3({0, 0, 0, 2, 0, 0, 0, 2, 0});
    b.mesh(nlohmann::json::array({{{"attributes", {{"POSITION", pos}}}}}));
    qv_test::write_bytes(dir / "tri.glb", b.glb());
    // A glTF with no meshes at all, the failure case that falls back to a cube.
    qv_test::GltfBuilder empty;
    qv_test::write_bytes(dir / "empty.gltf", empty.gltf_embedded());

    engine_core::log::Capture cap;
    MeshId t1 = a.load_mesh((dir / "tri.glb").string());
    MeshId t2 = a.load_mesh((dir / "tri.glb").string());
    EXPECT_NE(t1, t2);  // no cache
    EXPECT_EQ(a.meshes[t1]->index_count, 3u);
    EXPECT_EQ(a.meshes[t1]->aabb_max, glm::vec3(2, 2, 0));
    EXPECT_TRUE(cap.lines().empty());

    const std::string bad = (dir / "empty.gltf").string();
    // Each failed load logs its own error and creates a new cube. Two loads of the same bad file
    // therefore give two ids and two identical lines.
    MeshId c1 = a.load_mesh(bad);
    MeshId c2 = a.load_mesh(bad);
    EXPECT_NE(c1, c2);
    for (MeshId c : {c1, c2}) {
        EXPECT_EQ(a.meshes[c]->index_count, 36u);
        EXPECT_EQ(a.meshes[c]->aabb_max, glm::vec3(0.5f));
    }
    const std::string line = "ERROR engine_render::gpu_assets: no se pudo cargar malla " + bad +
                             ": el glTF no tiene mallas. Uso un cubo.";
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{line, line}));

    cap.clear();
    // A missing file also falls back to a cube. Only the prefix with the path and the closing
    // sentence are checked; the reason text in between is not pinned down.
    MeshId missing = a.load_mesh((dir / "nope.glb").string());
    EXPECT_EQ(a.meshes[missing]->index_count, 36u);
    ASSERT_EQ(cap.lines().size(), 1u);
    // rfind(prefix, 0) == 0 is a starts-with check, because the search may only begin at offset 0.
    EXPECT_EQ(cap.lines()[0].rfind("ERROR engine_render::gpu_assets: no se pudo cargar malla " +
                                       (dir / "nope.glb").string() + ": ",
                                   0),
              0u);
    EXPECT_NE(cap.lines()[0].find(". Uso un cubo."), std::string::npos);
}
