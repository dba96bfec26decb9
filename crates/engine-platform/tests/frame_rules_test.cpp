/*
 * Checks the frame-level rules: the fixed-step accumulator, the size and settle filter for raw
 * mouse motion, how App treats device and window events before the runtime exists, and how
 * close_pending looks into SDL's queue. The free functions are called directly, and App is built
 * with null runtime parts.
 */
#include <gtest/gtest.h>

#include <functional>

#include <SDL2/SDL.h>

#include "engine_platform/app.hpp"
#include "engine_platform/sdl_events.hpp"

using engine_platform::accepts_raw_motion;
using engine_platform::advance_fixed_steps;

TEST(FixedStep, AccumulatorCases) {
    struct Case {
        float start, dt, fixed_dt;
        std::uint32_t steps;
        float left;
    };
    // Each row is traced against a cap of 8 steps. A 1 s frame counts as 0.25 s, which is 15 steps
    // at 1/60, capped to 8 with 0.25-8/60 left over. A frame of exactly 1/60 gives one step and
    // leaves 0. A frame of 0.01 gives no step. A start of 0.01 plus a frame of 0.01 gives 0.02,
    // one step. A frame of 0.11 at 1/30 gives 3 steps and leaves 0.01. A negative dt takes no step
    // and leaves the accumulator negative.
    const Case cases[] = {
        {0.0f, 1.0f, 1.0f / 60.0f, 8, 0.25f - 8.0f / 60.0f},  // a long frame counts 0.25 s at most
        {0.0f, 1.0f / 60.0f, 1.0f / 60.0f, 1, 0.0f},
        {0.0f, 0.01f, 1.0f / 60.0f, 0, 0.01f},
        {0.01f, 0.01f, 1.0f / 60.0f, 1, 0.02f - 1.0f / 60.0f},
        {0.0f, 0.11f, 1.0f / 30.0f, 3, 0.01f},
        {0.0f, -0.5f, 1.0f / 60.0f, 0, -0.5f},
    };
    for (const Case& c : cases) {
        float acc = c.start;
        EXPECT_EQ(advance_fixed_steps(acc, c.dt, c.fixed_dt, 8), c.steps) << c.dt;
        EXPECT_NEAR(acc, c.left, 1e-5f) << c.dt;
    }
    float acc = 0.0f;
    advance_fixed_steps(acc, 1.0f, 1.0f / 60.0f, 8);
    // The leftover 0.25-8/60 equals 7/60, which is exactly 7 fixed steps.
    EXPECT_NEAR(acc / (1.0f / 60.0f), 7.0f, 1e-3f);  // the fraction handed to the game
}

TEST(RawMotion, SizeAndSettleRules) {
    // A motion of 400 on either axis and in either sign is accepted, 401 is rejected, and any
    // non-zero settle count rejects the motion regardless of its size.
    EXPECT_TRUE(accepts_raw_motion(400.0, -400.0, 0));
    EXPECT_FALSE(accepts_raw_motion(401.0, 0.0, 0));
    EXPECT_FALSE(accepts_raw_motion(0.0, -401.0, 0));
    EXPECT_FALSE(accepts_raw_motion(1.0, 1.0, 1));
    EXPECT_FALSE(accepts_raw_motion(1.0, 1.0, 2));
}

TEST(RawMotion, DeviceEventsCountBeforeTheRuntimeExists) {
    engine_platform::Config cfg;
    cfg.rate = 30.0f;
    engine_platform::App app(cfg, nullptr, nullptr);
    // fixed_dt is derived from the rate: 30 per second gives 1/30.
    EXPECT_FLOAT_EQ(app.fixed_dt, 1.0f / 30.0f);
    EXPECT_EQ(app.locale, "en");
    app.device_event({engine_platform::DeviceEvent::Kind::MouseMotion, 3.0, -4.0});
    // One axis over the limit drops the whole event, so the delta stays at (3, -4).
    app.device_event({engine_platform::DeviceEvent::Kind::MouseMotion, 401.0, 1.0});  // dropped whole
    EXPECT_EQ(app.input.mouse_delta, glm::vec2(3.0f, -4.0f));
    app.grab_settle = 1;
    app.device_event({engine_platform::DeviceEvent::Kind::MouseMotion, 1.0, 1.0});
    EXPECT_EQ(app.input.mouse_delta, glm::vec2(3.0f, -4.0f));
    // window events before the first resume are dropped
    engine_platform::EventLoop loop;
    engine_platform::WindowEvent close;
    close.kind = engine_platform::WindowEvent::Kind::CloseRequested;
    // A close request that arrives before the first resume does not make the loop exit.
    app.window_event(loop, close);
    EXPECT_FALSE(loop.exiting());
}


// A frame asks whether a close waits without taking events out of the queue:
// the event loop still sees every one of them, in order.
TEST(ClosePending, SeesTheWindowsCloseAndSdlsQuitAndTakesNothing) {
    // Only the events subsystem is needed to push and peek events.
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    auto push_window = [](std::uint8_t what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = what;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    };
    auto push_key = [] {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.scancode = SDL_SCANCODE_A;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    };
    struct Case {
        const char* name;
        std::function<void()> push;
        bool pending;
        int queued;
    };
    // Each case lists what it pushes, the expected answer, and how many events must still be
    // queued afterwards.
    const Case cases[] = {
        {"nothing", [] {}, false, 0},
        {"a key and a resize", [&] { push_key(); push_window(SDL_WINDOWEVENT_SIZE_CHANGED); }, false, 2},
        {"the window's close behind a key",
         [&] { push_key(); push_window(SDL_WINDOWEVENT_FOCUS_LOST); push_window(SDL_WINDOWEVENT_CLOSE); }, true, 3},
        {"SDL's quit",
         [] {
             SDL_Event e{};
             e.type = SDL_QUIT;
             SDL_PushEvent(&e);
         },
         true, 1},
    };
    for (const Case& c : cases) {
        // The queue is flushed between cases, so each case starts empty.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        c.push();
        EXPECT_EQ(engine_platform::close_pending(), c.pending) << c.name;
        // Asking twice gives the same answer, which shows the first call took nothing out of the
        // queue.
        EXPECT_EQ(engine_platform::close_pending(), c.pending) << c.name << ": asked again";
        // A null buffer with SDL_PEEKEVENT counts the queued events without removing them.
        EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), c.queued) << c.name;
    }
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_Quit();
}
