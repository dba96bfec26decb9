#include "engine_platform/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_platform {

std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = system_error_text(errno);
        return std::nullopt;
    }
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = system_error_text(errno);
            ::close(fd);
            return std::nullopt;  // a directory fails here with EISDIR
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string system_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

// As many links as the kernel follows in one path lookup.
constexpr int kMaxLinks = 40;

// The file that `path` ends in once symbolic links in its last component
// are followed: a relative link target counts from the link's directory. A
// missing entry ends the chain (a link to a file not made yet); so does any
// other entry than a link. An error number when the links loop.
std::variant<std::filesystem::path, int> final_target(std::filesystem::path path) {
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (links == kMaxLinks) return ELOOP;
        std::error_code ec;
        std::filesystem::path to = std::filesystem::read_symlink(path, ec);
        if (ec) return ec.value();
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
}

}  // namespace

std::optional<std::string> write_file_atomic(const std::filesystem::path& link_or_file, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    // Users keep configuration files as links into a folder of their own: the
    // file the link names is replaced, so the link stays a link.
    auto resolved = final_target(link_or_file);
    if (const int* err = std::get_if<int>(&resolved)) return system_error_text(*err);
    const std::filesystem::path& path = std::get<std::filesystem::path>(resolved);
    // The file's mode survives its replacement (a private file stays private).
    std::optional<mode_t> mode;
    if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = (dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter.fetch_add(1))))
                  .string();
        // 0666 under the process's umask, like an ordinary file creation.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return system_error_text(errno);
    }
    if (fd < 0) return system_error_text(EEXIST);
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return system_error_text(err);
    };
    if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return system_error_text(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return system_error_text(err);
    }
    return std::nullopt;
}

}  // namespace engine_platform
