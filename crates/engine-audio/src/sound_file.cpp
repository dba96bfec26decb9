#include "sound_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

std::string too_big(std::int64_t size) {
    return fmt::format("archivo demasiado grande ({} bytes; máximo {})", size, kMaxSoundFileBytes);
}

// Whether a `..` of the name climbs above the directory the name starts
// from, judged on the text alone, so that nothing outside is even looked up.
bool climbs_out(std::string_view name) {
    int depth = 0;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            ++depth;
        } else if (--depth < 0) {
            return true;
        }
    }
    return false;
}

// The canonical path (links resolved), or the errno of the failure.
std::variant<std::string, int> canonical(const char* path) {
    char* p = ::realpath(path, nullptr);
    if (!p) return errno;
    std::string s(p);
    std::free(p);
    return s;
}

bool inside(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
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
// that grows while it is read is caught too.
Result read_all(int fd, std::int64_t size_hint) {
    Bytes bytes(static_cast<std::size_t>(size_hint));
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (static_cast<std::int64_t>(got) > kMaxSoundFileBytes) {
                struct stat st {};
                return too_big(::fstat(fd, &st) == 0 ? std::max<std::int64_t>(st.st_size, got)
                                                     : static_cast<std::int64_t>(got));
            }
            bytes.resize(std::min<std::size_t>(got + 65536, kMaxSoundFileBytes + 1));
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
}

}  // namespace

Result read_sound_file(const std::string& name) {
    // A name with a NUL byte cannot be a path; opening its prefix would read
    // some other file.
    if (name.find('\0') != std::string::npos) return system_text(EINVAL);
    if (!name.empty() && name.front() == '/') return std::string("ruta absoluta");
    if (climbs_out(name)) return std::string(kOutside);

    auto root = canonical(".");
    if (auto* code = std::get_if<int>(&root)) return system_text(*code);
    auto path = canonical(name.c_str());
    if (auto* code = std::get_if<int>(&path)) return system_text(*code);
    const std::string& resolved = std::get<std::string>(path);
    if (!inside(resolved, std::get<std::string>(root))) return std::string(kOutside);

    // Looked at before opening: opening a FIFO or a device can block or do
    // something of its own.
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return system_text(errno);
    if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);

    // The resolved path has no links left. If something else was put in its
    // place since, O_NOFOLLOW refuses a link and O_NONBLOCK keeps a FIFO from
    // blocking; the descriptor's own status below decides what is read.
    const Fd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return system_text(errno);
    if (::fstat(fd.get(), &st) != 0) return system_text(errno);
    if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
    if (st.st_size > kMaxSoundFileBytes) return too_big(st.st_size);
    return read_all(fd.get(), st.st_size);
}

}  // namespace engine_audio
