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

// A non-empty client list decides alone and is walked in the client's order; otherwise the
// wants_full_chroma flag decides. For example, a client list of yuv444 then yuv420 against a host
// that offers only yuv420 skips the first and returns yuv420. The fallback is yuv420 even when the
// host's list doesn't contain it.
proto::Choice negotiate_choice(bool wants_full_chroma, const std::optional<std::vector<proto::Choice>>& client,
                               const std::vector<proto::Choice>& host) {
    const auto offered = [&](const proto::Choice& c) { return std::find(host.begin(), host.end(), c) != host.end(); };
    if (client && !client->empty()) {
        if (host.empty()) return proto::Choice::yuv420();
        for (const auto& c : *client) {
            // Choices of other kinds are passed over even if the host offers them too, so the
            // result is either yuv420 or yuv444.
            if (c != proto::Choice::yuv420() && c != proto::Choice::yuv444()) continue;
            if (offered(c)) return c;
        }
        return proto::Choice::yuv420();
    }
    if (wants_full_chroma && offered(proto::Choice::yuv444())) return proto::Choice::yuv444();
    return proto::Choice::yuv420();
}

// Zero means no limit on that axis, and nullopt means no limit at all. Merging 1920x0 at 60 with
// 1280x1080 at 0 gives 1280x1080 at 60.
std::optional<SizeLimit> merge_limits(const std::optional<SizeLimit>& a, const std::optional<SizeLimit>& b) {
    if (!a) return b;
    if (!b) return a;
    // The zero tests come first because a plain minimum would let an unlimited axis win as 0.
    const auto pick = [](auto x, auto y) { return x == 0 ? y : (y == 0 ? x : std::min(x, y)); };
    return SizeLimit{pick(a->width, b->width), pick(a->height, b->height), pick(a->fps, b->fps)};
}

void HostServer::handle_stream_request(const SocketAddress& from, const proto::StreamRequest& request, HostTime now) {
    // Compared before the stored tail is overwritten; a known peer gets the host facts again only
    // when its tail differs.
    const bool tail_unchanged = same_tail(request.tail, session_.request_tail);
    session_.request_tail = request.tail;
    session_.request_stored = true;

    if (request.screen_width != session_.device_screen_width ||
        request.screen_height != session_.device_screen_height) {
        session_.device_screen_width = request.screen_width;
        session_.device_screen_height = request.screen_height;
        log(fmt::format(fmt::runtime(text::DEVICE_SCREEN), request.screen_width, request.screen_height));
    }

    if (session_is(from)) {
        if (!tail_unchanged) send_host_info();
    } else {
        const bool takeover = session_.session_peer.has_value();
        if (takeover) {
            // Copied because the peer is cleared on the next line, while the lookups and
            // forget_peer below still need the old address.
            const SocketAddress old = *session_.session_peer;
            session_.session_peer.reset();
            end_transfers(text::TRANSFERS_CONNECTION_CHANGED);
            if (io_.input) io_.input->release_all();
            if (session_.client_flag) {
                const PeerEntry* old_entry = peer_at(old);
                const PeerEntry* new_entry = peer_at(from);
                // The flag survives a takeover only when both peers have sent a hello with the
                // same identity key, for example one device back from a new port. Both entries are
                // looked up before forget_peer(old).
                const bool same_device = old_entry && old_entry->hello && new_entry && new_entry->hello &&
                                         old_entry->hello->client_identity_key == new_entry->hello->client_identity_key;
                if (!same_device) {
                    session_.client_flag = false;
                    queue_event(event::ClientFlag{false});
                }
            }
            forget_peer(old);
            // The old device's clipboard items must not be resent to the new one, nor its ids
            // swallow the new one's.
            renew_clipboard_channel();
            // The stores stay: the new peer may still ask for frames the old one was sent.
            clear_send_queue();
            clear_retransmit_requests();
        }
        // Set before send_host_info below, which returns at once while there is no session peer.
        session_.session_peer = from;
        reset_wire_bytes();
        reset_feedback_state();
        reset_input_sequence();
        forget_client_pointer();
        // Makes apply_stream_config force a keyframe even if the open encoder is kept and another
        // keyframe was forced less than a second ago; the new peer has no earlier picture to
        // decode from.
        keyframe_on_next_config();
        forget_forced_keyframe_time();
        reset_clipboard_receive_state();
        // Applied to a new peer only; an update from the current peer goes straight to the
        // requested ceiling below.
        cap_bitrate(3000);
        log(fmt::format(fmt::runtime(text::CLIENT_CONNECTION), takeover ? "reconnected" : "connected",
                        from.to_string()));
        const PeerEntry* entry = peer_at(from);
        queue_event(event::Connected{entry && entry->hello ? entry->hello->device_name : std::string(), from});
        send_host_info();
    }

    // Kept within 1000 to 80000: a request of 0 becomes 1000 and one of 200000 becomes 80000.
    session_.bitrate_ceiling = std::clamp<std::uint32_t>(request.max_bitrate_kbps, 1000, 80000);
    cap_bitrate(session_.bitrate_ceiling);
    session_.frame_extras = request.frame_extras;
    session_.split_flag = request.split_flag;

    const std::optional<SizeLimit> client_limit = request.tail ? to_limit(request.tail->client_limit) : std::nullopt;
    const std::optional<SizeLimit> limit = merge_limits(client_limit, to_limit(io_.video->capture_limit()));

    const std::uint32_t cap = request.high_frame_rate ? 120 : 60;
    // A limit of 90 with high_frame_rate gives 90, a limit of 144 gives 120, and a zero limit
    // leaves the cap. The rate is settled here, so reconfigure_stream merges sizes only.
    const std::uint32_t fps = limit && limit->fps != 0 ? std::min<std::uint32_t>(limit->fps, cap) : cap;

    note_client_alive(now);

    static const std::optional<std::vector<proto::Choice>> no_choices;
    session_.negotiated_choice = negotiate_choice(
        request.wants_full_chroma, request.tail ? request.tail->choices : no_choices, io_.video->supported_choices());

    // Set for the frame rate and cursor drawing, which are part of the capture's start plan and so
    // need a new start.
    bool changed = false;
    if (fps != session_.session_fps) {
        session_.session_fps = fps;
        // same_encoder_settings doesn't compare the rate, so an encoder that stays open has to be
        // told directly.
        if (stream_.encoder) stream_.encoder->set_fps(fps);
        changed = true;
    }
    if (request.client_draws_cursor != session_.client_draws_cursor) {
        session_.client_draws_cursor = request.client_draws_cursor;
        // Otherwise update_cursor_position could hold back an unchanged position for up to 500 ms.
        forget_cursor_sent();
        changed = true;
    }

    const std::optional<CaptureState>& capture_state = stream_.capture_state;
    // A limit that sets only the rate, such as 0x0 at 30, doesn't count as a size limit;
    // reconfigure_stream uses the same rule for has_size_limit.
    const bool effective = limit && !(limit->width == 0 && limit->height == 0);
    if (!capture_state) {
        // Not restart_stream, which clears capture_retry_at: repeated requests must not cut short
        // the wait after a failed start.
        reconfigure_stream(now);
    } else if (changed || effective != capture_state->has_size_limit ||
               (effective &&
                (limit->width != capture_state->limit_width || limit->height != capture_state->limit_height))) {
        restart_stream(now);
    } else if (stream_.starting) {
        // A start under way (a switch, a display change) tells the client once it is done;
        // this request joins it, or a newer one takes its place.
        reconfigure_stream(now);
    } else {
        // The capture still fits. Changed frame extras or split count make apply_stream_config
        // open another encoder; otherwise it keeps the open one and sends the format again.
        apply_stream_config(now);
    }
}

// Does nothing without a session, so a second call has no effect. The reason goes to the log, the
// Disconnected event and the transfers being ended.
void HostServer::disconnect_session(std::string_view reason, bool forget, HostTime now) {
    if (!session_.session_peer) return;
    const SocketAddress old = *session_.session_peer;
    // Cleared before the teardown, because reconfigure_stream and on_capture_stopped test it: a
    // capture that stops from here on can't start the stream again.
    session_.session_peer.reset();

    log(fmt::format(fmt::runtime(text::STREAMING_STOPPED), reason));
    queue_event(event::StreamStarted{false});
    queue_event(event::Disconnected{std::string(reason)});

    if (io_.input) io_.input->release_all();
    end_transfers(reason);
    flush_after_event(now);

    renew_clipboard_channel();
    reset_clipboard_receive_state();

    end_remote_activity();
    if (session_.client_flag) {
        session_.client_flag = false;
        queue_event(event::ClientFlag{false});
    }
    switch_audio_off();

    if (forget) forget_peer(old);

    end_pause();
    close_stream();
    clear_send_queue();
    clear_sent_frames();
    clear_retransmit_requests();
    end_video_path();
    session_.request_tail.reset();
    // Without a stored request, send_host_info leaves the tail out of the facts.
    session_.request_stored = false;
    reset_resolution_scale();

    io_.capture->stop();
}

// Repeated so that a lost datagram or two doesn't hide the goodbye. It has to run before
// disconnect_session, which clears the address it sends to.
void HostServer::send_goodbye_thrice() {
    for (int i = 0; i < 3 && session_.session_peer; ++i) send_message(*session_.session_peer, proto::Goodbye{});
}

void HostServer::disconnect_device_core(HostTime now) {
    if (!session_.session_peer) return;
    send_goodbye_thrice();
    disconnect_session(text::REASON_HOST_DISCONNECTED, true, now);
}

// The session ends before the peer table closes, so the goodbyes still go out; the table is closed
// even when nobody is connected.
void HostServer::stop_accepting_core(HostTime now) {
    if (session_.session_peer) {
        send_goodbye_thrice();
        disconnect_session(text::REASON_SHARING_OFF, true, now);
    }
    close_peer_table();
    log(std::string(text::NO_LONGER_ACCEPTING));
}

// The pairing and the approval are removed whether or not the device is connected. The session
// ends only if its peer's hello carries this key, so another device's stream goes on.
void HostServer::remove_paired_device_core(const Array32& key, HostTime now) {
    io_.paired->remove(key);
    if (session_.session_peer) {
        const PeerEntry* entry = peer_at(*session_.session_peer);
        if (entry && entry->hello && entry->hello->client_identity_key == key) {
            send_goodbye_thrice();
            // entry must not be used after this call, which forgets the peer it points to.
            disconnect_session(text::REASON_DEVICE_REMOVED, true, now);
        }
    }
    revoke_approval(key);
}

void HostServer::handle_select_display(std::uint32_t display_id, HostTime now) {
    // The display streamed already, unless a start under way moves away from it.
    if (!stream_.starting && stream_.capture_state && stream_.capture_state->display_id == display_id) return;
    // Without a session this is only remembered, since reconfigure_stream returns early, and the
    // next start uses it.
    session_.selected_display = display_id;
    restart_stream(now);
}

// Ignored unless the host has the capability bit. A real change raises an event and goes back to
// the client in the host facts; a repeated value does neither.
void HostServer::handle_session_flag(bool value) {
    if (!(config_.capability_flags & CAPABILITY_CLIENT_FLAG)) return;
    if (value == session_.client_flag) return;
    session_.client_flag = value;
    queue_event(event::ClientFlag{value});
    send_host_info();
}

}  // namespace sv::host
