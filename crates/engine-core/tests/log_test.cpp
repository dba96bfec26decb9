/*
 * Tests log filtering and output. Filter::parse reads a comma-separated default level and
 * target=level rules. level_for applies the most specific rule covering a target, either the
 * target itself or a parent before a :: boundary. parse_color_style maps exact words. configure
 * and Capture show which lines reach the sink and in what form.
 */
#include <gtest/gtest.h>

#include "engine_core/log.hpp"

using engine_core::log::Filter;
namespace lv = spdlog::level;

TEST(LogFilter, TargetRulesCoverTheirSubmodules) {
    struct Case {
        const char* spec;
        const char* target;
        lv::level_enum want;
    };
    // engine_pluginsx is not covered, because only a :: boundary makes a submodule. A bare target
    // name allows every level, and without a default other targets get errors only. Spaces are
    // trimmed and level names ignore case. "=info" and "x=bogus" are dropped, leaving warn.
    const Case cases[] = {
        {"warn,engine_plugins=info", "engine_plugins", lv::info},
        {"warn,engine_plugins=info", "engine_render", lv::warn},
        {"warn,engine_plugins=info", "engine_pluginsx", lv::warn},  // not a submodule
        {"warn,engine_render=info", "engine_render::gpu_assets", lv::info},
        {"info,engine_render=error,engine_render::font=trace", "engine_render::font", lv::trace},
        {"info,engine_render=error,engine_render::font=trace", "engine_render::gpu_assets", lv::err},
        {"engine_audio", "engine_audio", lv::trace},  // bare target: everything
        {"engine_audio", "qv_client", lv::err},       // no default given: errors only
        {"debug", "anything", lv::debug},
        {"off", "engine_plugins", lv::off},
        {" warn , qv_client = INFO ", "qv_client", lv::info},
        {"warn,=info,x=bogus", "x", lv::warn},  // malformed directives are skipped
        {"", "engine_core", lv::err},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.want) << c.spec << " / " << c.target;
}

TEST(LogFilter, ColorStyle) {
    using engine_core::log::ColorStyle;
    using engine_core::log::parse_color_style;
    EXPECT_EQ(parse_color_style("never"), ColorStyle::Never);
    EXPECT_EQ(parse_color_style("always"), ColorStyle::Always);
    EXPECT_EQ(parse_color_style("auto"), ColorStyle::Auto);
    // An unrecognised word such as "NEVER" falls back to Auto, as does a missing value.
    EXPECT_EQ(parse_color_style("NEVER"), ColorStyle::Auto);
    EXPECT_EQ(parse_color_style(std::nullopt), ColorStyle::Auto);
}

TEST(Log, LinesCarryLevelTargetAndMessageThroughTheFilter) {
    engine_core::log::configure(Filter::parse("warn,engine_plugins=info"), engine_core::log::ColorStyle::Never);
    engine_core::log::Capture cap;
    engine_core::log::get("engine_plugins")->info("[plugin] {}", "hola");
    // info for a target under only the warn default is filtered out and never captured.
    engine_core::log::get("engine_render::gpu_assets")->info("hidden");
    engine_core::log::get("engine_render::gpu_assets")->warn("shown {}", 1);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"INFO engine_plugins: [plugin] hola",
                                                     "WARN engine_render::gpu_assets: shown 1"}));
    // reconfiguring applies to loggers that exist already
    engine_core::log::configure(Filter::parse("info"), engine_core::log::ColorStyle::Never);
    cap.clear();
    engine_core::log::get("engine_render::gpu_assets")->info("now shown");
    EXPECT_TRUE(cap.contains("now shown"));
    // Restores the default configuration so the next test starts from it.
    engine_core::log::configure(Filter::parse(engine_core::log::DEFAULT_FILTER), engine_core::log::ColorStyle::Auto);
}
