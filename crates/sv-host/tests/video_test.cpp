// The video path of the server with a scripted clock: captured frames to the test encoders,
// encoded frames to paced, sealed fragments that the test client's receiver reassembles;
// parity, retransmission on request, back-pressure, the feedback rules, the resolution
// ladder, liveness and statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "harness.hpp"
#include "sv-testclient/video_receiver.hpp"

namespace sv::host::testing {
namespace {

using namespace std::chrono_literals;
namespace tc = sv::testclient;

// Both clocks count from the same zero, so a scripted host time and the receiver's time can be
// compared directly. The cast drops what the client's clock cannot resolve.
tc::Clock::time_point at(HostTime t) {
    return tc::Clock::time_point(
        std::chrono::duration_cast<tc::Clock::duration>(std::chrono::nanoseconds(t.as_nanos())));
}

// The client's video side on top of a TestPeer: the fragments the peer received go to the
// test client's receiver, except those `lose` picks.
struct Viewer {
    // Puts the fragments together again; it sees just what `lose` lets through.
    tc::VideoReceiver receiver;
    // Index of the first inbox entry not yet looked at. It relies on the inbox growing at its end:
    // clearing the inbox in mid-test would make `pull` skip new entries.
    std::size_t seen = 0;
    // Empty means that nothing is lost. It is asked once per fragment, in order of arrival.
    std::function<bool(const proto::VideoFragment&)> lose;
    std::vector<tc::ReceivedFrame> frames;
    // Fragments withheld from the receiver by `lose`.
    std::size_t lost = 0;
    // Fragments marked as resent, counted before `lose` is asked, so a resent fragment that is
    // then dropped counts in both totals.
    std::size_t resent = 0;

    // Hands on what arrived since the last call. All of it gets `now` as its arrival time, so a
    // test that cares about when a fragment came must pull before moving the clock on.
    void pull(const TestPeer& p, HostTime now) {
        for (; seen < p.inbox.size(); ++seen) {
            const auto* f = std::get_if<proto::VideoFragment>(&p.inbox[seen]);
            if (!f) continue;
            if (f->retransmitted) ++resent;
            if (lose && lose(*f)) {
                ++lost;
                continue;
            }
            receiver.on_fragment(*f, at(now));
        }
        // Completed frames are moved out and added at the end, so `frames` holds every frame of
        // the test in the order the receiver gave them.
        for (auto& frame : receiver.take_frames()) frames.push_back(std::move(frame));
    }
};

// A session on the fakes with one viewer.
struct Stream {
    Harness h;
    TestPeer p{v4(192, 168, 1, 20, 4000)};
    Viewer viewer;
    // Time stamp of the last report. It must rise with each report, because the server takes no
    // delay sample from one that is not newer than the highest it has seen.
    std::uint64_t client_time = 0;

    explicit Stream(const proto::StreamRequest& r = basic_request()) { h.start_session(p, r); }

    // Runs the pump at each of its deadlines until the queue is empty.
    void pump_out() {
        // The bound turns a deadline that never clears into a failed expectation instead of a
        // hang. A deadline already in the past is served at the present time, since the clock must
        // not run backwards.
        for (int i = 0; i < 100000 && h.server->pacing().next_pump_at; ++i) {
            h.now = std::max(h.now, *h.server->pacing().next_pump_at);
            h.tick();
        }
        viewer.pull(p, h.now);
    }
    // One frame captured, encoded and sent out whole.
    void frame() {
        // The order matters: the encoder has nothing to do before the capture is submitted, and
        // the pump nothing to send before the encoder is done. The clock moves only as far as the
        // pump's deadlines ask.
        h.capture();
        h.encode_pending();
        pump_out();
    }
    proto::ReceiverReport report() {
        proto::ReceiverReport r;
        // Taken when the report is made, not when it is sent, so two reports must be sent in the
        // order they were made.
        r.client_time = ++client_time;
        return r;
    }
    // A report that moves no bitrate rule: no delay, no loss signal, increases blocked.
    void neutral_report() { h.send(p, report()); }
    void send_report(proto::ReceiverReport r) {
        r.client_time = ++client_time;
        h.send(p, r);
    }
    // Steps the clock in `step`s, keeping the client alive, until `total` has passed.
    void run_for(Duration total, Duration step = 100ms) {
        // Rounds up to whole steps: 250 ms in steps of 100 ms runs for 300 ms. The report after
        // each step keeps the silence far below the one second that pauses the stream.
        for (Duration t{0}; t < total; t += step) {
            h.advance(step);
            neutral_report();
        }
    }
};

// Compares each received frame with what the encoder produced under the same number. It says
// nothing about frames that never arrived, so callers check the count themselves.
void expect_byte_exact(const Harness& h, const std::vector<tc::ReceivedFrame>& frames) {
    for (const auto& f : frames) {
        auto it = h.encoded.find(f.frame_number);
        // A failed assertion leaves this helper, not the calling test; the frames after it stay
        // unchecked.
        ASSERT_NE(it, h.encoded.end()) << "frame " << f.frame_number << " was never encoded";
        EXPECT_EQ(f.keyframe, it->second.keyframe) << f.frame_number;
        EXPECT_EQ(f.timestamp_us, it->second.timestamp_us) << f.frame_number;
        EXPECT_EQ(f.parameter_sets, it->second.parameter_sets) << f.frame_number;
        EXPECT_EQ(f.frame_data, it->second.payload) << f.frame_number;
        EXPECT_TRUE(f.well_formed) << f.frame_number;
    }
}

// ---------------------------------------------------------------- frames to the client

TEST(VideoStream, FramesReachTheClientByteExactAndInOrder) {
    Stream s;
    for (int i = 0; i < 20; ++i) {
        s.frame();
        s.h.advance(16ms);
    }
    // Checked before the frames are used, because front() and back() below need at least one.
    ASSERT_EQ(s.viewer.frames.size(), 20u);
    expect_byte_exact(s.h, s.viewer.frames);
    EXPECT_TRUE(s.viewer.frames.front().keyframe);
    for (std::size_t i = 1; i < s.viewer.frames.size(); ++i) {
        EXPECT_EQ(s.viewer.frames[i].frame_number, s.viewer.frames[i - 1].frame_number + 1);
        EXPECT_FALSE(s.viewer.frames[i].keyframe);
    }
    // The counter names the number the next frame will get, one past the last one delivered.
    EXPECT_EQ(s.h.server->video().next_frame_number, s.viewer.frames.back().frame_number + 1);
    EXPECT_EQ(s.viewer.receiver.stats().bytes_received, s.h.server->pacing().wire_bytes_sent)
        << "the client counts the host's wire bytes";
}

TEST(VideoStream, OneLostDataFragmentPerGroupIsRebuiltFromParity) {
    Stream s;
    s.h.probe.key_bytes = 40000;  // 36 data fragments: five groups of at most 8
    // Indexes 0 to 4 fall into five different groups, so each group misses exactly one member, the
    // most its single parity fragment can restore. Parity fragments are let through, as the repair
    // depends on them.
    s.viewer.lose = [](const proto::VideoFragment& f) {
        // The first member of every group, in the frame's first sending.
        return f.frame_number == 0 && !f.parity && !f.retransmitted && f.index < f.parity_groups;
    };
    s.frame();
    ASSERT_EQ(s.viewer.frames.size(), 1u);
    const auto& f = s.viewer.frames.front();
    EXPECT_EQ(f.parity_groups, 5);
    EXPECT_EQ(s.viewer.lost, 5u);
    EXPECT_EQ(f.recovered_by_parity, 5u);
    // Asked a full second later, when a request for anything still missing would be long due.
    EXPECT_TRUE(s.viewer.receiver.due_requests(at(s.h.now + 1s)).empty()) << "nothing left to ask for";
    expect_byte_exact(s.h, s.viewer.frames);
}

TEST(VideoStream, MissingFragmentsBringsTheLostFragmentsAgain) {
    Stream s;
    s.frame();         // the keyframe
    s.run_for(200ms);  // the first policy steps fill the retransmit budget
    // With an empty budget the resend below would wait in the queue instead of coming back at
    // once.
    EXPECT_GT(s.h.server->pacing().retransmit_budget, 0);
    // Sent out now, before the loss is set up, so that they do not mix with the frame under test.
    s.h.encode_pending();  // the repeats of the still keyframe
    s.pump_out();
    // No more repeats from here on: one of them would take the number read from the encoder below.
    stage(*s.h.server).video().repeat_countdown = 0;
    // Two members of the one parity group of a delta frame: parity cannot help.
    const std::uint32_t number = s.h.server->stream().encoder->handle_value();
    // Resent copies must pass, or the request could never complete the frame.
    s.viewer.lose = [number](const proto::VideoFragment& f) {
        return f.frame_number == number && !f.parity && !f.retransmitted && (f.index == 0 || f.index == 2);
    };
    // The repeats have completed frames of their own, so the test counts from here and not from
    // zero.
    const std::size_t complete = s.viewer.frames.size();
    s.frame();
    EXPECT_EQ(s.viewer.lost, 2u);
    // The frame is still incomplete, which shows that parity alone did not repair it.
    ASSERT_EQ(s.viewer.frames.size(), complete);

    // Gives the receiver time to regard the gaps as losses and not as fragments still on their
    // way.
    s.h.advance(30ms);
    const auto requests = s.viewer.receiver.due_requests(at(s.h.now));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].frame_number, number);
    EXPECT_EQ(requests[0].indexes, (std::vector<std::uint16_t>{0, 2}));
    s.h.send(s.p, proto::MissingFragments{requests[0].frame_number, requests[0].indexes});
    s.viewer.pull(s.p, s.h.now);

    EXPECT_EQ(s.viewer.resent, 2u) << "both come back at once, marked as resent";
    ASSERT_EQ(s.viewer.frames.size(), complete + 1);
    EXPECT_EQ(s.viewer.frames.back().frame_number, number);
    // Once the first resent one is in, parity may rebuild the other before it arrives.
    EXPECT_GE(s.viewer.frames.back().resent_used, 1u);
    // Two ways lead here: both resent fragments are used (2 + 0), or fragment 0 arrives, leaves
    // one gap in the group and parity fills in fragment 2 (1 + 1).
    EXPECT_EQ(s.viewer.frames.back().resent_used + s.viewer.frames.back().recovered_by_parity, 2u);
    expect_byte_exact(s.h, s.viewer.frames);
}

TEST(VideoStream, ResendsWaitForTheBudget) {
    Stream s;
    s.h.probe.delta_bytes = 8000;  // 7 data fragments
    s.frame();
    s.frame();
    auto& server = *s.h.server;
    // The budget is tested before a fragment goes and charged after it, so any positive rest pays
    // for one whole fragment and may fall below zero.
    stage(server).pacing().retransmit_budget = 1000;  // less than one 1144-byte fragment
    const std::size_t before = s.p.count<proto::VideoFragment>();
    // Fragment 3 goes first, as the order of the request counts and not that of the indexes. It
    // takes the 1000 bytes below zero, so 1 and 5 have to wait.
    s.h.send(s.p, proto::MissingFragments{1, {3, 1, 5}});
    EXPECT_EQ(s.p.count<proto::VideoFragment>(), before + 1) << "the allowance ends after the first";
    ASSERT_EQ(server.pacing().retransmit_requests.size(), 1u);
    EXPECT_EQ(server.pacing().retransmit_requests.front().indexes, (std::vector<std::uint16_t>{1, 5}));
    EXPECT_LT(server.pacing().retransmit_budget, 0);

    // A second request for the same frame adds only what is not queued yet.
    s.h.send(s.p, proto::MissingFragments{1, {5, 6, 6}});
    EXPECT_EQ(server.pacing().retransmit_requests.front().indexes, (std::vector<std::uint16_t>{1, 5, 6}));

    // The next policy steps refill the budget and the rest goes, fragments 1, 5, 6 in order.
    s.h.advance(100ms);
    s.h.tick();
    s.h.advance(100ms);
    s.h.tick();
    const auto fragments = s.p.received<proto::VideoFragment>();
    // Four resends in all: fragment 3 at once, then 1, 5 and 6. The doubled requests cost nothing
    // extra.
    ASSERT_EQ(fragments.size(), before + 4);
    std::vector<std::uint16_t> resent;
    for (std::size_t i = before; i < fragments.size(); ++i) {
        EXPECT_TRUE(fragments[i].retransmitted);
        EXPECT_EQ(fragments[i].frame_number, 1u);
        resent.push_back(fragments[i].index);
    }
    EXPECT_EQ(resent, (std::vector<std::uint16_t>{3, 1, 5, 6}));
    EXPECT_TRUE(server.pacing().retransmit_requests.empty());
}

TEST(VideoStream, FramesAgeOutOfTheStores) {
    Stream s;
    s.frame();  // keyframe 0
    s.frame();  // delta 1
    auto& server = *s.h.server;
    const HostTime sent = s.h.now;
    struct Case {
        Duration age;
        std::uint32_t frame;
        bool available;
    };
    // A delta frame can be resent for less than 500 ms and a keyframe for less than 2500 ms; at
    // exactly the limit it is gone. At 600 ms the two kinds differ: frame 1 is refused while frame
    // 0 is still found.
    const Case cases[] = {
        {499ms, 1, true}, {500ms, 1, false}, {600ms, 1, false}, {600ms, 0, true}, {2499ms, 0, true}, {2500ms, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stage(server).lookup_sent_frame(c.frame, sent + c.age) != nullptr, c.available)
            << "frame " << c.frame << " at " << c.age.count() << " ns";
    // Frame 1 is found again after the lookups at later times refused it, so a lookup only judges
    // the age and removes nothing.
    EXPECT_NE(stage(server).lookup_sent_frame(1, HostTime{sent.secs - 1, 0}), nullptr)
        << "a clock earlier counts as no time";

    // A request for a frame that aged out is dropped without a word.
    s.h.now = sent + 600ms;
    const std::size_t before = s.p.count<proto::VideoFragment>();
    s.h.send(s.p, proto::MissingFragments{1, {}});
    EXPECT_EQ(s.p.count<proto::VideoFragment>(), before);
    EXPECT_TRUE(server.pacing().retransmit_requests.empty());
}

TEST(VideoStream, TheStoresStayWithinTheirLimits) {
    Stream s;
    auto& server = *s.h.server;
    s.h.probe.delta_bytes = 600;
    for (int i = 0; i < 100; ++i) {
        s.frame();
        s.h.advance(1ms);
    }
    EXPECT_EQ(server.pacing().recent_frames.size(), RECENT_FRAMES_MAX);
    // Frames 0 to 99 were sent; with 10 at the front, the ninety from 10 to 99 remain.
    EXPECT_EQ(server.pacing().recent_frames.front()->frame_number, 10u) << "the oldest went first";
    // Only 100 ms have passed, so frame 5 is missing because of the count limit and not because of
    // its age.
    EXPECT_EQ(stage(server).lookup_sent_frame(5, s.h.now), nullptr);
    EXPECT_NE(stage(server).lookup_sent_frame(0, s.h.now), nullptr) << "the keyframe store still holds frame 0";

    // Keyframes: never more than four; the earliest goes.
    for (int i = 0; i < 6; ++i) {
        stage(server).video().force_keyframe = true;
        s.frame();
        s.h.advance(1ms);
    }
    EXPECT_EQ(server.pacing().key_frames.size(), KEY_FRAMES_MAX);
    EXPECT_EQ(stage(server).lookup_sent_frame(0, s.h.now), nullptr);

    // The byte limit: frames of 990 kB leave twelve of them, at most 12 MB, stored. They
    // come half a second apart, so that back-pressure lets each through.
    s.h.probe.delta_bytes = 990'000;
    // A higher rate raises the back-pressure limit, without which frames this large would be
    // withheld.
    stage(server).feedback().current_bitrate = 60000;
    // The loop lasts about seven seconds, long enough for the ladder to change the size and
    // disturb the count.
    stage(server).config().adaptive_scale = false;
    for (int i = 0; i < 14; ++i) {
        s.frame();
        s.h.advance(501ms);
        // Without reports the stream would pause after the first second and the later frames would
        // not be encoded.
        s.neutral_report();
    }
    EXPECT_LE(server.pacing().recent_frames_bytes, RECENT_BYTES_MAX);
    // 12 frames take 11.88 MB and a 13th would make 12.87 MB. Most of the twelve are older than
    // 500 ms and yet stored: age decides whether a frame can be looked up, the limits decide what
    // is thrown out.
    EXPECT_EQ(server.pacing().recent_frames.size(), 12u);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < server.pacing().recent_frames.size(); ++i)
        total += server.pacing().recent_frames[i]->data_payload_bytes();
    // The byte count is kept as frames come and go. If it drifted from the real sum, the store
    // would evict too early or too late.
    EXPECT_EQ(total, server.pacing().recent_frames_bytes);
}

// ---------------------------------------------------------------- pacing

TEST(Pacing, AKeyframeLeavesAsTheBucketAllows) {
    Stream s;
    auto& server = *s.h.server;
    // No parity, so that the counts below are data fragments alone.
    stage(server).feedback().parity_group_size = 0;
    s.h.probe.key_bytes = 100 * 1144 - 60;  // with its parameter sets, 100 full data fragments
    s.h.advance(10s);                       // a full bucket
    // Ten seconds without a report would otherwise count as a silent client and pause the stream.
    // It has to follow the step of the clock.
    stage(server).feedback().last_feedback_at = s.h.now;
    stage(server).video().force_keyframe = true;
    s.h.capture();
    const std::size_t before = s.p.count<proto::VideoFragment>();
    s.h.encode_pending();
    // The clock has not moved since the bucket was full, so this is what the tokens alone let out.
    const std::size_t burst = s.p.count<proto::VideoFragment>() - before;
    // 64,000 bytes of tokens and 1194-byte datagrams: 53 fit, the 54th overdraws.
    EXPECT_EQ(burst, 54u);
    ASSERT_TRUE(server.pacing().next_pump_at);
    // The debt of 476 bytes is refilled in about 0.15 ms, but the pump waits at least 0.5 ms
    // between runs.
    EXPECT_GE(elapsed_between(s.h.now, *server.pacing().next_pump_at), 500us);

    // The rest as the bucket refills at 3,125,000 bytes/s: never ahead of the schedule.
    const HostTime start = s.h.now;
    std::uint64_t sent_bytes = burst * 1194;
    for (int i = 0; i < 1000 && server.pacing().next_pump_at; ++i) {
        const HostTime due = *server.pacing().next_pump_at;
        EXPECT_GE(elapsed_between(s.h.now, due), 500us);
        s.h.now = due;
        const std::size_t n0 = s.p.count<proto::VideoFragment>();
        s.h.tick();
        sent_bytes += (s.p.count<proto::VideoFragment>() - n0) * 1194;
        const double allowed = 64000.0 + 3125000.0 * static_cast<double>(elapsed_between(start, s.h.now).count()) / 1e9;
        // One datagram of tolerance, because the last one of a run may overdraw the bucket.
        EXPECT_LE(static_cast<double>(sent_bytes), allowed + 1194.0);
    }
    EXPECT_EQ(s.p.count<proto::VideoFragment>() - before, 100u);
}

TEST(Pacing, TheBucketRefillsOnlyToItsCapacityAndRecoversFromAnOverdraft) {
    Harness h;
    auto& server = *h.server;
    stage(server).feedback().current_bitrate = 3000;
    // 3000 kbit/s is 375,000 bytes/s, and three times that is still below the lower bound of
    // 3,125,000 bytes/s, so the bounds apply to both values.
    auto [refill, capacity] = stage(server).refill_pacing_bucket(h.now);
    EXPECT_EQ(refill, 3125000.0);
    EXPECT_EQ(capacity, 64000.0);
    EXPECT_EQ(server.pacing().bucket_level, 64000.0) << "the first refill fills it";
    // A debt beyond one capacity is forgiven. At this refill rate even the deepest one is paid off
    // in about 20 ms, so no burst can hold up the stream for long.
    stage(server).pacing().bucket_level = -1e9;
    // 10 ms at 3,125,000 bytes/s add 31,250 bytes, which leaves the level at -32,750.
    stage(server).refill_pacing_bucket(h.now + 10ms);
    EXPECT_DOUBLE_EQ(server.pacing().bucket_level, -64000.0 + 31250.0) << "raised to -capacity first";
    stage(server).refill_pacing_bucket(h.now + 100s);
    EXPECT_EQ(server.pacing().bucket_level, 64000.0);
    stage(server).feedback().current_bitrate = 60000;  // 7,500,000 bytes/s: capacity 500,000, refill 22,500,000
    // The same moment as the call before: no time passes, and just the returned rate and capacity
    // follow the new bitrate.
    std::tie(refill, capacity) = stage(server).refill_pacing_bucket(h.now + 100s);
    EXPECT_EQ(refill, 22500000.0);
    EXPECT_EQ(capacity, 500000.0);
}

// ---------------------------------------------------------------- back-pressure and repeats

TEST(BackPressure, FramesAreWithheldWhileTheLastHalfSecondIsOverfull) {
    struct Case {
        std::uint64_t queued;
        Duration age;
        bool taken;
    };
    // At the session's 3000 kbit/s the limit lies between 215,000 and 216,000 bytes. An entry
    // exactly 500 ms old still counts; one nanosecond more and it is out of the window.
    const Case cases[] = {
        {215000, 0ms, true},
        {216000, 0ms, false},
        {216000, 500ms, false},
        {216000, 500ms + 1ns, true},
    };
    for (const auto& c : cases) {
        // A fresh stream for each case, so that no pending frame or skip count carries over.
        Stream s;
        s.frame();  // the forced keyframe goes regardless
        auto& server = *s.h.server;
        // The keyframe's own bytes would add to the amount under test.
        stage(server).video().send_window.clear();
        stage(server).video().send_window.push_back(SendWindowEntry{s.h.now, c.queued});
        stage(server).timers().policy_timer = s.h.now + 10s;  // no policy step retries or resets meanwhile
        s.h.advance(c.age);
        const std::size_t before = s.h.probe.submissions.size();
        const std::uint32_t skipped = server.stats().frames_skipped;
        s.h.capture();
        EXPECT_EQ(s.h.probe.submissions.size() - before, c.taken ? 1u : 0u) << c.queued;
        EXPECT_EQ(server.stats().frames_skipped - skipped, c.taken ? 0u : 1u) << c.queued;
        // A withheld frame is remembered as pending, so it can still be submitted once there is
        // room.
        EXPECT_EQ(server.video().frame_pending, !c.taken);
    }
}

TEST(BackPressure, AForcedKeyframeGoesRegardless) {
    Stream s;
    s.frame();
    auto& server = *s.h.server;
    // Far above the limit for any ordinary frame, so that only the forced keyframe explains the
    // submission.
    stage(server).video().send_window.push_back(SendWindowEntry{s.h.now, 10'000'000});
    stage(server).video().force_keyframe = true;
    s.h.capture();
    ASSERT_EQ(s.h.probe.submissions.size(), 2u);
    // The mode shows that the frame went as the keyframe and not as an ordinary frame.
    EXPECT_EQ(s.h.probe.submissions.back().mode, capture::SUBMIT_KEYFRAME_SERVER);
}

TEST(Repeats, AStillScreenIsRepeatedThreeTimesAndANewFrameRearms) {
    Stream s;
    s.frame();
    // Long enough for more than three repeats at over 150 ms each, so the count shows that they
    // stop.
    s.run_for(900ms);
    ASSERT_EQ(s.h.probe.submissions.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(s.h.probe.submissions[i].mode, capture::SUBMIT_NORMAL);
    // The extra nanosecond makes the bound strict: after exactly 150 ms no repeat is due yet.
    EXPECT_GE(s.h.probe.submissions[1].time_ns - s.h.probe.submissions[0].time_ns, 150'000'001u);
    s.frame();
    s.run_for(900ms);
    // One new frame and three more repeats on top of the first four.
    EXPECT_EQ(s.h.probe.submissions.size(), 8u);
}

TEST(Repeats, AFrameOfAStaleSizeIsNeverSubmitted) {
    Stream s;
    s.h.capture(1280, 720);
    // The wait covers several repeat intervals, so the repeats have to refuse the stale size as
    // well.
    s.run_for(500ms);
    EXPECT_TRUE(s.h.probe.submissions.empty());
    s.h.capture(1920, 1080);
    EXPECT_EQ(s.h.probe.submissions.size(), 1u);
}

// ---------------------------------------------------------------- feedback

TEST(Feedback, LossSetsTheParityGroupSize) {
    Stream s;
    auto& server = *s.h.server;
    struct Step {
        std::uint32_t lost, expected;
        double ewma;
        std::uint64_t group;
    };
    // Each report with expected fragments moves the average a fifth of the way: 0.2 x 0.1 = 0.02,
    // then 0.8 x 0.02 = 0.016, then 0.8 x 0.016 + 0.2 x 0.5 = 0.1128. A report that expected none
    // leaves it alone. The steps build on each other, so their order matters.
    const Step steps[] = {
        {10, 100, 0.02, 6}, {0, 100, 0.016, 6}, {0, 0, 0.016, 6}, {50, 100, 0.1128, 3}, {0, 100, 0.09024, 3}};
    for (const auto& st : steps) {
        auto r = s.report();
        r.fragments_lost = st.lost;
        r.fragments_expected = st.expected;
        s.h.send(s.p, r);
        EXPECT_NEAR(server.feedback().loss_ewma, st.ewma, 1e-9);
        EXPECT_EQ(server.feedback().parity_group_size, st.group);
    }
    // Sustained clean reports bring the groups back to 20.
    for (int i = 0; i < 60; ++i) {
        auto r = s.report();
        r.fragments_expected = 100;
        s.h.send(s.p, r);
    }
    EXPECT_EQ(server.feedback().parity_group_size, 20u);
}

TEST(Feedback, DelayAndLossCutTheBitrate) {
    struct Case {
        std::uint32_t start;
        std::optional<std::uint16_t> delay;
        std::uint32_t value_4;
        bool probing;
        std::uint32_t expected;
    };
    // The delay must exceed 25 ms, so 25 itself changes nothing. 1200 x 0.8 would be 960, which
    // the floor of 1000 also catches.
    const Case cases[] = {
        {3000, 26, 0, true, 2000},  // the first delay above 25 ms while probing: a third off
        {3000, 25, 0, true, 3000},
        {1200, 26, 0, true, 1000},             // not 800: the floor
        {3000, std::nullopt, 1, false, 2400},  // the spaced 20 % cut
        {1200, std::nullopt, 1, false, 1000},
    };
    for (const auto& c : cases) {
        Stream s;
        auto& server = *s.h.server;
        stage(server).feedback().current_bitrate = c.start;
        stage(server).feedback().probing = c.probing;
        auto r = s.report();
        r.delay_ms = c.delay;
        r.value_4 = c.value_4;
        s.h.send(s.p, r);
        EXPECT_EQ(server.feedback().current_bitrate, c.expected) << c.start;
        // In the case without a cut no bitrate may have been recorded, and back() needs an
        // element.
        if (c.expected != c.start) {
            EXPECT_EQ(s.h.probe.bitrates.back(), c.expected) << "the encoder is told";
            // The rate before the cut is kept, not the one after it.
            EXPECT_EQ(server.feedback().pre_decrease_kbps, c.start);
        }
    }
}

TEST(Feedback, LossCutsAreSpacedBy300Ms) {
    // The first cut takes 3000 to 2400. After 250 ms the second report changes nothing; after 301
    // ms it takes another fifth, 2400 x 0.8 = 1920.
    for (const auto& [gap, second] : {std::pair{250ms, 2400u}, std::pair{301ms, 1920u}}) {
        Stream s;
        auto r = s.report();
        r.value_4 = 1;
        s.h.send(s.p, r);
        EXPECT_EQ(s.h.server->feedback().current_bitrate, 2400u);
        s.h.advance(gap);
        r = s.report();
        r.value_4 = 1;
        s.h.send(s.p, r);
        EXPECT_EQ(s.h.server->feedback().current_bitrate, second);
    }
}

TEST(Feedback, HighDelayTwiceInARowCutsAndDelayBlocksIncreases) {
    Stream s;
    auto& server = *s.h.server;
    // While probing, the first delay above 25 ms would cut by a third and hide the rule for two in
    // a row.
    stage(server).feedback().probing = false;
    auto r = s.report();
    r.delay_ms = 41;
    // Set so that the report allows an increase; what holds the rate is then the delay alone.
    r.value_3 = 1;
    s.h.send(s.p, r);
    EXPECT_EQ(server.feedback().current_bitrate, 3000u);
    // The first high delay is just counted; the second one cuts by a fifth and sets the count back
    // to zero.
    EXPECT_EQ(server.feedback().high_delay_count, 1u);
    s.h.advance(10ms);
    r = s.report();
    r.delay_ms = 45;
    r.value_3 = 1;
    s.h.send(s.p, r);
    EXPECT_EQ(server.feedback().current_bitrate, 2400u);
    EXPECT_EQ(server.feedback().high_delay_count, 0u);
    // 20 ms of delay blocks the steady increase even long after the cut.
    s.h.advance(5s);
    r = s.report();
    r.delay_ms = 20;
    r.value_3 = 1;
    s.h.send(s.p, r);
    EXPECT_EQ(server.feedback().current_bitrate, 2400u);
    s.h.advance(1s);
    r = s.report();
    r.delay_ms = 19;
    r.value_3 = 1;
    s.h.send(s.p, r);
    // 19 ms is just below the blocking delay: 2400 x 1.1 = 2640.
    EXPECT_EQ(server.feedback().current_bitrate, 2640u) << "steady growth of a tenth";
}

TEST(Feedback, ProbingGrowsByHalfUpToTheCeilingThenStops) {
    auto request = basic_request();
    // A low ceiling, so that the second step of growth already meets it: 4500 x 1.5 = 6750 is held
    // to 5000.
    request.max_bitrate_kbps = 5000;
    Stream s(request);
    auto& server = *s.h.server;
    auto grow = [&](Duration after) {
        s.h.advance(after);
        auto r = s.report();
        r.value_3 = 1;
        s.h.send(s.p, r);
    };
    grow(0ms);
    EXPECT_EQ(server.feedback().current_bitrate, 4500u);
    grow(200ms);  // within max(1.2 r, 0.25 s) of the last step
    EXPECT_EQ(server.feedback().current_bitrate, 4500u);
    // 260 ms since the last growth, just past the 250 ms that apply without an RTT. The refused
    // attempt in between did not restart the wait.
    grow(60ms);
    EXPECT_EQ(server.feedback().current_bitrate, 5000u);
    EXPECT_TRUE(server.feedback().probing);
    grow(260ms);
    EXPECT_EQ(server.feedback().current_bitrate, 5000u);
    EXPECT_FALSE(server.feedback().probing) << "a step that cannot grow ends probing";
    // The encoder hears of real changes only, so neither the refused step nor the one at the
    // ceiling appears.
    EXPECT_EQ(s.h.probe.bitrates, (std::vector<std::uint32_t>{4500, 5000}));
}

TEST(Feedback, BytesInFlightThatKeepGrowingCutTo85PercentOfWhatArrived) {
    Stream s;
    auto& server = *s.h.server;
    stage(server).feedback().probing = false;
    // The client takes 250,000 bytes/s (2000 kbit/s) while the host keeps 500,000 bytes/s
    // more in flight; no RTT (r = 0): the window is 1.5 s, growth counts from 1.2 s.
    std::uint64_t received = 1000;
    std::uint64_t in_flight = 0;
    for (int k = 0; k <= 14; ++k) {
        if (k > 0) {
            s.h.advance(100ms);
            received += 25000;
            in_flight += 50000;
        }
        // Set by hand before each report: the server takes what was sent less what arrived as the
        // bytes in flight.
        stage(server).pacing().wire_bytes_sent = received + in_flight;
        auto r = s.report();
        r.delay_ms = 0;  // the wire carries the byte count only after a delay
        r.bytes_received = received;
        r.rtt_ms = 0;
        s.h.send(s.p, r);
        // The growth must last. At 1.3 s the rate is still untouched, and the cut comes with the
        // report at 1.4 s.
        if (k < 14) {
            EXPECT_EQ(server.feedback().current_bitrate, 3000u) << k;
        }
    }
    // 85 percent of the 2000 kbit/s that arrived, independent of the 3000 in force before.
    EXPECT_EQ(server.feedback().current_bitrate, 1700u);
    EXPECT_FALSE(server.feedback().probing);
    // The old samples describe the higher rate, so the window starts again and another cut needs
    // new evidence.
    EXPECT_TRUE(server.feedback().delay_samples.empty());
    EXPECT_EQ(server.feedback().growth_count, 0u);
}

TEST(Feedback, ReportsThatCannotBeSamplesLeaveTheWindowAlone) {
    Stream s;
    auto& server = *s.h.server;
    stage(server).pacing().wire_bytes_sent = 10000;
    // Nothing received yet, and one byte more than the host ever sent.
    const std::optional<std::uint64_t> bad[] = {0, 10001};
    for (const auto& b : bad) {
        auto r = s.report();
        r.delay_ms = 0;
        r.bytes_received = b;
        s.h.send(s.p, r);
        EXPECT_TRUE(server.feedback().delay_samples.empty());
    }
    auto r = s.report();
    r.delay_ms = 0;
    r.bytes_received = 5000;
    s.h.send(s.p, r);
    EXPECT_EQ(server.feedback().delay_samples.size(), 1u);
    // The report is sent again with its old time stamp. 6000 bytes would be acceptable in
    // themselves, so the stamp alone rules it out.
    r.bytes_received = 6000;  // not newer than the highest client time seen
    s.h.send(s.p, r);
    EXPECT_EQ(server.feedback().delay_samples.size(), 1u);
    r = s.report();
    r.delay_ms = 0;
    // Fewer than the 5000 already reported, though the time stamp is new.
    r.bytes_received = 4000;  // backwards
    s.h.send(s.p, r);
    EXPECT_EQ(server.feedback().delay_samples.size(), 1u);
}

TEST(Feedback, KeyframeRequestsAreRateLimited) {
    struct Case {
        Duration after;
        bool extras, full;
        std::optional<std::uint8_t> mode;
    };
    // 200 ms is inside the gap of 0.3 s and is refused. Later requests go through; the client mode
    // needs a session with frame extras and a request that does not ask for a full keyframe.
    const Case cases[] = {
        {200ms, false, false, std::nullopt},
        {310ms, false, false, capture::SUBMIT_KEYFRAME_SERVER},
        {310ms, true, false, capture::SUBMIT_KEYFRAME_CLIENT},
        {310ms, true, true, capture::SUBMIT_KEYFRAME_SERVER},
    };
    for (const auto& c : cases) {
        auto request = basic_request();
        request.frame_extras = c.extras;
        Stream s(request);
        s.h.probe.key_bytes = 2000;  // a small keyframe: the gap is 0.3 s
        s.frame();
        stage(*s.h.server).video().repeat_countdown = 0;  // no repeats of the still frame in between
        // Set by the frame above, since a session's first frame is a forced keyframe.
        const HostTime forced = *s.h.server->video().last_forced_keyframe_at;
        // The gap counts from the forced keyframe, so the clock is placed relative to it and not
        // to the end of its sending.
        s.h.now = forced + c.after;
        const std::size_t before = s.h.probe.submissions.size();
        auto r = s.report();
        r.needs_keyframe = true;
        r.needs_full_keyframe = c.full;
        // The wire carries the full-keyframe bit with the RTT, which follows the byte count
        // and the delay.
        r.delay_ms = 0;
        r.bytes_received = 1;
        r.rtt_ms = 10;
        s.h.send(s.p, r);
        if (c.mode) {
            ASSERT_EQ(s.h.probe.submissions.size(), before + 1);
            EXPECT_EQ(s.h.probe.submissions.back().mode, *c.mode);
        } else {
            EXPECT_EQ(s.h.probe.submissions.size(), before);
            // A refused request is not saved up for later.
            EXPECT_FALSE(s.h.server->video().force_keyframe);
        }
    }
}

TEST(Feedback, WithoutAnEncoderAReportOnlyKeepsTheClientAlive) {
    Harness h;
    // Has to be set before the session starts, as that is when the encoder is opened.
    h.probe.spawn_error = "no encoder";
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    h.advance(500ms);
    proto::ReceiverReport r;
    r.client_time = 77;
    // This and the full loss below would cut the bitrate and raise the parity if an encoder were
    // running.
    r.value_4 = 5;
    r.fragments_expected = 10;
    r.fragments_lost = 10;
    r.delay_ms = 3;
    r.bytes_received = 100;
    r.rtt_ms = 12;
    h.send(p, r);
    EXPECT_EQ(h.server->feedback().last_feedback_at, h.now);
    EXPECT_EQ(h.server->feedback().client_rtt, 12ms);
    // All ten expected fragments were lost and still the average stays at zero, while the RTT
    // above is taken over.
    EXPECT_EQ(h.server->feedback().loss_ewma, 0.0);
    EXPECT_EQ(h.server->feedback().current_bitrate, 3000u);
    const auto answers = p.received<proto::HostReport>();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().echo_time, 77u);
    // The answer reports zero while no encoder runs, although the rate kept inside is still 3000.
    EXPECT_EQ(answers.back().bitrate_kbps, 0u);
    EXPECT_EQ(answers.back().host_time_ns, h.now.as_nanos());
}

// ---------------------------------------------------------------- liveness

TEST(Liveness, PausesAfterMoreThanOneSecondAndResumesWithAKeyframe) {
    Stream s;
    s.frame();
    auto& server = *s.h.server;
    const HostTime fed = *server.feedback().last_feedback_at;
    // Makes the policy step due at exactly `t`, so that the limits can be tested to the nanosecond
    // without waiting for the timer's own rhythm.
    const auto policy_step_at = [&](HostTime t) {
        s.h.now = t;
        stage(server).timers().policy_timer = t;
        s.h.tick();
    };
    policy_step_at(fed + 1s);
    EXPECT_FALSE(server.feedback().paused) << "exactly one second does not pause";
    // Something waits in the send queue when the pause comes.
    s.h.probe.delta_bytes = 200000;
    s.h.capture();
    s.h.encode_pending();
    ASSERT_FALSE(server.pacing().send_queue.empty());
    policy_step_at(fed + 1s + 1ns);
    EXPECT_TRUE(server.feedback().paused);
    // The waiting fragments are thrown away and not kept for later; the deadline goes with them,
    // or the pump would run for an empty queue.
    EXPECT_TRUE(server.pacing().send_queue.empty());
    EXPECT_FALSE(server.pacing().next_pump_at);
    EXPECT_EQ(s.h.logs().back(), "The client isn\u2019t responding: streaming paused");

    // Nothing reaches the encoder while paused; the ladder holds still.
    const std::size_t before = s.h.probe.submissions.size();
    s.h.capture();
    // 200 ms is also longer than the repeat interval, so this covers repeats as well as the new
    // capture.
    policy_step_at(s.h.now + 200ms);
    EXPECT_EQ(s.h.probe.submissions.size(), before);
    EXPECT_FALSE(server.timers().scale_pending);

    s.neutral_report();
    EXPECT_FALSE(server.feedback().paused);
    // The report itself submits the frame captured during the pause; no new capture is needed. It
    // goes as a keyframe because the frames thrown away leave a gap that later delta frames would
    // refer to.
    ASSERT_EQ(s.h.probe.submissions.size(), before + 1);
    EXPECT_EQ(s.h.probe.submissions.back().mode, capture::SUBMIT_KEYFRAME_SERVER);
    s.neutral_report();
    const auto logs = s.h.logs();
    // The second report finds the stream running and must not log the change again.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "The client is responding again: streaming resumed"), 1);
}

TEST(Liveness, TheSessionEndsAfterMoreThanFifteenSeconds) {
    // Adding 0ns gives both pairs the same type, which the list needs.
    for (const auto& [silence, ends] : {std::pair{15s + 0ns, false}, std::pair{15s + 1ns, true}}) {
        Stream s;
        auto& server = *s.h.server;
        s.h.now = *server.feedback().last_feedback_at + silence;
        // Makes the policy step, which checks the silence, due in this tick.
        stage(server).timers().policy_timer = s.h.now;
        s.h.tick();
        EXPECT_EQ(server.session().session_peer.has_value(), !ends);
        EXPECT_EQ(s.h.entry(s.p) == nullptr, ends) << "the peer is forgotten with the session";
        if (ends) {
            const auto gone = s.h.events_of<event::Disconnected>();
            ASSERT_EQ(gone.size(), 1u);
            EXPECT_EQ(gone[0].reason, "no response from the client for 15 seconds");
            EXPECT_EQ(s.h.logs().back(), "Streaming stopped: no response from the client for 15 seconds");
            // The end of the session also empties the stores and closes the encoder, so nothing of
            // it is left for the next client.
            EXPECT_TRUE(server.pacing().recent_frames.empty());
            EXPECT_EQ(s.h.probe.encoders_alive, 0);
        }
    }
}

// ---------------------------------------------------------------- the resolution ladder

TEST(Ladder, ScalesDownAfterTwoSecondsAndBackUpAfterFour) {
    Stream s;  // 1920 x 1080 at 3000 kbit/s: about 1.45 bit/s per pixel
    auto& server = *s.h.server;
    s.run_for(100ms);
    // The first step just notes the wish and its time; the size stays until the wish has held long
    // enough.
    ASSERT_TRUE(server.timers().scale_pending);
    EXPECT_EQ(server.timers().scale_pending->index, 1u);
    const HostTime since = server.timers().scale_pending->since;
    // Compares whole seconds, so the loop may end before two full seconds are over: a wish noted
    // at 5.9 s is done at 7.0 s.
    while (s.h.now.secs < since.secs + 2) {
        EXPECT_EQ(server.timers().resolution_scale, 1.0);
        s.run_for(100ms);
    }
    EXPECT_EQ(server.timers().resolution_scale, 0.75);
    ASSERT_FALSE(s.h.probe.capture_starts.empty());
    // 1920 x 0.75 = 1440 and 1080 x 0.75 = 810. Capture and encoder must be reopened at the same
    // size, since frames of another size are not submitted.
    EXPECT_EQ(s.h.probe.capture_starts.back().width, 1440u);
    EXPECT_EQ(s.h.probe.capture_starts.back().height, 810u);
    EXPECT_EQ(s.h.probe.spawns.back().width, 1440u);
    EXPECT_EQ(s.h.logs().back(), "Resolution at 75% (3 Mbit/s)");

    // Measured against the full 1920 x 1080 and not the reduced size: 4,500,000 / 2,073,600 is
    // about 2.17.
    stage(server).feedback().current_bitrate = 4500;  // about 2.17 bit/s per pixel
    s.run_for(100ms);
    ASSERT_TRUE(server.timers().scale_pending);
    const HostTime up_since = server.timers().scale_pending->since;
    // Going up takes twice as long as going down, so a short rise of the bitrate does not make the
    // size swing.
    while (s.h.now.secs < up_since.secs + 4) {
        EXPECT_EQ(server.timers().resolution_scale, 0.75);
        s.run_for(100ms);
    }
    EXPECT_EQ(server.timers().resolution_scale, 1.0);
    EXPECT_EQ(s.h.probe.capture_starts.back().width, 1920u);
    EXPECT_EQ(s.h.logs().back(), "Resolution at 100% (4 Mbit/s)");
}

TEST(Ladder, AChangedWishRestartsTheHold) {
    Stream s;
    auto& server = *s.h.server;
    s.run_for(100ms);
    ASSERT_TRUE(server.timers().scale_pending);
    EXPECT_EQ(server.timers().scale_pending->index, 1u);
    // Not yet long enough for the first wish to be carried out, but close to it.
    s.run_for(1500ms);
    stage(server).feedback().current_bitrate = 1500;  // about 0.72: half size wanted now
    s.run_for(100ms);
    ASSERT_TRUE(server.timers().scale_pending);
    EXPECT_EQ(server.timers().scale_pending->index, 2u);
    const HostTime since = server.timers().scale_pending->since;
    s.run_for(1000ms);
    // 2.6 s after the first wish: had the old start time been kept, the size would have changed by
    // now.
    EXPECT_EQ(server.timers().resolution_scale, 1.0) << "the hold started again";
    while (s.h.now.secs < since.secs + 2) s.run_for(100ms);
    EXPECT_EQ(server.timers().resolution_scale, 0.5);
    EXPECT_EQ(s.h.probe.capture_starts.back().width, 960u);
}

TEST(Ladder, AFailedOpenAtTheNewSizeIsRetriedAndTheStreamResumesWithAKeyframe) {
    Stream s;
    auto& server = *s.h.server;
    s.frame();
    ASSERT_EQ(s.viewer.frames.size(), 1u);
    s.run_for(100ms);
    ASSERT_TRUE(server.timers().scale_pending);
    const HostTime since = server.timers().scale_pending->since;
    // The encoder already running is not affected; the error meets the next one to be opened.
    s.h.probe.spawn_error = "no encoder for 1440 x 810";
    while (s.h.now.secs < since.secs + 2) s.run_for(100ms);
    ASSERT_EQ(server.timers().resolution_scale, 0.75);
    // The capture has moved to the new size although no encoder could be opened for it.
    ASSERT_EQ(s.h.probe.capture_starts.back().width, 1440u);
    EXPECT_EQ(s.h.probe.encoders_alive, 0) << "the encoder for the old size is closed";

    // The next open succeeds: the tick's once-a-second retry reopens at the new size.
    s.h.probe.spawn_error.clear();
    const std::size_t spawns_before = s.h.probe.spawns.size();
    const HostTime failed_at = s.h.now;
    while (s.h.probe.spawns.size() == spawns_before && elapsed_between(failed_at, s.h.now) < 1500ms) s.run_for(100ms);
    ASSERT_EQ(s.h.probe.spawns.size(), spawns_before + 1) << "reopened";
    // One second for the retry and one 100 ms step of the clock.
    EXPECT_LE(elapsed_between(failed_at, s.h.now), 1100ms) << "within the retry interval";
    EXPECT_EQ(s.h.probe.spawns.back().width, 1440u);
    EXPECT_EQ(s.h.probe.spawns.back().height, 810u);
    EXPECT_EQ(s.h.probe.encoders_alive, 1);

    // Frames at the new size flow again, beginning with a keyframe numbered after the last.
    const std::uint32_t last_number = s.viewer.frames.back().frame_number;
    for (int i = 0; i < 3; ++i) {
        // At the new size, because a frame of the old one would not be submitted.
        s.h.capture(1440, 810);
        s.h.encode_pending();
        s.pump_out();
        s.h.advance(16ms);
    }
    ASSERT_GE(s.viewer.frames.size(), 3u);
    // Index 0 is still the keyframe from before the change.
    EXPECT_TRUE(s.viewer.frames[1].keyframe) << "the first frame after the reopen";
    // The numbers carry on across the new encoder, so the client does not take the frame for an
    // old one.
    EXPECT_GT(s.viewer.frames[1].frame_number, last_number);
    EXPECT_FALSE(s.viewer.frames.back().keyframe);
    expect_byte_exact(s.h, s.viewer.frames);
}

// ---------------------------------------------------------------- statistics

TEST(Statistics, OncePerWholeSecondWithTheCountersOfTheInterval) {
    Stream s;
    // At 3000 kbit/s the ladder would reduce the size within these two seconds, and the width and
    // keyframe checks below would fail.
    stage(*s.h.server).config().adaptive_scale = false;
    for (int i = 0; i < 30; ++i) {
        s.frame();
        s.h.advance(33ms);
        s.neutral_report();
    }
    // With the 990 ms of frames this passes two seconds, enough for two reports. The later ones
    // cover time in which nothing was encoded.
    s.run_for(1100ms);
    const auto stats = s.h.events_of<event::Stats>();
    ASSERT_GE(stats.size(), 2u);
    std::uint32_t frames = 0;
    double bits = 0;
    for (const auto& st : stats) {
        EXPECT_EQ(st.width, 1920u);
        EXPECT_EQ(st.height, 1080u);
        EXPECT_EQ(st.current_bitrate, 3000u);
        EXPECT_EQ(st.split_count, 1u);
        frames += st.keyframes_queued;
        bits += st.mbit_per_s;
    }
    EXPECT_EQ(frames, 1u) << "one keyframe over all intervals";
    EXPECT_GT(bits, 0.0);
    // An interval without sent frames may have no median, so one interval with a value is enough.
    bool with_delay = false;
    for (const auto& st : stats) with_delay |= st.median_send_delay_ms.has_value();
    EXPECT_TRUE(with_delay);
    // Repeats submitted in the last second were never encoded, so nothing was queued after the
    // counters were reset.
    EXPECT_EQ(s.h.server->stats().frames_queued, 0u) << "reset by the last step";
}

}  // namespace
}  // namespace sv::host::testing
