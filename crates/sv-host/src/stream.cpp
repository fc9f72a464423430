// Stream configuration: one capture on one display at a size that fits the client, the
// encoder and the resolution scale, and one encoder whose settings match it.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

constexpr Duration RETRY_DELAY = 1s;

std::uint32_t scaled_axis(std::uint32_t full, double scale) {
    double half = std::round(static_cast<double>(full) * scale / 2.0);
    half = std::clamp(half, 0.0, 4294967295.0);
    const double doubled = std::max(2.0, 2.0 * half);
    return static_cast<std::uint32_t>(std::min(doubled, 4294967294.0));
}

std::uint16_t clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); }

proto::Choice choice_of(const capture::EncoderSpawnRequest& r) {
    return proto::Choice{static_cast<proto::Choice::Kind>(r.chroma), r.chroma_value};
}

}  // namespace

CaptureSize compute_capture_size(std::uint32_t w, std::uint32_t h, double scale, std::uint32_t lw, std::uint32_t lh) {
    double s = scale;
    std::uint32_t width_cap = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t height_cap = std::numeric_limits<std::uint32_t>::max();
    if (lw != 0 && w != 0) {
        s = std::min(s, static_cast<double>(lw) / w);
        width_cap = std::max<std::uint32_t>(2, lw & ~1u);
    }
    if (lh != 0 && h != 0) {
        s = std::min(s, static_cast<double>(lh) / h);
        height_cap = std::max<std::uint32_t>(2, lh & ~1u);
    }
    return CaptureSize{std::min(width_cap, scaled_axis(w, s)), std::min(height_cap, scaled_axis(h, s))};
}

void HostServer::reconfigure_stream(HostTime now) {
    if (!session_peer) return;
    if (capture_retry_at && now < *capture_retry_at) return;

    const std::vector<proto::DisplayInfo> displays = io.capture->displays();
    if (displays.empty()) {
        log(std::string(text::NO_DISPLAY));
        capture_retry_at = now + RETRY_DELAY;
        return;
    }
    const proto::DisplayInfo* chosen = &displays.front();
    if (selected_display) {
        for (const auto& d : displays)
            if (d.id == *selected_display) {
                chosen = &d;
                break;
            }
    }

    // The client's limit merged with the encoder's, per axis the smaller non-zero value.
    const std::optional<capture::CaptureLimit> encoder_limit = io.video->capture_limit();
    std::optional<SizeLimit> client_limit;
    if (request_tail && request_tail->client_limit)
        client_limit = SizeLimit{request_tail->client_limit->max_width, request_tail->client_limit->max_height, 0};
    std::optional<SizeLimit> merged = merge_limits(
        client_limit, encoder_limit ? std::optional<SizeLimit>(SizeLimit{encoder_limit->width, encoder_limit->height, 0})
                                    : std::nullopt);
    const bool has_limit = merged && (merged->width != 0 || merged->height != 0);
    const std::uint32_t lw = has_limit ? merged->width : 0;
    const std::uint32_t lh = has_limit ? merged->height : 0;
    const CaptureSize size = compute_capture_size(chosen->width, chosen->height, resolution_scale, lw, lh);

    if (encoder_limit &&
        (!capture_state || size.width != capture_state->request.width || size.height != capture_state->request.height)) {
        log(fmt::format(fmt::runtime(text::CAPTURE_WITH_LIMIT), size.width, size.height, session_fps,
                        encoder_limit->width, encoder_limit->height, encoder_limit->fps));
    }

    capture::CaptureRequest request;
    request.display_id = chosen->id;
    request.width = size.width;
    request.height = size.height;
    request.fps = session_fps;
    request.show_cursor = !client_draws_cursor;
    request.full_chroma = negotiated_choice == proto::Choice::yuv444();
    const capture::StartResult started = io.capture->start(request);
    if (!started.ok()) {
        log(fmt::format(fmt::runtime(text::CANT_CAPTURE), started.error()));
        capture_retry_at = now + RETRY_DELAY;
        return;
    }

    capture_retry_at.reset();
    if (!capture_state || capture_state->display_id != chosen->id) {
        held_frame.reset();
        frame_pending = false;
        force_keyframe = true;
    }
    CaptureState state;
    state.display_name = chosen->name;
    state.display_id = chosen->id;
    state.display_width = chosen->width;
    state.display_height = chosen->height;
    state.scale = resolution_scale;
    state.has_size_limit = has_limit;
    state.limit_width = lw;
    state.limit_height = lh;
    state.request = request;
    capture_state = std::move(state);
    queue_event(event::StreamStarted{client_draws_cursor});
    last_cursor_sent.reset();

    if (!apply_stream_config(now)) capture_retry_at = now + RETRY_DELAY;
}

bool HostServer::apply_stream_config(HostTime now) {
    if (!capture_state) return false;

    capture::EncoderSpawnRequest request;
    request.split_count = 1;
    if (split_flag) {
        const std::uint64_t n = io.video->split_count_for(capture_state->request.width, capture_state->request.height);
        request.split_count = std::clamp<std::uint64_t>(n, 1, 4);
    }
    request.generation = encoder_generation + 1;
    request.width = capture_state->request.width;
    request.height = capture_state->request.height;
    request.kbps = std::min(bitrate_ceiling, current_bitrate);
    request.fps = session_fps;
    request.first_frame_number = encoder ? encoder->handle_value() : next_frame_number;
    request.chroma = static_cast<std::uint8_t>(negotiated_choice.kind);
    request.chroma_value = negotiated_choice.to_byte();
    request.frame_extras = frame_extras ? 1 : 0;

    const bool reopen = !encoder || !encoder_config || encoder_config->width != request.width ||
                        encoder_config->height != request.height || choice_of(*encoder_config) != negotiated_choice ||
                        encoder_config->frame_extras != request.frame_extras ||
                        encoder_config->split_count != request.split_count;
    if (reopen) {
        capture::SpawnResult spawned = io.video->spawn_encoder(request);
        if (!spawned.ok()) {
            log(fmt::format(fmt::runtime(text::ENCODER_UNAVAILABLE), spawned.error));
            // An encoder made for another size or format would refuse every frame from now on
            // and the picture would freeze; without one, the tick's retry opens a new encoder
            // and the client gets a keyframe from it. Numbering goes on where the old one was.
            if (encoder) {
                next_frame_number = encoder->handle_value();
                encoder.reset();
                encoder_config.reset();
            }
            return false;
        }
        encoder_generation = request.generation;
        current_bitrate = request.kbps;
        encoder = std::move(spawned.handle);
        encoder_config = request;
        force_keyframe = true;
    } else if (keyframe_on_config || !last_forced_keyframe_at || elapsed_between(*last_forced_keyframe_at, now) > 1s) {
        force_keyframe = true;
    }
    keyframe_on_config = false;

    const proto::Choice in_force = encoder_config ? choice_of(*encoder_config) : negotiated_choice;
    proto::StreamFormat format;
    format.width = clamp16(capture_state->display_width);
    format.height = clamp16(capture_state->display_height);
    format.chroma_format = in_force == proto::Choice::yuv444() ? proto::CHROMA_FORMAT_444 : proto::CHROMA_FORMAT_420;
    format.bitrate_kbps = current_bitrate;
    if (request_tail) format.tail = proto::StreamFormatTail{in_force};
    if (session_peer) send_message(*session_peer, format);

    if (force_keyframe) submit_captured_frame_core(now.as_nanos(), now);

    proto::DisplayList list;
    list.current_display_id = capture_state->display_id;
    list.displays = io.capture->displays();
    if (session_peer) send_message(*session_peer, list);
    return true;
}

void HostServer::on_capture_stopped(std::string_view reason, HostTime now) {
    log(fmt::format(fmt::runtime(text::CAPTURE_STOPPED), reason));
    if (!session_peer) return;
    capture_state.reset();
    capture_retry_at.reset();
    reconfigure_stream(now);
}

}  // namespace sv::host
