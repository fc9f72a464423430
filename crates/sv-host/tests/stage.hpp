// Test-only access to the server's records: tests stage a case by writing a record or by
// calling one of the server's own inner operations, and observe it through the const
// accessors of HostServer. Nothing outside the tests, the fuzzers and the benchmarks uses it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sv-host/server.hpp"

namespace sv::host {

struct HostServerStage {
    HostServer& s;

    ServerConfig& config() { return s.config_; }
    PeerState& peers() { return s.peers_; }
    SessionState& session() { return s.session_; }
    StreamState& stream() { return s.stream_; }
    VideoState& video() { return s.video_; }
    PacingState& pacing() { return s.pacing_; }
    FeedbackState& feedback() { return s.feedback_; }
    TickState& timers() { return s.timers_; }
    StatsState& stats() { return s.stats_; }
    InputState& input() { return s.input_; }
    CursorState& cursor() { return s.cursor_; }
    AudioState& audio() { return s.audio_; }
    FactsState& facts() { return s.facts_; }
    ClipboardState& clipboard() { return s.clipboard_; }
    TransferState& transfers() { return s.transfers_; }
    PeerEntry* find_peer(const SocketAddress& a) { return s.peer_at(a); }

    // The inner operations that tests drive directly.
    void send_message(const SocketAddress& to, const proto::WireMessage& m) { s.send_message(to, m); }
    void queue_event(HostEvent e) { s.queue_event(std::move(e)); }
    void log(std::string text) { s.log(std::move(text)); }
    void drop_peer(const SocketAddress& a, HostTime now) { s.drop_peer(a, now); }
    void expire_peers(HostTime now) { s.expire_peers(now); }
    void disconnect_session(std::string_view reason, bool forget, HostTime now) {
        s.disconnect_session(reason, forget, now);
    }
    void reconfigure_stream(HostTime now) { s.reconfigure_stream(now); }
    bool apply_stream_config(HostTime now) { return s.apply_stream_config(now); }
    std::pair<double, double> refill_pacing_bucket(HostTime now) { return s.refill_pacing_bucket(now); }
    SentFrame* lookup_sent_frame(std::uint32_t frame_number, HostTime now) {
        return s.lookup_sent_frame(frame_number, now);
    }
    void deliver_client_clipboard(transfer::ClipboardItem item, std::uint8_t source, std::uint32_t item_id) {
        s.deliver_client_clipboard(std::move(item), source, item_id);
    }
    void write_held_clipboard_item() { s.write_held_clipboard_item(); }
    void handle_fragment_nack(std::uint32_t frame_number, const std::vector<std::uint16_t>& indices, HostTime now) {
        s.handle_fragment_nack(frame_number, indices, now);
    }
};

inline HostServerStage stage(HostServer& s) { return HostServerStage{s}; }

}  // namespace sv::host
