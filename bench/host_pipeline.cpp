// The host's own time per frame, through the program's real pieces: the synthetic source
// renders on its thread, the server (on its real UDP sockets) hands each frame to a real encoder
// worker, the CPU encode sink converts it to NV12 and gives it to a test encoder that returns a
// frame of the bitrate's size at once (so the encoder's own time is out), and the encoded frame
// goes back through the server's queue, fragmenting, parity and sealing to the datagrams handed
// to the socket. The project's test client receives the stream over loopback.
//
// Per frame, p50 / p95 / max of each stage in microseconds:
//   hand-over   the source thread's submit_captured_frame (server lock, the frame to the encoder
//               handle, the tick and the flush)
//   conversion  what the CPU sink reports for its bgra_to_nv12
//   worker      the worker's own bookkeeping between the sink and the encoded-frame slot
//   send        the worker's submit_encoded_frame: queue, fragments, parity, sealing, the tick
//               and the flush of the datagrams to the socket
//    its CPU    the encoder worker's own CPU time in that call (user and system), beside the
//               context switches it made there: a send whose CPU time is its whole time waited
//               for nothing, neither the server lock nor another thread on its core
//   host        the sum of those four: the host's own time
// and apart from it, as waiting rather than work: queue (the frame waiting for the worker
// thread) and pacing (a frame's queueing to its last datagram's sending, the server's own
// send-delay samples). Heap allocations are counted on the host's threads only (the source,
// the encoder worker and the receive threads, the test encoder's own frame excluded) once warm.
//
// Each run warms up for 4 s plus 120 frames and then measures; the client asks for 20 Mbit/s,
// which the server reaches within the warm-up, so the frames are a 30th or 60th of 2.5 MB.
//
// The test client stands for a device elsewhere on the network, but on loopback its receiving
// runs on this machine: the kernel wakes its thread on the core of the host thread whose send
// woke it and lets it pre-empt that thread in the middle of the send, so the client's own work
// would be counted as the host's. The client therefore runs on a core of its own, the last one
// this process may use, and the host's threads on the others (with one core, or with
// --client-anywhere, all share every core, as before).
//
// Usage: bench-host-pipeline [seconds measured per run, default 6] [--client-anywhere]
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "../crates/sv-host/tests/stage.hpp"
#include "sv-capture/sinks.hpp"
#include "sv-capture/stats.hpp"
#include "sv-capture/capture_start.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-capture/worker.hpp"
#include "sv-host/handle.hpp"
#include "sv-testclient/client.hpp"

// ---------------------------------------------------------------- allocations of host threads

namespace {
thread_local bool t_host_thread = false;  // set on the threads the host starts
thread_local int t_not_counted = 0;       // the bench's and the test encoder's own work
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_host_allocations{0};

struct NotCounted {
    NotCounted() { ++t_not_counted; }
    ~NotCounted() { --t_not_counted; }
    NotCounted(const NotCounted&) = delete;
    NotCounted& operator=(const NotCounted&) = delete;
};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (t_host_thread && t_not_counted == 0 && g_counting.load(std::memory_order_relaxed))
        g_host_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
namespace host = sv::host;
namespace capture = sv::capture;
namespace media = sv::media;
namespace tc = sv::testclient;

std::uint64_t clock_ns() { return host::host_clock_now().as_nanos(); }

// The calling thread's CPU time, user and system, in ns.
std::uint64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The calling thread's context switches so far, voluntary and not.
std::uint64_t thread_switches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<std::uint64_t>(u.ru_nvcsw) + static_cast<std::uint64_t>(u.ru_nivcsw);
}

// ---------------------------------------------------------------- per-frame records

// One frame's times (host clock, ns), keyed by its capture time.
struct FrameTimes {
    std::uint64_t capture_ns = 0;
    std::uint64_t submit_start = 0, submit_end = 0;  // submit_captured_frame
    std::uint64_t push_start = 0, push_end = 0;      // the sink's push
    std::uint64_t conversion = 0;                    // as the sink reported it
    std::uint64_t send_start = 0, send_end = 0;      // submit_encoded_frame
    std::uint64_t send_cpu = 0;                      // the worker's CPU time in it
    std::uint64_t send_switches = 0;                 // its context switches in it
    std::size_t bytes = 0;
};

// Frames in flight, and the finished ones; sized once, so recording allocates nothing.
class Recorder {
public:
    explicit Recorder(std::size_t capacity) { done_.reserve(capacity); }

    FrameTimes* open(std::uint64_t capture_ns) {
        std::lock_guard lock(mutex_);
        FrameTimes& slot = open_[next_++ % open_.size()];
        slot = FrameTimes{};
        slot.capture_ns = capture_ns;
        return &slot;
    }
    template <class F>
    void update(std::uint64_t capture_us, F f) {
        std::lock_guard lock(mutex_);
        for (FrameTimes& t : open_) {
            if (t.capture_ns != 0 && t.capture_ns / 1000 == capture_us) {
                f(t);
                return;
            }
        }
    }
    void finish(std::uint64_t capture_us) {
        std::lock_guard lock(mutex_);
        for (FrameTimes& t : open_) {
            if (t.capture_ns == 0 || t.capture_ns / 1000 != capture_us) continue;
            if (recording_ && done_.size() < done_.capacity() && t.submit_end != 0 && t.push_start != 0)
                done_.push_back(t);
            t.capture_ns = 0;
            return;
        }
    }
    void set_recording(bool on) {
        std::lock_guard lock(mutex_);
        recording_ = on;
    }
    std::vector<FrameTimes> take() {
        std::lock_guard lock(mutex_);
        return std::move(done_);
    }

private:
    std::mutex mutex_;
    std::array<FrameTimes, 16> open_{};
    std::size_t next_ = 0;
    bool recording_ = false;
    std::vector<FrameTimes> done_;
};

// ---------------------------------------------------------------- the test encoder and sink

// Returns at once one frame of the bitrate's share of a second (a keyframe with parameter sets
// when asked), like a constant-bitrate encoder with no time of its own.
class InstantEncoder final : public media::VideoEncoder {
public:
    InstantEncoder(std::uint32_t kbps, std::uint32_t fps) : kbps_(kbps), fps_(fps == 0 ? 60 : fps) {}

    media::EncoderInfo info() const override {
        return media::EncoderInfo{false, true, media::InputLayout::Nv12, media::EncoderBackend::Qsv};
    }
    media::MediaResult<media::EncodedFrames> encode(const media::EncoderInput& input, std::int64_t pts,
                                                    bool force_keyframe) override {
        const NotCounted own_frame;  // the encoder's allocations are not the host's
        const bool key = force_keyframe || key_next_;
        key_next_ = false;
        media::EncodedFrames out(1);
        media::EncodedFrame& f = out.front();
        f.keyframe = key;
        f.pts = pts;
        if (key) f.parameter_sets = {sv::proto::Bytes(24, 0x40), sv::proto::Bytes(12, 0x42), sv::proto::Bytes(8, 0x44)};
        const std::size_t bytes = std::size_t{kbps_} * 125 / fps_;
        f.payload.assign(std::max<std::size_t>(bytes, 16), 0x5A);
        const auto* nv12 = input.as_nv12();
        if (nv12 != nullptr && !nv12->y.empty()) f.payload[8] = nv12->y[nv12->y.size() / 2];
        sv::proto::Bytes head;
        sv::proto::put_u32_be(head, static_cast<std::uint32_t>(f.payload.size() - 4));
        std::copy(head.begin(), head.end(), f.payload.begin());
        return out;
    }
    media::MediaResult<media::TextureSlot> acquire_texture() override {
        return sv::unexpected(media::MediaError{media::MediaErrorCode::Unsupported});
    }
    media::MediaResult<media::EncodedFrames> submit_texture(std::int64_t, bool) override {
        return sv::unexpected(media::MediaError{media::MediaErrorCode::Unsupported});
    }
    media::MediaResult<void> set_bitrate(std::uint32_t kbps) override {
        if (kbps != 0) kbps_ = kbps;
        return {};
    }
    void request_keyframe() override { key_next_ = true; }
    media::MediaResult<media::EncodedFrames> flush() override { return media::EncodedFrames{}; }

private:
    std::uint32_t kbps_;
    std::uint32_t fps_;
    bool key_next_ = true;
};

// The real CPU sink, with each push's times written down.
class TimedSink final : public capture::FrameSink {
public:
    TimedSink(capture::FrameSinkPtr inner, Recorder& recorder) : inner_(std::move(inner)), recorder_(recorder) {}

    media::EncoderInfo info() const override { return inner_->info(); }
    media::MediaResult<media::EncodedFrames> push(const capture::CaptureFrame& frame, std::int64_t pts,
                                                  bool force_keyframe, std::chrono::nanoseconds& conversion) override {
        const std::uint64_t start = clock_ns();
        auto result = inner_->push(frame, pts, force_keyframe, conversion);
        const std::uint64_t end = clock_ns();
        const NotCounted bench;
        recorder_.update(frame.timestamp_ns() / 1000, [&](FrameTimes& t) {
            t.push_start = start;
            t.push_end = end;
            t.conversion = static_cast<std::uint64_t>(std::max<std::int64_t>(conversion.count(), 0));
        });
        return result;
    }
    media::MediaResult<void> set_bitrate(std::uint32_t kbps) override { return inner_->set_bitrate(kbps); }

private:
    capture::FrameSinkPtr inner_;
    Recorder& recorder_;
};

// Starts a thread the host owns: its allocations count.
void host_thread(std::function<void()> body, std::vector<std::thread>& threads, std::mutex& mutex) {
    std::lock_guard lock(mutex);
    threads.emplace_back([body = std::move(body)] {
        t_host_thread = true;
        body();
    });
}

// The synthetic pipeline's video backend over the timed sink: the real CPU sink and worker.
class BenchVideoBackend final : public capture::VideoBackend {
public:
    BenchVideoBackend(std::shared_ptr<capture::EncodedFrameSlot> slot, std::shared_ptr<capture::PipelineStats> stats,
                      Recorder& recorder, capture::WorkerLauncher launcher)
        : slot_(std::move(slot)), stats_(std::move(stats)), recorder_(recorder), launcher_(std::move(launcher)) {
        probe_.backends = {media::EncoderBackend::Qsv};
        probe_.formats = {media::ChromaFormat::Yuv420};
        probe_.allow_software = true;
        probe_.backend_420 = media::EncoderBackend::Qsv;
    }
    std::vector<sv::proto::Choice> supported_choices() override { return {sv::proto::Choice::yuv420()}; }
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return 1; }
    std::optional<capture::CaptureLimit> capture_limit() override { return std::nullopt; }
    capture::SpawnResult spawn_encoder(const capture::EncoderSpawnRequest& request) override {
        const capture::EncoderSelector select =
            [](const media::EncoderRequest& r) -> media::MediaResult<media::VideoEncoderPtr> {
            return media::VideoEncoderPtr(std::make_unique<InstantEncoder>(r.kbps, r.fps));
        };
        capture::SinkResult built = capture::build_cpu_encode_sink(probe_, request, select);
        if (!built) return sv::unexpected(std::move(built.error()));
        set_encoder_info(*stats_, (*built)->info());
        return capture::start_encoder_worker(std::make_unique<TimedSink>(std::move(*built), recorder_), request, slot_,
                                             stats_, clock_ns, launcher_);
    }

private:
    media::EncoderProbe probe_;
    std::shared_ptr<capture::EncodedFrameSlot> slot_;
    std::shared_ptr<capture::PipelineStats> stats_;
    Recorder& recorder_;
    capture::WorkerLauncher launcher_;
};

// ---------------------------------------------------------------- one run

struct Spread {
    double p50 = 0, p95 = 0, max = 0;  // microseconds
};

Spread spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.95), v.back()};
}

struct RunResult {
    std::string error;
    std::size_t frames = 0;
    std::size_t client_frames = 0;
    double mean_bytes = 0;
    double allocations_per_frame = 0;
    std::uint64_t send_switches = 0;  // in all measured frames
    Spread handover, conversion, worker, send, send_cpu, host, queue, pacing;
};

RunResult failed(std::string error) {
    RunResult r;
    r.error = std::move(error);
    return r;
}

double us(std::uint64_t later, std::uint64_t earlier) {
    return later > earlier ? static_cast<double>(later - earlier) / 1000.0 : 0.0;
}

// The cores of the host's threads and of the test client's.
struct CoreSplit {
    cpu_set_t all{};
    cpu_set_t host{};
    cpu_set_t client{};
    int client_core = -1;  // -1: no split, every thread on every core
};

CoreSplit split_cores(bool client_anywhere) {
    CoreSplit split;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return split;
    split.all = allowed;
    split.host = allowed;
    split.client = allowed;
    if (client_anywhere || CPU_COUNT(&allowed) < 2) return split;
    for (int core = CPU_SETSIZE - 1; core >= 0; --core) {
        if (!CPU_ISSET(core, &allowed)) continue;
        split.client_core = core;
        CPU_CLR(core, &split.host);
        CPU_ZERO(&split.client);
        CPU_SET(core, &split.client);
        break;
    }
    return split;
}

// Threads take the cores of the thread that starts them.
void run_calling_thread_on(const cpu_set_t& cores) { (void)sched_setaffinity(0, sizeof cores, &cores); }

RunResult run(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::chrono::seconds measured,
              const CoreSplit& cores) {
    // Every host thread is started from this one or from a host thread, so all keep to the
    // host's cores; the test client's thread is started after this thread moved to its core.
    run_calling_thread_on(cores.host);
    RunResult result;
    Recorder recorder(static_cast<std::size_t>(fps) * static_cast<std::size_t>(measured.count()) * 2 + 64);
    std::vector<host::Duration> pacing;
    pacing.reserve(static_cast<std::size_t>(fps) * static_cast<std::size_t>(measured.count()) * 2 + 64);
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    const capture::WorkerLauncher launcher = [&](std::function<void()> body) {
        host_thread(std::move(body), threads, threads_mutex);
    };

    host::testing::Probe probe;
    auto identity = tc::ClientIdentity::generate();
    if (!identity) return failed("no client identity");
    probe.paired.emplace(identity->public_key, "Pipeline bench");

    auto frame_slot = std::make_shared<capture::FrameSlot>();
    auto encoded_slot = std::make_shared<capture::EncodedFrameSlot>();
    auto stats = std::make_shared<capture::PipelineStats>();
    host::HostConfig config;
    config.is_local = host::is_local_network_address;
    config.identity = host::testing::make_identity();
    config.capability_flags = host::CAPABILITY_INPUT;
    config.adaptive_scale = false;  // the picture stays at the size asked for
    host::HostInterfaces io;
    io.capture =
        capture::capture_starter_over(std::make_unique<capture::SyntheticSource>(frame_slot, clock_ns, launcher));
    io.video = std::make_unique<BenchVideoBackend>(encoded_slot, stats, recorder, launcher);
    io.input = std::make_unique<host::testing::FakeInput>(probe);
    io.paired = std::make_unique<host::testing::FakeRegistry>(probe);
    io.downloads = std::make_unique<host::testing::RefusedDownloads>();
    io.keys = std::make_unique<host::SystemKeyProvider>();

    host::StartOptions options;
    options.start_thread = [](std::function<void()> body) {
        return std::thread([body = std::move(body)] {
            t_host_thread = true;
            body();
        });
    };
    auto started = host::start_host_server_with(host::new_host_server(std::move(config), std::move(io)), 0,
                                                host::host_clock_now, options);
    if (!started) return failed(started.error().text);
    std::weak_ptr<host::HostHandle> weak = started->handle;
    frame_slot->set([weak, &recorder](capture::CaptureFrame frame) {
        auto handle = weak.lock();
        if (!handle) return;
        FrameTimes* t = nullptr;
        {
            const NotCounted bench;
            t = recorder.open(frame.timestamp_ns());
        }
        const std::uint64_t capture_ns = frame.timestamp_ns();
        const std::uint64_t start = clock_ns();
        handle->submit_captured_frame(std::move(frame), capture_ns);
        const std::uint64_t end = clock_ns();
        const NotCounted bench;
        recorder.update(capture_ns / 1000, [&](FrameTimes& f) {
            if (&f != t) return;
            f.submit_start = start;
            f.submit_end = end;
        });
    });
    encoded_slot->set([weak, &recorder, &pacing](capture::EncodedFrameDelivery d) {
        auto handle = weak.lock();
        if (!handle) return;
        const std::uint64_t capture_us = d.frame.timestamp_us;
        const std::size_t bytes = d.frame.payload.size();
        const std::uint64_t switches_before = thread_switches();
        const std::uint64_t cpu_before = thread_cpu_ns();
        const std::uint64_t start = clock_ns();
        handle->submit_encoded_frame(d.generation, std::move(d.frame));
        const std::uint64_t end = clock_ns();
        const std::uint64_t cpu = thread_cpu_ns() - cpu_before;
        const std::uint64_t switches = thread_switches() - switches_before;
        const NotCounted bench;
        recorder.update(capture_us, [&](FrameTimes& f) {
            f.send_start = start;
            f.send_end = end;
            f.send_cpu = cpu;
            f.send_switches = switches;
            f.bytes = bytes;
        });
        recorder.finish(capture_us);
        // The server's send delays: each frame's queueing to its last datagram's sending.
        std::lock_guard lock(handle->server_mutex());
        auto& samples = host::stage(handle->server_unlocked()).stats().send_delay_samples;
        for (const auto& s : samples)
            if (pacing.size() < pacing.capacity()) pacing.push_back(s);
        samples.clear();
    });

    const auto stream_and_measure = [&]() -> std::string {
        std::string error;
        tc::ClientConfig client_config;
        client_config.device_name = "Pipeline bench";
        run_calling_thread_on(cores.client);
        auto client =
            tc::TestClient::open(tc::SocketAddress::loopback_v4(started->port), *identity, client_config, &error);
        if (!client) return "client: " + error;
        const auto hs = client->handshake(5s);
        if (hs.state != tc::ClientState::approved) return "handshake: " + hs.failure;
        tc::StreamOptions stream;
        stream.screen_width = static_cast<std::uint16_t>(width);
        stream.screen_height = static_cast<std::uint16_t>(height);
        stream.max_bitrate_kbps = 20000;
        stream.high_frame_rate = fps > 30;
        stream.tail = sv::proto::StreamRequestTail{};
        stream.tail->client_limit = sv::proto::ClientLimit{
            static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), static_cast<std::uint8_t>(fps)};
        if (!client->request_stream(stream)) return "stream request not sent";
        if (!client->wait_for<sv::proto::StreamFormat>(5s)) return "no stream format";

        // Warm up, then measure; the statistics are condensed and the events taken as the
        // application does. The warm-up covers the bitrate's climb to the ceiling and then the
        // filling of the server's store of recent frames (90 of them) at the final frame size:
        // until then the store's records still grow.
        const auto drain = [&] {
            const NotCounted bench;
            while (started->events.try_receive()) {}
            (void)capture::pipeline_stats_snapshot(*stats);
            result.client_frames += client->wait_frames(1000000, 0ms).size();
        };
        const auto phase = [&](std::chrono::seconds length) {
            const auto until = std::chrono::steady_clock::now() + length;
            while (std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(250ms);
                drain();
            }
        };
        // 4 s for the climb, then the store's 90 frames and 30 more at this rate.
        phase(std::chrono::seconds(4 + (90 + 30 + fps - 1) / fps));
        result.client_frames = 0;
        {
            std::lock_guard lock(started->handle->server_mutex());
            pacing.clear();
        }
        recorder.set_recording(true);
        g_host_allocations = 0;
        g_counting = true;
        phase(measured);
        g_counting = false;
        recorder.set_recording(false);
        drain();
        client->goodbye();
        client->close();
        return {};
    };
    result.error = stream_and_measure();
    started->handle->stop().store(true);
    for (auto& t : started->threads) t.join();
    started->handle.reset();
    // The source and the encoder worker end by themselves once the server is gone; after
    // they are joined nothing calls the slots' callbacks, which refer to this run's locals.
    {
        std::vector<std::thread> ending;
        {
            std::lock_guard lock(threads_mutex);
            ending.swap(threads);
        }
        for (auto& t : ending) t.join();
    }

    if (!result.error.empty()) return result;
    const std::vector<FrameTimes> frames = recorder.take();
    result.frames = frames.size();
    if (frames.empty()) {
        result.error = "no frame went through";
        return result;
    }
    std::vector<double> handover, conversion, worker, send, send_cpu, total, queue, paced;
    double bytes = 0;
    for (const FrameTimes& f : frames) {
        const double h = us(f.submit_end, f.submit_start), c = static_cast<double>(f.conversion) / 1000.0,
                     w = us(f.send_start, f.push_end), s = us(f.send_end, f.send_start);
        handover.push_back(h);
        conversion.push_back(c);
        worker.push_back(w);
        send.push_back(s);
        send_cpu.push_back(static_cast<double>(f.send_cpu) / 1000.0);
        result.send_switches += f.send_switches;
        total.push_back(h + c + w + s);
        queue.push_back(us(f.push_start, f.submit_end));
        bytes += static_cast<double>(f.bytes);
    }
    for (const auto& d : pacing) paced.push_back(static_cast<double>(d.count()) / 1000.0);
    result.handover = spread_of(handover);
    result.conversion = spread_of(conversion);
    result.worker = spread_of(worker);
    result.send = spread_of(send);
    result.send_cpu = spread_of(send_cpu);
    result.host = spread_of(total);
    result.queue = spread_of(queue);
    result.pacing = spread_of(paced);
    result.mean_bytes = bytes / static_cast<double>(frames.size());
    result.allocations_per_frame = static_cast<double>(g_host_allocations.load()) / static_cast<double>(frames.size());
    return result;
}

// What one datagram of the send stage costs by itself, for saying where that stage goes: the
// sealing of a full fragment, and its sending as the host sends it (its IPv6 socket to an IPv4
// loopback address, mapped), to a socket that a thread drains. On loopback the sending call
// also runs the receiving side of the network stack.
struct DatagramCost {
    Spread seal, send;
};

// The socket that the datagrams of the cost measurements go to, drained by a thread of its own
// on the given cores, and the address the host's IPv6 socket sends to.
class DrainedReceiver {
public:
    explicit DrainedReceiver(const cpu_set_t& cores) {
        auto receiver = host::UdpSocket::bind_unspecified(host::SocketAddress::Family::V4, 0);
        if (!receiver) return;
        const auto local = receiver->local_address();
        if (!local) return;
        receiver_.emplace(std::move(*receiver));
        receiver_->set_receive_timeout(50ms);
        to_ = host::SocketAddress::v4(127, 0, 0, 1, local->port).to_v4_mapped();
        drain_ = std::thread([this, cores] {
            run_calling_thread_on(cores);
            std::array<std::uint8_t, host::RECEIVE_BUFFER_BYTES> buffer{};
            while (!stop_.load()) (void)receiver_->receive(buffer);
        });
    }
    ~DrainedReceiver() {
        stop_ = true;
        if (drain_.joinable()) drain_.join();
    }
    DrainedReceiver(const DrainedReceiver&) = delete;
    DrainedReceiver& operator=(const DrainedReceiver&) = delete;

    bool valid() const { return receiver_.has_value(); }
    const host::SocketAddress& to() const { return to_; }

private:
    std::optional<host::UdpSocket> receiver_;
    host::SocketAddress to_;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

std::vector<std::uint8_t> sealed_fragment() {
    const std::size_t message = sv::proto::MAX_FRAGMENT_PAYLOAD + sv::proto::FRAGMENT_OVERHEAD;
    return std::vector<std::uint8_t>(message + sv::crypto::SEALED_OVERHEAD, 0x33);
}

DatagramCost datagram_cost(const CoreSplit& cores) {
    DatagramCost cost;
    constexpr int DATAGRAMS = 4000;
    const std::size_t message = sv::proto::MAX_FRAGMENT_PAYLOAD + sv::proto::FRAGMENT_OVERHEAD;
    std::vector<std::uint8_t> plain(message, 0x33), sealed = sealed_fragment();
    const sv::crypto::SecretKey key(sv::crypto::Array32{1, 2, 3});
    std::vector<double> seal_us, send_us;
    for (int i = 0; i < DATAGRAMS; ++i) {
        const std::uint64_t t0 = clock_ns();
        (void)sv::crypto::seal_datagram_into(key, static_cast<std::uint64_t>(i) + 1, plain, sealed);
        seal_us.push_back(us(clock_ns(), t0));
    }
    // As this line was always measured: the sender and the drain on every core.
    const DrainedReceiver receiver(cores.all);
    auto sender = host::UdpSocket::bind_unspecified(host::SocketAddress::Family::V6, 0);
    if (!receiver.valid() || !sender) return cost;
    const sv::platform::IpEndpoint to = host::to_ip_endpoint(receiver.to());
    for (int i = 0; i < DATAGRAMS; ++i) {
        const std::uint64_t t0 = clock_ns();
        (void)sender->socket().send_to(sealed, to);
        send_us.push_back(us(clock_ns(), t0));
        if (i % 64 == 63) std::this_thread::sleep_for(1ms);  // frames come in bursts, not a flood
    }
    cost.seal = spread_of(std::move(seal_us));
    cost.send = spread_of(std::move(send_us));
    return cost;
}

// One 60 fps frame's datagrams at 20 Mbit/s (41 full ones and a short last one) handed over as
// the flush hands them, in one batch and with one send call each, from the host's cores to a
// socket drained on the test client's core, as in the pipeline (a drain on the sender's core
// is woken there and pre-empts the send, which then counts its receiving). Each both with
// warm caches and right after a 1080p frame's worth of memory was read and written, as the
// conversion does just before the encoder worker sends. The four are taken in turn.
struct FrameBatchCost {
    Spread batched, each, batched_cold, each_cold;
};

FrameBatchCost frame_batch_cost(const CoreSplit& cores) {
    FrameBatchCost cost;
    run_calling_thread_on(cores.host);
    const DrainedReceiver receiver(cores.client);
    auto sender = host::UdpSocket::bind_unspecified(host::SocketAddress::Family::V6, 0);
    if (!receiver.valid() || !sender) return cost;
    constexpr int FRAMES = 400;
    constexpr std::size_t FRAME_DATAGRAMS = 42;
    std::vector<std::vector<std::uint8_t>> frame(FRAME_DATAGRAMS, sealed_fragment());
    frame.back().resize(500);
    std::vector<sv::platform::OutgoingDatagramView> views;
    const host::SocketAddress& to = receiver.to();
    sv::platform::IpEndpoint mapped;
    mapped.family = sv::platform::IpFamily::V6;
    std::copy(to.bytes.begin(), to.bytes.end(), mapped.address.begin());
    mapped.port = to.port;
    for (const auto& d : frame) views.push_back({d, mapped});
    // A 1920x1080 BGRA picture, copied as a stand-in for the conversion's reading and writing.
    std::vector<std::uint8_t> picture(std::size_t{1920} * 1080 * 4, 0x21), copy(picture.size());
    std::array<std::vector<double>, 4> times;
    for (int i = 0; i < 4 * FRAMES; ++i) {
        const int way = i % 4;
        const bool batched = way % 2 == 0, cold = way >= 2;
        sender->set_send_batching(batched ? sv::platform::SendBatching::Offload
                                          : sv::platform::SendBatching::PerDatagram);
        if (cold) {
            std::memcpy(copy.data(), picture.data(), picture.size());
            ++picture[static_cast<std::size_t>(i) % picture.size()];
        }
        const std::uint64_t t0 = clock_ns();
        (void)sender->send_batch(views);
        times[static_cast<std::size_t>(way)].push_back(us(clock_ns(), t0));
        std::this_thread::sleep_for(2ms);
    }
    cost.batched = spread_of(std::move(times[0]));
    cost.each = spread_of(std::move(times[1]));
    cost.batched_cold = spread_of(std::move(times[2]));
    cost.each_cold = spread_of(std::move(times[3]));
    run_calling_thread_on(cores.all);
    return cost;
}

void print_row(const char* name, const Spread& s) {
    std::printf("  %-11s %9.1f %9.1f %9.1f\n", name, s.p50, s.p95, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 6;
    bool client_anywhere = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--client-anywhere") {
            client_anywhere = true;
        } else {
            seconds = std::max(1L, std::strtol(argv[i], nullptr, 10));
        }
    }
    const CoreSplit cores = split_cores(client_anywhere);
    if (cores.client_core >= 0) {
        std::printf("test client on core %d, the host on the %d other cores this process may use\n", cores.client_core,
                    CPU_COUNT(&cores.host));
    } else {
        std::printf("test client and host on the same %d cores\n", CPU_COUNT(&cores.host));
    }
    struct Case {
        std::uint32_t w, h, fps;
    };
    const Case cases[] = {{1920, 1080, 30}, {1920, 1080, 60}, {1280, 720, 30}, {1280, 720, 60}};
    int failures = 0;
    for (const Case& c : cases) {
        const RunResult r = run(c.w, c.h, c.fps, std::chrono::seconds(seconds), cores);
        std::printf("%ux%u at %u fps: ", c.w, c.h, c.fps);
        if (!r.error.empty()) {
            std::printf("FAILED: %s\n", r.error.c_str());
            ++failures;
            continue;
        }
        const std::size_t data = sv::proto::data_fragment_count(static_cast<std::size_t>(r.mean_bytes));
        std::printf(
            "%zu frames measured (client completed %zu), %.0f bytes (%zu datagrams) a frame, "
            "%.2f host allocations a frame\n",
            r.frames, r.client_frames, r.mean_bytes, data + sv::proto::parity_group_count(data, 8),
            r.allocations_per_frame);
        std::printf("  %-11s %9s %9s %9s   (microseconds)\n", "stage", "p50", "p95", "max");
        print_row("hand-over", r.handover);
        print_row("conversion", r.conversion);
        print_row("worker", r.worker);
        print_row("send", r.send);
        print_row(" its CPU", r.send_cpu);
        print_row("host total", r.host);
        std::printf("  context switches in the send stage: %llu in %zu frames\n",
                    static_cast<unsigned long long>(r.send_switches), r.frames);
        std::printf("  waiting, not work:\n");
        print_row("queue", r.queue);
        print_row("pacing", r.pacing);
        std::fflush(stdout);
    }
    run_calling_thread_on(cores.all);  // the single datagram's cost as it was always measured
    const DatagramCost d = datagram_cost(cores);
    std::printf("one datagram of %zu bytes, alone (microseconds):\n",
                sv::proto::MAX_FRAGMENT_PAYLOAD + sv::proto::FRAGMENT_OVERHEAD + sv::crypto::SEALED_OVERHEAD);
    print_row("seal", d.seal);
    print_row("socket send", d.send);
    const FrameBatchCost f = frame_batch_cost(cores);
    std::printf("a frame of 42 datagrams to the socket, %s (microseconds):\n",
                cores.client_core >= 0 ? "received on the client's core" : "received on any core");
    print_row("one batch", f.batched);
    print_row("one by one", f.each);
    std::printf("the same, right after 8 MB of memory were copied, as the conversion does before the send:\n");
    print_row("one batch", f.batched_cold);
    print_row("one by one", f.each_cold);
    return failures == 0 ? 0 : 1;
}
