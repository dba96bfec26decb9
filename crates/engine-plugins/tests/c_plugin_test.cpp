// Real toolchain output: a plugin written in C, compiled by clang for wasm32.

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "test_support.hpp"

namespace {

TEST(CPlugin, LoadsAndRuns) {
    engine_plugins::PluginHost host(qv_test::TEST_FUEL);
    engine_core::log::Capture cap;
    host.load_plugin("c", qv_test::read_file(qv_test::binary_plugin("c_plugin")));
    ASSERT_EQ(host.plugins.size(), 1u);
    EXPECT_TRUE(cap.contains("INFO engine_plugins: [plugin] c plugin listo"));
    EXPECT_TRUE(cap.contains("INFO engine_plugins: [plugin] sin datos"));
    EXPECT_FALSE(cap.contains("ERROR"));

    qv_test::Frame frame;
    frame.input.set_key(engine_core::input::Key::W, true);
    for (int k = 0; k < 3; ++k) frame.run(host);
    ASSERT_FALSE(host.plugins[0].disabled);

    // The triangle uploaded during init was created after the first update.
    ASSERT_EQ(host.plugins[0].meshes.size(), 1u);
    ASSERT_EQ(frame.assets.meshes.size(), 7u);
    EXPECT_EQ(frame.assets.meshes[6].vertices.size(), 3u);
    EXPECT_EQ(frame.assets.meshes[6].vertices[2].uv, glm::vec2(0, 1));
    EXPECT_EQ(frame.assets.meshes[6].indices, (std::vector<std::uint32_t>{0, 1, 2}));

    const auto& rl = frame.render_list;
    ASSERT_EQ(rl.meshes.size(), 1u);
    EXPECT_EQ(rl.meshes[0].mesh, host.plugins[0].meshes[0]);
    EXPECT_EQ(rl.meshes[0].model[3][0], 3.0f);
    EXPECT_TRUE(rl.meshes[0].emissive);  // W held
    ASSERT_EQ(rl.texts.size(), 1u);
    EXPECT_EQ(rl.texts[0].text, "frame 3");
    EXPECT_EQ(rl.texts[0].x, 70.0f);  // measured by the font double
    EXPECT_EQ(host.plugins[0].store.state().storage.at("frames"), "3");
}

}  // namespace
