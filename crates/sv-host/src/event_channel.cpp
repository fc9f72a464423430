#include "sv-host/event_channel.hpp"

namespace sv::host {

HostEventSender::HostEventSender(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

HostEventSender::HostEventSender(const HostEventSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

HostEventSender& HostEventSender::operator=(const HostEventSender& other) {
    if (this != &other) {
        HostEventSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

HostEventSender& HostEventSender::operator=(HostEventSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

HostEventSender::~HostEventSender() { release(); }

void HostEventSender::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
}

bool HostEventSender::send(HostEvent event) {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(event));
    }
    state_->ready.notify_one();
    return true;
}

std::function<std::size_t()> HostEventSender::waiting_probe() const {
    return [weak = std::weak_ptr<detail::EventChannelState>(state_)]() -> std::size_t {
        const auto state = weak.lock();
        if (!state) return 0;
        std::lock_guard lock(state->mutex);
        return state->queue.size();
    };
}

HostEventReceiver& HostEventReceiver::operator=(HostEventReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

HostEventReceiver::~HostEventReceiver() { release(); }

void HostEventReceiver::release() {
    if (!state_) return;
    std::deque<HostEvent> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
    }
    state_.reset();
}

std::optional<HostEvent> HostEventReceiver::receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    HostEvent ev = std::move(state_->queue.front());
    state_->queue.pop_front();
    return ev;
}

std::optional<HostEvent> HostEventReceiver::receive_for(std::chrono::milliseconds timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    HostEvent ev = std::move(state_->queue.front());
    state_->queue.pop_front();
    return ev;
}

std::optional<HostEvent> HostEventReceiver::try_receive() { return receive_for(std::chrono::milliseconds{0}); }

bool HostEventReceiver::disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
}

std::pair<HostEventSender, HostEventReceiver> HostEventChannel::create() {
    auto state = std::make_shared<detail::EventChannelState>();
    return {HostEventSender(state), HostEventReceiver(state)};
}

}  // namespace sv::host
