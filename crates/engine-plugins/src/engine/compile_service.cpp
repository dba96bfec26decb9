/*
 * Compiles modules in a separate child process, driven by a single worker thread. Callers go
 * through the CompileService singleton: submit and prepare queue jobs under the Impl mutex, and
 * run takes them one at a time. For each wake-up, run first sends Forget messages for dropped
 * module keys, then calls perform, which starts the child if needed, sends each module's bytes
 * once per child (tracked in `sent`), sends the compile request and checks the returned image with
 * load_image. exchange does all channel I/O without blocking, under poll, with a watchdog on
 * processor and idle time, and it kills the child when the job is abandoned or the process is
 * stopping.
 */
#include "compile_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "code_loader.hpp"
#include "../sanitizer_build.hpp"
#include "../jit/wire.hpp"

extern char** environ;

namespace engine_plugins::wasm::jit::detail {

// Shared between the caller and the worker thread. done, abandoned and outcome are read and
// written under the Impl mutex, and once done is set nothing writes outcome again.
struct CompileJob {
    std::uint64_t module_key = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> module;
    CompileRequest request;
    std::size_t nfuncs = 0;
    bool prepare_only = false;  // the module is sent, nothing compiled
    bool done = false;
    bool abandoned = false;
    CompileOutcome outcome;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgramName = "qv-wasm-compiler";
// How often the thread looks at its job and its child while it waits.
constexpr int kPollMs = 50;
// What is kept of the child's standard error, for the reason of a failure.
constexpr std::size_t kKeptErrorBytes = 600;

bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// Looks in this order: the configured path, the QV_WASM_COMPILER variable, the directory of the
// running executable, then the build-time path. An empty result means the program was not found.
std::string find_program(const std::string& configured) {
    if (!configured.empty()) return configured;
    if (const char* env = std::getenv("QV_WASM_COMPILER"); env && *env) return env;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        // Keeps the trailing slash, so "/a/b/engine" becomes "/a/b/".
        dir.erase(dir.find_last_of('/') + 1);
        if (executable(dir + kProgramName)) return dir + kProgramName;
    }
#ifdef QV_WASM_COMPILER_BUILD_PATH
    if (executable(QV_WASM_COMPILER_BUILD_PATH)) return QV_WASM_COMPILER_BUILD_PATH;
#endif
    return {};
}


std::string describe_status(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // For signal 9 this gives "KILL", which becomes "(SIGKILL)" in the message.
        const char* name = sigabbrev_np(sig);
        return "the compile process ended with signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    if (WIFEXITED(status)) return "the compile process exited with status " + std::to_string(WEXITSTATUS(status));
    return "the compile process ended";
}

}  // namespace

// Returns 0 whenever the file cannot be read or parsed, including when the process is already
// gone.
double cpu_seconds_of(pid_t pid) {
    // The watchdog asks several times a frame while a compile runs: read
    // into a buffer on the stack, taking nothing from the heap.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat[1024];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) return 0;
    stat[n] = '\0';
    // The name in parentheses may hold spaces and parentheses itself.
    const char* field = std::strrchr(stat, ')');
    if (!field || field[1] != ' ') return 0;
    field += 2;
    // Fields 3..13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) {
        field = std::strchr(field, ' ');
        if (!field) return 0;
        ++field;
    }
    char* end = nullptr;
    const unsigned long long utime = std::strtoull(field, &end, 10);
    // The second strtoull starts where the first one stopped and skips the separating space
    // itself.
    const unsigned long long stime = std::strtoull(end, nullptr, 10);
    // The counts are in clock ticks: 250 ticks at 100 ticks per second give 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct CompileService::Impl {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<CompileJob>> queue;
    std::shared_ptr<CompileJob> running;
    bool compiling = false;  // the child has a compile request of `running`
    // Module keys that forget() has queued, waiting for run to send their Forget messages.
    std::vector<std::uint64_t> forgotten;
    Settings settings;
    bool stopping = false;
    bool started = false;
    std::thread thread;
    // A self-pipe that wakes the thread from poll: poke writes one byte, and the waits drain it.
    // If pipe2 fails both ends stay -1, poke does nothing and poll ignores the negative
    // descriptor.
    int wake[2] = {-1, -1};
    // Atomic because new_module_key takes no lock.
    std::atomic<std::uint64_t> next_key{1};
    // Taken under the mutex in enqueue; perform compares the reply's id against it.
    std::uint64_t next_request = 1;

    // The child, touched by the thread alone (its pid also under the mutex).
    pid_t pid = -1;
    int channel = -1;  // requests out, results in
    int err = -1;      // its standard error
    // Keys of the modules the current child has received. It is cleared whenever a child starts or
    // is dropped.
    std::set<std::uint64_t> sent;
    // The first start is free. After failed_before is set, each new start uses up one of
    // settings.restarts.
    unsigned restarts_used = 0;
    bool failed_before = false;
    std::string error_tail;

    // Called with the mutex held, so the thread starts exactly once, on the first job.
    void start_thread() {
        if (started) return;
        started = true;
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
        thread = std::thread([this] { run(); });
    }

    void enqueue(const std::shared_ptr<CompileJob>& job) {
        std::lock_guard lock(mutex);
        // Once stopping, a job is finished on the spot and never queued, so a caller that waits
        // still sees it done.
        if (stopping) {
            job->done = true;
            job->outcome.failure = "the process is ending";
            return;
        }
        job->request.id = next_request++;
        queue.push_back(job);
        start_thread();
        changed.notify_all();
    }

    void set_compiling(bool value) {
        std::lock_guard lock(mutex);
        compiling = value;
    }

    void poke() {
        if (wake[1] >= 0) {
            const char c = 1;
            [[maybe_unused]] ssize_t r = write(wake[1], &c, 1);
        }
    }

    void run();
    CompileOutcome perform(CompileJob& job);
    bool start_child(std::string* why);
    void kill_child();
    // Kills the child, waits for it and closes its channels; its status.
    int end_child();
    // Forgets a child that is gone.
    void drop_child();
    // Reaps a child whose end was seen; the reason it ended.
    std::string reap_child();
    enum class Io { Done, Ended, Abandoned, Failed };
    // Writes `out`, then, when `reply` is given, reads one message into it.
    Io exchange(const std::vector<std::uint8_t>& out, std::vector<std::uint8_t>* reply, CompileJob* job,
                std::string* why);
    void read_errors();
    // A null job checks only for shutdown, which is how the Forget messages call exchange.
    bool wanted(const CompileJob* job) {
        std::lock_guard lock(mutex);
        return !stopping && !(job && job->abandoned);
    }
};

CompileService::CompileService() : impl_(new Impl) {}

CompileService& CompileService::instance() {
    // Never destroyed: modules may go after every static object. The child
    // is killed and the thread ended when the process exits.
    static CompileService* service = [] {
        auto* s = new CompileService();
        // Order matters: stopping is set and the child killed under the lock, then both the
        // condition variable and the poll are woken so the thread notices, and only then is it
        // joined.
        std::atexit([] {
            Impl& I = *instance().impl_;
            {
                std::lock_guard lock(I.mutex);
                I.stopping = true;
                if (I.pid > 0) kill(I.pid, SIGKILL);
            }
            I.changed.notify_all();
            I.poke();
            if (I.thread.joinable()) I.thread.join();
        });
        return s;
    }();
    return *service;
}

std::uint64_t CompileService::new_module_key() { return impl_->next_key.fetch_add(1); }

std::shared_ptr<CompileJob> CompileService::submit(std::uint64_t module_key,
                                                   std::shared_ptr<const std::vector<std::uint8_t>> module,
                                                   CompileRequest request, std::size_t nfuncs) {
    auto job = std::make_shared<CompileJob>();
    job->module_key = module_key;
    job->module = std::move(module);
    job->request = std::move(request);
    // The request names the module by key, matching the key sent with the module's bytes.
    job->request.module = module_key;
    job->nfuncs = nfuncs;
    impl_->enqueue(job);
    return job;
}

// Returns no handle: the job only sends the module so that later compiles can skip that step.
void CompileService::prepare(std::uint64_t module_key, std::shared_ptr<const std::vector<std::uint8_t>> module) {
    auto job = std::make_shared<CompileJob>();
    job->module_key = module_key;
    job->module = std::move(module);
    job->prepare_only = true;
    impl_->enqueue(job);
}

bool CompileService::done(const CompileJob& job) const {
    std::lock_guard lock(impl_->mutex);
    return job.done;
}

// The reference stays valid and unchanged once done is set, because neither run nor abandon writes
// outcome after that.
const CompileOutcome& CompileService::outcome(const CompileJob& job) const {
    std::lock_guard lock(impl_->mutex);
    return job.outcome;
}

void CompileService::wait(CompileJob& job) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return job.done; });
}

// A queued job is removed and finished here. A running job is only marked: its exchange sees
// wanted() turn false, and poke cuts the current poll short.
void CompileService::abandon(CompileJob& job) {
    std::lock_guard lock(impl_->mutex);
    if (job.done || job.abandoned) return;
    job.abandoned = true;
    auto& q = impl_->queue;
    const auto it = std::find_if(q.begin(), q.end(), [&](const auto& j) { return j.get() == &job; });
    if (it != q.end()) {
        q.erase(it);
        job.done = true;
        job.outcome.failure = "the compile was abandoned";
        impl_->changed.notify_all();
        return;
    }
    // Running: the thread kills its child at once.
    impl_->poke();
}

void CompileService::forget(std::uint64_t module_key) {
    std::lock_guard lock(impl_->mutex);
    // Before the thread starts, no child can hold the module, so there is nothing to forget.
    if (!impl_->started || impl_->stopping) return;
    impl_->forgotten.push_back(module_key);
    impl_->changed.notify_all();
}

void CompileService::configure(const Settings& settings) {
    std::lock_guard lock(impl_->mutex);
    impl_->settings = settings;
    // New settings also restore the full restart budget.
    impl_->restarts_used = 0;
    impl_->failed_before = false;
}

CompileService::Settings CompileService::settings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->settings;
}

pid_t CompileService::child() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pid;
}

pid_t CompileService::compiling_child() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->compiling ? impl_->pid : -1;
}

bool CompileService::idle() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->queue.empty() && !impl_->running;
}

// The lock is released during all child I/O, so callers can submit, abandon or forget meanwhile.
// Forgotten keys are handled on every wake-up, even when no job is queued.
void CompileService::Impl::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [&] { return stopping || !queue.empty() || !forgotten.empty(); });
        if (stopping) break;
        std::vector<std::uint64_t> forget = std::move(forgotten);
        forgotten.clear();
        std::shared_ptr<CompileJob> job;
        if (!queue.empty()) {
            job = queue.front();
            queue.pop_front();
            running = job;
        }
        lock.unlock();
        for (std::uint64_t key : forget) {
            // erase returns 0 for a key this child never received, and that key is skipped.
            if (pid <= 0 || !sent.erase(key)) continue;
            std::vector<std::uint8_t> msg(kHeaderBytes);
            WireWriter(msg).u64(key);
            encode_header(MessageKind::Forget, msg.size() - kHeaderBytes, msg.data());
            std::string why;
            // A child whose Forget failed is killed, so the next job gets a fresh one with an
            // empty `sent`.
            if (exchange(msg, nullptr, nullptr, &why) != Io::Done) kill_child();
        }
        CompileOutcome out;
        if (job) out = perform(*job);
        lock.lock();
        // Outcome and done are published together under the lock, and the notify wakes wait().
        if (job) {
            job->outcome = std::move(out);
            job->done = true;
            running.reset();
            changed.notify_all();
        }
    }
    lock.unlock();
    kill_child();
}

bool CompileService::Impl::start_child(std::string* why) {
    Settings s;
    {
        std::lock_guard lock(mutex);
        s = settings;
    }
    // A missing program does not set failed_before; only spawn failures and failed children do.
    if (failed_before) {
        if (restarts_used >= s.restarts) {
            *why = "the compile process failed too often to be started again";
            return false;
        }
        ++restarts_used;
    }
    const std::string program = find_program(s.program);
    if (program.empty()) {
        *why = std::string("the compiler ") + kProgramName + " was not found";
        return false;
    }
    int sv[2];
    int ep[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *why = "no channel to the compile process";
        return false;
    }
    if (pipe2(ep, O_CLOEXEC) != 0) {
        close(sv[0]);
        close(sv[1]);
        *why = "no channel to the compile process";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads requests from and writes results to the same socket end, duplicated onto
    // standard input and output, while its standard error goes to its own pipe.
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ep[1], 2);
    // Nothing of ours but these three.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default handlers for every signal keep the child from inheriting this
    // process's blocked or ignored signals.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string parent = "--parent=" + std::to_string(getpid());
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(parent.c_str()), nullptr};
    pid_t child = -1;
    const int rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Closing our copies of the child's ends lets a read see end of file once the child is gone.
    close(sv[1]);
    close(ep[1]);
    if (rc != 0) {
        close(sv[0]);
        close(ep[0]);
        *why = "the compile process could not be started: " + std::string(std::strerror(rc));
        failed_before = true;
        return false;
    }
    // The kernel's limits, set before it is sent anything to read.
    if (!kSanitizedBuild) {
        // The sanitizers' shadow memory alone is beyond any sane limit.
        const rlimit as{s.address_space, s.address_space};
        prlimit(child, RLIMIT_AS, &as, nullptr);
    }
    const rlimit no_core{0, 0};
    prlimit(child, RLIMIT_CORE, &no_core, nullptr);
    setpriority(PRIO_PROCESS, static_cast<id_t>(child), s.nice);
    // Both channels are non-blocking because exchange and read_errors retry on EAGAIN under poll.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    fcntl(ep[0], F_SETFL, fcntl(ep[0], F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard lock(mutex);
        // pid is published under the mutex for child(), compiling_child() and the exit handler.
        pid = child;
    }
    channel = sv[0];
    err = ep[0];
    sent.clear();
    error_tail.clear();
    return true;
}

void CompileService::Impl::kill_child() {
    if (pid > 0) end_child();
}

// The 5 ms poll on the wake pipe serves as the pause between waitpid tries and lets a poke end it
// early. If stopping is set, the loop leaves without reaping.
int CompileService::Impl::end_child() {
    kill(pid, SIGKILL);
    int status = 0;
    // A killed child of low priority on a busy machine may take seconds to
    // be scheduled and give back its memory. Once this process is ending
    // nothing waits for that: the kernel reaps the child after us.
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
        }
        pollfd wakeup{wake[0], POLLIN, 0};
        if (poll(&wakeup, 1, 5) > 0) {
            char drain[64];
            while (read(wake[0], drain, sizeof drain) > 0) {
            }
        }
    }
    drop_child();
    return status;
}

void CompileService::Impl::drop_child() {
    {
        std::lock_guard lock(mutex);
        pid = -1;
    }
    close(channel);
    close(err);
    channel = err = -1;
    sent.clear();
}

// Whatever the child wrote to standard error is read first, while the pipe is still open.
std::string CompileService::Impl::reap_child() {
    read_errors();
    // Its end was seen on the channel: it is gone or about to be.
    const int status = end_child();
    failed_before = true;
    std::string why = describe_status(status);
    // Its last words, when it had any, on one line.
    std::string tail = error_tail;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ')) tail.pop_back();
    if (const auto nl = tail.rfind('\n'); nl != std::string::npos) tail = tail.substr(nl + 1);
    tail.erase(0, tail.find_first_not_of(' '));
    if (!tail.empty()) why += ": " + tail;
    return why;
}

void CompileService::Impl::read_errors() {
    if (err < 0) return;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(err, buf, sizeof buf);
        if (n <= 0) return;
        error_tail.append(buf, static_cast<std::size_t>(n));
        // Only the last kKeptErrorBytes bytes are kept, which bounds the memory a talkative child
        // can use.
        if (error_tail.size() > kKeptErrorBytes) error_tail.erase(0, error_tail.size() - kKeptErrorBytes);
    }
}

// Sends all of `out` first, then reads a header and a body of the header's length. Ended means the
// child died and was reaped; Failed and Abandoned mean it was killed here.
CompileService::Impl::Io CompileService::Impl::exchange(const std::vector<std::uint8_t>& out,
                                                        std::vector<std::uint8_t>* reply, CompileJob* job,
                                                        std::string* why) {
    Settings s;
    {
        std::lock_guard lock(mutex);
        s = settings;
    }
    std::size_t written = 0;
    std::uint8_t header[kHeaderBytes];
    std::size_t header_got = 0;
    std::optional<MessageHeader> h;
    std::size_t body_got = 0;
    const double cpu_start = cpu_seconds_of(pid);
    double cpu_last = cpu_start;
    Clock::time_point progress = Clock::now();
    for (;;) {
        if (!wanted(job)) {
            kill_child();
            *why = "the compile was abandoned";
            return Io::Abandoned;
        }
        // The channel is polled for writing until `out` is sent, then for reading.
        pollfd fds[3] = {{channel, static_cast<short>(written < out.size() ? POLLOUT : POLLIN), 0},
                         {err, POLLIN, 0},
                         {wake[0], POLLIN, 0}};
        const int ready = poll(fds, 3, kPollMs);
        if (ready < 0 && errno != EINTR) {
            kill_child();
            *why = "the channel to the compile process failed";
            return Io::Failed;
        }
        if (fds[2].revents & POLLIN) {
            char drain[64];
            while (read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) read_errors();
        bool moved = false;
        if (fds[0].revents & (POLLOUT | POLLIN | POLLHUP | POLLERR)) {
            if (written < out.size()) {
                // MSG_NOSIGNAL turns a write to a dead child into EPIPE instead of SIGPIPE, and
                // EPIPE leads to the reap.
                const ssize_t n = send(channel, out.data() + written, out.size() - written, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    *why = reap_child();
                    return Io::Ended;
                }
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    moved = true;
                }
                if (written == out.size() && !reply) return Io::Done;
            } else {
                std::uint8_t* to = nullptr;
                std::size_t room = 0;
                if (!h) {
                    to = header + header_got;
                    room = kHeaderBytes - header_got;
                } else {
                    to = reply->data() + body_got;
                    room = reply->size() - body_got;
                }
                // recv returning 0 means end of file, and the child is then reaped as ended.
                const ssize_t n = room ? recv(channel, to, room, 0) : 0;
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    *why = reap_child();
                    return Io::Ended;
                }
                if (n > 0) {
                    moved = true;
                    if (!h) {
                        header_got += static_cast<std::size_t>(n);
                        if (header_got == kHeaderBytes) {
                            h = decode_header(header);
                            if (!h || h->kind != MessageKind::Result) {
                                kill_child();
                                failed_before = true;
                                *why = "the compile process answered nonsense";
                                return Io::Failed;
                            }
                            // A header with length 0 leaves an empty reply, which is complete at
                            // once below.
                            reply->assign(h->length, 0);
                        }
                    } else {
                        body_got += static_cast<std::size_t>(n);
                    }
                }
                if (h && body_got == reply->size()) return Io::Done;
            }
        }
        // The watchdog: limits the kernel may not have enforced yet, and a
        // child that neither works nor answers.
        const double cpu = cpu_seconds_of(pid);
        const Clock::time_point now = Clock::now();
        // Any bytes moved, or more than 5 ms of new processor time, count as progress.
        if (moved || cpu > cpu_last + 0.005) {
            progress = now;
            cpu_last = cpu;
        }
        // This fires 2 s past the allowance, after the kernel limit set in perform should already
        // have fired. For example, with cpu_seconds 10 and a child at 3.4 s, the kernel limit is
        // 14 s and this check fires past 15.4 s.
        if (cpu - cpu_start > static_cast<double>(s.cpu_seconds) + 2) {
            kill_child();
            failed_before = true;
            *why = "the compile took more than " + std::to_string(s.cpu_seconds) + " s of processor time";
            return Io::Failed;
        }
        // The idle clock restarts with every sign of progress, so only a child that neither works
        // nor talks reaches this.
        if (now - progress > std::chrono::seconds(s.idle_seconds)) {
            kill_child();
            failed_before = true;
            *why = "the compile process did not answer";
            return Io::Failed;
        }
    }
}

CompileOutcome CompileService::Impl::perform(CompileJob& job) {
    CompileOutcome out;
    // A child that ended while it had nothing to do is not this job's fault.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
        drop_child();
        failed_before = true;
    }
    if (pid <= 0 && !start_child(&out.failure)) return out;
    Settings s;
    {
        std::lock_guard lock(mutex);
        s = settings;
    }
    // This request's share of processor time, enforced by the kernel.
    const rlimit cpu{static_cast<rlim_t>(cpu_seconds_of(pid)) + s.cpu_seconds + 1, RLIM_INFINITY};
    prlimit(pid, RLIMIT_CPU, &cpu, nullptr);
    std::vector<std::uint8_t> msg;
    // Each child receives a module's bytes once, and later requests for the same key send only the
    // compile request.
    if (!sent.count(job.module_key)) {
        msg.assign(kHeaderBytes, 0);
        WireWriter w(msg);
        w.u64(job.module_key);
        w.bytes(job.module->data(), job.module->size());
        encode_header(MessageKind::Module, msg.size() - kHeaderBytes, msg.data());
        if (exchange(msg, nullptr, &job, &out.failure) != Io::Done) return out;
        sent.insert(job.module_key);
    }
    if (job.prepare_only) return out;
    msg.assign(kHeaderBytes, 0);
    encode_request(job.request, msg);
    encode_header(MessageKind::Compile, msg.size() - kHeaderBytes, msg.data());
    std::vector<std::uint8_t> reply;
    // compiling is true only while the compile request is out, which is what compiling_child
    // reports.
    set_compiling(true);
    const Io io = exchange(msg, &reply, &job, &out.failure);
    set_compiling(false);
    if (io != Io::Done) return out;
    CompileResult result;
    if (auto bad = decode_result(reply.data(), reply.size(), &result)) {
        kill_child();
        failed_before = true;
        out.failure = "the compile process answered nonsense: " + *bad;
        return out;
    }
    // The raw reply is freed before load_image maps the image's code.
    reply.clear();
    reply.shrink_to_fit();
    // A result for a different request id means the child's state cannot be trusted, so it is
    // killed.
    if (result.id != job.request.id) {
        kill_child();
        failed_before = true;
        out.failure = "the compile process answered another request";
        return out;
    }
    if (result.status != CompileStatus::Ok) {
        out.unsupported = result.status == CompileStatus::Unsupported;
        // The child's text is cut to 1000 characters.
        out.failure = result.text.substr(0, 1000);
        return out;
    }
    std::unique_ptr<CompiledCode> code;
    // A whole module's image holds every function, imports included.
    std::vector<std::uint32_t> required = job.request.functions;
    // An empty function list asks for the whole module, so every index up to nfuncs becomes
    // required.
    if (required.empty()) {
        for (std::size_t f = 0; f < job.nfuncs; ++f) required.push_back(static_cast<std::uint32_t>(f));
    }
    if (auto bad = load_image(result.image, job.nfuncs, required, &code)) {
        out.failure = "its code was refused: " + *bad;
        return out;
    }
    out.code = std::move(code);
    return out;
}

}  // namespace engine_plugins::wasm::jit::detail
