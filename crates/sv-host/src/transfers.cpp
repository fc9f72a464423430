// File transfers in both directions: the engine's messages with the session's client, its
// timers through the tick, and what it reports turned into the application's events.
#include <fmt/format.h>

#include "sv-host/server.hpp"

namespace sv::host {

namespace {

// Stands in for a missing DownloadSink: every received file is refused.
class NoDownloads final : public DownloadSink {
public:
    bool has_room(std::uint64_t) override { return false; }
    SinkStatus begin(std::uint32_t, const std::string&, std::uint8_t, std::uint64_t) override {
        return SinkStatus::Failed;
    }
    WriteStatus write_at(std::uint32_t, std::uint64_t, ByteView) override { return WriteStatus::Failed; }
    FinishResult finish(std::uint32_t) override { return FinishResult::failed(); }
    void discard(std::uint32_t) override {}
    std::optional<std::string> finished_path(std::uint32_t) override { return std::nullopt; }
};

}  // namespace

void HostServer::open_transfers() {
    if (!io_.downloads) io_.downloads = std::make_unique<NoDownloads>();
    transfers_.router = std::make_unique<TransferRouter>(*io_.downloads);
    transfers_.engine = std::make_unique<transfer::TransferEngine>(*transfers_.router);
}

std::optional<std::uint32_t> HostServer::start_transfer(std::unique_ptr<FileReader> reader, std::uint64_t size,
                                                        std::string name, TransferKind kind, HostTime now) {
    if (!approved_session_peer() || (kind == TransferKind::File && size > transfer::FILE_MAX)) {
        if (reader) reader->close();
        return std::nullopt;
    }
    const std::uint32_t id =
        transfers_.engine->start_outgoing_transfer(std::move(reader), size, std::move(name), kind, now.as_nanos());
    flush_after_event(now);
    return id;
}

std::optional<std::uint32_t> HostServer::start_file_send(std::unique_ptr<FileReader> reader, std::uint64_t size,
                                                         const std::string& name, HostTime now) {
    return start_transfer(std::move(reader), size, name, TransferKind::File, now);
}

void HostServer::handle_transfer_message(const proto::WireMessage& message, HostTime now) {
    transfers_.engine->handle_transfer_message(message, now.as_nanos());
}

void HostServer::run_transfer_timers(HostTime now) {
    if (!transfers_.transfer_timer_at || now < *transfers_.transfer_timer_at) return;
    // Spent: the flush after this tick arms the next one.
    transfers_.transfer_timer_at.reset();
    transfers_.engine->transfers_tick(now.as_nanos());
}

void HostServer::note_transfer_round_trip(Duration rtt) {
    transfers_.engine->set_round_trip_time(static_cast<transfer::TimeNs>(std::max<Duration::rep>(rtt.count(), 0)));
}

void HostServer::end_transfers(std::string_view reason) { transfers_.engine->transfers_reset(std::string(reason)); }

bool HostServer::abort_outgoing_transfer(std::uint32_t transfer_id, std::string_view reason) {
    return transfers_.engine->abort_outgoing_transfer(transfer_id,
                                                      transfer::TransferError::free_text(std::string(reason)));
}

std::optional<Bytes> HostServer::take_received_item(std::uint32_t transfer_id) {
    return transfers_.router->take_finished(transfer_id);
}

void HostServer::flush_after_event(HostTime now) {
    transfer::TransferEngine& engine = *transfers_.engine;
    auto messages = engine.take_outbox();
    if (session_.session_peer)
        for (const auto& m : messages) send_message(*session_.session_peer, m);
    for (auto& e : engine.take_events()) {
        if (e.type == TransferEvent::Type::Received && e.incoming && e.kind != TransferKind::File) {
            // A clipboard image: it goes to the clipboard, and its ClipboardImageReceived is
            // its only report (its progress went out as Transfer events).
            if (auto png = take_received_item(e.transfer_id))
                deliver_client_clipboard(transfer::ClipboardImage{std::move(*png)}, CLIPBOARD_SOURCE_TRANSFER,
                                         e.transfer_id);
            continue;
        }
        if (e.type == TransferEvent::Type::Received && e.incoming) {
            std::optional<std::string> path = io_.downloads->finished_path(e.transfer_id);
            log(fmt::format(fmt::runtime(text::FILE_RECEIVED), path ? *path : e.name));
            queue_event(event::FileReceived{e.name, std::move(path), e.transfer_id});
        }
        queue_event(event::Transfer{std::move(e)});
    }
    // An armed timer is left as it is: were every event to push it 10 ms on, datagrams
    // arriving closer together than that would keep the engine's timers (acknowledgements,
    // offer resends, give-ups) from ever running. It stays armed, even when already passed,
    // until the tick has run the engine.
    if (!engine.has_transfers())
        transfers_.transfer_timer_at.reset();
    else if (!transfers_.transfer_timer_at)
        transfers_.transfer_timer_at = now + TRANSFER_TICK_PERIOD;
}

}  // namespace sv::host
