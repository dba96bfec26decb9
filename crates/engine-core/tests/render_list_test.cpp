/*
 * Tests for RenderList: the default camera, light, fog and colours; how begin_frame() empties
 * every draw list but keeps the frame's settings; that steady frames allocate nothing; that stored
 * texts stay in place; and that copies and moves keep their texts. The helpers fill each list the
 * same way in every test. Each filled item also gets a text, which store_text copies into the
 * list's own storage.
 */
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "engine_core/draw.hpp"
#include "engine_core/testing/alloc_counter.hpp"

using namespace engine_core::draw;

TEST(RenderList, Defaults) {
    RenderList rl;
    EXPECT_EQ(rl.clear_color, glm::vec4(0.02f, 0.03f, 0.05f, 1.0f));
    EXPECT_EQ(rl.camera.eye, glm::vec3(0, 2, 5));
    EXPECT_EQ(rl.camera.target, glm::vec3(0, 0, 0));
    EXPECT_EQ(rl.camera.up, glm::vec3(0, 1, 0));
    EXPECT_FLOAT_EQ(rl.camera.fovy, 1.0471976f);
    EXPECT_FLOAT_EQ(rl.camera.near, 0.1f);
    EXPECT_FLOAT_EQ(rl.camera.far, 1000.0f);
    EXPECT_EQ(rl.light.color, glm::vec4(1, 1, 1, 1));
    // The light direction is compared within 1e-6 as a unit vector close to the normalized
    // constant, because normalizing leaves rounding that exact equality would reject.
    EXPECT_NEAR(glm::length(rl.light.dir), 1.0f, 1e-6f);
    glm::vec3 expect = glm::normalize(glm::vec3(-0.5f, -1.0f, -0.3f));
    EXPECT_NEAR(glm::distance(rl.light.dir, expect), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(rl.light.ambient, 0.15f);
    EXPECT_EQ(rl.camera2d, glm::vec3(0, 0, 10));
    EXPECT_EQ(rl.binocular, glm::vec3(0, 0, 0));
    EXPECT_EQ(rl.fog.color, glm::vec4(0.6f, 0.65f, 0.7f, 1.0f));
    EXPECT_EQ(rl.fog.density, 0.0f);
    EXPECT_EQ(rl.time, 0.0f);
    EXPECT_TRUE(rl.sprites.empty() && rl.meshes.empty() && rl.texts.empty());
}

// The byte span from pos to the end of uv_max must be 52. Any field inserted between them, or any
// padding, changes the span and fails the test.
TEST(RenderList, SpriteInstanceFieldsAre52Bytes) {
    // pos, size, rot, color, uv_min, uv_max: the sprite pipeline's instance record
    EXPECT_EQ(offsetof(SpriteDraw, uv_max) + sizeof(glm::vec2) - offsetof(SpriteDraw, pos), 52u);
}

namespace {
// A text of `length` bytes that differs for every `i`.
std::string text_of(int i, std::size_t length) {
    // The number prefix makes each text distinct. resize then pads it with one letter, or cuts it
    // if `length` is shorter. For example, text_of(3, 10) is "text 3 " padded with 'd' to "text 3
    // ddd".
    std::string t = "text " + std::to_string(i) + " ";
    t.resize(length, static_cast<char>('a' + i % 26));
    return t;
}

// The texts of fill(), made once so that filling allocates nothing itself.
const std::vector<std::string>& fill_texts() {
    // The static vector is built on the first call. Its allocations come before any
    // AllocationScope is opened, because the warm-up frame calls fill() first.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (int i = 0; i < 100; ++i) t.push_back(text_of(i, 40));
        return t;
    }();
    return texts;
}

void fill(RenderList& rl, int n) {
    for (int i = 0; i < n; ++i) {
        rl.sprites.push_back({});
        rl.point_lights.push_back({});
        rl.meshes.push_back({});
        rl.sprites3d.push_back({});
        rl.particles.push_back({});
        rl.fires.push_back({});
        rl.ui_rects.push_back({});
        // at(i) throws if n exceeds the 100 prepared texts. store_text copies the text into rl, so
        // the draw does not depend on fill_texts() staying alive.
        rl.texts.push_back({rl.store_text(fill_texts().at(i)), 1.0f, 2.0f, glm::vec4(1.0f), 1.0f});
    }
}
}  // namespace

TEST(RenderList, BeginFrameEmptiesListsAndKeepsSettings) {
    RenderList rl;
    fill(rl, 3);
    rl.clear_color = {1, 0, 0, 1};
    rl.time = 7.0f;
    rl.binocular = {0.1f, 2.0f, 1.0f};
    // Only the lists are emptied: the clear colour, time and binocular set above must survive.
    rl.begin_frame();
    EXPECT_TRUE(rl.sprites.empty() && rl.point_lights.empty() && rl.meshes.empty() && rl.sprites3d.empty() &&
                rl.particles.empty() && rl.fires.empty() && rl.ui_rects.empty() && rl.texts.empty());
    EXPECT_EQ(rl.clear_color, glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(rl.time, 7.0f);
    EXPECT_EQ(rl.binocular, glm::vec3(0.1f, 2.0f, 1.0f));
}

// The warm-up frame grows every vector and the text storage to the size later frames need. After
// that, only frame() and begin_frame() are counted; the assertions run outside the counted spans.
TEST(RenderList, SteadyFramesAllocateNothing) {
    // Texts far beyond the small-string size, and one longer than a block.
    const std::string huge = text_of(7, 3 * TextArena::BLOCK_SIZE + 5);
    auto frame = [&](RenderList& rl) {
        fill(rl, 100);
        // `huge` is 3 * BLOCK_SIZE + 5 bytes, so it cannot fit in any single block. It is stored
        // again each frame, so the capacity kept for it must be reused.
        rl.texts.push_back({rl.store_text(huge)});
    };
    RenderList rl;
    frame(rl);  // warm-up frame reaches the steady capacity
    rl.begin_frame();
    std::size_t allocations = 0;
    for (int k = 0; k < 5; ++k) {
        engine_core::testing::AllocationScope allocs;
        frame(rl);
        // The count is taken right after the frame, before the string comparisons below could add
        // anything.
        allocations += allocs.count();
        ASSERT_EQ(rl.texts.size(), 101u);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(rl.texts[i].text, fill_texts()[i]) << i;
        ASSERT_EQ(rl.texts[100].text, huge);
        engine_core::testing::AllocationScope begin;
        rl.begin_frame();
        allocations += begin.count();
    }
    EXPECT_EQ(allocations, 0u);
}

// Stored texts never move while the frame is filled, however much follows.
TEST(RenderList, StoredTextsStayInPlaceWhileTheFrameFills) {
    RenderList rl;
    std::vector<const char*> where;
    for (int i = 0; i < 2000; ++i) {
        // Every 50th text is longer than a block (i = 100 gives BLOCK_SIZE + 100 bytes); the rest
        // run from 8 to 97 bytes (i = 51 gives 59).
        const std::size_t length = i % 50 == 0 ? TextArena::BLOCK_SIZE + i : 8 + i % 90;
        rl.texts.push_back({rl.store_text(text_of(i, length))});
        where.push_back(rl.texts.back().text.data());
    }
    for (int i = 0; i < 2000; ++i) {
        const std::size_t length = i % 50 == 0 ? TextArena::BLOCK_SIZE + i : 8 + i % 90;
        // The address recorded when each text was stored must still hold after all 2000 stores.
        // This shows that later stores never relocate earlier ones.
        ASSERT_EQ(rl.texts[i].text.data(), where[i]) << i;
        ASSERT_EQ(rl.texts[i].text, text_of(i, length)) << i;
    }
    // An empty input yields an empty stored text.
    EXPECT_TRUE(rl.store_text("").empty());
}

TEST(RenderList, CopiesOwnTheirTextsAndMovesKeepThem) {
    RenderList a;
    fill(a, 3);
    a.clear_color = {1, 0, 0, 1};

    // Copy construction and copy assignment both happen while `a` still holds its three texts. The
    // assigned list first drops its own one-item frame.
    RenderList copy = a;
    RenderList assigned;
    fill(assigned, 1);
    assigned = a;
    const char* before_move = a.texts[1].text.data();
    RenderList moved = std::move(a);
    // Moving keeps the text storage itself: the text still starts at the same address.
    EXPECT_EQ(moved.texts[1].text.data(), before_move);

    // The original's storage is reused by a new frame; the copies keep theirs.
    moved.begin_frame();
    // begin_frame() lets moved's storage be reused, and this 120-byte text lands there. The copies
    // below still read their own texts, which shows they do not share that storage.
    moved.texts.push_back({moved.store_text(std::string(120, 'z'))});
    for (const RenderList* rl : {&copy, &assigned}) {
        ASSERT_EQ(rl->texts.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rl->texts[i].text, text_of(i, 40)) << i;
        EXPECT_EQ(rl->clear_color, glm::vec4(1, 0, 0, 1));
    }
    EXPECT_EQ(moved.texts[0].text, std::string(120, 'z'));
}
