// The one clipboard state of the process, shared by the pipeline, the application, the
// server's clipboard sink, the input sink's paste, the clipboard writer thread and the
// reader; and the channel of write requests to the writer thread.
//
// Each mutex here is held only for a copy, a take or a replace, never two at once and never
// while calling out. The hashes, the sequence counter and the sync flag are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sv-transfer/clipboard_item.hpp"

namespace sv::transfer {

class ClipboardShared {
public:
    explicit ClipboardShared(bool sync_on) : sync_on(sync_on) {}

    // The writer's failure lines; the application drains them after each host event.
    void push_log_line(std::string line);
    std::vector<std::string> take_log_lines();

    // The newest client item held while sync is off.
    void replace_pending(std::optional<ClipboardItem> item);
    std::optional<ClipboardItem> take_pending();

    // The writer has handled (written or failed) every request up to `sequence`.
    void mark_applied(std::uint64_t sequence);
    std::uint64_t applied() const;
    // Waits until the writer has handled `target`, at most `limit`; true when it has.
    bool wait_applied(std::uint64_t target, std::chrono::milliseconds limit);
    // The same until `deadline`, or until `cancel` is set and wake_waiters is called.
    bool wait_applied_until(std::uint64_t target, std::chrono::steady_clock::time_point deadline,
                            const std::atomic<bool>& cancel);
    void wake_waiters();

    std::atomic<std::uint64_t> last_received_hash{0};  // the last client item handed to the writer
    std::atomic<std::uint64_t> last_sent_hash{0};      // the last PC item sent to the client
    std::atomic<std::uint64_t> last_written_hash{0};   // what the writer last put on the clipboard
    std::atomic<std::uint64_t> sequence{0};            // the last write request's number
    std::atomic<bool> sync_on;

private:
    std::mutex log_lock_;
    std::vector<std::string> log_lines_;
    mutable std::mutex pending_lock_;
    std::optional<ClipboardItem> pending_item_;
    mutable std::mutex applied_lock_;
    std::condition_variable applied_changed_;
    std::uint64_t applied_sequence_ = 0;
};

struct ClipboardWriteRequest {
    std::uint64_t sequence = 0;
    ClipboardItem item;
};

// At most this many requests wait for the writer, holding at most this many bytes; beyond
// either the oldest waiting requests are dropped. The newest request always stays, so a
// paste's item reaches the clipboard even after a flood while another program held it.
inline constexpr std::size_t CLIPBOARD_WRITER_QUEUE_ITEMS = 8;
inline constexpr std::size_t CLIPBOARD_WRITER_QUEUE_BYTES = 100'663'296;

namespace detail {
struct WriterQueue;
}

// A sending end of the writer channel; copies are further senders. The receiver ends once
// every sender is gone.
class ClipboardWriterSender {
public:
    ClipboardWriterSender() = default;
    ClipboardWriterSender(const ClipboardWriterSender& other);
    ClipboardWriterSender& operator=(const ClipboardWriterSender& other);
    ClipboardWriterSender(ClipboardWriterSender&&) noexcept = default;
    ClipboardWriterSender& operator=(ClipboardWriterSender&& other) noexcept;
    ~ClipboardWriterSender();

    // False (the request is dropped) when the receiver has gone or there is no channel.
    bool send(ClipboardWriteRequest request);

private:
    friend struct ClipboardWriterChannel;
    explicit ClipboardWriterSender(std::shared_ptr<detail::WriterQueue> queue);
    void release();
    std::shared_ptr<detail::WriterQueue> queue_;
};

class ClipboardWriterReceiver {
public:
    ClipboardWriterReceiver() = default;
    ClipboardWriterReceiver(ClipboardWriterReceiver&&) noexcept = default;
    ClipboardWriterReceiver& operator=(ClipboardWriterReceiver&&) noexcept;
    ~ClipboardWriterReceiver();

    // The oldest waiting request; none once every sender is gone and nothing waits.
    std::optional<ClipboardWriteRequest> receive();
    // Requests dropped so far because the queue was full.
    std::uint64_t dropped() const;

private:
    friend struct ClipboardWriterChannel;
    explicit ClipboardWriterReceiver(std::shared_ptr<detail::WriterQueue> queue) : queue_(std::move(queue)) {}
    void release();
    std::shared_ptr<detail::WriterQueue> queue_;
};

struct ClipboardWriterChannel {
    ClipboardWriterSender sender;
    ClipboardWriterReceiver receiver;
    static ClipboardWriterChannel create();
};

// A client item for the PC clipboard. Sync on: the pending item is dropped, the item's
// echo hash becomes `last_received_hash`, and it goes to the writer under the next
// sequence number. Sync off: it becomes the pending item (replacing an older one).
void accept_client_clipboard(ClipboardShared& shared, ClipboardWriterSender& writer, ClipboardItem item);

inline constexpr std::chrono::milliseconds CLIPBOARD_PASTE_WAIT{250};

// The paste's clipboard half without its wait: the pending item (if any) goes to the writer as
// with sync on. The writer's sequence that the paste keys wait for: every request so far.
std::uint64_t hand_pending_clipboard(ClipboardShared& shared, ClipboardWriterSender& writer);

// The same, then the wait until the writer has handled every request so far, at most `limit`.
// True when the writer caught up; the caller injects the paste keys either way.
bool paste_pending_clipboard(ClipboardShared& shared, ClipboardWriterSender& writer,
                             std::chrono::milliseconds limit = CLIPBOARD_PASTE_WAIT);

}  // namespace sv::transfer
