// End to end: the real host server, started on a free UDP port on this machine, driven by
// the test client over loopback. The PC side of the host is a small set of fakes: a capture
// source that delivers frames from its own thread, a video backend whose encoders turn
// each frame into a recognisable encoded frame on their own worker threads, and an
// in-memory paired-device registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "sv-host-testing/fakes.hpp"
#include "sv-host/handle.hpp"
#include "sv-testclient/client.hpp"
#include "sv-testclient/lossy_relay.hpp"

namespace sv::testclient {
namespace {

using namespace std::chrono_literals;
using host::HostEvent;
namespace event = host::event;

// ---------------------------------------------------------------- the PC side

// Shared by the fakes, the frame thread and the test; outlives the host.
struct World {
    // Guards handle, delivered and workers, which the host's threads, the encoder workers, the
    // frame thread and the test touch at the same time. The probe is reached through its own
    // with().
    std::mutex mutex;
    std::condition_variable changed;
    // capture and registry, recorded by the shared fakes
    host::testing::Probe probe;
    // encoders
    std::weak_ptr<host::HostHandle> handle;
    std::map<std::uint32_t, proto::DeliveredFrame> delivered;  // by frame number
    // Encoder workers are collected here instead of being joined by their encoder. TearDown joins
    // them once the host is gone.
    std::vector<std::thread> workers;
    // is_local answer
    std::atomic<bool> local{true};
};

// The encoded frame an encoder makes for a frame number: NAL units of a size and content
// fixed by the number, parameter sets on keyframes.
proto::DeliveredFrame encoded_frame(std::uint32_t number, bool keyframe, std::uint64_t pts, std::uint64_t generation) {
    // The seed depends on the frame number alone, so the same number and keyframe flag give the
    // same sizes and bytes each time. The multiplication wraps at 32 bits, which is harmless for a
    // seed.
    std::mt19937 rng(number * 2654435761u + 17);
    proto::DeliveredFrame f;
    f.frame_number = number;
    f.keyframe = keyframe;
    f.timestamp_us = pts;
    f.generation = generation;
    // The three sets differ in length and in fill byte, so a lost, swapped or cut one shows up in
    // the comparison.
    if (keyframe) f.parameter_sets = {proto::Bytes(23, 0x40), proto::Bytes(11, 0x42), proto::Bytes(7, 0x44)};
    // A keyframe carries six units of 4000 to 5999 bytes, at least 24,000 bytes in all. Another
    // frame carries two units of 700 to 2199 bytes.
    const std::size_t nals = keyframe ? 6 : 2;
    for (std::size_t i = 0; i < nals; ++i) {
        std::size_t size = keyframe ? 4000 + rng() % 2000 : 700 + rng() % 1500;
        // A four-byte big-endian length goes before each unit. A unit of 4000 bytes starts with 00
        // 00 0F A0, which is how split_nal_units can find the boundaries later.
        proto::put_u32_be(f.payload, static_cast<std::uint32_t>(size));
        for (std::size_t b = 0; b < size; ++b) f.payload.push_back(static_cast<std::uint8_t>(rng()));
    }
    return f;
}

// Accepts frames on the caller's thread and does the encoding on a worker. submit_frame only
// queues a job; run builds the frame, records it in the World and hands it to the host.
class FakeEncoder final : public capture::EncoderHandle {
public:
    struct Job {
        std::uint32_t number;
        bool keyframe;
        std::uint64_t time_ns;
    };
    // Shared ownership between the encoder and its worker keeps the queue alive until both have
    // let go, since the worker may still be busy after the encoder is destroyed.
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Job> jobs;
        bool closed = false;
    };

    FakeEncoder(World& world, const capture::EncoderSpawnRequest& r)
        : world_(world), request_(r), next_(r.first_frame_number), queue_(std::make_shared<Queue>()) {
        std::lock_guard lock(world_.mutex);
        // The thread captures the queue, the World and the generation but not this, so it never
        // touches the encoder object. The World must outlive the thread, which TearDown ensures by
        // joining.
        world_.workers.emplace_back(
            [q = queue_, &world = world_, generation = r.generation] { run(world, *q, generation); });
    }
    // Closes the channel; the worker ends on its own (it may be waiting for the server lock).
    ~FakeEncoder() override {
        std::lock_guard lock(queue_->mutex);
        // The flag is set under the queue's mutex. Otherwise the worker could test it, miss the
        // notification and then wait for ever.
        queue_->closed = true;
        queue_->ready.notify_all();
    }

    capture::SubmitOutcome submit_frame(const capture::CaptureFrame&, std::uint32_t w, std::uint32_t h, std::uint64_t t,
                                        std::uint8_t mode) override {
        // A frame of another size, such as one captured before a resize, is turned down without
        // using a frame number.
        if (w != request_.width || h != request_.height) return capture::SubmitOutcome::NotTaken;
        std::lock_guard lock(queue_->mutex);
        // At most two normal jobs wait at once, so a slow worker makes the host skip frames
        // instead of building up delay. Other modes are queued regardless of the length.
        if (mode == capture::SUBMIT_NORMAL && queue_->jobs.size() >= 2) return capture::SubmitOutcome::NotTaken;
        // The number advances only when a frame is taken, so refused frames leave no gaps in the
        // numbering. Any mode other than the normal one yields a keyframe.
        queue_->jobs.push_back({next_++, mode != capture::SUBMIT_NORMAL, t});
        queue_->ready.notify_all();
        return capture::SubmitOutcome::Taken;
    }
    void set_bitrate(std::uint32_t) override {}
    void set_fps(std::uint32_t) override {}
    void frame_feedback(std::uint32_t) override {}
    std::uint32_t handle_value() const override { return next_; }

private:
    static void run(World& world, Queue& q, std::uint64_t generation) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(q.mutex);
                q.ready.wait(lock, [&] { return q.closed || !q.jobs.empty(); });
                // Reaching this with no jobs means the queue was closed. Jobs queued before the
                // closing are still worked off first.
                if (q.jobs.empty()) return;
                job = q.jobs.front();
                q.jobs.pop_front();
            }
            // Encoding happens outside the queue's lock so that submit_frame is not held up. The
            // time goes from nanoseconds to microseconds, so 20,000,000 becomes 20,000.
            auto frame = encoded_frame(job.number, job.keyframe, job.time_ns / 1000, generation);
            std::shared_ptr<host::HostHandle> handle;
            {
                std::lock_guard lock(world.mutex);
                // Recorded before the host gets the frame, so that any frame a client completes
                // can already be found by expect_frames_match. This is a copy because the original
                // is moved away below.
                world.delivered[job.number] = frame;
                handle = world.handle.lock();
            }
            // Called without world.mutex, because the FakeEncoder constructor takes that mutex too
            // and the host may need its own lock here. With no host left, the frame is recorded
            // but goes nowhere.
            if (handle) handle->submit_encoded_frame(generation, std::move(frame));
        }
    }

    World& world_;
    capture::EncoderSpawnRequest request_;
    std::uint32_t next_;
    std::shared_ptr<Queue> queue_;
};

class FakeVideo final : public capture::VideoBackend {
public:
    explicit FakeVideo(World& w) : world_(w) {}
    std::vector<proto::Choice> supported_choices() override { return {proto::Choice::yuv420()}; }
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return 1; }
    std::optional<capture::CaptureLimit> capture_limit() override { return std::nullopt; }
    // Each spawn starts one more worker thread, which ends only after the returned encoder is
    // destroyed.
    capture::SpawnResult spawn_encoder(const capture::EncoderSpawnRequest& r) override {
        return std::make_unique<FakeEncoder>(world_, r);
    }

private:
    World& world_;
};

// ---------------------------------------------------------------- the fixture

class HostE2E : public ::testing::Test {
protected:
    void SetUp() override {
        host::HostConfig config;
        config.wake_macs = {proto::MacAddress{2, 0x53, 0x56, 0, 0, 1}};
        // Both conditions must hold, so clearing the flag makes even loopback count as remote. The
        // callback keeps a pointer to the fixture's World, which therefore has to outlive the
        // host.
        config.is_local = [w = &world](const host::SocketAddress& a) {
            return w->local.load() && host::is_local_network_address(a);
        };
        auto pair = crypto::generate_key_pair();
        ASSERT_FALSE(pair.failed);
        host_key = pair.public_key;
        config.identity = host::HostIdentity{pair.secret, pair.public_key};
        config.capability_flags = host::CAPABILITY_INPUT | host::CAPABILITY_CLIENT_FLAG;
        host::HostInterfaces io;
        io.capture = std::make_unique<host::testing::FakeCapture>(world.probe);
        io.video = std::make_unique<FakeVideo>(world);
        io.input = std::make_unique<host::testing::IgnoredInput>();
        io.paired = std::make_unique<host::testing::FakeRegistry>(world.probe);
        io.downloads = std::make_unique<host::testing::RefusedDownloads>();
        io.keys = std::make_unique<host::SystemKeyProvider>();
        auto result =
            host::start_host_server(host::new_host_server(std::move(config), std::move(io)), 0, host::host_clock_now);
        ASSERT_TRUE(result) << result.error().text;
        started = std::move(*result);
        {
            // The fakes get a weak reference, so they do not keep the host alive. It is set before
            // the frame thread starts, and that thread delivers nothing until it finds it.
            std::lock_guard lock(world.mutex);
            world.handle = started.handle;
        }
        frames_thread = std::thread([this] { deliver_frames(); });
    }

    void TearDown() override {
        // The order matters. The frame thread calls into the host and goes first, then the
        // clients, then the host's own threads, and last the encoder workers, which end only once
        // their queues are closed.
        stop_frames.store(true);
        if (frames_thread.joinable()) frames_thread.join();
        clients.clear();
        if (started.handle) {
            started.handle->stop().store(true);
            for (auto& t : started.threads) t.join();
            // Drop the server (and with it every encoder handle), then wait for the workers.
            std::lock_guard lock(world.mutex);
            // From here on a worker with jobs left finds no host and just records its frames.
            world.handle.reset();
        }
        // Done after the lock above is released. Destroying the server destroys its encoders, and
        // that closes the queues the workers wait on.
        started.handle.reset();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(world.mutex);
            // The threads are swapped out so that they can be joined without the mutex. A worker
            // takes the same mutex for each frame, and joining it while holding that would
            // deadlock.
            workers.swap(world.workers);
        }
        for (auto& w : workers) w.join();
    }

    // The capture side: a frame of the requested size about every 20 ms while capturing.
    void deliver_frames() {
        std::uint64_t index = 0;
        // One small buffer serves all frames whatever size they claim, because FakeEncoder never
        // looks at the pixels.
        auto pixels = std::make_shared<const capture::PixelBuffer>(16, 0x80);
        while (!stop_frames.load()) {
            std::this_thread::sleep_for(20ms);
            std::optional<capture::CaptureRequest> req;
            std::shared_ptr<host::HostHandle> handle;
            {
                // The request is read on every pass, so a change of size or an end of capture
                // takes effect with the next frame.
                req = world.probe.with([](host::testing::Probe& p) { return p.capturing; });
                std::lock_guard lock(world.mutex);
                handle = world.handle.lock();
            }
            // Nothing is delivered while capture is off. The index does not advance then either,
            // as it is raised only when a frame is built.
            if (!req || !handle) continue;
            auto now = host::host_clock_now().as_nanos();
            capture::CpuFrame f{pixels, index++, req->width, req->height, now};
            handle->submit_captured_frame(capture::CaptureFrame(std::move(f)), now);
        }
    }

    SocketAddress host_v4() const { return SocketAddress::loopback_v4(started.port); }
    SocketAddress host_v6() const { return SocketAddress::loopback_v6(started.port); }

    TestClient& new_client(const std::string& name, std::optional<ClientIdentity> identity = std::nullopt,
                           std::optional<SocketAddress> to = std::nullopt, ClientConfig config = {}) {
        config.device_name = name;
        if (!identity) identity = ClientIdentity::generate();
        std::string error;
        auto c = TestClient::open(to.value_or(host_v4()), std::move(*identity), config, &error);
        EXPECT_TRUE(c) << error;
        // Clients are held by pointer, so the returned reference stays valid when the vector
        // grows. They live until TearDown clears them.
        clients.push_back(std::move(c));
        return *clients.back();
    }

    // The next event of kind T that satisfies `pred`, reading the channel in order; every
    // event read is kept in `seen`.
    template <class T>
    std::optional<T> next_event(std::chrono::milliseconds timeout, const std::function<bool(const T&)>& pred = {}) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Rounding down can leave 0 ms in the last moments before the deadline, so the wait is
            // kept at 1 ms or more.
            auto e = started.events.receive_for(std::max(left, 1ms));
            if (!e) continue;
            // Events that do not match are consumed as well, so a later next_event cannot return
            // them. They can still be found here by any_event and saw_log.
            seen.push_back(*e);
            if (auto* t = std::get_if<T>(&*e); t && (!pred || pred(*t))) return *t;
        }
        return std::nullopt;
    }
    // Reads the channel for `span` and tells whether an event of kind T came in that time or before.
    template <class T>
    bool any_event(std::chrono::milliseconds span, const std::function<bool(const T&)>& pred = {}) {
        // The result is ignored because the search below covers it. A match ends the reading
        // early, and a span of 0 ms reads nothing, so the answer then rests only on events already
        // in seen.
        next_event<T>(span, pred);
        for (const auto& e : seen)
            if (auto* t = std::get_if<T>(&e); t && (!pred || pred(*t))) return true;
        return false;
    }
    bool saw_log(const std::string& text) {
        // Looks only at lines already read, so a test must first wait for an event that comes
        // after the line.
        return any_event<event::Log>(0ms, [&](const event::Log& l) { return l.text == text; });
    }

    // Handshake, the user's answer through the event channel, the decision at the client.
    event::PairingRequest pair(TestClient& c, bool allow) {
        auto hs = c.handshake(3s);
        EXPECT_EQ(hs.state, ClientState::awaiting_decision) << hs.failure;
        auto request = next_event<event::PairingRequest>(3s);
        EXPECT_TRUE(request);
        // The function returns a value, so a fatal assertion cannot be used in it. This return
        // protects the uses of the request below.
        if (!request) return {};
        EXPECT_TRUE(hs.pairing_code);
        EXPECT_EQ(request->code, hs.pairing_code.value_or("?")) << "both sides show the same code";
        // The answer names the request it belongs to, and the client must then learn the same
        // decision over the network.
        started.handle->answer_pairing(request->request_id, allow);
        EXPECT_EQ(c.wait_pairing_decision(3s), std::optional<bool>(allow));
        return *request;
    }

    // Whether a Ping is answered now (earlier Pongs do not count).
    static bool answers_ping(TestClient& c, std::chrono::milliseconds timeout) {
        // Counting first means that only a new Pong satisfies the wait. With two Pongs received
        // earlier, the third is awaited.
        auto before = c.received_count(code_of<proto::Pong>());
        return c.ping() && c.wait_received(code_of<proto::Pong>(), before + 1, timeout);
    }

    // Paired, let in and streaming.
    void stream(TestClient& c) {
        // A failed assertion leaves this helper but not the test that called it, so the later
        // checks of that test still run.
        ASSERT_TRUE(c.request_stream());
        ASSERT_TRUE(next_event<event::Connected>(3s));
        ASSERT_TRUE(c.wait_for<proto::StreamFormat>(3s));
    }

    // Declared before started, so it is destroyed after it. The fakes inside the host hold
    // references to it.
    World world;
    host::StartedHost started;
    crypto::Array32 host_key{};
    std::vector<HostEvent> seen;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::atomic<bool> stop_frames{false};
    std::thread frames_thread;
};

// ---------------------------------------------------------------- pairing

TEST_F(HostE2E, PairingAllowedOverIpv4AndIpv6) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const std::string name = v6 ? "Tablet six" : "Tablet four";
        auto id = *ClientIdentity::generate();
        auto& c = new_client(name, id, v6 ? host_v6() : host_v4());
        auto request = pair(c, true);
        EXPECT_EQ(request.device_name, name);
        EXPECT_FALSE(c.already_paired());
        // The device is stored on its first sealed message (the client's Ping).
        auto paired = next_event<event::Paired>(3s);
        ASSERT_TRUE(paired);
        EXPECT_EQ(paired->device_name, name);
        EXPECT_EQ(paired->identity_key, id.public_key);
        // Both log lines must come before the Paired event, since reading stopped there and
        // saw_log reads no further.
        EXPECT_TRUE(saw_log("Paired \u201C" + name + "\u201D"));
        EXPECT_TRUE(saw_log("Pairing request from \u201C" + name + "\u201D \u2014 code " + request.code));
        EXPECT_TRUE(answers_ping(c, 2s)) << "an approved peer is answered";
        EXPECT_EQ(world.probe.with([&](host::testing::Probe& p) { return p.paired.count(id.public_key); }), 1u);
    }
}

TEST_F(HostE2E, PairingDeclined) {
    auto id = *ClientIdentity::generate();
    auto& c = new_client("Phone", id);
    pair(c, false);
    EXPECT_EQ(c.state(), ClientState::refused);
    EXPECT_TRUE(any_event<event::Log>(
        300ms, [](const event::Log& l) { return l.text == "Pairing declined for \u201CPhone\u201D"; }));
    EXPECT_FALSE(any_event<event::Paired>(0ms));
    // A refused peer gets nothing back for its sealed messages.
    EXPECT_FALSE(answers_ping(c, 300ms));
    EXPECT_TRUE(world.probe.with([](host::testing::Probe& p) { return p.paired.empty(); }));
}

TEST_F(HostE2E, PairingRefusedOutsideTheLocalNetwork) {
    // Cleared before the handshake so that the host already sees this client as remote when it
    // decides.
    world.local.store(false);
    auto& c = new_client("Far away");
    auto hs = c.handshake(3s);
    ASSERT_TRUE(hs.ok()) << hs.failure;
    ASSERT_TRUE(hs.pairing_code) << "the nonces are exchanged before the refusal";
    EXPECT_EQ(c.wait_pairing_decision(3s), std::optional<bool>(false));
    EXPECT_TRUE(any_event<event::Log>(300ms, [](const event::Log& l) {
        return l.text == "Pairing refused from the internet: pair on the same network first";
    }));
    EXPECT_FALSE(any_event<event::PairingRequest>(0ms)) << "the user is never asked";
}

TEST_F(HostE2E, PairedDeviceIsLetInAtOnce) {
    auto id = *ClientIdentity::generate();
    {
        auto& first = new_client("Laptop", id);
        pair(first, true);
        // The device is stored only after its first sealed message, so closing the client before
        // this event could leave it unknown to the host.
        ASSERT_TRUE(next_event<event::Paired>(3s));
        first.close();
    }
    // Forgets the first connection's events, or the checks below would find its pairing request
    // and its Paired event.
    seen.clear();
    auto& again = new_client("Laptop", id);
    auto hs = again.handshake(3s);
    EXPECT_EQ(hs.state, ClientState::approved) << hs.failure;
    EXPECT_TRUE(hs.already_paired);
    EXPECT_FALSE(hs.pairing_code) << "no nonce exchange, no code";
    EXPECT_TRUE(answers_ping(again, 2s));
    // Reads the channel for 200 ms, and the following check for Paired relies on the events
    // collected in that time.
    EXPECT_FALSE(any_event<event::PairingRequest>(200ms));
    EXPECT_FALSE(any_event<event::Paired>(0ms)) << "stored once only";

    // Its stream request starts the session: host facts, format and displays follow.
    ASSERT_TRUE(again.request_stream());
    auto connected = next_event<event::Connected>(3s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->device_name, "Laptop");
    EXPECT_EQ(connected->address.port, again.local_address().port());
    auto facts = again.wait_for<proto::HostFacts>(3s);
    ASSERT_TRUE(facts);
    // These are the addresses set in wake_macs when the fixture configured the host.
    EXPECT_EQ(facts->mac_addresses, (std::vector<proto::MacAddress>{{2, 0x53, 0x56, 0, 0, 1}}));
    auto format = again.wait_for<proto::StreamFormat>(3s);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->width, 1920);
    EXPECT_EQ(format->height, 1080);
    auto list = again.wait_for<proto::DisplayList>(3s);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->current_display_id, 7u);
    ASSERT_EQ(list->displays.size(), 2u);
    EXPECT_EQ(list->displays[1].name, "Side");
}

TEST_F(HostE2E, HandshakeThroughATransparentRelay) {
    // A relay that passes everything is transparent: the handshake through it succeeds and
    // the code still matches (the host sees the relay's address).
    RelayConfig rc;
    rc.upstream = host_v4();
    auto relay = LossyRelay::start(rc);
    ASSERT_TRUE(relay);
    auto& c = new_client("Via relay", std::nullopt, relay->address());
    pair(c, true);
    EXPECT_TRUE(answers_ping(c, 2s));
}

// ---------------------------------------------------------------- session

TEST_F(HostE2E, SecondAddressTakesTheSessionOver) {
    auto id = *ClientIdentity::generate();
    auto& a = new_client("Phone", id);
    pair(a, true);
    stream(a);
    auto& b = new_client("Phone", id);  // the same device from another port
    auto hs = b.handshake(3s);
    ASSERT_EQ(hs.state, ClientState::approved) << hs.failure;
    ASSERT_TRUE(b.request_stream());

    // The first client's Connected event was already consumed by stream, so this one has to belong
    // to the second, as its port confirms.
    auto connected = next_event<event::Connected>(3s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->address.port, b.local_address().port());
    const std::string line = "Client reconnected: 127.0.0.1:" + std::to_string(b.local_address().port());
    EXPECT_TRUE(saw_log(line)) << [&] {
        std::string logs;
        for (const auto& e : seen)
            if (auto* l = std::get_if<event::Log>(&e)) logs += l->text + "\n";
        return logs;
    }();
    EXPECT_TRUE(b.wait_for<proto::HostFacts>(3s));
    EXPECT_TRUE(b.wait_for<proto::StreamFormat>(3s));
    EXPECT_FALSE(any_event<event::Disconnected>(200ms)) << "a takeover is not a disconnection";
    // The old address was removed from the peer table: its messages are not answered.
    EXPECT_FALSE(answers_ping(a, 300ms));
    EXPECT_TRUE(answers_ping(b, 2s));
    // The host's threads are still running, so the session may be read only under the server's
    // mutex. It is taken last because the pings above need the host to be free to answer.
    std::lock_guard lock(started.handle->server_mutex());
    auto& server = started.handle->server_unlocked();
    ASSERT_TRUE(server.session().session_peer);
    EXPECT_EQ(server.session().session_peer->port, b.local_address().port());
}

TEST_F(HostE2E, GoodbyeEndsTheSession) {
    auto& c = new_client("Phone");
    pair(c, true);
    stream(c);
    ASSERT_TRUE(c.goodbye());
    auto gone = next_event<event::Disconnected>(3s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason, "the client disconnected");
    // The end of a session: the log line, StreamStarted false, then Disconnected.
    ASSERT_GE(seen.size(), 3u);
    // next_event stops at the Disconnected event, which is therefore the last entry in seen. The
    // two before it are StreamStarted and, in front of that, the log line.
    const auto& log = seen[seen.size() - 3];
    ASSERT_TRUE(std::holds_alternative<event::Log>(log));
    EXPECT_EQ(std::get<event::Log>(log).text, "Streaming stopped: the client disconnected");
    const auto& started_event = seen[seen.size() - 2];
    ASSERT_TRUE(std::holds_alternative<event::StreamStarted>(started_event));
    EXPECT_FALSE(std::get<event::StreamStarted>(started_event).client_draws_cursor);
    EXPECT_FALSE(world.probe.with([](host::testing::Probe& p) { return p.capturing.has_value(); }))
        << "capture is stopped";
    // The entry is forgotten: until a new handshake the host does not answer.
    EXPECT_FALSE(answers_ping(c, 300ms));
}

TEST_F(HostE2E, StopAcceptingSaysGoodbyeThreeTimes) {
    auto& c = new_client("Phone");
    pair(c, true);
    stream(c);
    started.handle->stop_accepting();
    EXPECT_TRUE(c.wait_received(code_of<proto::Goodbye>(), 3, 3s));
    // The wait above is satisfied by three, so this pause gives a fourth Goodbye the time to
    // arrive and break the exact count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.received_count(code_of<proto::Goodbye>()), 3u);
    auto gone = next_event<event::Disconnected>(3s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason, "sharing turned off on the host");
    EXPECT_TRUE(
        any_event<event::Log>(300ms, [](const event::Log& l) { return l.text == "No longer accepting connections"; }));
    // Nobody is answered any more, not even a new handshake.
    auto& late = new_client("Late");
    auto hs = late.handshake(700ms);
    EXPECT_FALSE(hs.ok());
    // Silence is checked at the level of datagrams, so even a refusal sent by the host would fail
    // the test.
    EXPECT_EQ(late.counters().datagrams_received, 0u);
}

// ---------------------------------------------------------------- video

// Every frame the client completed must be exactly what the encoder delivered.
void expect_frames_match(World& world, const std::vector<ReceivedFrame>& frames) {
    // Encoders may still be adding frames while the test compares, so the map stays locked for the
    // whole loop.
    std::lock_guard lock(world.mutex);
    for (const auto& f : frames) {
        auto it = world.delivered.find(f.frame_number);
        ASSERT_NE(it, world.delivered.end()) << "frame " << f.frame_number << " was never encoded";
        const auto& d = it->second;
        EXPECT_TRUE(f.well_formed);
        EXPECT_EQ(f.keyframe, d.keyframe) << f.frame_number;
        EXPECT_EQ(f.timestamp_us, d.timestamp_us) << f.frame_number;
        EXPECT_EQ(f.parameter_sets, d.parameter_sets) << f.frame_number;
        EXPECT_EQ(f.frame_data, d.payload) << f.frame_number;
        // The delivered payload is split again here, so the client's own list of units is compared
        // with one derived from the encoder's data.
        auto nals = split_nal_units(d.payload);
        ASSERT_TRUE(nals);
        EXPECT_EQ(f.nal_units, *nals) << f.frame_number;
    }
}

TEST_F(HostE2E, EncodedFramesArriveWhole) {
    auto& c = new_client("Viewer");
    pair(c, true);
    stream(c);
    auto frames = c.wait_frames(10, 5s);
    ASSERT_GE(frames.size(), 10u);
    EXPECT_TRUE(frames.front().keyframe) << "a stream starts with a keyframe";
    EXPECT_FALSE(frames.front().parameter_sets.empty());
    expect_frames_match(world, frames);
    EXPECT_EQ(c.video_stats().frames_abandoned, 0u);
    EXPECT_GT(c.counters().reports_sent, 0u);
    EXPECT_TRUE(c.wait_for<proto::HostReport>(2s)) << "every report is answered";
}

TEST_F(HostE2E, ParityRebuildsFragmentsALossyRelayDrops) {
    RelayConfig rc;
    rc.upstream = host_v4();
    rc.to_client = {0.04, 5, 1100};  // full video fragments only
    auto relay = LossyRelay::start(rc);
    ASSERT_TRUE(relay);
    auto& c = new_client("Lossy viewer", std::nullopt, relay->address());
    pair(c, true);
    stream(c);
    auto frames = c.wait_frames(25, 6s);
    // Up to 25 frames are awaited but five are enough, since some may never be completed through
    // the lossy link.
    ASSERT_GE(frames.size(), 5u);
    expect_frames_match(world, frames);
    // Shows that the relay really dropped something. Without that, the comparison of frames would
    // say nothing about recovery.
    EXPECT_GT(relay->counters().to_client_dropped, 0u);
    EXPECT_GT(c.video_stats().fragments_recovered_by_parity, 0u);
}

// Losses that parity cannot cover (two in one group) are asked for with MissingFragments
// and come back marked as resent.
TEST_F(HostE2E, LostFragmentsAreResentOnRequest) {
    RelayConfig rc;
    rc.upstream = host_v4();
    rc.to_client = {0.15, 9, 1100};
    auto relay = LossyRelay::start(rc);
    ASSERT_TRUE(relay);
    auto& c = new_client("Resend viewer", std::nullopt, relay->address());
    pair(c, true);
    stream(c);
    // Waits for the counter and not for a number of frames, because frames can also be completed
    // without any resend.
    ASSERT_TRUE(
        c.wait_until([](const ClientCore& core) { return core.video_stats().frames_completed_by_resend > 0; }, 8s));
    auto frames = c.wait_frames(1, 1s);
    expect_frames_match(world, frames);
    EXPECT_GT(c.counters().missing_requests_sent, 0u);
    EXPECT_GT(c.video_stats().resent_fragments_received, 0u);
}

// ---------------------------------------------------------------- the program

// One run of sv-test-client with its output; the run is killed after `limit`.
class ProgramRun {
public:
    explicit ProgramRun(std::vector<std::string> args) {
        int fds[2];
        // The flag closes both pipe ends in the program when it starts, while the copies made as
        // descriptors 1 and 2 stay open. If the pipe fails, pid_ stays -1 and started() is false.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        // The program's name becomes the first argument. It is inserted before the pointers are
        // collected, because changing the vector afterwards could make them dangle.
        args.insert(args.begin(), SV_TEST_CLIENT_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno. The process id is not
        // reliable after a failure, so it is put back to -1.
        if (posix_spawn(&pid_, SV_TEST_CLIENT_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent keeps only the reading end. Had it kept the writing end open, the read loop
        // in wait would never see the end of the output.
        out_fd_ = fds[0];
    }
    ~ProgramRun() {
        // A run that was never waited for is killed and reaped here, so a test that fails early
        // leaves no process behind.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
    }

    // The exit code, or -1 when it had to be killed.
    int wait(std::chrono::milliseconds limit) {
        // Polls every 10 ms and reads the output only after the program has ended. Until then the
        // output sits in the pipe, so it has to fit into the pipe's buffer.
        auto deadline = Clock::now() + limit;
        int status = 0;
        while (pid_ > 0 && !exited_) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // An end by signal has no exit code and counts as -1, the same value that remains
                // when the limit runs out.
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                exited_ = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
        return code_;
    }
    const std::string& output() const { return output_; }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::string output_;
};

class ProgramE2E : public HostE2E {
protected:
    void SetUp() override {
        HostE2E::SetUp();
        // The process id keeps test processes that run at the same time apart. Removing the
        // directory in TearDown makes each test start without a stored identity.
        dir = std::filesystem::temp_directory_path() / ("sv-test-client-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        identity = (dir / "device.key").string();
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        HostE2E::TearDown();
    }
    std::vector<std::string> args(std::vector<std::string> extra) {
        // The options common to the runs come first and the test's own follow. The port is known
        // only after the host has started, so this cannot be called before SetUp.
        std::vector<std::string> a{
            "--port", std::to_string(started.port), "--identity", identity, "--name", "Console", "--timeout",
            "3",      "--decision-timeout",         "5"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::filesystem::path dir;
    std::string identity;
};

TEST_F(ProgramE2E, PairsThenComesBackAsAPairedDeviceAndStreams) {
    {
        ProgramRun run(args({}));
        ASSERT_TRUE(run.started());
        auto request = next_event<event::PairingRequest>(5s);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->device_name, "Console");
        // The program runs as its own process and waits for the decision, so the test has to
        // answer before it waits for the exit.
        started.handle->answer_pairing(request->request_id, true);
        EXPECT_EQ(run.wait(10s), 0) << run.output();
        EXPECT_NE(run.output().find("pairing code: " + request->code + "\n"), std::string::npos) << run.output();
        EXPECT_NE(run.output().find("decision: allowed\n"), std::string::npos) << run.output();
        // The device must be stored before the second run, which is expected to be let in without
        // a code.
        ASSERT_TRUE(next_event<event::Paired>(3s));
    }
    // The key file may be read and written by its owner and by nobody else, which is mode 0600.
    EXPECT_EQ(std::filesystem::status(identity).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    seen.clear();
    // Uses the same identity file as the first run, and that is how the host recognises the
    // device.
    ProgramRun again(args({"--stream", "--frames", "3", "--seconds", "8"}));
    EXPECT_EQ(again.wait(15s), 0) << again.output();
    const auto& out = again.output();
    EXPECT_NE(out.find("already paired\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("pairing code:"), std::string::npos) << out;
    EXPECT_NE(out.find("format: 1920x1080 chroma 0"), std::string::npos) << out;
    EXPECT_NE(out.find("displays: current 7; 7 \"Main\" 1920x1080; 9 \"Side\" 1280x1024"), std::string::npos) << out;
    EXPECT_NE(out.find("frame: "), std::string::npos) << out;
    EXPECT_NE(out.find("keyframe 1"), std::string::npos) << out;
    EXPECT_FALSE(any_event<event::PairingRequest>(0ms));
    // The program says goodbye when it is done.
    auto gone = next_event<event::Disconnected>(3s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason, "the client disconnected");
}

TEST_F(ProgramE2E, ReportsADeclinedPairing) {
    ProgramRun run(args({}));
    auto request = next_event<event::PairingRequest>(5s);
    ASSERT_TRUE(request);
    started.handle->answer_pairing(request->request_id, false);
    // A refusal has its own exit code, 5, distinct from 3 for a host that does not answer and 2
    // for a bad command line.
    EXPECT_EQ(run.wait(10s), 5) << run.output();
    EXPECT_NE(run.output().find("decision: refused\n"), std::string::npos) << run.output();
}

TEST_F(ProgramE2E, ExitCodesForASilentHostAndABadCommandLine) {
    // The socket is bound but never answers. Since it exists, the hello is queued there and can be
    // read after the program has given up.
    auto silent = UdpSocket::bind(SocketAddress::loopback_v4(0));
    ASSERT_TRUE(silent);
    ProgramRun run(
        {"--port", std::to_string(silent->local_address()->port()), "--identity", identity, "--timeout", "1"});
    EXPECT_EQ(run.wait(10s), 3) << run.output();
    std::array<std::uint8_t, 256> buf{};
    auto hello = silent->receive(buf, 100ms);
    ASSERT_TRUE(hello) << "the hello reached the port";
    // The kind of a message is in its fourth byte, so this is enough to recognise the hello
    // without parsing it.
    EXPECT_EQ(buf[3], proto::KIND_CLIENT_HELLO);

    // The port is left out here, and the run must end with the usage code.
    ProgramRun usage({"--identity", identity});
    EXPECT_EQ(usage.wait(5s), 2);
    // This command line is complete, but the address is not on loopback, so it is turned down with
    // the same code as a usage error.
    ProgramRun off_loopback({"--host", "192.0.2.7", "--port", "5960", "--identity", identity});
    EXPECT_EQ(off_loopback.wait(5s), 2);
}

}  // namespace
}  // namespace sv::testclient
