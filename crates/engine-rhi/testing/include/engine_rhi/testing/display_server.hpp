#pragma once

#include <string>
#include <sys/types.h>

namespace rhi_test {

// A private Xvfb server for one test process, on a display number derived
// from the process id; stopped by the destructor.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return pid_ > 0 && ready_; }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string display_;
};

// Weston nested in an X server (x11 back end, pixman renderer), with its own
// runtime directory and socket; stopped by the destructor.
class NestedWeston {
public:
    explicit NestedWeston(const std::string& x_display);
    ~NestedWeston();
    NestedWeston(const NestedWeston&) = delete;
    NestedWeston& operator=(const NestedWeston&) = delete;

    bool running() const { return pid_ > 0 && ready_; }
    const std::string& socket() const { return socket_; }
    const std::string& runtime_dir() const { return runtime_dir_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string socket_;
    std::string runtime_dir_;
};

}  // namespace rhi_test
