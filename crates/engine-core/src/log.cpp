/*
 * Sets up logging for the whole process. A State that lives for the whole run holds the level
 * filter and one escaping distributing sink that every logger writes through. That sink feeds the
 * coloured standard-error sink and any test sinks. `get` creates one logger per target on first
 * use, at the level the filter gives that target. `configure` replaces the filter and reapplies
 * levels to every registered logger. `SinkHandle` and `Capture` attach extra sinks for as long as
 * they live.
 */
#include "engine_core/log.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace engine_core::log {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string lower(s);
    // Lower-cases ASCII letters only, without locale, so "WARN" and "Warn" both parse. A word that
    // is not a level gives nullopt.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == "off") return spdlog::level::off;
    if (lower == "error") return spdlog::level::err;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "info") return spdlog::level::info;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "trace") return spdlog::level::trace;
    return std::nullopt;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether `rule` names `target` itself or a module above it.
bool covers(std::string_view rule, std::string_view target) {
    // Example: the rule "engine_render" covers "engine_render" and "engine_render::gpu_assets" but
    // not "engine_renderer", because the rest must start with "::".
    if (target.size() < rule.size() || target.substr(0, rule.size()) != rule) return false;
    return target.size() == rule.size() || target.substr(rule.size(), 2) == "::";
}

// Hands every message on with its control characters escaped, so that no
// text from outside (a plugin's, a file name, a library's error) can end a
// line and forge the next one. The sinks behind it add their own colours.
class OneLineSink final : public spdlog::sinks::dist_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        // Printable ASCII, the usual case, passes without a copy.
        if (printable_ascii(payload)) {
            dist_sink::sink_it_(msg);
            return;
        }
        // `safe` must outlive the call below, because `copy.payload` points into it.
        const std::string safe = one_line(payload);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(safe.data(), safe.size());
        dist_sink::sink_it_(copy);
    }
};

// Everything the logging facility shares: one distributing sink in front of
// the standard-error sink and any test sinks, and the active filter.
struct State {
    // Guards filter changes and logger creation.
    std::mutex mutex;
    Filter filter = Filter::parse(DEFAULT_FILTER);
    // Every logger is created on this one sink, so escaping and test sinks apply to all targets.
    std::shared_ptr<OneLineSink> dist = std::make_shared<OneLineSink>();
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> err;

    State() {
        err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
        dist->add_sink(err);
        // Set after the standard-error sink is added, so the pattern reaches it through the
        // distributing sink.
        dist->set_pattern("[%H:%M:%S.%e %^%l%$ %n] %v");
    }
};

// Built on the first call; function-local static initialisation is thread-safe.
State& state() {
    static State* s = new State();  // never destroyed: loggers may log during exit
    return *s;
}

}  // namespace

Filter Filter::parse(std::string_view spec) {
    Filter f;
    // Example: "warn, engine_plugins=info,,foo" gives default warn, a rule engine_plugins=info and
    // a rule foo=trace; the empty part between the commas is skipped. A later bare level replaces
    // an earlier one.
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto lvl = parse_level(part)) {
                f.default_level_ = *lvl;
            } else {
                // A bare word that is not a level enables every level for that target.
                f.rules_.emplace_back(std::string(part), spdlog::level::trace);
            }
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        if (target.empty() || !lvl) continue;  // malformed directive: skipped
        f.rules_.emplace_back(std::string(target), *lvl);
    }
    return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    // The longest covering rule wins. With >=, a later rule for the same target replaces an
    // earlier one. Example: rules engine=info and engine::gpu=debug give "engine::gpu::x" debug.
    // With no covering rule the default level stays.
    std::size_t best_len = 0;
    bool found = false;
    auto level = default_level_;
    for (const auto& [rule, lvl] : rules_) {
        if (covers(rule, target) && (!found || rule.size() >= best_len)) {
            best_len = rule.size();
            level = lvl;
            found = true;
        }
    }
    return level;
}

ColorStyle parse_color_style(std::optional<std::string_view> value) {
    if (value && *value == "never") return ColorStyle::Never;
    if (value && *value == "always") return ColorStyle::Always;
    // Any other text, or no value at all, means automatic.
    return ColorStyle::Auto;
}

void configure(const Filter& filter, ColorStyle style) {
    State& s = state();
    // Held so that a concurrent `get` never reads the filter while it is being replaced.
    std::lock_guard lock(s.mutex);
    s.filter = filter;
    s.err->set_color_mode(style == ColorStyle::Always  ? spdlog::color_mode::always
                          : style == ColorStyle::Never ? spdlog::color_mode::never
                                                       : spdlog::color_mode::automatic);
    // This reaches the loggers already registered; later ones read the new filter in `get`.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->set_level(s.filter.level_for(l->name()));
    });
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    State& s = state();
    std::string name(target);
    // Fast path without the lock. The second lookup below, under the lock, lets only one of two
    // racing callers create and register the target.
    if (auto existing = spdlog::get(name)) return existing;
    std::lock_guard lock(s.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, s.dist);
    logger->set_level(s.filter.level_for(name));
    // Flushes after every message at or above trace, that is every line that passes the level.
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

// Attaches to the distributing sink, so the sink sees escaped lines of every target.
SinkHandle::SinkHandle(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
    state().dist->add_sink(sink_);
}

SinkHandle::~SinkHandle() { state().dist->remove_sink(sink_); }

namespace {

// base_sink takes `mutex_` around `sink_it_`, and `snapshot` and `reset` take the same mutex, so
// reading never races with logging.
class LinesSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line;
        switch (msg.level) {
            case spdlog::level::err: line = "ERROR "; break;
            case spdlog::level::warn: line = "WARN "; break;
            case spdlog::level::info: line = "INFO "; break;
            case spdlog::level::debug: line = "DEBUG "; break;
            case spdlog::level::trace: line = "TRACE "; break;
            // Critical, off and any other level fall here.
            default: line = "LOG "; break;
        }
        line.append(msg.logger_name.begin(), msg.logger_name.end());
        line += ": ";
        // The raw payload, already escaped by the distributing sink in front; the pattern is not
        // applied.
        line.append(msg.payload.begin(), msg.payload.end());
        lines_.push_back(std::move(line));
    }
    // Lines are kept in memory, so there is nothing to flush.
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

}  // namespace

// Member order matters: the sink exists before the handle attaches it, and the handle, destroyed
// first, detaches it before the sink is released.
struct Capture::Impl {
    std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
    SinkHandle handle{sink};
};

Capture::Capture() : impl_(std::make_unique<Impl>()) {}
Capture::~Capture() = default;

std::vector<std::string> Capture::lines() const { return impl_->sink->snapshot(); }

bool Capture::contains(std::string_view fragment) const {
    // Scans a copied snapshot, so lines logged meanwhile do not disturb the loop.
    for (const auto& l : lines())
        if (l.find(fragment) != std::string::npos) return true;
    return false;
}

void Capture::clear() { impl_->sink->reset(); }

}  // namespace engine_core::log
