// The one streaming session: its start, update and takeover by a StreamRequest, the single
// teardown, sharing off and the removal of a paired device.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "sv-host/server.hpp"

namespace sv::host {

namespace {

std::optional<SizeLimit> to_limit(const std::optional<proto::ClientLimit>& l) {
    if (!l) return std::nullopt;
    return SizeLimit{l->max_width, l->max_height, l->max_fps};
}

std::optional<SizeLimit> to_limit(const std::optional<capture::CaptureLimit>& l) {
    if (!l) return std::nullopt;
    return SizeLimit{l->width, l->height, l->fps};
}

bool same_tail(const std::optional<proto::StreamRequestTail>& a, const std::optional<proto::StreamRequestTail>& b) {
    // Choice and Tag3Value compare as the wire defines them (recognised value, or the kept byte).
    return a == b;
}

}  // namespace

proto::Choice negotiate_choice(bool wants_full_chroma, const std::optional<std::vector<proto::Choice>>& client,
                               const std::vector<proto::Choice>& host) {
    const auto offered = [&](const proto::Choice& c) { return std::find(host.begin(), host.end(), c) != host.end(); };
    if (client && !client->empty()) {
        if (host.empty()) return proto::Choice::yuv420();
        for (const auto& c : *client) {
            if (c != proto::Choice::yuv420() && c != proto::Choice::yuv444()) continue;
            if (offered(c)) return c;
        }
        return proto::Choice::yuv420();
    }
    if (wants_full_chroma && offered(proto::Choice::yuv444())) return proto::Choice::yuv444();
    return proto::Choice::yuv420();
}

std::optional<SizeLimit> merge_limits(const std::optional<SizeLimit>& a, const std::optional<SizeLimit>& b) {
    if (!a) return b;
    if (!b) return a;
    const auto pick = [](auto x, auto y) { return x == 0 ? y : (y == 0 ? x : std::min(x, y)); };
    return SizeLimit{pick(a->width, b->width), pick(a->height, b->height), pick(a->fps, b->fps)};
}

void HostServer::handle_stream_request(const SocketAddress& from, const proto::StreamRequest& request, HostTime now) {
    const bool tail_unchanged = same_tail(request.tail, request_tail);
    request_tail = request.tail;
    request_stored = true;

    if (request.screen_width != device_screen_width || request.screen_height != device_screen_height) {
        device_screen_width = request.screen_width;
        device_screen_height = request.screen_height;
        log(fmt::format(fmt::runtime(text::DEVICE_SCREEN), request.screen_width, request.screen_height));
    }

    if (session_is(from)) {
        if (!tail_unchanged) send_host_info();
    } else {
        const bool takeover = session_peer.has_value();
        if (takeover) {
            const SocketAddress old = *session_peer;
            session_peer.reset();
            // The running transfers of the old session fail with
            // text::TRANSFERS_CONNECTION_CHANGED once the transfer engine lives here.
            if (io.input) io.input->release_all();
            if (client_flag) {
                const PeerEntry* old_entry = find_peer(old);
                const PeerEntry* new_entry = find_peer(from);
                const bool same_device = old_entry && old_entry->hello && new_entry && new_entry->hello &&
                                         old_entry->hello->client_identity_key == new_entry->hello->client_identity_key;
                if (!same_device) {
                    client_flag = false;
                    queue_event(event::ClientFlag{false});
                }
            }
            forget_peer(old);
            // The stores stay: the new peer may still ask for frames the old one was sent.
            clear_send_queue();
            clear_retransmit_requests();
        }
        session_peer = from;
        wire_bytes_sent = 0;
        reset_feedback_state();
        last_input_sequence = 0;
        client_pointer.reset();
        keyframe_on_config = true;
        last_forced_keyframe_at.reset();
        reset_clipboard_receive_state();
        if (current_bitrate > 3000) {
            current_bitrate = 3000;
            if (encoder) encoder->set_bitrate(3000);
        }
        log(fmt::format(fmt::runtime(text::CLIENT_CONNECTION), takeover ? "reconnected" : "connected", from.to_string()));
        const PeerEntry* entry = find_peer(from);
        queue_event(event::Connected{entry && entry->hello ? entry->hello->device_name : std::string(), from});
        send_host_info();
    }

    bitrate_ceiling = std::clamp<std::uint32_t>(request.max_bitrate_kbps, 1000, 80000);
    if (current_bitrate > bitrate_ceiling) {
        current_bitrate = bitrate_ceiling;
        if (encoder) encoder->set_bitrate(current_bitrate);
    }
    frame_extras = request.frame_extras;
    split_flag = request.split_flag;

    const std::optional<SizeLimit> client_limit = request.tail ? to_limit(request.tail->client_limit) : std::nullopt;
    const std::optional<SizeLimit> limit = merge_limits(client_limit, to_limit(io.video->capture_limit()));

    const std::uint32_t cap = request.high_frame_rate ? 120 : 60;
    const std::uint32_t fps = limit && limit->fps != 0 ? std::min<std::uint32_t>(limit->fps, cap) : cap;

    last_feedback_at = now;

    static const std::optional<std::vector<proto::Choice>> no_choices;
    negotiated_choice = negotiate_choice(request.wants_full_chroma, request.tail ? request.tail->choices : no_choices,
                                         io.video->supported_choices());

    bool changed = false;
    if (fps != session_fps) {
        session_fps = fps;
        if (encoder) encoder->set_fps(fps);
        changed = true;
    }
    if (request.client_draws_cursor != client_draws_cursor) {
        client_draws_cursor = request.client_draws_cursor;
        last_cursor_sent.reset();
        changed = true;
    }

    const bool effective = limit && !(limit->width == 0 && limit->height == 0);
    if (!capture_state) {
        reconfigure_stream(now);
    } else if (changed || effective != capture_state->has_size_limit ||
               (effective && (limit->width != capture_state->limit_width || limit->height != capture_state->limit_height))) {
        capture_retry_at.reset();
        reconfigure_stream(now);
    } else {
        apply_stream_config(now);
    }
}

void HostServer::disconnect_session(std::string_view reason, bool forget, HostTime now) {
    if (!session_peer) return;
    const SocketAddress old = *session_peer;
    session_peer.reset();

    log(fmt::format(fmt::runtime(text::STREAMING_STOPPED), reason));
    queue_event(event::StreamStarted{false});
    queue_event(event::Disconnected{std::string(reason)});

    if (io.input) io.input->release_all();
    // The transfer engine fails every transfer with `reason` here once it lives in the server.
    flush_after_event(now);

    // A fresh clipboard channel comes here with the clipboard service; the receive state:
    reset_clipboard_receive_state();

    if (remote_active) {
        remote_active = false;
        queue_event(event::RemoteActivity{false});
    }
    if (client_flag) {
        client_flag = false;
        queue_event(event::ClientFlag{false});
    }
    if (audio_on) {
        audio_on = false;
        if (io.audio) io.audio->set_enabled(false);
    }

    if (forget) forget_peer(old);

    paused = false;
    encoder.reset();
    encoder_config.reset();
    clear_send_queue();
    clear_sent_frames();
    clear_retransmit_requests();
    keyframe_requested = false;
    held_frame.reset();
    frame_pending = false;
    capture_state.reset();
    capture_retry_at.reset();
    request_tail.reset();
    request_stored = false;
    resolution_scale = 1.0;

    io.capture->stop();
}

void HostServer::stop_accepting_core(HostTime now) {
    if (session_peer) {
        send_goodbye_thrice();
        disconnect_session(text::REASON_SHARING_OFF, true, now);
    }
    accepting = false;
    peers.clear();
    if (pending_pairing) {
        queue_event(event::PairingWithdrawn{pending_pairing->request_id});
        pending_pairing.reset();
    }
    log(std::string(text::NO_LONGER_ACCEPTING));
}

void HostServer::remove_paired_device_core(const Array32& key, HostTime now) {
    io.paired->remove(key);
    std::vector<SocketAddress> addresses;
    for (const auto& [address, entry] : peers)
        if (entry.hello && entry.hello->client_identity_key == key) addresses.push_back(address);
    for (const auto& address : addresses) {
        if (session_is(address)) {
            send_goodbye_thrice();
            disconnect_session(text::REASON_DEVICE_REMOVED, true, now);
        }
        if (PeerEntry* entry = find_peer(address); entry && entry->hello) {
            entry->hello->approved = false;
            entry->hello->decision = PeerDecision::None;
        }
    }
}

}  // namespace sv::host
