/*
 * Takes clipboard items from the client to the thread that writes them to the local clipboard.
 * With sync on, an item gets a sequence number and joins a bounded writer queue; with sync off, it
 * waits in a single pending slot until a paste asks for it. The writer side takes requests with
 * receive, and mark_applied then releases those waiting for that number. Log lines, the pending
 * item, the applied number and the queue each have their own mutex.
 */
#include "sv-transfer/clipboard_shared.hpp"

#include <utility>

namespace sv::transfer {

void ClipboardShared::push_log_line(std::string line) {
    std::lock_guard lock(log_lock_);
    log_lines_.push_back(std::move(line));
}

std::vector<std::string> ClipboardShared::take_log_lines() {
    std::vector<std::string> lines;
    std::lock_guard lock(log_lock_);
    // The swap empties the store under the lock, so each line is handed out once.
    lines.swap(log_lines_);
    return lines;
}

void ClipboardShared::replace_pending(std::optional<ClipboardItem> item) {
    std::optional<ClipboardItem> old;
    {
        std::lock_guard lock(pending_lock_);
        old = std::exchange(pending_item_, std::move(item));
    }
    // `old` (possibly a large image) is freed here, outside the lock.
}

std::optional<ClipboardItem> ClipboardShared::take_pending() {
    std::lock_guard lock(pending_lock_);
    return std::exchange(pending_item_, std::nullopt);
}

void ClipboardShared::mark_applied(std::uint64_t sequence) {
    {
        std::lock_guard lock(applied_lock_);
        // The number only rises, so a late report of an older item changes nothing. Since waiters
        // test for "at least", applying item 5 also satisfies a wait for item 3 that was dropped
        // from the queue.
        if (sequence > applied_sequence_) applied_sequence_ = sequence;
    }
    applied_changed_.notify_all();
}

std::uint64_t ClipboardShared::applied() const {
    std::lock_guard lock(applied_lock_);
    return applied_sequence_;
}

// Returns at once if the target is already reached, and false if the limit passes first.
bool ClipboardShared::wait_applied(std::uint64_t target, std::chrono::milliseconds limit) {
    std::unique_lock lock(applied_lock_);
    return applied_changed_.wait_for(lock, limit, [&] { return applied_sequence_ >= target; });
}

// Setting `cancel` wakes nobody by itself: the caller must set it first and then call
// wake_waiters.
bool ClipboardShared::wait_applied_until(std::uint64_t target, std::chrono::steady_clock::time_point deadline,
                                         const std::atomic<bool>& cancel) {
    std::unique_lock lock(applied_lock_);
    applied_changed_.wait_until(lock, deadline, [&] { return applied_sequence_ >= target || cancel.load(); });
    // The result tells whether the target was reached, even when the wait ended through cancel or
    // the deadline.
    return applied_sequence_ >= target;
}

void ClipboardShared::wake_waiters() {
    { std::lock_guard lock(applied_lock_); }  // a waiter between its test and its wait hears this
    applied_changed_.notify_all();
}

// ---------------------------------------------------------------- writer channel

namespace detail {

// State shared by the sender copies and the receiver; `lock` guards the fields below it.
struct WriterQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<ClipboardWriteRequest> waiting;
    // Sum of clipboard_item_size over `waiting`, to be adjusted with every push and pop.
    std::size_t bytes = 0;
    // Live senders; at 0 the receiver stops waiting once the queue is drained.
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::uint64_t dropped = 0;
};

}  // namespace detail

ClipboardWriterChannel ClipboardWriterChannel::create() {
    auto queue = std::make_shared<detail::WriterQueue>();
    ClipboardWriterChannel channel;
    // The temporary counts itself once and the move hands that count on, so the channel starts
    // with one sender.
    channel.sender = ClipboardWriterSender(queue);
    channel.receiver = ClipboardWriterReceiver(queue);
    return channel;
}

ClipboardWriterSender::ClipboardWriterSender(std::shared_ptr<detail::WriterQueue> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->lock);
    ++queue_->senders;
}

ClipboardWriterSender::ClipboardWriterSender(const ClipboardWriterSender& other) : queue_(other.queue_) {
    if (!queue_) return;
    std::lock_guard lock(queue_->lock);
    ++queue_->senders;
}

ClipboardWriterSender& ClipboardWriterSender::operator=(const ClipboardWriterSender& other) {
    // The temporary registers with the new queue, and the move assignment then releases the old
    // one.
    if (this != &other) *this = ClipboardWriterSender(other);
    return *this;
}

ClipboardWriterSender& ClipboardWriterSender::operator=(ClipboardWriterSender&& other) noexcept {
    if (this != &other) {
        release();
        // The move leaves the other sender without a queue, so its destructor does not count down
        // a second time.
        queue_ = std::move(other.queue_);
    }
    return *this;
}

ClipboardWriterSender::~ClipboardWriterSender() { release(); }

void ClipboardWriterSender::release() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->lock);
        --queue_->senders;
    }
    // Wakes a receiver blocked on an empty queue so that it can see the last sender has gone.
    queue_->ready.notify_all();
    queue_.reset();
}

// Returns false if there is no queue or the receiver has gone. True means queued, not applied, and
// a later send may still push the request out.
bool ClipboardWriterSender::send(ClipboardWriteRequest request) {
    if (!queue_) return false;
    std::deque<ClipboardWriteRequest> dropped;  // freed outside the lock
    {
        std::lock_guard lock(queue_->lock);
        if (!queue_->receiver_alive) return false;
        queue_->bytes += clipboard_item_size(request.item);
        queue_->waiting.push_back(std::move(request));
        // The oldest requests make room for the new one. The newest always stays, even if it alone
        // exceeds the byte limit.
        while (queue_->waiting.size() > 1 && (queue_->waiting.size() > CLIPBOARD_WRITER_QUEUE_ITEMS ||
                                              queue_->bytes > CLIPBOARD_WRITER_QUEUE_BYTES)) {
            queue_->bytes -= clipboard_item_size(queue_->waiting.front().item);
            dropped.push_back(std::move(queue_->waiting.front()));
            queue_->waiting.pop_front();
            ++queue_->dropped;
        }
    }
    queue_->ready.notify_one();
    return true;
}

ClipboardWriterReceiver& ClipboardWriterReceiver::operator=(ClipboardWriterReceiver&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

ClipboardWriterReceiver::~ClipboardWriterReceiver() { release(); }

void ClipboardWriterReceiver::release() {
    if (!queue_) return;
    // Takes the unread requests so that they are freed after the lock is released.
    std::deque<ClipboardWriteRequest> left;
    {
        std::lock_guard lock(queue_->lock);
        // From here on send returns false instead of filling a queue nobody reads.
        queue_->receiver_alive = false;
        left.swap(queue_->waiting);
        queue_->bytes = 0;
    }
    queue_.reset();
}

std::optional<ClipboardWriteRequest> ClipboardWriterReceiver::receive() {
    if (!queue_) return std::nullopt;
    std::unique_lock lock(queue_->lock);
    queue_->ready.wait(lock, [&] { return !queue_->waiting.empty() || queue_->senders == 0; });
    // Reached with an empty queue only when no sender is left; requests queued before that are
    // still delivered first.
    if (queue_->waiting.empty()) return std::nullopt;
    ClipboardWriteRequest request = std::move(queue_->waiting.front());
    queue_->waiting.pop_front();
    queue_->bytes -= clipboard_item_size(request.item);
    return request;
}

std::uint64_t ClipboardWriterReceiver::dropped() const {
    if (!queue_) return 0;
    std::lock_guard lock(queue_->lock);
    return queue_->dropped;
}

// ---------------------------------------------------------------- client items and paste

namespace {

void hand_to_writer(ClipboardShared& shared, ClipboardWriterSender& writer, ClipboardItem item) {
    // Stored before the item is queued, so the hash is in place before the writer can act on the
    // item.
    shared.last_received_hash.store(clipboard_echo_hash(item));
    const std::uint64_t sequence = shared.sequence.fetch_add(1) + 1;
    writer.send(ClipboardWriteRequest{sequence, std::move(item)});
}

}  // namespace

void accept_client_clipboard(ClipboardShared& shared, ClipboardWriterSender& writer, ClipboardItem item) {
    if (shared.sync_on.load()) {
        // An older parked item must go, or a later paste would put it over this newer one.
        shared.replace_pending(std::nullopt);
        hand_to_writer(shared, writer, std::move(item));
    } else {
        shared.replace_pending(std::move(item));
    }
}

std::uint64_t hand_pending_clipboard(ClipboardShared& shared, ClipboardWriterSender& writer) {
    if (auto item = shared.take_pending()) hand_to_writer(shared, writer, std::move(*item));
    // Returned even when nothing was pending, so a paste also waits for items that sync queued
    // earlier.
    return shared.sequence.load();
}

// With the sequence at 4 and an item pending, the item becomes 5 and the wait is for 5. With
// nothing pending the wait is for 4, which may already be applied.
bool paste_pending_clipboard(ClipboardShared& shared, ClipboardWriterSender& writer, std::chrono::milliseconds limit) {
    return shared.wait_applied(hand_pending_clipboard(shared, writer), limit);
}

}  // namespace sv::transfer
