#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace engine_render::gpu_assets {

enum class EventKind : std::uint8_t {
    Access,  // a file opened for writing was closed
    Create,
    Modify,
    Remove,
    Other,
};

enum class ModifyKind : std::uint8_t {
    Any,
    Data,      // content written or truncated
    Metadata,  // permissions, times, owner, links
    Name,      // renamed away from or onto this path
};

struct WatchEvent {
    EventKind kind = EventKind::Other;
    ModifyKind modify = ModifyKind::Any;  // meaningful for EventKind::Modify
    std::vector<std::filesystem::path> paths;
};

// Something went wrong inside the watcher (a failed read, lost events).
struct WatchError {
    std::string message;
};

using WatchResult = std::variant<WatchEvent, WatchError>;

// Called on the watcher's own thread, one event or error at a time.
using EventHandler = std::function<void(WatchResult)>;

// A file-system change watcher on inotify with a thread of its own.
// Directories are watched non-recursively: only their own entries are
// reported. The thread stops when the watcher is destroyed.
class FileWatcher {
public:
    // Starts the watcher; on failure returns nothing and sets `error` to the
    // system's description of the failure.
    static std::optional<FileWatcher> create(EventHandler handler, std::string& error);

    FileWatcher(FileWatcher&&) noexcept;
    FileWatcher& operator=(FileWatcher&&) noexcept;
    ~FileWatcher();

    // Registers a directory. Returns the error text when that fails.
    std::optional<std::string> watch(const std::filesystem::path& directory);

private:
    struct Impl;
    explicit FileWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine_render::gpu_assets
