#include "sound_file.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace engine_audio {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Result = std::variant<Bytes, std::string>;

std::string system_text(int code) { return std::system_category().message(code); }

const char* const kOutside = "fuera de la raíz de recursos";
const char* const kNotRegular = "no es un archivo regular";

std::string too_big(std::uint64_t size) {
    return fmt::format("archivo demasiado grande ({} bytes; máximo {})", size, kMaxSoundFileBytes);
}

// The name with its empty parts, `.` and `..` resolved as text ("." for the
// root itself, an empty name stays empty), or none when a `..` climbs above
// the root. Names come from plugins, so nothing on disk is consulted: a
// `..` after a linked folder goes back to the name's own folder, never to
// the link target's parent.
std::optional<std::string> resolved_name(std::string_view name) {
    if (name.empty()) return std::string();
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            parts.push_back(part);
        } else if (parts.empty()) {
            return std::nullopt;
        } else {
            parts.pop_back();
        }
    }
    if (parts.empty()) return ".";
    std::string out(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) (out += '/') += parts[i];
    return out;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads to the end, but never more than one byte past the limit: a file
// that grows while it is read is caught too. Memory that cannot be had
// fails the read like any other error.
Result read_all(int fd, std::uint64_t size_hint) {
    try {
        Bytes bytes(static_cast<std::size_t>(size_hint));
        std::size_t got = 0;
        for (;;) {
            if (got == bytes.size()) {
                if (got > kMaxSoundFileBytes) {
                    struct stat st {};
                    const std::uint64_t now = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
                    return too_big(std::max<std::uint64_t>(now, got));
                }
                bytes.resize(std::min<std::uint64_t>(got + 65536, kMaxSoundFileBytes + 1));
            }
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return system_text(errno);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    } catch (const std::bad_alloc&) {
        return system_text(ENOMEM);
    }
}

}  // namespace

Result read_sound_file(const std::string& name) {
    // A name with a NUL byte cannot be a path; opening its prefix would read
    // some other file.
    if (name.find('\0') != std::string::npos) return system_text(EINVAL);
    if (!name.empty() && name.front() == '/') return std::string("ruta absoluta");
    const std::optional<std::string> path = resolved_name(name);
    if (!path) return std::string(kOutside);

    // Non-blocking, so that a FIFO without a writer does not hold the open;
    // the open descriptor's own status then decides whether anything is
    // read, so a FIFO or a device is never read from.
    const Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return system_text(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_text(errno);
    if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxSoundFileBytes) return too_big(size);
    return read_all(fd.get(), size);
}

}  // namespace engine_audio
