#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace engine_core::log {

// A parsed level filter such as "warn,engine_plugins=info". A bare level sets
// the default; "target=level" sets a target and every target below it
// ("engine_render" covers "engine_render::gpu_assets"); a bare target name
// enables everything for it. The most specific rule wins.
class Filter {
public:
    static Filter parse(std::string_view spec);
    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    spdlog::level::level_enum default_level_ = spdlog::level::err;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> rules_;
};

enum class ColorStyle { Auto, Always, Never };
ColorStyle parse_color_style(std::optional<std::string_view> value);

inline constexpr const char* DEFAULT_FILTER = "warn,engine_plugins=info";

// Sets the filter and colour style for all loggers, the existing ones
// included. Later calls replace the earlier settings.
void configure(const Filter& filter, ColorStyle style);

// The text with its control characters written as escapes, so that it stays
// one line: \n, \r and \t, \xNN for the other C0 controls, DEL and bytes
// that are not UTF-8, \u{NN} for C1 controls and the Unicode line and
// paragraph separators. Every logged message goes through it.
std::string one_line(std::string_view text);
// Whether every byte is printable ASCII, which one_line leaves as it is.
bool printable_ascii(std::string_view text);

// The logger of a target (a module path such as "engine_plugins"), created on
// first use with the configured filter. Its lines go to standard error.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds a sink that sees every line of every target, for tests; removed when
// the returned handle is destroyed.
class SinkHandle {
public:
    explicit SinkHandle(std::shared_ptr<spdlog::sinks::sink> sink);
    ~SinkHandle();
    SinkHandle(const SinkHandle&) = delete;
    SinkHandle& operator=(const SinkHandle&) = delete;

private:
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Collects formatted lines "LEVEL target: message" while alive.
class Capture {
public:
    Capture();
    ~Capture();
    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine_core::log
