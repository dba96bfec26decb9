#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine_core/i18n.hpp"
#include "engine_core/time.hpp"

using engine_core::i18n::Locales;
using engine_core::time::Clock;
using namespace std::chrono_literals;

TEST(Clock, TicksAddUpToElapsed) {
    Clock c;
    EXPECT_EQ(c.elapsed(), 0.0f);
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(2ms);
        float dt = c.tick();
        EXPECT_GE(dt, 0.0015f);
        sum += dt;
    }
    EXPECT_GE(c.tick(), 0.0f);  // quick second tick: small, never negative
    EXPECT_NEAR(c.elapsed(), sum, 1e-3f);
    // elapsed reads the last tick, not the clock
    float e = c.elapsed();
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(c.elapsed(), e);
}

TEST(Clock, ExplicitInstants) {
    Clock::Instant t0{};
    Clock c(t0 + 10s);
    EXPECT_FLOAT_EQ(c.tick_at(t0 + 12s + 500ms), 2.5f);
    EXPECT_EQ(c.tick_at(t0 + 11s), 0.0f);  // earlier than the last tick
    EXPECT_FLOAT_EQ(c.elapsed(), 1.0f);
    // a long run: seconds and nanoseconds are converted apart
    EXPECT_FLOAT_EQ(engine_core::time::seconds_f32(100000s + 250ms), 100000.25f);
}

TEST(Locales, LookupWithFallback) {
    Locales l("en");
    EXPECT_EQ(l.t("es", "hello"), "hello");  // empty table
    l.add("en", "hello", "Hello");
    l.add("es", "hello", "Hola");
    l.add("en", "bye", "Bye");
    l.add("es", "only_es", "Solo");
    EXPECT_EQ(l.t("es", "hello"), "Hola");
    EXPECT_EQ(l.t("es", "bye"), "Bye");          // missing in es: fallback
    EXPECT_EQ(l.t("fr", "hello"), "Hello");      // unknown language: fallback
    EXPECT_EQ(l.t("fr", "only_es"), "only_es");  // fallback lacks it: key
    EXPECT_EQ(l.t("es", "nope"), "nope");
    EXPECT_EQ(l.t("ES", "hello"), "Hello");  // case-sensitive
}

TEST(Locales, FallbackLanguageWithoutKeyGivesKey) {
    Locales l("en");
    l.add("en", "a", "A");
    EXPECT_EQ(l.t("en", "b"), "b");
}

TEST(Locales, AddReplacesAndLangsAreSorted) {
    Locales l("en");
    l.add("es", "k", "uno");
    l.add("en", "k", "one");
    l.add("de", "k", "eins");
    l.add("es", "k", "dos");
    EXPECT_EQ(l.t("es", "k"), "dos");
    EXPECT_TRUE(l.has("es"));
    EXPECT_FALSE(l.has("fr"));
    EXPECT_EQ(l.langs(), (std::vector<std::string>{"de", "en", "es"}));
    // byte order: upper case before lower case, non-ASCII last
    l.add("\xc3\xa9s", "k", "x");
    l.add("Zz", "k", "x");
    EXPECT_EQ(l.langs(), (std::vector<std::string>{"Zz", "de", "en", "es", "\xc3\xa9s"}));
}
