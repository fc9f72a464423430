// The channel from the server's flush to the application's event thread: many senders, one
// receiver. Sending never blocks; receiving blocks until an event arrives or every sender is
// gone.
//
// What waits is bounded in events and in the memory they hold (as allocated: a text's or a
// buffer's capacity). While the events thread is behind, the least of them go first:
// statistics, transfer progress and activity flags past the first bound; log lines and clipboard
// reports past the second; pairing requests and outcomes, connections and transfer ends only
// past the last (their number is small and the server raises no stranger's requests while many
// events wait). What was dropped is counted and told by one Log event at the place where it
// was, once the channel has room again.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sv-host/event.hpp"

namespace sv::host {

// The three classes of events, the first dropped first.
enum class EventWeight : std::uint8_t {
    Update = 0,   // Stats, Transfer progress, RemoteActivity, ClientFlag: a later one replaces it
    Report = 1,   // Log, ClipboardTextReceived, ClipboardImageReceived: a line for the log
    Outcome = 2,  // pairing, Paired, Connected, Disconnected, StreamStarted, FileReceived, transfer ends
};
EventWeight event_weight(const HostEvent& event);

// The memory an event holds: its own size and the capacity of its texts and buffers.
std::size_t event_memory(const HostEvent& event);

struct EventChannelLimits {
    struct Bound {
        std::size_t events = 0;
        std::size_t bytes = 0;
    };
    // Indexed by EventWeight: an event of that weight finds no room past its bound.
    Bound bounds[3] = {{1024, 1 << 20}, {4096, 4 << 20}, {16384, 16 << 20}};
};

namespace detail {
struct EventChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<HostEvent> queue;
    std::size_t bytes = 0;  // event_memory of what waits
    EventChannelLimits limits;
    std::uint64_t dropped[3] = {0, 0, 0};  // by weight, since the last report
    std::size_t senders = 0;
    bool receiver_alive = true;

    // Under the mutex.
    bool has_event() const { return !queue.empty() || dropped[0] + dropped[1] + dropped[2] > 0; }
    void push(HostEvent event);
    void report_dropped();
    std::optional<HostEvent> pop();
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

    // False (and the event dropped) when the receiver no longer exists or this sender is empty,
    // or when the channel has no room for an event of its weight (counted, and told later).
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
    static std::pair<HostEventSender, HostEventReceiver> create(EventChannelLimits limits = {});
};

}  // namespace sv::host
