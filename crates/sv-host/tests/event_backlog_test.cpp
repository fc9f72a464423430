// Strangers' handshakes against a front end that has fallen behind: what they may add to the
// event channel is bounded, they are still answered, and the paired session's events are
// never held back.
#include <gtest/gtest.h>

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
