#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace engine_render {

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> items;
    // Mirrors items.size() so that an empty receive needs no lock.
    std::atomic<std::size_t> pending{0};
    std::atomic<bool> receiver_alive{true};
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end of an unbounded channel; copies share the channel and may
// send from any thread.
template <class T>
class Sender {
public:
    Sender() = default;

    // False when the receiver is gone; the value is dropped then.
    bool send(T value) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive.load(std::memory_order_relaxed)) return false;
        state_->items.push_back(std::move(value));
        state_->pending.fetch_add(1, std::memory_order_release);
        return true;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end; one owner, one consuming thread.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The oldest waiting value, or nothing when none is waiting. Never blocks
    // when the channel is empty: that case is a single atomic load.
    std::optional<T> try_recv() {
        if (!state_ || state_->pending.load(std::memory_order_acquire) == 0) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->pending.fetch_sub(1, std::memory_order_relaxed);
        return value;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive.store(false, std::memory_order_relaxed);
        state_->items.clear();
        state_->pending.store(0, std::memory_order_relaxed);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace engine_render
