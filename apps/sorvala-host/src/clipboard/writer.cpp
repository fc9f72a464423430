#include "clipboard/writer.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "clipboard/access.hpp"
#include "clipboard/monitor.hpp"

namespace sorvala {

namespace xfer = sv::transfer;

void ClipboardWriterHandle::set_text(sv::host::ByteView utf8) {
    xfer::accept_client_clipboard(
        *shared_, sender_, xfer::ClipboardText{std::string(reinterpret_cast<const char*>(utf8.data()), utf8.size())});
}

void ClipboardWriterHandle::set_image(sv::host::ByteView png) {
    xfer::accept_client_clipboard(*shared_, sender_,
                                  xfer::ClipboardImage{std::vector<std::uint8_t>(png.begin(), png.end())});
}

void RecordedClipboard::record(xfer::ClipboardItem item) {
    std::deque<xfer::ClipboardItem> dropped;  // freed outside the lock
    std::lock_guard lock(lock_);
    bytes_ += xfer::clipboard_item_size(item);
    items_.push_back(std::move(item));
    while (items_.size() > 1 &&
           (items_.size() > xfer::CLIPBOARD_WRITER_QUEUE_ITEMS || bytes_ > xfer::CLIPBOARD_WRITER_QUEUE_BYTES)) {
        bytes_ -= xfer::clipboard_item_size(items_.front());
        dropped.push_back(std::move(items_.front()));
        items_.pop_front();
    }
}

std::vector<xfer::ClipboardItem> RecordedClipboard::items() const {
    std::lock_guard lock(lock_);
    return {items_.begin(), items_.end()};
}

std::shared_ptr<ClipboardCallWatch> clipboard_writer_watch(std::shared_ptr<xfer::ClipboardShared> shared,
                                                           std::chrono::milliseconds bound) {
    return std::make_shared<ClipboardCallWatch>(
        [shared = std::move(shared)](std::uint64_t sequence, std::chrono::milliseconds over) {
            shared->push_log_line(
                fmt::format("Clipboard: the clipboard did not answer within {} ms (another program holds it up); the "
                            "item from the client was not written",
                            over.count()));
            shared->mark_applied(sequence);
        },
        bound);
}

void run_clipboard_writer(xfer::ClipboardWriterReceiver requests, std::shared_ptr<xfer::ClipboardShared> shared,
                          std::shared_ptr<ClipboardCallWatch> watch) {
    while (auto request = requests.receive()) {
        // Recorded before the write, so that the reader, woken by the write, already knows it.
        shared->last_written_hash.store(xfer::clipboard_echo_hash(request->item));
        PreparedClipboardItem prepared = prepare_clipboard_item(request->item);
        // Windows sends the clipboard's owner a message whenever another program empties the
        // clipboard, and that program waits until the owner's thread takes it; this thread
        // waits for requests and never takes messages. So a window owns the clipboard only
        // while it writes: once it is gone the content stays, without an owner to wait for.
        const auto began = std::chrono::steady_clock::now();
        if (watch) watch->begin(request->sequence);
        ClipboardWindow window = create_clipboard_window();
        auto written = place_clipboard_item(window, prepared);
        destroy_clipboard_window(window);
        const bool failed_meanwhile = watch && watch->end();
        if (!written) {
            shared->push_log_line("Clipboard: " + written.error().text);
        } else if (failed_meanwhile) {
            const auto late =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            shared->push_log_line(
                fmt::format("Clipboard: the item from the client was written after all, {} ms late", late.count()));
        } else if (*written) {
            shared->push_log_line("Clipboard: " + **written);
        }
        shared->mark_applied(request->sequence);
    }
    if (watch) watch->stop();
}

void run_recording_clipboard_writer(xfer::ClipboardWriterReceiver requests,
                                    std::shared_ptr<xfer::ClipboardShared> shared,
                                    std::shared_ptr<RecordedClipboard> recorded) {
    while (auto request = requests.receive()) {
        recorded->record(std::move(request->item));
        shared->mark_applied(request->sequence);
    }
}

namespace {

// Starts `body` through the launcher. When no thread can be had the body, and with it the
// channel's receiving end, goes at once, so every later send fails and its item is dropped.
bool launch_writer(const ClipboardThreadLauncher& launch, std::function<void()> body) {
    try {
        if (launch) {
            launch(std::move(body));
        } else {
            std::thread(std::move(body)).detach();
        }
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::unique_ptr<ClipboardWriterHandle> spawn_clipboard_writer(std::shared_ptr<xfer::ClipboardShared> shared,
                                                              const ClipboardThreadLauncher& launch) {
    auto channel = xfer::ClipboardWriterChannel::create();
    // Shared, so that the body can be copied as std::function asks; only the thread uses it.
    auto receiver = std::make_shared<xfer::ClipboardWriterReceiver>(std::move(channel.receiver));
    auto watch = clipboard_writer_watch(shared);
    const bool writing = launch_writer(launch, [receiver, shared, watch] {
        name_clipboard_thread("sv-clipboard-writer");
        run_clipboard_writer(std::move(*receiver), shared, watch);
    });
    // Without its watch the writer still writes; only a call that hangs goes unreported.
    if (writing) {
        (void)launch_writer(launch, [watch] {
            name_clipboard_thread("sv-clipboard-watch");
            watch->run();
        });
    }
    return std::make_unique<ClipboardWriterHandle>(std::move(shared), std::move(channel.sender));
}

std::unique_ptr<ClipboardWriterHandle> spawn_recording_clipboard_writer(std::shared_ptr<xfer::ClipboardShared> shared,
                                                                        std::shared_ptr<RecordedClipboard> recorded,
                                                                        const ClipboardThreadLauncher& launch) {
    auto channel = xfer::ClipboardWriterChannel::create();
    auto receiver = std::make_shared<xfer::ClipboardWriterReceiver>(std::move(channel.receiver));
    launch_writer(launch, [receiver, shared, recorded = std::move(recorded)] {
        name_clipboard_thread("sv-clipboard-writer");
        run_recording_clipboard_writer(std::move(*receiver), shared, recorded);
    });
    return std::make_unique<ClipboardWriterHandle>(std::move(shared), std::move(channel.sender));
}

}  // namespace sorvala
