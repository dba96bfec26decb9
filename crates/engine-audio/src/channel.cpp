/*
 * Builds the command channel from one lock-free queue that both ends share through a shared_ptr.
 * The sender enqueues only while the receiver is alive. The receiver marks itself dead when it is
 * destroyed or overwritten by a move.
 */
#include <atomic>

#include <concurrentqueue/concurrentqueue.h>

#include "engine_audio/cmd.hpp"

namespace engine_audio {

// One sender and one receiver share this. The tokens keep the queue FIFO for
// our single producer and make dequeuing cheap; neither side takes a lock.
struct ChannelState {
    moodycamel::ConcurrentQueue<Cmd> queue;
    moodycamel::ProducerToken producer{queue};
    moodycamel::ConsumerToken consumer{queue};
    // Cleared by the receiver's close, so later sends return false instead of queuing commands
    // that nobody will read.
    std::atomic<bool> receiver_alive{true};
};

std::pair<CmdSender, CmdReceiver> make_channel() {
    auto state = std::make_shared<ChannelState>();
    return {CmdSender(state), CmdReceiver(state)};
}

CmdSender::CmdSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
CmdSender::CmdSender(CmdSender&&) noexcept = default;
CmdSender& CmdSender::operator=(CmdSender&&) noexcept = default;
CmdSender::~CmdSender() = default;

bool CmdSender::send(Cmd cmd) {
    // A moved-from sender has no state and also returns false; the acquire load pairs with the
    // release store in close.
    if (!state_ || !state_->receiver_alive.load(std::memory_order_acquire)) return false;
    state_->queue.enqueue(state_->producer, std::move(cmd));
    return true;
}

CmdReceiver::CmdReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
CmdReceiver::CmdReceiver(CmdReceiver&&) noexcept = default;

CmdReceiver& CmdReceiver::operator=(CmdReceiver&& other) noexcept {
    if (this != &other) {
        // Closing the current channel first tells its sender that this receiver is gone before the
        // other channel is taken over.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

CmdReceiver::~CmdReceiver() { close(); }

void CmdReceiver::close() {
    if (state_) state_->receiver_alive.store(false, std::memory_order_release);
    state_.reset();
}

bool CmdReceiver::try_recv(Cmd& out) {
    // False for a moved-from receiver as well as for an empty queue.
    return state_ && state_->queue.try_dequeue(state_->consumer, out);
}

}  // namespace engine_audio
