/*
 * Carries host events from one or more senders to a receiver through a queue that both ends share
 * under one mutex. Each event is weighed, and the weight picks the bound on queue length and bytes
 * that it must pass; an event that does not fit is counted and dropped, so a sender does not wait
 * for room. The counts later go out as one log event in the same queue. The state counts its
 * senders, which lets a waiting receiver wake when the last one goes, and queued events can still
 * be taken after that.
 */
#include "sv-host/event_channel.hpp"

#include <type_traits>

#include <fmt/format.h>

namespace sv::host {

namespace {

// A text's own allocation, when it has one (a short text lives inside the string).
std::size_t heap_of(const std::string& text) {
    // The capacity of an empty string is what fits inside the object. Where that is 15, a capacity
    // of 15 counts 0 and one of 31 counts 32, terminator included.
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

std::size_t heap_of(const TransferEvent& e) {
    return heap_of(e.name) + heap_of(e.error.text) + (e.path ? heap_of(*e.path) : 0);
}

}  // namespace

// The result indexes both the bounds and the drop counters in send. A type not named here falls
// through to Outcome.
EventWeight event_weight(const HostEvent& event) {
    return std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Stats> || std::is_same_v<E, event::RemoteActivity> ||
                          std::is_same_v<E, event::ClientFlag>) {
                return EventWeight::Update;
            } else if constexpr (std::is_same_v<E, event::Transfer>) {
                return e.transfer.type == TransferEvent::Type::Progress ? EventWeight::Update : EventWeight::Outcome;
            } else if constexpr (std::is_same_v<E, event::Log> || std::is_same_v<E, event::ClipboardTextReceived> ||
                                 std::is_same_v<E, event::ClipboardImageReceived>) {
                return EventWeight::Report;
            } else {
                return EventWeight::Outcome;
            }
        },
        event);
}

// push adds this figure and pop subtracts it, so it must come out the same before and after the
// event is moved through the queue, or the byte total drifts.
std::size_t event_memory(const HostEvent& event) {
    const std::size_t held = std::visit(
        [](const auto& e) -> std::size_t {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Log>) {
                return heap_of(e.text);
            } else if constexpr (std::is_same_v<E, event::ClipboardTextReceived>) {
                return heap_of(e.text);
            } else if constexpr (std::is_same_v<E, event::PairingRequest>) {
                return heap_of(e.device_name) + heap_of(e.code);
            } else if constexpr (std::is_same_v<E, event::Paired> || std::is_same_v<E, event::Connected>) {
                return heap_of(e.device_name);
            } else if constexpr (std::is_same_v<E, event::Disconnected>) {
                return heap_of(e.reason);
            } else if constexpr (std::is_same_v<E, event::FileReceived>) {
                return heap_of(e.name) + (e.path ? heap_of(*e.path) : 0);
            } else if constexpr (std::is_same_v<E, event::Transfer>) {
                return heap_of(e.transfer);
            } else {
                return 0;
            }
        },
        event);
    return sizeof(HostEvent) + held;
}

namespace detail {

// Runs under the mutex and tests no bound: send does that beforehand, and the drop report may go
// past it. The size is taken before the move, which would leave the strings empty.
void EventChannelState::push(HostEvent event) {
    bytes += event_memory(event);
    queue.push_back(std::move(event));
}

// Drops happen only while the queue is full, behind everything in it: the report belongs at
// the tail until the next event is taken.
void EventChannelState::report_dropped() {
    const std::uint64_t total = dropped[0] + dropped[1] + dropped[2];
    if (total == 0) return;
    try {
        push(event::Log{fmt::format(fmt::runtime(text::EVENTS_DROPPED), total, dropped[0], dropped[1], dropped[2])});
    } catch (...) {
        return;  // no memory for the report: it is tried again with the next event
    }
    // Cleared only once the report is queued, so a failed attempt keeps its counts.
    dropped[0] = dropped[1] = dropped[2] = 0;
}

// Runs under the mutex. With the queue drained, pending drop counts are turned into a report here,
// so the receiver learns of them even if nothing is sent again.
std::optional<HostEvent> EventChannelState::pop() {
    if (queue.empty()) report_dropped();
    if (queue.empty()) return std::nullopt;
    HostEvent event = std::move(queue.front());
    queue.pop_front();
    // Measured on the moved-to event, which now owns the allocations that push counted.
    bytes -= event_memory(event);
    return event;
}

}  // namespace detail

// Needs a non-null state; the count is shared with the receiver's wait, hence the lock.
HostEventSender::HostEventSender(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// Copying a sender that was moved from gives another without state, and nothing is counted.
HostEventSender::HostEventSender(const HostEventSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

HostEventSender& HostEventSender::operator=(const HostEventSender& other) {
    if (this != &other) {
        // The copy is counted before the old state is released, so assigning between two senders
        // of one channel cannot bring its count to zero on the way.
        HostEventSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

HostEventSender& HostEventSender::operator=(HostEventSender&& other) noexcept {
    if (this != &other) {
        // Gives up the old channel first; overwriting the pointer alone would leave its count too
        // high and its receiver waiting forever. The moved state keeps its count, as the number of
        // senders is unchanged.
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
    // A receiver may be waiting for the count to reach zero. This comes before the reset, since
    // the condition variable lives in the state.
    state_->ready.notify_all();
    state_.reset();
}

// Returns false when the sender has no state, the receiver is gone, or the event does not fit;
// only the last case is counted as a drop.
bool HostEventSender::send(HostEvent event) {
    if (!state_) return false;
    {
        detail::EventChannelState& s = *state_;
        std::lock_guard lock(s.mutex);
        if (!s.receiver_alive) return false;
        const auto weight = static_cast<std::size_t>(event_weight(event));
        const EventChannelLimits::Bound& bound = s.limits.bounds[weight];
        // An empty queue takes an event of whatever size, so one larger than the byte bound still
        // gets through. Otherwise, with a bound of 1000 bytes and 900 held, an event of 200 is
        // dropped.
        if (!s.queue.empty() &&
            (s.queue.size() >= bound.events || s.bytes + event_memory(event) > bound.bytes)) {
            ++s.dropped[weight];
            return false;
        }
        // Goes ahead of the new event, so the report stands where the gap was.
        s.report_dropped();
        s.push(std::move(event));
    }
    state_->ready.notify_one();
    return true;
}

// Holds the state weakly: the probe does not keep the channel alive, and answers 0 once it is
// gone.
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
    // Declared outside the locked block so that the events are destroyed after the mutex is free,
    // and senders do not wait for it.
    std::deque<HostEvent> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
        state_->bytes = 0;
    }
    state_.reset();
}

// Blocks until there is an event or no sender. After the last sender leaves, each call still takes
// one queued event before nullopt comes back.
std::optional<HostEvent> HostEventReceiver::receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->has_event() || state_->senders == 0; });
    return state_->pop();
}

std::optional<HostEvent> HostEventReceiver::receive_for(std::chrono::milliseconds timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    // The wait's result is not needed: after a timeout pop finds nothing and returns nullopt.
    state_->ready.wait_for(lock, timeout, [&] { return state_->has_event() || state_->senders == 0; });
    return state_->pop();
}

std::optional<HostEvent> HostEventReceiver::try_receive() { return receive_for(std::chrono::milliseconds{0}); }

// Can be true while events are still queued, so it does not mean that the queue is drained.
bool HostEventReceiver::disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
}

std::pair<HostEventSender, HostEventReceiver> HostEventChannel::create(EventChannelLimits limits) {
    auto state = std::make_shared<detail::EventChannelState>();
    // Set before either end exists, so no lock is needed.
    state->limits = limits;
    return {HostEventSender(state), HostEventReceiver(state)};
}

}  // namespace sv::host
