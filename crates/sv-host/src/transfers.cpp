// File transfers in both directions: the engine's messages with the session's client, its
// timers through the tick, and what it reports turned into the application's events.
#include <fmt/format.h>

#include <algorithm>

#include "sv-host/server.hpp"

namespace sv::host {

namespace {

// Stands in for a missing DownloadSink: every received file is refused.
class NoDownloads final : public DownloadSink {
public:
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
    // The engine answers a completed id only to the device that sent it.
    if (const PeerHello* peer = approved_session_peer()) transfers_.engine->set_device(peer->client_identity_key);
    transfers_.engine->handle_transfer_message(message, now.as_nanos());
}

void HostServer::note_offer_outside_stream(PeerHello& peer) {
    if (peer.told_offer_outside_stream) return;
    peer.told_offer_outside_stream = true;
    const std::string name = io_.paired->name_of(peer.client_identity_key).value_or(peer.device_name);
    log(fmt::format(fmt::runtime(text::OFFER_OUTSIDE_STREAM), name));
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

void HostServer::log_declined_offers(HostTime now) {
    DeclineLog& log_state = transfers_.declines;
    if (log_state.credit < DECLINE_LINES_BURST && log_state.credited_at) {
        const auto earned = static_cast<std::size_t>(elapsed_between(*log_state.credited_at, now) / DECLINE_LINE_EVERY);
        if (earned > 0) {
            log_state.credit = std::min(DECLINE_LINES_BURST, log_state.credit + earned);
            log_state.credited_at = *log_state.credited_at + static_cast<Duration::rep>(earned) * DECLINE_LINE_EVERY;
        }
    }
    const auto spend = [&] {
        if (log_state.credit == DECLINE_LINES_BURST) log_state.credited_at = now;
        --log_state.credit;
    };
    for (const transfer::DeclinedOffer& d : transfers_.engine->take_declined()) {
        if (std::find(log_state.recent.begin(), log_state.recent.end(), d.transfer_id) != log_state.recent.end())
            continue;
        log_state.recent.push_back(d.transfer_id);
        if (log_state.recent.size() > DECLINES_REMEMBERED) log_state.recent.pop_front();
        if (log_state.credit == 0 || log_state.unlisted > 0) {
            ++log_state.unlisted;
            continue;
        }
        spend();
        log(fmt::format("Declined \u201c{}\u201d ({}): {}", d.name, transfer::size_text(d.size), d.reason));
    }
    if (log_state.unlisted > 0 && log_state.credit > 0) {
        spend();
        log(fmt::format("{} more offer{} declined", log_state.unlisted, log_state.unlisted == 1 ? "" : "s"));
        log_state.unlisted = 0;
    }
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
            // Where it landed comes with it; a sink that finished it at once is asked.
            std::optional<std::string> path = e.path ? e.path : io_.downloads->finished_path(e.transfer_id);
            log(fmt::format(fmt::runtime(text::FILE_RECEIVED), path ? *path : e.name));
            queue_event(event::FileReceived{e.name, std::move(path), e.transfer_id});
        }
        queue_event(event::Transfer{std::move(e)});
    }
    log_declined_offers(now);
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
