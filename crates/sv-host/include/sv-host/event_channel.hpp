// The unbounded channel from the server's flush to the application's event thread: many
// senders, one receiver. Sending never blocks; receiving blocks until an event arrives or
// every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sv-host/event.hpp"

namespace sv::host {

namespace detail {
struct EventChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<HostEvent> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

class HostEventSender {
public:
    HostEventSender() = default;
    HostEventSender(const HostEventSender& other);
    HostEventSender& operator=(const HostEventSender& other);
    HostEventSender(HostEventSender&& other) noexcept : state_(std::move(other.state_)) {}
    HostEventSender& operator=(HostEventSender&& other) noexcept;
    ~HostEventSender();

    // False (and the event dropped) when the receiver no longer exists or this sender is empty.
    bool send(HostEvent event);
    // Tells how many events wait for the receiver, without counting as a sender (so it never
    // keeps the receiver from seeing every sender gone); 0 once the channel is gone.
    std::function<std::size_t()> waiting_probe() const;

private:
    friend struct HostEventChannel;
    explicit HostEventSender(std::shared_ptr<detail::EventChannelState> state);
    void release();
    std::shared_ptr<detail::EventChannelState> state_;
};

class HostEventReceiver {
public:
    HostEventReceiver() = default;
    HostEventReceiver(HostEventReceiver&&) noexcept = default;
    HostEventReceiver& operator=(HostEventReceiver&& other) noexcept;
    HostEventReceiver(const HostEventReceiver&) = delete;
    HostEventReceiver& operator=(const HostEventReceiver&) = delete;
    ~HostEventReceiver();

    // Blocks until an event arrives; none once the queue is empty and every sender is gone.
    std::optional<HostEvent> receive();
    // As receive, but gives up after `timeout` (none then as well).
    std::optional<HostEvent> receive_for(std::chrono::milliseconds timeout);
    std::optional<HostEvent> try_receive();
    // True when every sender is gone (queued events may still be waiting).
    bool disconnected() const;

private:
    friend struct HostEventChannel;
    explicit HostEventReceiver(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<detail::EventChannelState> state_;
};

struct HostEventChannel {
    static std::pair<HostEventSender, HostEventReceiver> create();
};

}  // namespace sv::host
