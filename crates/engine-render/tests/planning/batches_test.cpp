// The planner's building blocks without a renderer: frustum planes, the
// batch builders, the caster hash, the cube-face cameras and sprite quads.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "engine_render/matrices.hpp"
#include "engine_render/plan.hpp"

using engine_core::draw::MeshDraw;
using engine_core::draw::Sprite3D;
using namespace engine_render;

namespace {

// Sets only the mesh, the texture and a pure translation to `at`; every other field keeps
// MeshDraw's default, so once draws are batched their model matrix is what tells them apart.
MeshDraw draw_of(MeshId mesh, std::optional<TextureId> texture, glm::vec3 at = glm::vec3(0.0f)) {
    MeshDraw d;
    d.mesh = mesh;
    d.texture = texture;
    d.model = glm::translate(glm::mat4(1.0f), at);
    return d;
}

// --- frustum ---------------------------------------------------------------

TEST(Frustum, PlanesComeFromTheRowsAndAreNormalised) {
    // x in -2..2 maps to clip -1..1: the raw left plane (0.5, 0, 0, 1) becomes (1, 0, 0, 2).
    const Frustum f = frustum_planes(orthographic(-2.0f, 2.0f, -1.0f, 1.0f, 0.0f, 10.0f));
    // Planes come as left, right, bottom, top, then the two depth planes; a point p is inside a
    // plane when dot(plane, (p, 1)) >= 0. Here the fifth plane keeps z <= 0 and the sixth keeps z
    // >= -10, the two ends of this 0..10 view looking down -z.
    const glm::vec4 expected[6] = {{1, 0, 0, 2}, {-1, 0, 0, 2}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, -1, 0}, {0, 0, 1, 10}};
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(f.planes[i][k], expected[i][k], 1e-6f) << "plane " << i << " " << k;
}

// Normalising divides by the length of the plane's normal, and a zero normal has no length, so
// this plane stays raw. Its signed distance is 0.1 for every point, so it rejects no sphere.
TEST(Frustum, ZeroNormalPlaneStaysAsItIs) {
    // The reversed infinite perspective has row 2 = (0, 0, 0, near).
    const Frustum f = frustum_planes(perspective_reversed(1.0f, 1.0f, 0.1f));
    EXPECT_EQ(f.planes[4], glm::vec4(0.0f, 0.0f, 0.0f, 0.1f));
    EXPECT_TRUE(sphere_inside(f, {{0.0f, 0.0f, -5.0f}, 0.0f}));
    EXPECT_FALSE(sphere_inside(f, {{0.0f, 0.0f, 5.0f}, 0.5f}));  // behind the eye
}

// A sphere passes a plane when its signed distance is at least minus its radius. For the right
// plane (-1, 0, 0, 1), a centre at x = 2 gives -1, which equals -1 for radius 1 but falls below
// -0.999.
TEST(Frustum, InsideTestCountsTouching) {
    const Frustum f = frustum_planes(orthographic(-1.0f, 1.0f, -1.0f, 1.0f, 0.0f, 10.0f));
    struct Case {
        const char* name;
        Sphere sphere;
        bool inside;
    };
    const Case cases[] = {
        {"centre", {{0, 0, -5}, 0.0f}, true},
        {"touching right plane", {{2, 0, -5}, 1.0f}, true},
        {"just beyond right plane", {{2, 0, -5}, 0.999f}, false},
        {"touching left plane", {{-3, 0, -5}, 2.0f}, true},
        {"touching far plane", {{0, 0, -11}, 1.0f}, true},
        {"beyond far plane", {{0, 0, -11.5f}, 1.0f}, false},
        {"behind near plane", {{0, 0, 2}, 1.0f}, false},
        {"nan centre", {{std::nanf(""), 0, -5}, 1.0f}, false},
    };
    // The NaN case expects outside, so a NaN distance has to fail the comparison rather than slip
    // through as inside.
    for (const Case& c : cases) EXPECT_EQ(sphere_inside(f, c.sphere), c.inside) << c.name;
}

// --- batches ---------------------------------------------------------------

TEST(BuildBatches, KeyIsMeshThenTextureOrDefault) {
    // Expected batches read {mesh, texture, first, count}; for example, two draws of mesh 3 merged
    // from instance 0 give {3, 0, 0, 2}.
    struct Case {
        const char* name;
        std::vector<MeshDraw> draws;
        bool use_texture;
        std::vector<Batch> expected;
    };
    // Draws with no texture take this id, so when use_texture is on, nullopt and texture 0 share a
    // key. With use_texture off the key is the mesh alone, and the merged batch reports the
    // texture of its first draw, 7 in the third case.
    const TextureId white = 0;
    const Case cases[] = {
        {"no texture and the white texture merge", {draw_of(3, std::nullopt), draw_of(3, white)}, true, {{3, 0, 0, 2}}},
        {"different textures, by texture id", {draw_of(3, 7), draw_of(3, 2)}, true, {{3, 2, 0, 1}, {3, 7, 1, 1}}},
        {"textures ignored without use_texture", {draw_of(3, 7), draw_of(3, 2)}, false, {{3, 7, 0, 2}}},
        {"mesh first", {draw_of(5, 1), draw_of(2, 9), draw_of(5, 1), draw_of(2, 4)}, true,
         {{2, 4, 0, 1}, {2, 9, 1, 1}, {5, 1, 2, 2}}},
        {"empty", {}, true, {}},
    };
    // One keys vector is shared by every keyed call, so anything left in it from an earlier case
    // must not change a later result. The keyed and plain overloads must also produce the same
    // batches.
    std::vector<BatchSortKey> keys;
    for (const bool keyed : {false, true}) {
        for (const Case& c : cases) {
            // The indices start in list order and build_batches reorders them. Afterwards
            // indices[k] names the draw behind instance k, which the loop below checks.
            std::vector<std::size_t> indices;
            for (std::size_t i = 0; i < c.draws.size(); ++i) indices.push_back(i);
            std::vector<MeshInstance> instances;
            std::vector<Batch> out;
            if (keyed) {
                build_batches(c.draws, indices, c.use_texture, white, instances, out, keys);
            } else {
                build_batches(c.draws, indices, c.use_texture, white, instances, out);
            }
            EXPECT_EQ(out, c.expected) << c.name << (keyed ? " (keyed)" : "");
            ASSERT_EQ(instances.size(), c.draws.size()) << c.name;
            // Every instance is the draw its index names, in the sorted order.
            for (std::size_t k = 0; k < indices.size(); ++k)
                EXPECT_EQ(instances[k].model, c.draws[indices[k]].model) << c.name << " instance " << k;
        }
    }
}

// group_batches keeps the given order and merges a draw only into the batch just before it. With
// order 0, 1, 2, the mesh-2 draw splits the two mesh-1 draws into three batches, while the order
// 0, 2, 1 gives two.
TEST(GroupBatches, MergesOnlyNeighbours) {
    const std::vector<MeshDraw> draws = {draw_of(1, 4), draw_of(2, 4), draw_of(1, 4), draw_of(1, std::nullopt)};
    struct Case {
        std::vector<std::size_t> order;
        bool use_texture;
        std::vector<Batch> expected;
    };
    const Case cases[] = {
        {{0, 1, 2}, true, {{1, 4, 0, 1}, {2, 4, 1, 1}, {1, 4, 2, 1}}},
        {{0, 2, 1}, true, {{1, 4, 0, 2}, {2, 4, 2, 1}}},
        {{2, 0, 3}, true, {{1, 4, 0, 2}, {1, 9, 2, 1}}},  // draw 3 takes the default 9
        {{2, 0, 3}, false, {{1, 4, 0, 3}}},
    };
    for (const Case& c : cases) {
        std::vector<MeshInstance> instances;
        std::vector<Batch> out;
        // 9 is the default texture for the untextured draw 3. With use_texture off, all three
        // mesh-1 draws merge and the batch reports texture 4 from the first of them.
        group_batches(draws, c.order, c.use_texture, 9, instances, out);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(instances.size(), c.order.size());
    }
}

// out already holds {5, 0, 2, 1}, which ends exactly where the new instance 3 lands. Even so, the
// draw opens its own batch {5, 0, 3, 1} instead of extending that one.
TEST(GroupBatches, NeverMergesIntoEarlierBatches) {
    const std::vector<MeshDraw> draws = {draw_of(5, 0)};
    std::vector<MeshInstance> instances(3);
    std::vector<Batch> out = {{5, 0, 2, 1}};
    const std::vector<std::size_t> order = {0};
    group_batches(draws, order, true, 0, instances, out);
    EXPECT_EQ(out, (std::vector<Batch>{{5, 0, 2, 1}, {5, 0, 3, 1}}));
}

// flags holds 0 or 1 for each switch: x is emissive, y is cutout, z is normal-up. w is 255 here.
TEST(GroupBatches, InstanceRecordFromTheDraw) {
    struct Case {
        bool emissive, cutout, normal_up;
        glm::vec4 flags;
    };
    const Case cases[] = {
        {false, false, false, {0, 0, 0, 255}},
        {true, false, false, {1, 0, 0, 255}},
        {false, true, false, {0, 1, 0, 255}},
        {false, false, true, {0, 0, 1, 255}},
        {true, true, true, {1, 1, 1, 255}},
    };
    for (const Case& c : cases) {
        MeshDraw d = draw_of(1, std::nullopt, {1, 2, 3});
        d.color = {0.1f, 0.2f, 0.3f, 0.4f};
        d.emissive = c.emissive;
        d.cutout = c.cutout;
        d.normal_up = c.normal_up;
        const std::vector<MeshDraw> draws = {d};
        const std::vector<std::size_t> order = {0};
        std::vector<MeshInstance> instances;
        std::vector<Batch> out;
        group_batches(draws, order, true, 0, instances, out);
        ASSERT_EQ(instances.size(), 1u);
        EXPECT_EQ(instances[0].model, d.model);
        EXPECT_EQ(instances[0].color, d.color);
        EXPECT_EQ(instances[0].flags, c.flags);
    }
}

// --- caster hash -------------------------------------------------------------

// FNV-1a written out plainly, over bytes built by hand.
std::uint64_t reference_fnv(const std::vector<std::uint8_t>& bytes) {
    // These are the 64-bit FNV-1a offset basis and prime. Each byte is XORed in first, and the
    // product then wraps modulo 2^64.
    std::uint64_t h = 14695981039346656037ull;
    for (const std::uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

// Bytes are written little-endian, lowest first. The hash under test must see the same byte order
// for the two results to match.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 24));
}
// Floats go in by bit pattern, so -0.0 and 0.0 differ, and so do NaNs with different payloads.
void put_f32(std::vector<std::uint8_t>& out, float f) { put_u32(out, std::bit_cast<std::uint32_t>(f)); }

TEST(HashCasters, IsFnv1aOverTheListedBytes) {
    MeshDraw a = draw_of(7, 3, {1.5f, -2.0f, 0.25f});
    a.color = {0.5f, 0.5f, 0.5f, 1.0f};
    MeshDraw b = draw_of(11, std::nullopt, {4.0f, 0.0f, -8.0f});
    b.model[0][0] = 2.0f;
    const std::vector<MeshDraw> draws = {a, b, draw_of(99, 1)};
    Sprite3D s0;
    s0.pos = {1, 2, 3};
    s0.w = 0.75f;
    s0.h = 2.5f;
    s0.texture = 6;
    Sprite3D s1 = s0;
    s1.yaw = 0.5f;
    s1.texture = 2;
    const std::vector<Sprite3D> sprites = {s0, s1};
    const std::vector<float> floats = {1.0f, -0.0f, 3.25f};
    const std::vector<std::size_t> opaque = {1, 0};
    const std::vector<std::size_t> sprite_casters = {1, 0};

    // The expected bytes start with the floats argument. Next comes each listed opaque draw, as
    // its 4-byte mesh id and 16 model floats column by column. Last comes each listed sprite, as
    // texture, position, w, h and yaw. Each list is walked in its given order (1 then 0). Draw 2
    // is not listed, and draw colours and textures are left out.
    std::vector<std::uint8_t> bytes;
    for (const float f : floats) put_f32(bytes, f);
    for (const std::size_t i : opaque) {
        put_u32(bytes, draws[i].mesh);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) put_f32(bytes, draws[i].model[c][r]);
    }
    for (const std::size_t j : sprite_casters) {
        const Sprite3D& s = sprites[j];
        put_u32(bytes, s.texture);
        for (const float f : {s.pos.x, s.pos.y, s.pos.z, s.w, s.h}) put_f32(bytes, f);
        // A missing yaw is written as the bits 0x7fc00000, a quiet NaN. A sprite whose yaw is
        // exactly that NaN therefore hashes the same as one with no yaw.
        if (s.yaw) {
            put_f32(bytes, *s.yaw);
        } else {
            put_u32(bytes, 0x7fc00000u);
        }
    }
    // That is 12 bytes of floats, 4 + 64 = 68 per draw and 4 + 20 + 4 = 28 per sprite, 204 in all.
    EXPECT_EQ(bytes.size(), 3u * 4 + 2u * 68 + 2u * 28);
    EXPECT_EQ(hash_casters(draws, opaque, sprites, sprite_casters, floats), reference_fnv(bytes));
    // Nothing at all is the offset basis.
    EXPECT_EQ(hash_casters(draws, {}, sprites, {}, {}), 0xcbf29ce484222325ull);
}

TEST(HashCasters, WhatChangesTheHash) {
    Sprite3D base;
    base.pos = {2, 0, -3};
    const std::vector<std::size_t> one = {0};
    const auto sprite_hash = [&](const Sprite3D& s) {
        const std::vector<Sprite3D> sprites = {s};
        return hash_casters({}, {}, sprites, one, {});
    };
    Sprite3D yaw_half = base;
    yaw_half.yaw = 0.5f;
    Sprite3D yaw_nan = base;
    // This is bit-identical to the placeholder for a missing yaw, so it matches base. 0x7fc00001
    // differs in one bit and does not match.
    yaw_nan.yaw = std::bit_cast<float>(0x7fc00000u);
    Sprite3D yaw_other_nan = base;
    yaw_other_nan.yaw = std::bit_cast<float>(0x7fc00001u);
    EXPECT_NE(sprite_hash(base), sprite_hash(yaw_half));
    EXPECT_EQ(sprite_hash(base), sprite_hash(yaw_nan));
    EXPECT_NE(sprite_hash(base), sprite_hash(yaw_other_nan));

    const MeshDraw cube = draw_of(4, std::nullopt, {1, 0, 0});
    const auto draw_hash = [&](const MeshDraw& d) {
        const std::vector<MeshDraw> draws = {d};
        return hash_casters(draws, one, {}, {}, {});
    };
    MeshDraw moved = cube;
    // A 0.001 shift in the translation column changes the hashed bits. Colour and texture are not
    // hashed, so recolouring and retexturing leave the hash unchanged.
    moved.model[3][0] += 0.001f;
    MeshDraw recoloured = cube;
    recoloured.color = {1, 0, 0, 1};
    MeshDraw retextured = cube;
    retextured.texture = 12;
    MeshDraw other_mesh = cube;
    other_mesh.mesh = 5;
    EXPECT_NE(draw_hash(cube), draw_hash(moved));
    EXPECT_NE(draw_hash(cube), draw_hash(other_mesh));
    EXPECT_EQ(draw_hash(cube), draw_hash(recoloured));
    EXPECT_EQ(draw_hash(cube), draw_hash(retextured));
}

// --- cube faces and sprite quads ---------------------------------------------

TEST(PointFaceCamera, ProjectsAlongEachFaceAxis) {
    // A point at (x, y) across the face, d ahead, must land at clip w = d with x/w = x/d and y/w =
    // y/d. Depth runs from 0 at the 0.1 near plane to 1 at the radius; at d = 6 it is 6 * 5.9 /
    // (5.9 * 6) = 1.
    const glm::vec3 light{1.0f, 2.0f, -3.0f};
    const float radius = 6.0f;
    for (std::uint32_t f = 0; f < 6; ++f) {
        const FaceAxes& a = point_face_axes[f];
        const glm::mat4 cam = point_face_camera(light, radius, f);
        // (x, y) in the face plane at distance d along forward.
        struct Probe {
            float x, y, d;
        };
        for (const Probe p : {Probe{0.0f, 0.0f, 0.1f}, Probe{0.5f, -0.25f, 2.0f}, Probe{-3.0f, 1.0f, 6.0f}}) {
            const glm::vec3 world = light + a.forward * p.d + a.right * p.x + a.up * p.y;
            const glm::vec4 clip = cam * glm::vec4(world, 1.0f);
            EXPECT_NEAR(clip.w, p.d, 1e-5f) << "face " << f;
            EXPECT_NEAR(clip.x / clip.w, p.x / p.d, 1e-5f) << "face " << f;
            EXPECT_NEAR(clip.y / clip.w, p.y / p.d, 1e-5f) << "face " << f;
            const float depth = radius * (p.d - 0.1f) / ((radius - 0.1f) * p.d);
            EXPECT_NEAR(clip.z / clip.w, depth, 1e-5f) << "face " << f;
        }
        // A point straight ahead is inside this face's frustum only.
        const Sphere ahead{light + a.forward * 3.0f, 0.1f};
        // For a neighbouring face the centre sits well outside a side plane, far past the 0.1
        // radius. For the opposite face the centre lies behind the eye.
        for (std::uint32_t g = 0; g < 6; ++g)
            EXPECT_EQ(sphere_inside(frustum_planes(point_face_camera(light, radius, g)), ahead), f == g)
                << "face " << f << " frustum " << g;
    }
}

// The quad is scaled by w and h, turned about +y by the angle, then moved to pos. This is glm's
// translate, rotate, scale composed in that order.
TEST(SpriteQuad, ModelIsTranslateRotateScale) {
    const glm::vec3 pos{1.0f, -2.0f, 3.0f};
    for (const float angle : {0.0f, 0.5f, -1.5707964f, 3.0f}) {
        const glm::mat4 expected = glm::scale(
            glm::rotate(glm::translate(glm::mat4(1.0f), pos), angle, glm::vec3(0, 1, 0)), glm::vec3(2.0f, 3.0f, 1.0f));
        const glm::mat4 m = sprite_quad_model(pos, angle, 2.0f, 3.0f);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) EXPECT_NEAR(m[c][r], expected[c][r], 1e-6f) << angle << " " << c << r;
    }
    Sprite3D s;
    s.pos = {1, 2, 3};
    s.w = 3.0f;
    s.h = 4.0f;
    // The centre rises by half the height, 2 + 4 / 2 = 4. The radius is half the diagonal plus
    // 0.01: sqrt(9 + 16) / 2 + 0.01 = 2.51.
    const Sphere sphere = sprite_sphere(s);
    EXPECT_EQ(sphere.center, glm::vec3(1.0f, 4.0f, 3.0f));
    EXPECT_FLOAT_EQ(sphere.radius, 2.51f);
}

}  // namespace
