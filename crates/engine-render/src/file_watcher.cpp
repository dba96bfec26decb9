/*
 * Watches directories through Linux inotify on a background thread and passes each change to a
 * handler as a WatchEvent, or passes a WatchError when watching stops. create opens a nonblocking
 * inotify descriptor and an eventfd, then starts the thread running Impl::run, which polls both
 * descriptors. watch adds a directory and records its watch descriptor in dirs under the mutex.
 * dispatch later reads dirs to turn each record's descriptor and name back into a path. Destroying
 * the watcher writes the eventfd to end the poll loop, joins the thread, then closes both
 * descriptors. The handler always runs on the watcher thread.
 */
#include "engine_render/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace engine_render::gpu_assets {

namespace {

// The events requested for every watched directory. The kernel delivers IN_IGNORED and
// IN_Q_OVERFLOW without being asked, which is why classify and dispatch handle those bits as well.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE;

// std::strerror is not safe on two threads; the error category is.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// What an inotify mask means for the watcher's users; nullopt for the
// bookkeeping records that carry no change.
std::optional<std::pair<EventKind, ModifyKind>> classify(std::uint32_t mask) {
    // The first matching test wins. A mask such as IN_CREATE plus IN_ISDIR still gives Create.
    // Only a mask with none of these bits reaches Other.
    if (mask & IN_CREATE) return std::pair{EventKind::Create, ModifyKind::Any};
    if (mask & IN_MODIFY) return std::pair{EventKind::Modify, ModifyKind::Data};
    if (mask & IN_ATTRIB) return std::pair{EventKind::Modify, ModifyKind::Metadata};
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return std::pair{EventKind::Modify, ModifyKind::Name};
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return std::pair{EventKind::Remove, ModifyKind::Any};
    if (mask & IN_CLOSE_WRITE) return std::pair{EventKind::Access, ModifyKind::Any};
    if (mask & IN_IGNORED) return std::nullopt;
    return std::pair{EventKind::Other, ModifyKind::Any};
}

}  // namespace

// Reached through the FileWatcher's unique_ptr, so moving the watcher leaves this object at the
// address the thread captured.
struct FileWatcher::Impl {
    int inotify_fd = -1;
    int wake_fd = -1;  // written once to stop the thread
    EventHandler handler;
    std::mutex mutex;  // guards dirs: the main thread adds, the watcher thread reads
    std::unordered_map<int, std::filesystem::path> dirs;
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            // A failed write leaves nothing to do but wait: the counter is
            // only ever written here, so it cannot be full.
            [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
            // The join comes before the descriptors are closed, so the thread never polls or reads
            // a closed descriptor.
            thread.join();
        }
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void run() {
        // The buffer is aligned for inotify_event, and each header is still copied out with
        // memcpy, because records after the first start at offsets that depend on name lengths.
        alignas(inotify_event) char buffer[16 * 1024];
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                handler(WatchError{errno_text(errno)});
                return;
            }
            // The wake descriptor is checked first, so shutdown wins even when inotify records are
            // still pending. Those records are dropped.
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                handler(WatchError{"inotify descriptor failed"});
                return;
            }
            if (!(fds[0].revents & POLLIN)) continue;
            // The descriptor is nonblocking, so a read that finds nothing gives EAGAIN and the
            // loop goes back to poll instead of blocking.
            ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                handler(WatchError{errno_text(errno)});
                return;
            }
            dispatch(buffer, static_cast<std::size_t>(n));
        }
    }

    void dispatch(const char* buffer, std::size_t size) {
        std::size_t at = 0;
        // Records are laid end to end. Each is a header followed by len bytes of NUL-padded name,
        // and the loop stops when a full header no longer fits.
        while (at + sizeof(inotify_event) <= size) {
            inotify_event header;
            std::memcpy(&header, buffer + at, sizeof header);
            const char* name = buffer + at + sizeof(inotify_event);
            // strnlen trims the padding. With len 16 and the name "a.png", name_len is 5.
            std::size_t name_len = header.len == 0 ? 0 : ::strnlen(name, header.len);
            at += sizeof(inotify_event) + header.len;

            // The overflow record has no directory behind it. The error is reported, but the loop
            // and the thread carry on.
            if (header.mask & IN_Q_OVERFLOW) {
                handler(WatchError{"inotify event queue overflowed; changes were lost"});
                continue;
            }
            std::filesystem::path dir;
            {
                std::lock_guard lock(mutex);
                auto it = dirs.find(header.wd);
                // Records for a descriptor not in dirs are dropped, for example those still queued
                // after an IN_IGNORED removed it.
                if (it == dirs.end()) continue;
                dir = it->second;
                // IN_IGNORED means the kernel dropped the watch, so the entry goes too. The path
                // was copied first because erasing it frees the descriptor number for a later
                // watch.
                if (header.mask & IN_IGNORED) dirs.erase(it);
            }
            auto kind = classify(header.mask);
            if (!kind) continue;
            WatchEvent event;
            event.kind = kind->first;
            event.modify = kind->second;
            // An empty name means the record concerns the watched directory itself, as with
            // IN_DELETE_SELF, so the event path is the directory.
            event.paths.push_back(name_len == 0 ? dir : dir / std::string_view(name, name_len));
            // The lock was released before this call, so a handler that calls watch does not
            // deadlock on the mutex.
            handler(std::move(event));
        }
    }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::FileWatcher(FileWatcher&&) noexcept = default;
FileWatcher& FileWatcher::operator=(FileWatcher&&) noexcept = default;
FileWatcher::~FileWatcher() = default;

// Each failure sets error and returns nullopt. The Impl destructor then closes whichever
// descriptors were opened, since both start at -1. The thread starts last, so it only ever sees
// valid descriptors.
std::optional<FileWatcher> FileWatcher::create(EventHandler handler, std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) {
        error = errno_text(errno);
        return std::nullopt;
    }
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->wake_fd < 0) {
        error = errno_text(errno);
        return std::nullopt;
    }
    try {
        impl->thread = std::thread([p = impl.get()] { p->run(); });
    } catch (const std::system_error& e) {
        error = e.what();
        return std::nullopt;
    }
    return FileWatcher(std::move(impl));
}

std::optional<std::string> FileWatcher::watch(const std::filesystem::path& directory) {
    std::lock_guard lock(impl_->mutex);
    // The lock is held across the kernel call, so dispatch waits until dirs holds the new
    // descriptor before looking up its first records. IN_ONLYDIR makes a path that is not a
    // directory fail.
    int wd = ::inotify_add_watch(impl_->inotify_fd, directory.c_str(), WATCH_MASK | IN_ONLYDIR);
    if (wd < 0) return errno_text(errno);
    // Watching the same directory twice gives the same descriptor back, and the entry is simply
    // overwritten.
    impl_->dirs[wd] = directory;
    return std::nullopt;
}

}  // namespace engine_render::gpu_assets
