#include "sv-capture/worker.hpp"

#include "sv-platform/thread_name.hpp"
#include "sv-platform/thread_wake.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace sv::capture {

namespace {

// A frame for the worker, with the times the samples are measured from.
struct FrameJob {
    bool force_keyframe = false;
    std::uint32_t frame_number = 0;
    std::uint64_t capture_ns = 0;
    std::uint64_t submit_ns = 0;
    CaptureFrame frame;
};

struct SetBitrateJob {
    std::uint32_t kbps = 0;
};

using EncoderMessage = std::variant<FrameJob, SetBitrateJob>;

// One frame pushed into the sink whose output has not come back yet.
struct InFlightFrame {
    std::int64_t pts = 0;
    std::uint64_t capture_ns = 0;
    std::uint64_t submit_ns = 0;
    std::uint64_t start_ns = 0;
    std::uint64_t conversion_ns = 0;
    std::uint32_t frame_number = 0;
    bool repeat = false;  // the worker's own repeat of a held picture
};

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Unbounded single-consumer queue between a handle and its worker. The ring grows by doubling
// and keeps its storage, so a warm channel allocates nothing per message. It also hands out the
// frame numbers, under its lock, so that the numbers of the handle's frames and of the worker's
// repeats follow the order in which the worker takes them.
struct EncoderChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::optional<EncoderMessage>> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    bool sender_open = true;
    bool receiver_open = true;
    std::uint32_t next_frame_number = 0;
    // Frames sent and not yet finished by the worker.
    std::atomic<std::uint32_t> pending{0};
    // Whether the worker's encoder has opened, and whether it changes bitrate live. The
    // worker writes `open_error` before it publishes Failed.
    std::atomic<OpenStep> open_step{OpenStep::Open};
    std::atomic<bool> live{false};
    std::string open_error;
    // The watch over the worker's calls: its encoder's open and every call into its sink.
    WatchedCalls calls;

    void opened(bool live_bitrate) {
        live.store(live_bitrate, std::memory_order_relaxed);
        open_step.store(OpenStep::Open, std::memory_order_release);
    }
    void failed_to_open(std::string why) {
        open_error = std::move(why);
        open_step.store(OpenStep::Failed, std::memory_order_release);
    }
    // Whether a handle still feeds this channel.
    bool sender_alive() {
        std::lock_guard lock(mutex);
        return sender_open;
    }

    // False, with the message left to the caller, when the worker is gone. A frame gets the
    // next number.
    bool send(EncoderMessage& message) {
        {
            std::lock_guard lock(mutex);
            if (!receiver_open) return false;
            if (auto* frame = std::get_if<FrameJob>(&message)) frame->frame_number = next_frame_number++;
            if (count == ring.size()) grow();
            ring[(head + count) % ring.size()].emplace(std::move(message));
            ++count;
        }
        ready.notify_one();
        return true;
    }

    std::uint32_t frame_number() {
        std::lock_guard lock(mutex);
        return next_frame_number;
    }

    // A number for a repeat of the worker's own, when nothing waits to be taken (a frame that
    // waits has its number already and goes first).
    std::optional<std::uint32_t> number_if_idle() {
        std::lock_guard lock(mutex);
        if (count > 0) return std::nullopt;
        return next_frame_number++;
    }

    enum class Received : std::uint8_t { Message, TimedOut, Closed };

    // Waits for the next message, at most `limit` when one is given; Closed once the sender is
    // closed and everything was taken.
    Received receive(std::optional<EncoderMessage>& out, std::optional<std::chrono::nanoseconds> limit) {
        std::unique_lock lock(mutex);
        const auto any = [this] { return count > 0 || !sender_open; };
        if (limit) {
            if (!ready.wait_for(lock, *limit, any)) return Received::TimedOut;
        } else {
            ready.wait(lock, any);
        }
        if (count == 0) return Received::Closed;
        out = std::move(ring[head]);
        ring[head].reset();
        head = (head + 1) % ring.size();
        --count;
        return Received::Message;
    }

    void close_sender() {
        {
            std::lock_guard lock(mutex);
            sender_open = false;
        }
        ready.notify_all();
    }

    // The worker is gone: later sends fail, and what is still queued is released.
    void close_receiver() {
        std::lock_guard lock(mutex);
        receiver_open = false;
        for (auto& slot : ring) slot.reset();
        head = 0;
        count = 0;
    }

private:
    void grow() {
        std::vector<std::optional<EncoderMessage>> bigger(ring.empty() ? 8 : ring.size() * 2);
        for (std::size_t i = 0; i < count; ++i) bigger[i] = std::move(ring[(head + i) % ring.size()]);
        ring.swap(bigger);
        head = 0;
    }
};

std::uint64_t whole_seconds_between(std::uint64_t last_ns, std::uint64_t now_ns) {
    return minus(now_ns, last_ns) / 1'000'000'000ULL;
}

bool bitrate_change_applies(std::uint32_t current_kbps, std::uint32_t requested_kbps, bool live,
                            std::optional<std::uint64_t> seconds_since_last) {
    if (requested_kbps == 0 || requested_kbps == current_kbps) return false;
    const double ratio = static_cast<double>(requested_kbps) / static_cast<double>(current_kbps);
    const auto waited = [&](std::uint64_t seconds) { return !seconds_since_last || *seconds_since_last >= seconds; };
    return ratio <= 0.6 || live || (ratio <= 0.85 && waited(1)) || (ratio >= 1.25 && waited(2));
}

std::int64_t next_pts(std::int64_t last_pts, std::uint64_t capture_ns) {
    const std::int64_t after_last = last_pts == std::numeric_limits<std::int64_t>::max() ? last_pts : last_pts + 1;
    const auto from_capture = static_cast<std::int64_t>(capture_ns / 1000);
    return from_capture > after_last ? from_capture : after_last;
}

std::string encoder_thread_name(std::uint64_t generation) {
    std::string name = "sv-encoder-" + std::to_string(generation);
    if (name.size() > 15) name.resize(15);
    return name;
}

// ---------------------------------------------------------------- the watch

namespace {

// The handle turns Failed when the watch gives the worker up, with why, and who started the
// worker is told first: the server, seeing Failed, opens the next encoder at once, and the
// D3D11 back-end must by then have its device marked as the stuck call's, or that encoder
// would open on it.
void watch_channel(const std::shared_ptr<EncoderChannel>& channel, EncoderCallWatch watch) {
    EncoderChannel* const watched = channel.get();  // alive while the watch holds its calls
    const std::chrono::milliseconds limit = watch.limit;
    watched->calls.set(limit, [watched, limit, told = std::move(watch.on_stuck)](
                                  std::uint32_t stuck_now, std::optional<sv::media::EncoderBackend> opening) {
        const std::string left = "; its worker is left behind (" + std::to_string(stuck_now) + " stuck now)";
        const std::string why =
            opening ? std::string(sv::media::backend_encoder_name(*opening)) + " " + no_answer_reason(limit) + left
                    : "the encoder has not returned from a call for " + limit_seconds_text(limit) + " s" + left;
        try {
            if (told) told(why);
        } catch (const std::exception&) {
            // The handle tells the server all the same.
        }
        watched->failed_to_open(why);
    });
}

// From now on the watch looks at the worker's calls, and the encoder opens on this thread say
// which backend they open.
void watch_this_worker(const std::shared_ptr<EncoderChannel>& channel) {
    WatchedCalls::watch(std::shared_ptr<WatchedCalls>(channel, &channel->calls));
    (void)channel->calls.watch_opens_on_this_thread();
}

}  // namespace

// ---------------------------------------------------------------- handle

EncoderWorkerHandle::EncoderWorkerHandle(std::shared_ptr<EncoderChannel> channel, const EncoderSpawnRequest& request,
                                         std::shared_ptr<PipelineStats> stats, HostClockNs clock)
    : channel_(std::move(channel)),
      stats_(std::move(stats)),
      clock_(std::move(clock)),
      current_kbps_(request.kbps == 0 ? 1 : request.kbps),
      width_(request.width),
      height_(request.height) {}

std::uint32_t EncoderWorkerHandle::handle_value() const { return channel_->frame_number(); }

EncoderWorkerHandle::~EncoderWorkerHandle() { channel_->close_sender(); }

std::uint32_t EncoderWorkerHandle::pending() const { return channel_->pending.load(std::memory_order_acquire); }

bool EncoderWorkerHandle::live() const {
    return open_step() == OpenStep::Open && channel_->live.load(std::memory_order_relaxed);
}

OpenStep EncoderWorkerHandle::open_step() const { return channel_->open_step.load(std::memory_order_acquire); }

std::string EncoderWorkerHandle::open_error() const {
    return open_step() == OpenStep::Failed ? channel_->open_error : std::string();
}

SubmitOutcome EncoderWorkerHandle::submit_frame(const CaptureFrame& frame, std::uint32_t width, std::uint32_t height,
                                                std::uint64_t frame_time_ns, std::uint8_t mode) {
    // The server reopens the encoder for a new size; frames of the old one are not its business.
    if (width != width_ || height != height_) return SubmitOutcome::NotTaken;
    const bool keyframe = mode != SUBMIT_NORMAL;
    if (!keyframe && channel_->pending.load(std::memory_order_acquire) >= MAX_PENDING_FRAMES) {
        count_skipped_frame(*stats_);
        return SubmitOutcome::NotTaken;
    }
    channel_->pending.fetch_add(1, std::memory_order_acq_rel);
    EncoderMessage message{FrameJob{keyframe, 0, frame_time_ns, clock_(), frame}};
    if (!channel_->send(message)) {
        channel_->pending.fetch_sub(1, std::memory_order_acq_rel);
        return SubmitOutcome::NotTaken;  // the frame reference goes with `message`
    }
    return SubmitOutcome::Taken;
}

void EncoderWorkerHandle::set_bitrate(std::uint32_t kbps) {
    if (kbps == 0 || kbps == current_kbps_) return;
    const std::uint64_t now = clock_();
    std::optional<std::uint64_t> seconds;
    if (last_change_ns_) seconds = whole_seconds_between(*last_change_ns_, now);
    if (!bitrate_change_applies(current_kbps_, kbps, live(), seconds)) return;
    current_kbps_ = kbps;
    last_change_ns_ = now;
    EncoderMessage message{SetBitrateJob{kbps}};
    (void)channel_->send(message);  // a worker that is gone takes nothing
}

// ---------------------------------------------------------------- worker

namespace {

struct WorkerState {
    std::shared_ptr<EncoderChannel> channel;
    FrameSinkPtr sink;
    std::shared_ptr<EncodedFrameSlot> slot;
    std::shared_ptr<PipelineStats> stats;
    HostClockNs clock;
    std::uint64_t generation = 0;
    std::uint64_t frame_interval_ns = 0;
    std::int64_t last_pts = std::numeric_limits<std::int64_t>::min();
    std::vector<InFlightFrame> in_flight;
    // The last picture pushed, kept only while frames of the handle are in flight without
    // output (it may have to be given to the encoder again); when it was pushed; and the
    // repeats made since the encoder last gave something out.
    std::optional<CaptureFrame> last_frame;
    std::uint64_t last_push_ns = 0;
    std::uint32_t repeats_without_output = 0;
    // A picture the client will not get (a failed push, a dropped output) breaks its chain of
    // references: the next picture pushed is a keyframe.
    bool keyframe_next = false;
    // Whether the watch gave up the last call into the sink.
    bool given_up = false;
    // Whether the log was told that the encoder's timestamps come back shifted.
    bool told_shift = false;
};

bool holds_frames_of_the_handle(const WorkerState& w) {
    return std::any_of(w.in_flight.begin(), w.in_flight.end(), [](const InFlightFrame& f) { return !f.repeat; });
}

// The record an output belongs to. No encoder here reorders pictures, so an output belongs to
// the oldest frame in flight that it can be: records older than the output (by more than the
// encoder's time resolution) are passed over, as frames the encoder gave out nothing for, and
// the next one is matched when its pts is within that resolution of the output's. An encoder
// that keeps time in coarser ticks (Quick Sync's 90 kHz) gives back a pts a few microseconds
// off the one it was given; two frames within one tick get the same pts back and are still told
// apart by their order. An output that is not within reach of the next record belongs to no
// frame in flight and takes none: an output older than every record (hevc_nvenc sending again
// a frame whose failed push already took its record away) must not take the next frame's.
std::optional<InFlightFrame> match_output(std::vector<InFlightFrame>& in_flight, std::int64_t out_pts) {
    std::size_t passed = 0;
    while (passed < in_flight.size() && in_flight[passed].pts < out_pts &&
           out_pts - in_flight[passed].pts > PTS_MATCH_TOLERANCE_US) {
        ++passed;
    }
    if (passed == in_flight.size()) return std::nullopt;
    const InFlightFrame record = in_flight[passed];
    const std::int64_t distance = record.pts > out_pts ? record.pts - out_pts : out_pts - record.pts;
    if (distance > PTS_MATCH_TOLERANCE_US) return std::nullopt;
    in_flight.erase(in_flight.begin(), in_flight.begin() + static_cast<std::ptrdiff_t>(passed) + 1);
    return record;
}

// An encoder whose codec gives its timestamps back shifted (hevc_mf over some transforms,
// which FfmpegEncoder moves back) is told once.
void tell_shift_once(WorkerState& w, const sv::media::EncodedFrame& out) {
    if (w.told_shift || out.pts_shift_us == 0) return;
    w.told_shift = true;
    const std::int64_t off = out.pts_shift_us;
    record_pipeline_error(*w.stats, "Video: the encoder's timestamps come back " +
                                        std::to_string(off < 0 ? -off : off) + " us " + (off < 0 ? "after" : "before") +
                                        " its pictures'; each encoder's are moved back by what its first showed");
}

std::uint64_t encoded_size(const sv::media::EncodedFrame& frame) {
    std::uint64_t bytes = frame.payload.size();
    for (const auto& set : frame.parameter_sets) bytes += set.size();
    return bytes;
}

// One call into the sink, under the watch.
template <class Call>
auto watched_call(WorkerState& w, const Call& call) {
    w.channel->calls.begin();
    auto result = call();
    w.given_up = !w.channel->calls.end();
    return result;
}

// Pushes one picture and delivers what comes out.
void run_frame(WorkerState& w, FrameJob& job, bool repeat) {
    const std::uint64_t start_ns = w.clock();
    const std::int64_t pts = next_pts(w.last_pts, job.capture_ns);
    w.last_pts = pts;

    std::chrono::nanoseconds conversion{0};
    auto result = watched_call(
        w, [&] { return w.sink->push(job.frame, pts, job.force_keyframe || w.keyframe_next, conversion); });
    if (w.given_up) return;  // given up: nothing more
    w.keyframe_next = !result;
    w.last_push_ns = start_ns;
    const std::uint64_t conversion_ns = conversion.count() > 0 ? static_cast<std::uint64_t>(conversion.count()) : 0;
    w.in_flight.push_back(
        InFlightFrame{pts, job.capture_ns, job.submit_ns, start_ns, conversion_ns, job.frame_number, repeat});

    if (!result) {
        w.in_flight.pop_back();
        record_pipeline_error(*w.stats, "encode: " + result.error().text());
    } else {
        if (!result->empty()) w.repeats_without_output = 0;
        const std::uint64_t end_ns = w.clock();
        for (sv::media::EncodedFrame& out : *result) {
            tell_shift_once(w, out);
            const std::optional<InFlightFrame> record = match_output(w.in_flight, out.pts);
            if (!record) {
                record_pipeline_error(*w.stats, "encode: an output at " + std::to_string(out.pts) +
                                                    " us belongs to no frame in flight; dropped");
                w.keyframe_next = true;
                continue;
            }
            if (record->pts != pts) count_late_output(*w.stats);

            PipelineSample sample;
            sample.capture_to_submit_ns = minus(record->submit_ns, record->capture_ns);
            sample.queue_ns = minus(record->start_ns, record->submit_ns);
            sample.conversion_ns = record->conversion_ns;
            sample.encode_ns = minus(minus(end_ns, record->start_ns), record->conversion_ns);
            sample.capture_to_output_ns = minus(end_ns, record->capture_ns);
            sample.encoded_bytes = encoded_size(out);
            record_sample(*w.stats, sample);

            if (!w.slot || !w.slot->is_set()) continue;
            EncodedFrameDelivery delivery;
            delivery.generation = w.generation;
            delivery.frame.parameter_sets = std::move(out.parameter_sets);
            delivery.frame.payload = std::move(out.payload);
            // Microseconds of the host clock at capture, as the wire carries it: the frame's pts,
            // which is its capture time but never at or before the frame ahead of it. A retried or
            // repeated frame is stamped with the time of the retry, which can lie a few
            // microseconds after the capture stamp of the next new frame (taken before that one
            // waited for the server); the client must still see its timestamps increase.
            delivery.frame.timestamp_us = static_cast<std::uint64_t>(record->pts);
            delivery.frame.frame_number = record->frame_number;
            delivery.frame.keyframe = out.keyframe;
            delivery.frame.generation = w.generation;
            w.slot->call(std::move(delivery));
        }
    }
    if (w.in_flight.size() > MAX_IN_FLIGHT) {
        w.in_flight.erase(w.in_flight.begin(), w.in_flight.end() - static_cast<std::ptrdiff_t>(MAX_IN_FLIGHT));
    }
    // The captured picture goes back to its owner as soon as it has been converted, unless the
    // encoder holds a picture that a repeat of this one would get out.
    if (holds_frames_of_the_handle(w)) {
        if (!repeat) w.last_frame = std::move(job.frame);
    } else {
        w.last_frame.reset();
    }
    job.frame = CaptureFrame(CpuFrame{});
}

// How long the worker may wait for the next message before a held picture is due for a
// repeat; none when no repeat can come.
std::optional<std::chrono::nanoseconds> repeat_wait(WorkerState& w) {
    if (!w.last_frame || w.frame_interval_ns == 0 || w.repeats_without_output >= MAX_HELD_REPEATS) return std::nullopt;
    const std::uint64_t waited = minus(w.clock(), w.last_push_ns);
    // A clock the worker does not read as running (a test's) is looked at again after an interval.
    const std::uint64_t left = waited >= w.frame_interval_ns ? 0 : w.frame_interval_ns - waited;
    return std::chrono::nanoseconds(left);
}

// Nothing came for a frame interval while the encoder holds a picture: the last picture again.
void repeat_held_picture(WorkerState& w) {
    if (!w.last_frame || minus(w.clock(), w.last_push_ns) < w.frame_interval_ns) return;
    const std::optional<std::uint32_t> number = w.channel->number_if_idle();
    if (!number) return;  // a frame of the handle waits: it gets the held picture out itself
    const std::uint64_t now = w.clock();
    FrameJob job{false, *number, now, now, *w.last_frame};
    ++w.repeats_without_output;
    count_held_repeat(*w.stats);
    run_frame(w, job, /*repeat=*/true);
}

void run_encoder_worker(WorkerState& w) {
    w.in_flight.reserve(MAX_IN_FLIGHT + 2);
    for (;;) {
        std::optional<EncoderMessage> message;
        const EncoderChannel::Received got = w.channel->receive(message, repeat_wait(w));
        if (got == EncoderChannel::Received::Closed) break;
        if (got == EncoderChannel::Received::TimedOut) {
            repeat_held_picture(w);
            if (w.given_up) break;
            continue;
        }
        if (auto* bitrate = std::get_if<SetBitrateJob>(&*message)) {
            auto applied = watched_call(w, [&] { return w.sink->set_bitrate(bitrate->kbps); });
            if (w.given_up) break;
            if (!applied) {
                record_pipeline_error(*w.stats,
                                      "bitrate " + std::to_string(bitrate->kbps) + ": " + applied.error().text());
            }
            continue;
        }
        run_frame(w, std::get<FrameJob>(*message), /*repeat=*/false);
        if (w.given_up) break;
        w.channel->pending.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void launch_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// The thread's own start: its name, and no pre-empting of the thread that feeds it (frames come
// from a thread holding the server lock: pre-empting it would hold the lock a whole conversion).
void begin_worker_thread(const std::string& name) {
    sv::platform::set_current_thread_name(name);
    (void)sv::platform::set_current_thread_woken_without_preempting();
}

// The worker's loop until its channel closes, then its end: what is queued is let go, and the
// sink with its encoder closes on this thread.
void serve_and_end(std::shared_ptr<WorkerState>& state) {
    try {
        run_encoder_worker(*state);
    } catch (const std::exception& e) {
        // An exception must not take the process down with a detached thread; the worker
        // ends and the handle's later frames are refused.
        record_pipeline_error(*state->stats, std::string("encode: ") + e.what());
    }
    const std::shared_ptr<EncoderChannel> channel = state->channel;
    const bool given_up = channel->calls.given_up();
    channel->close_receiver();
    // The sink with its encoder, converter and device goes here, on this thread.
    std::shared_ptr<PipelineStats> stats = state->stats;
    state.reset();
    channel->calls.finish();
    if (given_up)
        record_pipeline_error(*stats, "encode: a call the worker had been given up in returned; its encoder is closed");
}

std::shared_ptr<WorkerState> worker_state(const std::shared_ptr<EncoderChannel>& channel,
                                          const EncoderSpawnRequest& request, std::shared_ptr<EncodedFrameSlot> slot,
                                          const std::shared_ptr<PipelineStats>& stats, const HostClockNs& clock) {
    // The channel numbers the frames on from where the stream's numbering stands.
    channel->next_frame_number = request.first_frame_number;
    auto state = std::make_shared<WorkerState>();
    state->frame_interval_ns = 1'000'000'000ULL / (request.fps == 0 ? 1 : request.fps);
    state->channel = channel;
    state->slot = std::move(slot);
    state->stats = stats;
    state->clock = clock;
    state->generation = request.generation;
    return state;
}

// Runs `body` on a new thread and gives the handle over `channel`; "encoder thread: {}" when
// there is no thread (the channel is closed then).
SpawnResult launch_worker(const WorkerLauncher& launcher, std::function<void()> body,
                          std::shared_ptr<EncoderChannel> channel, const EncoderSpawnRequest& request,
                          std::shared_ptr<PipelineStats> stats, HostClockNs clock) {
    const std::uint32_t stuck = stuck_encoder_workers();
    if (stuck >= MAX_STUCK_WORKERS) {
        channel->close_receiver();
        return capture_failure("encoder thread: " + std::to_string(stuck) +
                               " encoder workers are stuck in a call; no new one until one returns");
    }
    try {
        if (launcher) {
            launcher(std::move(body));
        } else {
            launch_detached(std::move(body));
        }
    } catch (const std::system_error& e) {
        channel->close_receiver();
        return capture_failure("encoder thread: " + e.code().message());
    } catch (const std::exception& e) {
        channel->close_receiver();
        return capture_failure(std::string("encoder thread: ") + e.what());
    }
    return std::make_unique<EncoderWorkerHandle>(std::move(channel), request, std::move(stats), std::move(clock));
}

}  // namespace

SpawnResult start_encoder_worker(FrameSinkPtr sink, const EncoderSpawnRequest& request,
                                 std::shared_ptr<EncodedFrameSlot> slot, std::shared_ptr<PipelineStats> stats,
                                 HostClockNs clock, const WorkerLauncher& launcher, EncoderCallWatch watch) {
    auto channel = std::make_shared<EncoderChannel>();
    watch_channel(channel, std::move(watch));
    channel->opened(sink->info().live_bitrate);
    auto state = worker_state(channel, request, std::move(slot), stats, clock);
    state->sink = std::move(sink);

    std::function<void()> body = [state, name = encoder_thread_name(request.generation)]() mutable {
        begin_worker_thread(name);
        watch_this_worker(state->channel);
        serve_and_end(state);
    };
    return launch_worker(launcher, std::move(body), channel, request, std::move(stats), std::move(clock));
}

SpawnResult start_encoder_worker_opening(SinkBuilder build, const EncoderSpawnRequest& request,
                                         std::shared_ptr<EncodedFrameSlot> slot, std::shared_ptr<PipelineStats> stats,
                                         HostClockNs clock, const WorkerLauncher& launcher, EncoderCallWatch watch) {
    auto channel = std::make_shared<EncoderChannel>();
    watch_channel(channel, std::move(watch));
    channel->open_step.store(OpenStep::Opening, std::memory_order_relaxed);
    auto state = worker_state(channel, request, std::move(slot), stats, clock);

    std::function<void()> body = [state, build = std::move(build),
                                  name = encoder_thread_name(request.generation)]() mutable {
        begin_worker_thread(name);
        // The open is watched as every later call is: one that never returns turns the handle
        // Failed, so that the server's retry opens another.
        watch_this_worker(state->channel);
        SinkResult built = capture_failure("no encoder to open");
        state->channel->calls.begin();
        try {
            if (build) built = build();
        } catch (const std::exception& e) {
            built = capture_failure(e.what());
        }
        build = nullptr;  // what the builder holds (a plan, a device) goes with it
        if (!state->channel->calls.end()) {
            // Given up while it opened: the handle is Failed already; what opened late goes here.
            built = capture_failure("given up");
            const std::shared_ptr<EncoderChannel> given_up = state->channel;
            given_up->close_receiver();
            state.reset();
            given_up->calls.finish();
            return;
        }
        if (!built) {
            const std::shared_ptr<EncoderChannel> failed = state->channel;
            failed->failed_to_open(std::move(built.error().text));
            failed->close_receiver();
            state.reset();
            failed->calls.finish();
            return;
        }
        state->sink = std::move(*built);
        const sv::media::EncoderInfo info = state->sink->info();
        // A handle the server dropped while this opened is no longer the stream's encoder.
        if (state->channel->sender_alive()) set_encoder_info(*state->stats, info);
        state->channel->opened(info.live_bitrate);
        serve_and_end(state);
    };
    return launch_worker(launcher, std::move(body), channel, request, std::move(stats), std::move(clock));
}

}  // namespace sv::capture
