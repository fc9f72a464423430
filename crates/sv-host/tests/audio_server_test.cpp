// The server's audio path: blocks from the audio slot become numbered AudioPackets for the
// session peer, only while its client has audio switched on.
#include <gtest/gtest.h>

#include "audio_test_support.hpp"
#include <opus.h>

#include <cmath>
#include <numbers>

#include "harness.hpp"

namespace sv::host::testing {
namespace {

std::vector<std::uint32_t> audio_numbers(TestPeer& p) {
    std::vector<std::uint32_t> out;
    for (const auto& m : p.inbox)
        if (auto* a = std::get_if<proto::AudioPacket>(&m)) out.push_back(a->audio_seq);
    p.inbox.clear();
    return out;
}

void push(Harness& h, std::size_t samples) {
    const auto block = tone(samples);
    h.run([&](HostServer& s, HostTime) { s.encode_audio_block(block); });
}

TEST(ServerAudio, PacketsGoOnlyToTheSessionPeerWithAudioOn) {
    Harness h;
    TestPeer p(addr("192.168.1.20", 40000));
    TestPeer other(addr("192.168.1.21", 40001), "Tablet");
    push(h, 1920);  // no session yet
    h.start_session(p);
    h.connect_known(other);
    push(h, 1920);  // audio off
    EXPECT_TRUE(audio_numbers(p).empty());
    EXPECT_FALSE(h.server->audio().stream.has_encoder());  // nothing was encoded for nobody

    h.send(p, proto::AudioEnable{true});
    EXPECT_EQ(h.probe.audio_switches, std::vector<bool>{true});
    push(h, 4000);
    push(h, 1840);
    EXPECT_EQ(audio_numbers(p), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(audio_numbers(other).empty());
    // A peer that is not the session's cannot switch audio.
    h.send(other, proto::AudioEnable{false});
    EXPECT_EQ(h.probe.audio_switches, std::vector<bool>{true});

    // While the session peer's entry is not approved its blocks are not encoded at all, so
    // no number is spent on a packet that could not leave.
    h.entry(p)->hello->approved = false;
    push(h, 2 * 1920);
    EXPECT_TRUE(audio_numbers(p).empty());
    h.entry(p)->hello->approved = true;
    push(h, 1920);
    EXPECT_EQ(audio_numbers(p), std::vector<std::uint32_t>{4});
}

TEST(ServerAudio, WithoutAnAudioControlNothingIsSent) {
    HarnessOptions options;
    options.with_audio = false;
    Harness h(options);
    TestPeer p(addr("192.168.1.20", 40000));
    h.start_session(p);
    h.send(p, proto::AudioEnable{true});
    EXPECT_FALSE(h.server->audio().audio_on);
    push(h, 4000);
    EXPECT_TRUE(audio_numbers(p).empty());
}

TEST(ServerAudio, NumbersRunOverTheServersLifeAndWrap) {
    Harness h;
    TestPeer p(addr("192.168.1.20", 40000));
    h.start_session(p);
    h.send(p, proto::AudioEnable{true});
    push(h, 2 * 1920);
    EXPECT_EQ(audio_numbers(p), (std::vector<std::uint32_t>{1, 2}));
    // The session ends and another begins: numbering goes on.
    h.run([&](HostServer& s, HostTime t) { stage(s).disconnect_session("the client disconnected", false, t); });
    EXPECT_EQ(h.probe.audio_switches, (std::vector<bool>{true, false}));
    TestPeer q(addr("192.168.1.30", 40002), "Laptop");
    h.start_session(q);
    h.send(q, proto::AudioEnable{true});
    push(h, 1920);
    EXPECT_EQ(audio_numbers(q), std::vector<std::uint32_t>{3});

    stage(*h.server).audio().stream.set_sequence(0xFFFFFFFEu);
    push(h, 3 * 1920);
    EXPECT_EQ(audio_numbers(q), (std::vector<std::uint32_t>{0xFFFFFFFFu, 0, 1}));
}

TEST(ServerAudio, AFailedEncoderCreationIsTriedAgainWithTheNextBlock) {
    Harness h;
    int attempts = 0;
    stage(*h.server).audio().stream = AudioStream([&](std::int32_t bitrate) -> sv::expected<audio::AudioEncoder, int> {
        EXPECT_EQ(bitrate, 128000);
        if (++attempts == 1) return sv::unexpected(OPUS_ALLOC_FAIL);
        return audio::opus_encoder_new(bitrate);
    });
    TestPeer p(addr("192.168.1.20", 40000));
    h.start_session(p);
    h.send(p, proto::AudioEnable{true});
    push(h, 1920);
    EXPECT_TRUE(audio_numbers(p).empty());
    push(h, 1920);
    EXPECT_EQ(audio_numbers(p), std::vector<std::uint32_t>{1});
    EXPECT_EQ(attempts, 2);
}

// Audio switched off, or the session ending with audio on, drops the part-frame waiting
// in the encoder, so no stale sound opens the next stream.
TEST(ServerAudio, OffAndTheEndOfASessionDropThePendingPartFrame) {
    struct Case {
        const char* name;
        bool end_session;
    };
    for (const Case c : {Case{"audio off", false}, Case{"session end", true}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        TestPeer p(addr("192.168.1.20", 40000));
        h.start_session(p);
        h.send(p, proto::AudioEnable{true});
        push(h, 1920 + 1000);
        EXPECT_EQ(audio_numbers(p), std::vector<std::uint32_t>{1});
        ASSERT_EQ(h.server->audio().stream.encoder()->pending().size(), 1000u);
        TestPeer* listener = &p;
        TestPeer q(addr("192.168.1.30", 40002), "Laptop");
        if (c.end_session) {
            h.run([&](HostServer& s, HostTime t) { stage(s).disconnect_session("the client disconnected", false, t); });
            h.start_session(q);
            listener = &q;
            h.send(q, proto::AudioEnable{true});
        } else {
            h.send(p, proto::AudioEnable{false});
            h.send(p, proto::AudioEnable{false});  // a repeated off changes nothing
            h.send(p, proto::AudioEnable{true});
        }
        EXPECT_TRUE(h.server->audio().stream.encoder()->pending().empty());
        push(h, 920);
        EXPECT_TRUE(audio_numbers(*listener).empty()) << "the old 1000 samples would have completed a frame";
        push(h, 1000);
        EXPECT_EQ(audio_numbers(*listener), std::vector<std::uint32_t>{2});
    }
}

}  // namespace
}  // namespace sv::host::testing
