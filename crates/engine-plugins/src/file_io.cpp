/*
 * Reads files into strings through POSIX calls, checks text for valid UTF-8 and quotes text for
 * messages. read_whole_file and read_regular_file open the file and pass the descriptor to
 * read_open_file. That helper reads 64 KiB chunks until end of file and closes the descriptor on
 * every path. read_regular_file first rejects anything that is not a regular file or whose stat
 * size exceeds the limit. Each reader returns false on failure and puts the reason in error.
 */
#include "file_io.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine_plugins/guest_memory.hpp"

namespace engine_plugins {

namespace {

bool read_open_file(int fd, std::uint64_t max_bytes, std::string& out, std::string& error) {
    char buf[65536];
    for (;;) {
        // The limit is checked before each read, so a file that grew after fstat is still caught.
        // With a limit of 10, a read that brings out to 12 bytes fails on the next pass.
        if (out.size() > max_bytes) {
            error = fmt::format("the file is larger than the limit of {} bytes", max_bytes);
            ::close(fd);
            return false;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            error = std::system_category().message(errno);
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

bool read_whole_file(const std::filesystem::path& path, std::string& out, std::string& error) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::system_category().message(errno);
        return false;
    }
    // UINT64_MAX means no limit, since out.size() can never exceed it.
    return read_open_file(fd, UINT64_MAX, out, error);
}

bool read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& out,
                       std::string& error) {
    out.clear();
    // Non-blocking, so that opening a pipe with no writer does not wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = std::system_category().message(errno);
        return false;
    }
    struct stat st {};
    // fstat on the open descriptor checks the same file that is then read.
    if (::fstat(fd, &st) != 0) {
        error = std::system_category().message(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        error = fmt::format("the file is {} bytes, more than the limit of {} bytes", st.st_size, max_bytes);
        ::close(fd);
        return false;
    }
    // Reserves the stat size up front so a file that keeps that size is not reallocated while it
    // is read.
    out.reserve(static_cast<std::size_t>(st.st_size));
    return read_open_file(fd, max_bytes, out, error);
}

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // This is true exactly when lossy decoding leaves the bytes unchanged.
    return decode_utf8_lossy(std::span<const std::uint8_t>(bytes, text.size())) == text;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace engine_plugins
