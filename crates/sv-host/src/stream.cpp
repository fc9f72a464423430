// Stream configuration: one capture on one display at a size that fits the client, the
// encoder and the resolution scale, and one encoder whose settings match it.
#include <fmt/format.h>

#include <algorithm>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

constexpr Duration RETRY_DELAY = 1s;
// How often an encoder that opens on its worker, or a capture that starts on its thread, is
// looked at while no other event comes.
constexpr Duration OPEN_CHECK_INTERVAL = 10ms;

std::uint16_t clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); }

proto::Choice choice_of(const capture::EncoderSpawnRequest& r) {
    return proto::Choice{static_cast<proto::Choice::Kind>(r.chroma), r.chroma_value};
}

// Whether an encoder opened for `a` serves `b` as well: the settings that make a new encoder.
bool same_encoder_settings(const capture::EncoderSpawnRequest& a, const capture::EncoderSpawnRequest& b) {
    return a.width == b.width && a.height == b.height && choice_of(a) == choice_of(b) &&
           a.frame_extras == b.frame_extras && a.split_count == b.split_count;
}

}  // namespace

void HostServer::reconfigure_stream(HostTime now) {
    if (!session_.session_peer) return;
    if (stream_.capture_retry_at && now < *stream_.capture_retry_at) return;

    // The client's limit merged with the encoder's, per axis the smaller non-zero value.
    const std::optional<capture::CaptureLimit> encoder_limit = io_.video->capture_limit();
    std::optional<SizeLimit> client_limit;
    if (session_.request_tail && session_.request_tail->client_limit)
        client_limit = SizeLimit{session_.request_tail->client_limit->max_width,
                                 session_.request_tail->client_limit->max_height, 0};
    std::optional<SizeLimit> merged =
        merge_limits(client_limit,
                     encoder_limit ? std::optional<SizeLimit>(SizeLimit{encoder_limit->width, encoder_limit->height, 0})
                                   : std::nullopt);
    const bool has_limit = merged && (merged->width != 0 || merged->height != 0);

    capture::StartPlan plan;
    plan.display_id = session_.selected_display;
    plan.scale = timers_.resolution_scale;
    plan.limit_width = has_limit ? merged->width : 0;
    plan.limit_height = has_limit ? merged->height : 0;
    plan.fps = session_.session_fps;
    plan.show_cursor = !session_.client_draws_cursor;
    plan.full_chroma = session_.negotiated_choice == proto::Choice::yuv444();

    // A request that asks for what is starting already joins that start.
    if (stream_.starting && stream_.starting_plan == plan) return;
    // Any other start under way gives way to this one, which is asked for first so that it may
    // take over the capture the other one makes.
    stream_.starting = io_.capture->begin_start(plan);
    stream_.starting_plan = plan;
    stream_.starting_encoder_limit = encoder_limit;
    settle_capture_start(now);
}

void HostServer::settle_capture_start(HostTime now) {
    if (!stream_.starting->done()) {
        stream_.start_check_at = now + OPEN_CHECK_INTERVAL;
        return;
    }
    capture::StartOutcome outcome = stream_.starting->take();
    const capture::StartPlan plan = *stream_.starting_plan;
    const std::optional<capture::CaptureLimit> encoder_limit = stream_.starting_encoder_limit;
    drop_capture_start();

    if (!outcome.choice && !outcome.error) {
        log(std::string(text::NO_DISPLAY));
        stream_.capture_retry_at = now + RETRY_DELAY;
        return;
    }
    if (outcome.choice) {
        const capture::CaptureRequest& asked = outcome.choice->request;
        if (encoder_limit && (!stream_.capture_state || asked.width != stream_.capture_state->request.width ||
                              asked.height != stream_.capture_state->request.height)) {
            log(fmt::format(fmt::runtime(text::CAPTURE_WITH_LIMIT), asked.width, asked.height, asked.fps,
                            encoder_limit->width, encoder_limit->height, encoder_limit->fps));
        }
    }
    if (outcome.error) {
        log(fmt::format(fmt::runtime(text::CANT_CAPTURE), outcome.error->text));
        stream_.capture_retry_at = now + RETRY_DELAY;
        return;
    }

    const proto::DisplayInfo& chosen = outcome.choice->display;
    stream_.capture_retry_at.reset();
    // Another display, or the display in another mode: the frame held is of the old picture,
    // and the first of the new one goes as a keyframe.
    if (!stream_.capture_state || stream_.capture_state->display_id != chosen.id ||
        stream_.capture_state->display_width != chosen.width || stream_.capture_state->display_height != chosen.height)
        drop_held_frame();
    CaptureState state;
    state.display_name = chosen.name;
    state.display_id = chosen.id;
    state.display_width = chosen.width;
    state.display_height = chosen.height;
    state.scale = plan.scale;
    state.has_size_limit = plan.limit_width != 0 || plan.limit_height != 0;
    state.limit_width = plan.limit_width;
    state.limit_height = plan.limit_height;
    state.request = outcome.choice->request;
    stream_.capture_state = std::move(state);
    stream_.displays = std::move(outcome.displays);
    queue_event(event::StreamStarted{session_.client_draws_cursor});
    forget_cursor_sent();

    if (!apply_stream_config(now)) stream_.capture_retry_at = now + RETRY_DELAY;
}

void HostServer::drop_capture_start() {
    stream_.starting.reset();  // a start still under way ends by itself; its capture is let go
    stream_.starting_plan.reset();
    stream_.starting_encoder_limit.reset();
    stream_.start_check_at.reset();
}

void HostServer::check_capture_start(HostTime now) {
    const std::uint64_t changes = io_.capture->display_changes();
    if (changes != stream_.display_changes_seen) {
        stream_.display_changes_seen = changes;
        // A start under way may have listed the displays before the change: a fresh one lists
        // them as they are, and the capture follows a display that changed its mode or went.
        if (session_.session_peer) {
            drop_capture_start();
            restart_stream(now);
        }
    }
    if (stream_.starting) settle_capture_start(now);
}

bool HostServer::apply_stream_config(HostTime now) {
    if (!stream_.capture_state) return false;

    capture::EncoderSpawnRequest request;
    request.split_count = 1;
    if (session_.split_flag) {
        const std::uint64_t n =
            io_.video->split_count_for(stream_.capture_state->request.width, stream_.capture_state->request.height);
        request.split_count = std::clamp<std::uint64_t>(n, 1, 4);
    }
    request.generation = stream_.encoder_generation + 1;
    request.width = stream_.capture_state->request.width;
    request.height = stream_.capture_state->request.height;
    request.kbps = std::min(session_.bitrate_ceiling, feedback_.current_bitrate);
    request.fps = session_.session_fps;
    request.first_frame_number = stream_.encoder ? stream_.encoder->handle_value() : video_.next_frame_number;
    request.chroma = static_cast<std::uint8_t>(session_.negotiated_choice.kind);
    request.chroma_value = session_.negotiated_choice.to_byte();
    request.frame_extras = session_.frame_extras ? 1 : 0;

    const bool reopen =
        !stream_.encoder || !stream_.encoder_config || !same_encoder_settings(*stream_.encoder_config, request);
    if (!reopen) {
        // A change undone while an encoder opened for it: the open one serves.
        drop_encoder_opening();
        if (stream_.keyframe_on_config || !video_.last_forced_keyframe_at ||
            elapsed_between(*video_.last_forced_keyframe_at, now) > 1s) {
            force_next_keyframe();
        }
        stream_.keyframe_on_config = false;
        tell_stream_format(now);
        return true;
    }
    // The encoder opening for these settings tells the client once it is open.
    if (stream_.opening && same_encoder_settings(*stream_.opening_config, request)) return true;
    drop_encoder_opening();
    capture::SpawnResult spawned = io_.video->spawn_encoder(request);
    if (!spawned) {
        encoder_unavailable(spawned.error().text);
        return false;
    }
    stream_.opening = std::move(*spawned);
    stream_.opening_config = request;
    return settle_encoder_open(now);
}

bool HostServer::settle_encoder_open(HostTime now) {
    // The capture it was opened for ended meanwhile (a lost device, a stuck encoder, a display
    // gone): it may sit on the old device, and the client is told nothing until the capture's
    // fresh start has opened an encoder of its own.
    if (!stream_.capture_state) {
        drop_encoder_opening();
        return true;
    }
    switch (stream_.opening->open_step()) {
        case capture::OpenStep::Opening:
            stream_.open_check_at = now + OPEN_CHECK_INTERVAL;
            return true;
        case capture::OpenStep::Failed: {
            const std::string why = stream_.opening->open_error();
            drop_encoder_opening();
            encoder_unavailable(why);
            return false;
        }
        case capture::OpenStep::Open:
            break;
    }
    const capture::EncoderSpawnRequest request = *stream_.opening_config;
    stream_.encoder_generation = request.generation;
    // The bitrate the session asks for now: a report may have moved it while the encoder opened.
    const std::uint32_t kbps = std::min(session_.bitrate_ceiling, feedback_.current_bitrate);
    adopt_encoder_bitrate(kbps);
    stream_.encoder = std::move(stream_.opening);
    stream_.encoder_config = request;
    drop_encoder_opening();
    if (kbps != request.kbps) stream_.encoder->set_bitrate(kbps);
    force_next_keyframe();
    stream_.keyframe_on_config = false;
    tell_stream_format(now);
    return true;
}

void HostServer::check_encoder_open(HostTime now) {
    // An open encoder turns Failed when its worker is stuck in a call (a driver that hangs):
    // it is as good as one that failed to open, and the retry opens a new one.
    if (stream_.encoder && stream_.encoder->open_step() == capture::OpenStep::Failed)
        encoder_unavailable(stream_.encoder->open_error());
    if (!stream_.opening) return;
    if (!settle_encoder_open(now)) stream_.capture_retry_at = now + RETRY_DELAY;
}

void HostServer::drop_encoder_opening() {
    stream_.opening.reset();  // a worker still opening ends by itself once it has
    stream_.opening_config.reset();
    stream_.open_check_at.reset();
}

void HostServer::encoder_unavailable(const std::string& why) {
    log(fmt::format(fmt::runtime(text::ENCODER_UNAVAILABLE), why));
    // An encoder made for another size or format would refuse every frame from now on and
    // the picture would freeze; without one, the tick's retry opens a new encoder and the
    // client gets a keyframe from it. Numbering goes on where the old one was.
    if (stream_.encoder) {
        continue_numbering_at(stream_.encoder->handle_value());
        stream_.encoder.reset();
        stream_.encoder_config.reset();
    }
}

void HostServer::tell_stream_format(HostTime now) {
    const proto::Choice in_force =
        stream_.encoder_config ? choice_of(*stream_.encoder_config) : session_.negotiated_choice;
    proto::StreamFormat format;
    format.width = clamp16(stream_.capture_state->display_width);
    format.height = clamp16(stream_.capture_state->display_height);
    format.chroma_format = in_force == proto::Choice::yuv444() ? proto::CHROMA_FORMAT_444 : proto::CHROMA_FORMAT_420;
    format.bitrate_kbps = feedback_.current_bitrate;
    if (session_.request_tail) format.tail = proto::StreamFormatTail{in_force};
    if (session_.session_peer) send_message(*session_.session_peer, format);

    if (video_.force_keyframe) submit_captured_frame_core(now.as_nanos(), now);

    proto::DisplayList list;
    list.current_display_id = stream_.capture_state->display_id;
    list.displays = stream_.displays;
    if (session_.session_peer) send_message(*session_.session_peer, list);
}

void HostServer::on_capture_stopped(std::string_view reason, HostTime now) {
    log(fmt::format(fmt::runtime(text::CAPTURE_STOPPED), reason));
    if (!session_.session_peer) return;
    stream_.capture_state.reset();
    // A start under way may only adjust the capture that ended: a fresh one starts anew.
    drop_capture_start();
    restart_stream(now);
}

void HostServer::restart_stream(HostTime now) {
    stream_.capture_retry_at.reset();
    reconfigure_stream(now);
}

void HostServer::keyframe_on_next_config() { stream_.keyframe_on_config = true; }

void HostServer::close_stream() {
    drop_capture_start();
    stream_.displays.clear();
    drop_encoder_opening();
    stream_.encoder.reset();
    stream_.encoder_config.reset();
    stream_.capture_state.reset();
    stream_.capture_retry_at.reset();
}

void HostServer::handle_frame_feedback(std::uint32_t value) {
    if (session_.frame_extras && stream_.encoder) stream_.encoder->frame_feedback(value);
}

DisplayGeometry HostServer::display_geometry() const {
    if (!stream_.capture_state) return {};
    const CaptureState& c = *stream_.capture_state;
    return {c.display_id, c.display_width, c.display_height};
}

}  // namespace sv::host
