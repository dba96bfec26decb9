#pragma once

// Reading a sound's file by its name, a path inside the assets root.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace engine_audio {

// The largest file that can hold a WAV: the RIFF header's size field has 32
// bits and counts the bytes after the header's first eight. Larger files are
// refused before anything is read.
inline constexpr std::uint64_t kMaxSoundFileBytes = 8 + std::uint64_t{UINT32_MAX};

// The bytes of the sound named `name`, a path relative to the working
// directory, which is the assets root. The name is judged as text: an
// absolute name, or one whose `..` climbs above the root once `.` and `..`
// are resolved, is refused before anything is looked up. The file is then
// opened by the resolved name, following the symbolic links the user keeps
// under the root wherever they lead, and read only when it is a regular file
// no larger than a WAV can be. The error is a reason in Spanish or the
// system's text.
std::variant<std::vector<std::uint8_t>, std::string> read_sound_file(const std::string& name);

}  // namespace engine_audio
