/*
 * Reads user settings from the environment: the XDG config directory, falling back to ~/.config,
 * and an ordered list of preferred locales with encodings and modifiers stripped.
 */
#include "engine_platform/user_dirs.hpp"

#include <cstdlib>
#include <string_view>

namespace engine_platform {

namespace {
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty variables are treated alike.
    if (!v || !*v) return std::nullopt;
    return std::string_view(v);
}

std::optional<std::string> clean_locale(std::string_view s) {
    // Cuts at the first '.' or '@', so "pt_BR.UTF-8@euro" becomes "pt_BR". "C" and "POSIX" name no
    // language.
    s = s.substr(0, s.find_first_of(".@"));
    if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
    return std::string(s);
}
}  // namespace

std::optional<std::filesystem::path> config_dir() {
    // Relative values are ignored, as the XDG base directory rules require.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') return std::filesystem::path(*xdg);
    if (auto home = env("HOME"); home && home->front() == '/') return std::filesystem::path(*home) / ".config";
    return std::nullopt;
}

std::vector<std::string> preferred_locales() {
    std::vector<std::string> out;
    auto push = [&out](std::string_view s) {
        if (auto c = clean_locale(s)) {
            for (const auto& e : out)
                if (e == *c) return;
            out.push_back(std::move(*c));
        }
    };
    // LANGUAGE is a colon-separated priority list: "de:fr:de" yields de and fr, with duplicates
    // and empty entries dropped. Then the first of LC_ALL, LC_MESSAGES and LANG that is set is
    // appended.
    if (auto language = env("LANGUAGE")) {
        std::string_view rest = *language;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            push(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = env(name)) {
            push(*v);
            break;  // the first one set is the one in force
        }
    }
    return out;
}

}  // namespace engine_platform
