// The handle's operations and flush without sockets, the event channel and the two
// application threads, the receive time-out, addresses, the clock and the fixed texts.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "sv-host/handle.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::host::testing {
namespace {

// A clock the test moves by hand.
struct ManualClock {
    // Time in nanoseconds, starting at 10 s. It is shared rather than held by value because fn()
    // copies the pointer into the clock it returns: a later advance() is then seen by a handle
    // that already has its clock.
    std::shared_ptr<std::atomic<std::uint64_t>> ns = std::make_shared<std::atomic<std::uint64_t>>(10'000'000'000ull);
    HostClock fn() const {
        return [n = ns] { return HostTime::from_nanos(n->load()); };
    }
    void advance(Duration d) { ns->fetch_add(static_cast<std::uint64_t>(d.count())); }
};

// A handle given neither of its two sockets, so a flush has nowhere to send and what an operation
// tells the application can be read from `events`. Members are destroyed in reverse order, so
// `probe` and `clock` outlive the reference to the handle held here.
struct SocketlessHost {
    Probe probe;
    ManualClock clock;
    std::shared_ptr<HostHandle> handle;
    HostEventReceiver events;

    SocketlessHost() {
        auto [tx, rx] = HostEventChannel::create();
        handle =
            std::make_shared<HostHandle>(clock.fn(), make_server(probe), std::nullopt, std::nullopt, std::move(tx));
        events = std::move(rx);
    }
    // Drains what is queued now and never blocks, so a second call returns only events sent since
    // the first.
    std::vector<HostEvent> take_events() {
        std::vector<HostEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

TEST(Handle, EveryOperationRunsTheTickAndTheFlush) {
    SocketlessHost host;
    // The manual clock stands still during the call, so a timer set to `now` is already due when
    // the tick follows the operation.
    host.handle->run_locked([](HostServer& s, HostTime now) {
        stage(s).timers().policy_timer = now;  // due at once
        stage(s).log("queued");
    });
    // No other thread uses this handle, so the test reads the server without taking its mutex.
    EXPECT_EQ(host.handle->server_unlocked().timers().policy_steps, 1u);
    EXPECT_TRUE(host.handle->server_unlocked().outbox().empty());  // dropped: no socket
    auto events = host.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<event::Log>(events[0]).text, "queued");

    // An encoded frame of another generation is dropped, but the tick still runs.
    host.clock.advance(100ms);
    // The clock has moved 100 ms, the policy timer's interval, so this call's own tick makes the
    // second step even though the frame for generation 5 is not queued.
    host.handle->submit_encoded_frame(5, proto::DeliveredFrame{});
    EXPECT_EQ(host.handle->server_unlocked().timers().policy_steps, 2u);
    EXPECT_EQ(host.handle->server_unlocked().stats().frames_queued, 0u);
}

// Log lines and other events must share one order: the withdrawal is queued between two log lines
// and has to come out between them.
TEST(Handle, EventsOfOneOperationArriveInOrder) {
    SocketlessHost host;
    host.handle->run_locked([](HostServer& s, HostTime) {
        stage(s).log("one");
        stage(s).queue_event(event::PairingWithdrawn{4});
        stage(s).log("two");
    });
    auto events = host.take_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<event::Log>(events[0]).text, "one");
    EXPECT_EQ(std::get<event::PairingWithdrawn>(events[1]).request_id, 4u);
    EXPECT_EQ(std::get<event::Log>(events[2]).text, "two");
}

TEST(Handle, RunLockedReturnsTheOperationsResultAndStartAcceptingOnlySetsTheFlag) {
    SocketlessHost host;
    EXPECT_EQ(host.handle->run_locked([](HostServer&, HostTime) { return 42; }), 42);
    host.handle->stop_accepting();
    EXPECT_FALSE(host.handle->server_unlocked().peers().accepting);
    // Throws away whatever stop_accepting() may have reported, so that the empty result at the end
    // speaks for start_accepting() alone.
    host.take_events();
    host.handle->start_accepting();
    EXPECT_TRUE(host.handle->server_unlocked().peers().accepting);
    EXPECT_TRUE(host.handle->server_unlocked().peers().peers.empty());
    EXPECT_TRUE(host.take_events().empty());
}

TEST(Handle, AFailedOperationDoesNotMakeTheLockUnusable) {
    SocketlessHost host;
    // The exception must reach the caller and release the lock on its way out. Otherwise the next
    // run_locked(), on this same thread, could not get the lock. The lambda names its return type
    // because a body that only throws would be deduced as void.
    EXPECT_THROW(host.handle->run_locked([](HostServer&, HostTime) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(host.handle->run_locked([](HostServer& s, HostTime) { return s.peers().accepting; }), true);
}

TEST(Handle, SendFileWithoutASessionReturnsNoneAndClosesTheFile) {
    struct Reader final : FileReader {
        // Points to a flag outside the reader: the reader is handed over to the handle and may be
        // gone by the time the test looks.
        bool* closed;
        explicit Reader(bool* c) : closed(c) {}
        bool read_at(std::uint64_t, std::span<std::uint8_t>) override { return false; }
        void close() override { *closed = true; }
    };
    SocketlessHost host;
    bool closed = false;
    EXPECT_FALSE(host.handle->send_file(std::make_unique<Reader>(&closed), 10, "a.txt"));
    // Ownership passed to the handle with the call, so a refused file has to be closed there; the
    // caller has no reader left to close.
    EXPECT_TRUE(closed);
    EXPECT_FALSE(host.handle->send_clipboard_image(Bytes{1, 2, 3}));
}

TEST(Handle, DisconnectDeviceSaysGoodbyeThriceThenEndsTheSession) {
    // The client side is a socket of our own on loopback; the handle has one IPv4 socket.
    auto client_socket = UdpSocket::bind_unspecified(SocketAddress::Family::V4, 0);
    ASSERT_TRUE(client_socket) << client_socket.error().message();
    auto host_socket = UdpSocket::bind_unspecified(SocketAddress::Family::V4, 0);
    ASSERT_TRUE(host_socket) << host_socket.error().message();
    Harness h;
    TestPeer p(v4(127, 0, 0, 1, client_socket->local_address()->port));
    // The session has to be set up through the harness first, because the server is moved into the
    // handle below and h.server is empty from then on.
    h.start_session(p);
    auto [tx, rx] = HostEventChannel::create();
    // The handle's clock stays at the harness's last time. The session's timers were set on that
    // time base, so none of them falls due through a jump to another clock.
    const HostTime fixed = h.now;
    HostHandle handle([fixed] { return fixed; }, std::move(h.server), std::nullopt,
                      std::optional<UdpSocket>(std::move(*host_socket)), std::move(tx));

    handle.disconnect_device();
    client_socket->set_receive_timeout(500ms);
    std::vector<std::uint8_t> buf(2048);
    for (int i = 0; i < 3; ++i) {
        auto r = client_socket->receive(buf);
        ASSERT_TRUE(r) << i;
        p.take(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size)));
    }
    EXPECT_EQ(p.count<proto::Goodbye>(), 3u);
    ASSERT_GE(p.inbox_sequences.size(), 3u);
    const auto n = p.inbox_sequences.size();
    // The goodbyes are three packets with numbers of their own, such as 7, 8 and 9, where 9 = 7 +
    // 2. One packet sent three times would show the same number each time.
    EXPECT_EQ(p.inbox_sequences[n - 1], p.inbox_sequences[n - 3] + 2);
    std::vector<std::string> reasons;
    while (auto e = rx.try_receive())
        if (auto* d = std::get_if<event::Disconnected>(&*e)) reasons.push_back(d->reason);
    // Three goodbyes still make one Disconnected event; comparing the whole list also catches a
    // second one.
    EXPECT_EQ(reasons, std::vector<std::string>{"disconnected from the host"});
    EXPECT_FALSE(handle.server_unlocked().session().session_peer);
    EXPECT_FALSE(handle.server_unlocked().find_peer(p.address));

    // Without a session it sends nothing.
    handle.disconnect_device();
    // Nothing is expected now, so the receive runs its full time-out; a short one keeps the test
    // quick.
    client_socket->set_receive_timeout(50ms);
    EXPECT_FALSE(client_socket->receive(buf));
}

// ---------------------------------------------------------------- event channel

TEST(EventChannel, ReceiveBlocksUntilAnEventOrUntilEverySenderIsGone) {
    auto [tx, rx] = HostEventChannel::create();
    // A second sender keeps the channel open after the producer thread has ended and its own
    // sender is gone.
    HostEventSender second = tx;
    std::thread producer([t = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        t.send(event::Log{"late"});
    });
    auto first = rx.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<event::Log>(*first).text, "late");
    producer.join();
    EXPECT_FALSE(rx.disconnected());  // `second` is still alive
    // An empty result from receive_for() can mean just that the time ran out; disconnected() tells
    // that apart from the end of the channel.
    EXPECT_FALSE(rx.receive_for(10ms));
    second.send(event::Log{"last"});
    { HostEventSender gone = std::move(second); }
    // The last sender is already gone, but an event queued before that is still delivered. Only
    // the receive after it reports the end.
    auto last = rx.receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<event::Log>(*last).text, "last");
    EXPECT_FALSE(rx.receive());  // returns at once: no sender left
}

TEST(EventChannel, SendingToAGoneReceiverDropsTheEvent) {
    auto [tx, rx] = HostEventChannel::create();
    { HostEventReceiver gone = std::move(rx); }
    EXPECT_FALSE(tx.send(event::Log{"x"}));
}

std::string current_thread_name() { return sv::platform::current_thread_name(); }

// The pump calls the handler on its own thread, hence the mutex. The test reads the fields without
// it, but only after joining the pump.
struct RecordingApp final : HostMessageHandler {
    std::mutex m;
    std::vector<HostEvent> seen;
    std::string thread_name;
    void handle_host_message(HostEvent e) override {
        std::lock_guard l(m);
        thread_name = current_thread_name();
        seen.push_back(std::move(e));
    }
};

TEST(EventPump, PassesEveryEventInOrderAndEndsWhenTheSendersAreGone) {
    auto [tx, rx] = HostEventChannel::create();
    auto app = std::make_shared<RecordingApp>();
    std::thread pump = spawn_host_event_pump(std::move(rx), app);
    for (int i = 0; i < 100; ++i) tx.send(event::PairingWithdrawn{static_cast<std::uint64_t>(i)});
    { HostEventSender gone = std::move(tx); }
    pump.join();
    ASSERT_EQ(app->seen.size(), 100u);
    EXPECT_EQ(app->thread_name, "sorvala-events");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(std::get<event::PairingWithdrawn>(app->seen[i]).request_id, unsigned(i));
}

// ---------------------------------------------------------------- network-adapter watcher

struct WatcherApp final : AdapterWatcherApp {
    // Guards `lister` alone and is handed to the watcher through the interface; `m` guards what
    // the lister and the log record.
    std::mutex lister_mutex;
    AdapterLister lister;
    std::mutex m;
    std::condition_variable cv;
    std::vector<NetworkFacts> script;
    std::size_t polls = 0;
    std::vector<std::string> log_lines;
    std::string thread_name;
    std::shared_ptr<HostHandle> handle;

    WatcherApp() {
        lister = [this] {
            std::lock_guard l(m);
            thread_name = current_thread_name();
            // Poll n gets entry n, and every poll past the end gets the last entry again, so extra
            // polls bring no further change. The script must not be empty, as size() - 1 would
            // wrap around.
            const NetworkFacts f = script[std::min(polls, script.size() - 1)];
            ++polls;
            cv.notify_all();
            return f;
        };
    }
    std::mutex& adapter_lister_mutex() override { return lister_mutex; }
    AdapterLister& adapter_lister() override { return lister; }
    void write_log_line(const std::string& t) override {
        std::lock_guard l(m);
        log_lines.push_back(t);
    }
    std::shared_ptr<HostHandle> host_handle() override { return handle; }
};

TEST(AdapterWatcher, TheFirstResultAlwaysReachesTheServerAndLaterOnesOnlyWhenChanged) {
    SocketlessHost host;
    const NetworkFacts start{{MacAddress{2, 0x53, 0x56, 0, 0, 1}}, false};
    NetworkFacts flag_only = start;
    flag_only.wake_on_lan_on = true;
    NetworkFacts other{{MacAddress{2, 0, 0, 0, 0, 9}, MacAddress{2, 0, 0, 0, 0, 8}}, true};

    auto app = std::make_shared<WatcherApp>();
    app->script = {start, start, flag_only, flag_only, other};
    app->handle = host.handle;
    std::thread watcher = spawn_network_adapter_watcher(app, 2ms);
    {
        std::unique_lock l(app->m);
        // Waits for the sixth poll, not the fifth: the watcher polls on one thread, so a sixth
        // poll means that the fifth result, `other`, has been dealt with.
        ASSERT_TRUE(app->cv.wait_for(l, 5s, [&] { return app->polls >= 6; }));
    }
    std::vector<std::string> lines;
    {
        std::lock_guard l(app->m);
        lines = app->log_lines;
        EXPECT_EQ(app->thread_name, "sorvala-facts");
    }
    app->handle.reset();
    // The watcher gets no other signal to stop, so the test must drop its own reference before the
    // join, which would otherwise wait for ever.
    app.reset();
    watcher.join();
    // Five results give two lines: `start` to `flag_only`, where only the wake flag differs, and
    // `flag_only` to `other`. The first result is passed on without a line, and repeats count for
    // nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"Network adapters changed: hostInfo updated",
                                               "Network adapters changed: hostInfo updated"}));
    EXPECT_EQ(host.handle->server_unlocked().facts().wake_macs, other.wake_macs);
    EXPECT_TRUE(host.handle->server_unlocked().facts().wake_on_lan_on);
}

// ---------------------------------------------------------------- receive time-out

struct TimeoutCase {
    std::optional<Duration> until_deadline;  // none: no deadline; negative: passed
    std::chrono::milliseconds expected;
};

TEST(ReceiveTimeout, IsTheTimeToTheDeadlineClampedToOneToFiftyMillisecondsRoundedUp) {
    const HostTime now{100, 500};
    // Rounding goes up so that the wait doesn't end before the deadline: 3400 us gives 4 ms, and 1
    // ms + 1 ns gives 2 ms. The clamp comes on top: 2 s or no deadline gives 50 ms, and a deadline
    // due now or passed gives 1 ms, never zero.
    const TimeoutCase cases[] = {
        {std::nullopt, 50ms}, {200us, 1ms},     {3400us, 4ms}, {2s, 50ms},         {0ns, 1ms},
        {1ms, 1ms},           {1ms + 1ns, 2ms}, {50ms, 50ms},  {49ms + 1ns, 50ms}, {-5s, 1ms},
    };
    for (const auto& c : cases) {
        std::optional<HostTime> deadline;
        if (c.until_deadline) {
            // A negative entry only marks a deadline as passed; its amount isn't used. 95 s lies
            // before `now`, which is 100 s and 500 ns.
            deadline = c.until_deadline->count() >= 0 ? now + *c.until_deadline : HostTime{95, 0};
        }
        EXPECT_EQ(receive_timeout(deadline, now), c.expected) << (c.until_deadline ? c.until_deadline->count() : -1);
    }
}

TEST(ReceiveTimeout, AnIdleServerHasNoDeadlineUntilADatagramArmsThePolicyTimer) {
    Harness h;
    EXPECT_FALSE(h.server->earliest_deadline());
    // Three bytes that make no valid datagram are enough to arm the policy timer, 100 ms ahead.
    h.deliver(v4(192, 168, 1, 20, 1), Bytes{1, 2, 3});
    EXPECT_EQ(h.server->earliest_deadline(), h.now + 100ms);
    // The earliest of the deadlines counts, so a pump due in 3 ms comes before the policy step due
    // in 100 ms.
    stage(*h.server).pacing().next_pump_at = h.now + 3ms;
    EXPECT_EQ(h.server->earliest_deadline(), h.now + 3ms);
}

// ---------------------------------------------------------------- addresses, clock, texts

TEST(Address, CanonicalFormMapsIpv4AndKeepsTheScopeOfLinkLocalOnly) {
    // An IPv4 client seen through an IPv6 socket has this mapped form. It must equal the plain
    // IPv4 address, or one client could pass for two peers.
    const auto mapped = addr("::ffff:192.168.1.20", 4000);
    EXPECT_EQ(canonical_address(mapped), v4(192, 168, 1, 20, 4000));
    auto global = addr("2001:db8::5", 4000);
    global.flowinfo = 77;
    global.scope_id = 3;
    const auto g = canonical_address(global);
    EXPECT_EQ(g.flowinfo, 0u);
    EXPECT_EQ(g.scope_id, 0u);
    EXPECT_EQ(g.bytes, global.bytes);
    auto link = addr("fe80::1234", 4000);
    link.flowinfo = 5;
    link.scope_id = 2;
    const auto l = canonical_address(link);
    EXPECT_EQ(l.scope_id, 2u);
    EXPECT_EQ(l.flowinfo, 0u);
    EXPECT_EQ(canonical_address(v4(10, 0, 0, 1, 9)), v4(10, 0, 0, 1, 9));
    // Addresses differing only in the scope are different peers.
    auto link2 = link;
    link2.scope_id = 3;
    EXPECT_NE(canonical_address(link), canonical_address(link2));
    // Both values come from the same hash object, since the hash is keyed. Equal canonical
    // addresses have to hash alike to be found in a table.
    KeyedAddressHash hash;
    EXPECT_EQ(hash(l), hash(canonical_address(link)));
}

TEST(Address, TextFormsForTheConnectionLine) {
    EXPECT_EQ(v4(192, 168, 1, 20, 4000).to_string(), "192.168.1.20:4000");
    EXPECT_EQ(addr("::1", 5960).to_string(), "[::1]:5960");
    auto link = addr("fe80::1", 7);
    link.scope_id = 4;
    EXPECT_EQ(link.to_string(), "[fe80::1%4]:7");
}

TEST(Clock, StartsAtOneSecondAndNeverGoesBack) {
    const HostTime a = host_clock_now();
    EXPECT_GE(a, (HostTime{1, 0}));
    HostTime prev = a;
    for (int i = 0; i < 1000; ++i) {
        const HostTime t = host_clock_now();
        EXPECT_GE(t, prev);
        // The nanoseconds stay below one second, so each instant has just one form.
        EXPECT_LT(t.nanos, HostTime::NANOS_PER_SEC);
        prev = t;
    }
}

TEST(Clock, ArithmeticCarriesAndSaturates) {
    // 999,999,999 ns + 1 ns makes a full second, which carries: 2 s and 0 ns.
    EXPECT_EQ((HostTime{1, 999'999'999} + 1ns), (HostTime{2, 0}));
    EXPECT_EQ((HostTime{1, 500'000'000} + 1500ms), (HostTime{3, 0}));
    // The arguments are the earlier and the later time; given the wrong way round, the result is
    // zero, not negative.
    EXPECT_EQ(elapsed_between(HostTime{5, 0}, HostTime{4, 0}), Duration{0});
    EXPECT_EQ(elapsed_between(HostTime{4, 900'000'000}, HostTime{5, 100'000'000}), 200ms);
    EXPECT_EQ((HostTime{1, 5}).as_nanos(), 1'000'000'005u);
    // This many seconds don't fit into 64 bits as nanoseconds, so the result stays at the largest
    // value instead of wrapping to a small one.
    EXPECT_EQ((HostTime{~0ull, 0}).as_nanos(), ~0ull);
    EXPECT_EQ((HostTime{~0ull, 0} + 2s).secs, ~0ull);
}

TEST(Texts, AreTheExactUtf8Lines) {
    // Compares byte by byte, so a mismatch is printed as numbers and a wrong dash or quotation
    // mark can't pass for the right one.
    auto bytes = [](std::string_view s) { return std::vector<unsigned char>(s.begin(), s.end()); };
    // U+201C, U+201D, U+2014, U+00D7 and U+2019 as UTF-8.
    const std::string pairing = "Pairing request from \xE2\x80\x9C{}\xE2\x80\x9D \xE2\x80\x94 code {}";
    EXPECT_EQ(bytes(text::PAIRING_REQUEST), bytes(pairing));
    EXPECT_EQ(bytes(text::DEVICE_SCREEN), bytes("Device screen: {}\xC3\x97{}"));
    EXPECT_EQ(bytes(text::CANT_CAPTURE), bytes("Can\xE2\x80\x99t capture the screen: {}"));
    EXPECT_EQ(bytes(text::CLIENT_NOT_RESPONDING), bytes("The client isn\xE2\x80\x99t responding: streaming paused"));
    EXPECT_EQ(bytes(text::PASTE_CANCELED), bytes("Paste canceled: the clipboard didn\xE2\x80\x99t arrive"));
    EXPECT_EQ(bytes(text::CAPTURE_WITH_LIMIT),
              bytes("Capture {}\xC3\x97{} at {} fps (encoder limit {}\xC3\x97{} at {} fps)"));
    EXPECT_EQ(bytes(text::PAIRED), bytes("Paired \xE2\x80\x9C{}\xE2\x80\x9D"));
    EXPECT_EQ(bytes(text::PAIRING_DECLINED), bytes("Pairing declined for \xE2\x80\x9C{}\xE2\x80\x9D"));
    // Fails when a kind of event is added or removed, so this count has to be changed along with
    // the variant.
    EXPECT_EQ(std::variant_size_v<HostEvent>, 14u);
}

TEST(ThreadName, IsCutToWhatTheSystemKeeps) {
    const std::string name = "sorvala-a-very-long-name";
    std::string seen;
    // Runs on a thread of its own so that the test runner's thread keeps its name. On Linux, which
    // keeps 15 characters, the 24 given here are cut to "sorvala-a-very-".
    std::thread t([&] {
        set_current_thread_name(name);
        seen = current_thread_name();
    });
    t.join();
    EXPECT_EQ(seen, name.substr(0, sv::platform::thread_name_limit()));
}

}  // namespace
}  // namespace sv::host::testing
