// Strangers' handshakes against a front end that has fallen behind: what they may add to the
// event channel is bounded, they are still answered, and the paired session's events are
// never held back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "event_flood.hpp"
#include "sv-host/handle.hpp"
#include "stage.hpp"

namespace sv::host::testing {
namespace {

using namespace std::chrono_literals;

std::size_t count_raised_by_stranger(const std::vector<HostEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += raised_by_stranger(e);
    return n;
}

TEST(EventBacklog, TheProbeCountsWhatWaitsAndNeverKeepsTheChannelOpen) {
    auto [tx, rx] = HostEventChannel::create();
    const auto waiting = tx.waiting_probe();
    EXPECT_EQ(waiting(), 0u);
    tx.send(event::Log{"a"});
    tx.send(event::Log{"b"});
    EXPECT_EQ(waiting(), 2u);
    ASSERT_TRUE(rx.try_receive());
    EXPECT_EQ(waiting(), 1u);
    { HostEventSender gone = std::move(tx); }
    EXPECT_TRUE(rx.disconnected());  // the probe is no sender
    { HostEventReceiver gone = std::move(rx); }
    EXPECT_EQ(waiting(), 0u);  // the channel is gone
}

event::Transfer progress_of(std::uint32_t id) {
    TransferEvent t;
    t.type = TransferEvent::Type::Progress;
    t.transfer_id = id;
    t.name = "report.pdf";
    return event::Transfer{t};
}

std::string dropped_line(std::uint64_t updates, std::uint64_t reports, std::uint64_t outcomes) {
    return fmt::format(fmt::runtime(text::EVENTS_DROPPED), updates + reports + outcomes, updates, reports, outcomes);
}

TEST(EventChannelBound, PastEachBoundTheLeastEventsGoFirstAndOneLineSaysWhatWentWhereItWas) {
    EventChannelLimits limits;
    limits.bounds[0] = {4, 1 << 20};
    limits.bounds[1] = {6, 1 << 20};
    limits.bounds[2] = {8, 1 << 20};
    auto [tx, rx] = HostEventChannel::create(limits);
    struct Step {
        HostEvent event;
        bool taken;
    };
    const Step steps[] = {
        {event::Stats{}, true},
        {event::Stats{}, true},
        {progress_of(1), true},
        {event::Log{"first line"}, true},
        {event::Stats{}, false},                       // 4 wait: no room for an update
        {progress_of(1), false},                       // nor for a transfer's progress
        {event::Log{"second"}, true},                  // a line for the log finds room, after the report
        {event::ClipboardImageReceived{5000}, false},  // 6 wait: no room for a report
        {event::Log{"third"}, false},
        {event::PairingRequest{"Phone", "123 456", 7}, true},
        {event::Connected{"Phone", v4(192, 168, 1, 2, 5000)}, false},  // 8 wait: no room at all
        {event::Disconnected{"gone"}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.event.index());
        EXPECT_EQ(tx.send(step.event), step.taken);
    }
    // Each report stands where its events were, and takes a place of its own.
    const std::vector<HostEvent> expected{
        event::Stats{},
        event::Stats{},
        progress_of(1),
        event::Log{"first line"},
        event::Log{dropped_line(2, 0, 0)},
        event::Log{"second"},
        event::Log{dropped_line(0, 2, 0)},
        event::PairingRequest{"Phone", "123 456", 7},
        event::Log{dropped_line(0, 0, 2)},
    };
    std::vector<HostEvent> received;
    while (auto e = rx.try_receive()) received.push_back(std::move(*e));
    EXPECT_EQ(received, expected);
    // The report came once; what follows passes again.
    EXPECT_TRUE(tx.send(event::Stats{}));
    ASSERT_TRUE(rx.try_receive());
    EXPECT_FALSE(rx.try_receive());
}

TEST(EventChannelBound, TheBytesThatWaitCountAsAllocated) {
    EXPECT_GE(event_memory(event::Log{std::string(3000, 'x')}), sizeof(HostEvent) + 3001);
    EXPECT_EQ(event_memory(event::ClipboardImageReceived{50'000'000}), sizeof(HostEvent));
    HostEvent reserved{std::in_place_type<event::ClipboardTextReceived>};
    std::get<event::ClipboardTextReceived>(reserved).text.reserve(10'000);
    std::get<event::ClipboardTextReceived>(reserved).text = "short";
    EXPECT_GE(event_memory(reserved), 10'001u);  // its capacity, not the five bytes in it

    EventChannelLimits limits;
    const std::size_t one = sizeof(HostEvent);
    limits.bounds[0] = {100, 2 * one + 4000};
    limits.bounds[1] = {100, 2 * one + 8000};
    limits.bounds[2] = {100, 4 * one + 8000};
    auto [tx, rx] = HostEventChannel::create(limits);
    const std::string text(3999, 'c');
    EXPECT_TRUE(tx.send(event::ClipboardTextReceived{text}));   // an empty queue takes any event
    EXPECT_TRUE(tx.send(event::Stats{}));                       // 2 events and the text's bytes
    EXPECT_FALSE(tx.send(event::Stats{}));                      // past the updates' bytes
    EXPECT_FALSE(tx.send(event::ClipboardTextReceived{text}));  // past the reports' bytes
    EXPECT_TRUE(tx.send(event::Paired{"Phone", {}}));  // an outcome still finds room, after the report
    EXPECT_TRUE(tx.send(event::Log{"next"}));
    std::vector<HostEvent> received;
    while (auto e = rx.try_receive()) received.push_back(std::move(*e));
    EXPECT_EQ(received, (std::vector<HostEvent>{event::ClipboardTextReceived{text}, event::Stats{},
                                                event::Log{dropped_line(1, 1, 0)}, event::Paired{"Phone", {}},
                                                event::Log{"next"}}));
}

TEST(EventChannelBound, AReportOfDropsReachesAReaderThatWaitsForTheNextEvent) {
    EventChannelLimits limits;
    limits.bounds[0] = {1, 1 << 20};
    auto [tx, rx] = HostEventChannel::create(limits);
    EXPECT_TRUE(tx.send(event::Stats{}));
    EXPECT_FALSE(tx.send(event::Stats{}));
    ASSERT_TRUE(rx.receive());
    // Nothing else comes: the blocking read still gets the report.
    const auto report = rx.receive_for(std::chrono::seconds(5));
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, HostEvent{event::Log{dropped_line(1, 0, 0)}});
}

struct HeldBackCase {
    const char* what;
    SocketAddress stranger;
    bool refused;  // outside the local network: refused at once, with a log line
};

TEST(EventBacklog, AStrangerIsAnsweredButRaisesNothingWhileTheFrontEndIsFarBehind) {
    const HeldBackCase cases[] = {
        {"local", v4(192, 168, 1, 66, 4000), false},
        {"internet", v4(8, 8, 4, 4, 4000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventFloodHost host;
        host.wake_front_end();
        // The front end has not read for a while: events of the host's own wait.
        host.handle->run_locked([](HostServer& s, HostTime) {
            for (std::size_t i = 0; i < STRANGER_EVENT_BACKLOG; ++i) stage(s).log("waiting");
        });

        TestPeer stranger(c.stranger, "Stranger");
        host.stranger_handshake(stranger);
        EXPECT_EQ(stranger.handshake_count<proto::HostNonce>(), 1u);
        EXPECT_EQ(stranger.count<proto::PairingDecision>(), c.refused ? 1u : 0u);
        auto waited = host.wake_front_end();
        EXPECT_EQ(waited.size(), STRANGER_EVENT_BACKLOG);
        EXPECT_EQ(count_raised_by_stranger(waited), 0u);

        // Once the front end has caught up, the same stranger is heard again.
        stranger.forget_received();
        host.advance(1s);
        host.stranger_handshake(stranger);
        EXPECT_EQ(stranger.handshake_count<proto::HostNonce>(), 1u);
        // (The session's statistics of that second arrive too.)
        std::vector<HostEvent> of_stranger;
        for (auto& e : host.wake_front_end())
            if (raised_by_stranger(e)) of_stranger.push_back(std::move(e));
        if (c.refused) {
            ASSERT_EQ(of_stranger.size(), 1u);
            EXPECT_EQ(std::get<event::Log>(of_stranger[0]).text, text::PAIRING_REFUSED_INTERNET);
        } else {
            ASSERT_EQ(of_stranger.size(), 2u);
            EXPECT_EQ(std::get<event::PairingRequest>(of_stranger[1]).code, stranger.code());
        }
    }
}

TEST(EventBacklog, AFloodOfHandshakesStaysBelowTheBoundAndTheSessionsEventsStillArrive) {
    EventFloodHost host;
    host.wake_front_end();
    TestPeer stranger(v4(192, 168, 1, 66, 4000), "Stranger");
    // Two minutes at the credit limit: unbounded, this queued 7,200 of the stranger's events.
    for (int step = 0; step < 2400; ++step) {
        host.stranger_handshake(stranger);
        if (step % 10 == 0) host.device_reports(static_cast<std::uint64_t>(step + 1));
        host.advance(50ms);
    }
    EXPECT_EQ(stranger.handshake_count<proto::HostNonce>(), 2400u);  // every one answered
    // The session's own events pass the bound.
    host.handle->disconnect_device();
    ASSERT_FALSE(host.handle->server_unlocked().session_is(host.device.address));

    const auto waited = host.wake_front_end();
    const std::size_t of_stranger = count_raised_by_stranger(waited);
    EXPECT_GT(of_stranger, 0u);
    // A request is two events and its withdrawal a third, so the last one raised below the
    // bound can take it two past.
    EXPECT_LE(of_stranger, STRANGER_EVENT_BACKLOG + 2);
    ASSERT_FALSE(waited.empty());
    bool disconnected = false;
    for (const auto& e : waited) disconnected = disconnected || std::holds_alternative<event::Disconnected>(e);
    EXPECT_TRUE(disconnected);
}

}  // namespace
}  // namespace sv::host::testing
