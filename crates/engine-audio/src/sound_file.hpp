#pragma once

// Reading a sound's file by its name, kept inside the assets root.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace engine_audio {

// Sound files above this size are refused before anything is read.
inline constexpr std::int64_t kMaxSoundFileBytes = std::int64_t{64} << 20;

// The bytes of the sound named `name`: a path relative to the working
// directory, which is the assets root. Names that are absolute, that climb
// out with `..`, or that resolve (links included) outside the root are
// refused, as are files that are not regular files and files above the size
// limit. The error is a reason in Spanish or the system's text.
std::variant<std::vector<std::uint8_t>, std::string> read_sound_file(const std::string& name);

}  // namespace engine_audio
