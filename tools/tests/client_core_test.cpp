// The client's protocol state machine against a host side built here from the project's
// own wire and crypto functions, without sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sv-testclient/client_core.hpp"

namespace sv::testclient {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;

// The host's half of one handshake, as a host would answer.
struct FakeHost {
    ClientIdentity identity = *ClientIdentity::generate();
    crypto::KeyPair ephemeral = crypto::generate_key_pair();
    crypto::Array16 nonce{};
    // Empty until answer_hello has run; code, seal and open dereference the keys or the window and
    // must come after it.
    std::optional<crypto::SessionKeys> keys;
    std::optional<crypto::ReplayWindow> window;
    // Shared by all sealed messages of this host, so each one gets a number of its own.
    crypto::SendCounter counter;
    crypto::Array16 client_nonce{};
    proto::ClientHello hello;

    FakeHost() { crypto::fill_random(nonce); }

    // The HostHello for the client's hello.
    Bytes answer_hello(proto::ByteView datagram, bool already_paired = false) {
        auto m = proto::decode_handshake(datagram);
        EXPECT_TRUE(m && std::holds_alternative<proto::ClientHello>(*m));
        hello = std::get<proto::ClientHello>(*m);
        crypto::TranscriptKeys t{hello.client_identity_key, hello.client_ephemeral_key, identity.public_key,
                                 ephemeral.public_key};
        // Derived from the host's own secrets and the client's public keys, so a message the
        // client can open shows that both sides reached the same keys.
        keys = crypto::derive_session_keys(t, identity.secret, ephemeral.secret, crypto::Role::host);
        EXPECT_TRUE(keys);
        // Rebuilt for each hello, because every client brings other keys.
        window.emplace(keys->client_to_host_key);
        proto::HostHello h;
        h.host_identity_key = identity.public_key;
        h.host_ephemeral_key = ephemeral.public_key;
        h.already_paired = already_paired;
        // Binds the host to its nonce before it has seen the client's. The transcript is part of
        // it, so the keys have to be derived first.
        h.commitment = crypto::commitment(nonce, keys->transcript);
        return proto::encode_handshake(h);
    }
    // A reveal value replaces the nonce that was committed to, which lets a test play a cheating
    // host. The client's nonce is kept because code() needs it.
    Bytes answer_nonce(proto::ByteView datagram, std::optional<crypto::Array16> reveal = std::nullopt) {
        auto m = proto::decode_handshake(datagram);
        EXPECT_TRUE(m && std::holds_alternative<proto::ClientNonce>(*m));
        client_nonce = std::get<proto::ClientNonce>(*m).client_nonce;
        return proto::encode_handshake(proto::HostNonce{reveal.value_or(nonce)});
    }
    // Works out the code from the host's side alone, so comparing it with the client's is a real
    // check. Meaningful only after answer_nonce has stored the client's nonce.
    std::string code() const { return crypto::pairing_code(keys->transcript, client_nonce, nonce).str(); }
    Bytes seal(const proto::WireMessage& m) {
        return crypto::seal_datagram(keys->host_to_client_key, counter.next(), proto::encode_message(m));
    }
    // Opens a datagram the client sent; nothing when it is not a sealed message.
    std::optional<proto::WireMessage> open(const Bytes& datagram) {
        if (!proto::is_sealed_datagram(datagram)) return std::nullopt;
        // The first 4 bytes of the datagram are not part of what open_datagram takes.
        auto plain = crypto::open_datagram(*window, proto::ByteView(datagram).subspan(4));
        if (!plain) return std::nullopt;
        return proto::decode_message(*plain);
    }
};

// Drives a ClientCore by hand: datagrams go in through on_datagram, time through on_timer, and
// replies are collected with take_outgoing. Every instant is passed in, so no test waits for real
// time.
class ClientCoreTest : public ::testing::Test {
protected:
    ClientConfig config_for_test() {
        ClientConfig c;
        c.device_name = "Tablet di prova";
        return c;
    }
    // The core takes the config as it stands here, before the test body. A test that changes
    // config afterwards has to build its own ClientCore.
    void SetUp() override { core = std::make_unique<ClientCore>(*ClientIdentity::generate(), config, t0); }

    // Empties the queue and expects exactly one datagram in it. EXPECT is used because ASSERT
    // cannot return from a function with a result; on failure the test goes on with an empty
    // datagram.
    Bytes only_datagram() {
        auto out = core->take_outgoing();
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? Bytes{} : out[0];
    }
    // Runs the handshake up to the pairing decision.
    void reach_decision() {
        // A failing ASSERT leaves this helper but not the calling test, which then carries on from
        // whatever state was reached.
        ASSERT_TRUE(core->begin_handshake(t0));
        core->on_datagram(host.answer_hello(only_datagram()), t0 + 1ms);
        ASSERT_EQ(core->state(), ClientState::awaiting_host_nonce);
        core->on_datagram(host.answer_nonce(only_datagram()), t0 + 2ms);
        ASSERT_EQ(core->state(), ClientState::awaiting_decision);
    }

    // A fixed, made-up instant; tests move time by adding to it.
    Clock::time_point t0 = Clock::time_point{} + 1000s;
    ClientConfig config = config_for_test();
    FakeHost host;
    std::unique_ptr<ClientCore> core;
};

TEST_F(ClientCoreTest, PairsAndComputesTheHostsCode) {
    reach_decision();
    EXPECT_EQ(host.hello.device_name, "Tablet di prova");
    EXPECT_EQ(host.hello.client_identity_key, core->identity().public_key);
    ASSERT_TRUE(core->pairing_code());
    // Both sides computed the code separately, from the transcript and the two nonces.
    EXPECT_EQ(*core->pairing_code(), host.code());
    EXPECT_EQ(core->pairing_code()->size(), 7u);
    EXPECT_FALSE(core->already_paired());

    core->on_datagram(host.seal(proto::PairingDecision{true}), t0 + 3ms);
    EXPECT_EQ(core->state(), ClientState::approved);
    // The first sealed message, which lets the host store the device, goes out at once.
    auto out = core->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    auto ping = host.open(out[0]);
    ASSERT_TRUE(ping);
    EXPECT_TRUE(std::holds_alternative<proto::Ping>(*ping));
    EXPECT_EQ(core->received_count(proto::MessageCode::PairingDecision), 1u);
}

TEST_F(ClientCoreTest, RefusesAHostWhoseNonceBreaksItsCommitment) {
    ASSERT_TRUE(core->begin_handshake(t0));
    core->on_datagram(host.answer_hello(only_datagram()), t0);
    crypto::Array16 other = host.nonce;
    // One flipped bit is enough: the commitment was made over host.nonce, and the revealed value
    // no longer matches it.
    other[15] ^= 1;
    core->on_datagram(host.answer_nonce(only_datagram(), other), t0);
    EXPECT_EQ(core->state(), ClientState::failed);
    EXPECT_FALSE(core->pairing_code());
    EXPECT_NE(core->failure().find("commitment"), std::string::npos);
    // Nothing further from that host is taken, nothing is sent to it.
    core->on_datagram(host.seal(proto::PairingDecision{true}), t0);
    // The decision was sealed with the session's proper keys, so it is the failed state that keeps
    // it out, and it is not even counted.
    EXPECT_EQ(core->state(), ClientState::failed);
    EXPECT_EQ(core->received_count(proto::MessageCode::PairingDecision), 0u);
    EXPECT_FALSE(core->send(proto::Ping{}, t0));
    // Ten seconds is far beyond the resend times used in these tests, so a retry would show up
    // here.
    core->on_timer(t0 + 10s);
    EXPECT_TRUE(core->take_outgoing().empty());
}

// A host that knows the device says so in its hello. The client then goes straight to approved,
// with no nonce exchange and so no code to show.
TEST_F(ClientCoreTest, AlreadyPairedDeviceSkipsTheNonce) {
    ASSERT_TRUE(core->begin_handshake(t0));
    core->on_datagram(host.answer_hello(only_datagram(), true), t0);
    EXPECT_EQ(core->state(), ClientState::approved);
    EXPECT_TRUE(core->already_paired());
    EXPECT_FALSE(core->pairing_code());
    EXPECT_TRUE(core->take_outgoing().empty()) << "a nonce would raise a new pairing request";
    core->on_timer(t0 + 5s);
    EXPECT_TRUE(core->take_outgoing().empty());
    // Unlike after a fresh pairing, no Ping has gone out by itself; the first sealed message is
    // the one the caller sends.
    ASSERT_TRUE(core->send(proto::Ping{}, t0));
    auto m = host.open(only_datagram());
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::holds_alternative<proto::Ping>(*m));
}

TEST_F(ClientCoreTest, HostHelloWithoutUsableKeysFails) {
    // Each case damages one field of an otherwise valid hello. The lambdas capture nothing, so
    // they convert to plain function pointers.
    struct Case {
        const char* name;
        void (*spoil)(proto::HostHello&);
    };
    const Case cases[] = {
        {"no identity key", [](proto::HostHello& h) { h.host_identity_key = {}; }},
        {"no ephemeral key", [](proto::HostHello& h) { h.host_ephemeral_key = {}; }},
        // A point of small order (here 1): every shared secret would be zero.
        {"small-order ephemeral key", [](proto::HostHello& h) { h.host_ephemeral_key = {1}; }},
    };
    for (const auto& c : cases) {
        // Failure is final, so each case needs a client of its own.
        ClientCore fresh(*ClientIdentity::generate(), config, t0);
        ASSERT_TRUE(fresh.begin_handshake(t0));
        // The genuine answer is decoded, spoiled and encoded again, so the damaged key is the one
        // thing wrong with it.
        auto hello_bytes = host.answer_hello(fresh.take_outgoing().at(0));
        auto hello = std::get<proto::HostHello>(*proto::decode_handshake(hello_bytes));
        c.spoil(hello);
        fresh.on_datagram(proto::encode_handshake(hello), t0);
        EXPECT_EQ(fresh.state(), ClientState::failed) << c.name;
        // The client must stop before its nonce goes out.
        EXPECT_TRUE(fresh.take_outgoing().empty()) << c.name;
    }
}

TEST_F(ClientCoreTest, ExpectedHostKeyIsEnforced) {
    // Sets the first byte to 7 and the rest to zero, a key the host does not have.
    config.expected_host_key = crypto::Array32{7};
    // The core from SetUp was built before the expected key was set, so this test makes its own
    // clients.
    ClientCore pinned(*ClientIdentity::generate(), config, t0);
    ASSERT_TRUE(pinned.begin_handshake(t0));
    pinned.on_datagram(host.answer_hello(pinned.take_outgoing().at(0)), t0);
    EXPECT_EQ(pinned.state(), ClientState::failed);

    // The same host again, now expected under its real key: the handshake goes on to the nonce.
    config.expected_host_key = host.identity.public_key;
    ClientCore right(*ClientIdentity::generate(), config, t0);
    ASSERT_TRUE(right.begin_handshake(t0));
    right.on_datagram(host.answer_hello(right.take_outgoing().at(0)), t0);
    EXPECT_EQ(right.state(), ClientState::awaiting_host_nonce);
}

TEST_F(ClientCoreTest, UnansweredHandshakeIsResentThenGivenUp) {
    ASSERT_TRUE(core->begin_handshake(t0));
    auto hello = only_datagram();
    // One millisecond short of the resend time; the next test sees a resend at 300 ms.
    core->on_timer(t0 + 299ms);
    EXPECT_TRUE(core->take_outgoing().empty());
    auto t = t0;
    // Counting starts at 1 because begin_handshake has already sent the first attempt. With 4
    // attempts the loop would see 3 resends, and the interval after the last one ends in failure.
    for (std::uint32_t i = 1; i < config.handshake_attempts; ++i) {
        t += config.handshake_resend;
        core->on_timer(t);
        auto again = only_datagram();
        EXPECT_EQ(again, hello) << "the same hello, so the host answers from its cache";
    }
    t += config.handshake_resend;
    core->on_timer(t);
    EXPECT_TRUE(core->take_outgoing().empty());
    EXPECT_EQ(core->state(), ClientState::failed);
    EXPECT_EQ(core->failure(), "no answer from the host");
}

TEST_F(ClientCoreTest, DecisionThatOvertakesTheLostHostNonceIsKept) {
    ASSERT_TRUE(core->begin_handshake(t0));
    core->on_datagram(host.answer_hello(only_datagram()), t0);
    auto nonce = only_datagram();
    // The host answers, but the reply is held back to play the lost datagram. The call is still
    // needed here, since it stores the client's nonce for code().
    auto host_nonce = host.answer_nonce(nonce);
    core->on_datagram(host.seal(proto::PairingDecision{false}), t0);
    // Without the host's nonce the client can neither check the commitment nor compute the code,
    // so the early decision must not move it on.
    EXPECT_EQ(core->state(), ClientState::awaiting_host_nonce);
    // The nonce is sent again; its answer arrives.
    core->on_timer(t0 + 300ms);
    EXPECT_EQ(only_datagram(), nonce);
    core->on_datagram(host_nonce, t0 + 301ms);
    // The kept decision applies as soon as the nonce is in, with no stop at awaiting_decision, and
    // the code is still computed.
    EXPECT_EQ(core->state(), ClientState::refused);
    EXPECT_EQ(*core->pairing_code(), host.code());
}

TEST_F(ClientCoreTest, WaitingForTheUserResendsTheNonceSoALostDecisionComesAgain) {
    reach_decision();
    // The decision stage was reached at 2 ms. Nothing is due after 498 ms of waiting, while at
    // 1002 ms a full second has passed, so the wait is longer than the 300 ms used earlier in the
    // handshake.
    core->on_timer(t0 + 500ms);
    EXPECT_TRUE(core->take_outgoing().empty());
    core->on_timer(t0 + 1002ms);
    auto again = only_datagram();
    auto m = proto::decode_handshake(again);
    ASSERT_TRUE(m && std::holds_alternative<proto::ClientNonce>(*m));
    // The nonce has to be the same one: a new value would change the code the user is comparing.
    EXPECT_EQ(std::get<proto::ClientNonce>(*m).client_nonce, host.client_nonce);
}

TEST_F(ClientCoreTest, ReplayedAndForgedPacketsAreDropped) {
    reach_decision();
    auto d = host.seal(proto::PairingDecision{true});
    core->on_datagram(d, t0);
    core->take_outgoing();
    // The very same bytes a second time: properly sealed, but already used, so they are rejected
    // and the decision is not counted twice.
    core->on_datagram(d, t0);
    EXPECT_EQ(core->counters().sealed_rejected, 1u);
    auto forged = host.seal(proto::Goodbye{});
    // Changed after sealing, so the datagram no longer authenticates. An intact Goodbye would have
    // set host_said_goodbye.
    forged[20] ^= 0x40;
    core->on_datagram(forged, t0);
    EXPECT_EQ(core->counters().sealed_rejected, 2u);
    EXPECT_FALSE(core->host_said_goodbye());
    EXPECT_EQ(core->received_count(proto::MessageCode::PairingDecision), 1u);
}

TEST_F(ClientCoreTest, StreamingSendsReportsAndAsksForMissingFragments) {
    reach_decision();
    core->on_datagram(host.seal(proto::PairingDecision{true}), t0);
    core->take_outgoing();
    auto t = t0 + 10ms;
    ASSERT_TRUE(core->send(proto::StreamRequest{}, t));
    auto request = host.open(only_datagram());
    ASSERT_TRUE(request && std::holds_alternative<proto::StreamRequest>(*request));

    // A frame of 5 data fragments, without parity; fragment 2 is lost.
    proto::DeliveredFrame frame;
    frame.frame_number = 77;
    frame.keyframe = true;
    // At up to 1144 bytes a fragment, four full ones hold 4576, so 5000 bytes need a fifth. The
    // filler is no valid run of length-prefixed NAL units, which is why only frame_data is
    // compared later.
    frame.payload.assign(5000, 0x5A);
    auto fragments = *proto::packetize_frame(frame, 0);
    ASSERT_EQ(fragments.size(), 5u);
    // Tracks what the report should claim: the payload plus 22 bytes of overhead for each fragment
    // delivered, the resent one included.
    std::uint64_t bytes = 0;
    for (const auto& f : fragments) {
        if (f.index == 2) continue;
        bytes += f.payload.size() + 22;
        core->on_datagram(host.seal(f), t);
    }

    // After the short wait: a MissingFragments for index 2, and later the report.
    core->on_timer(t + 25ms);
    auto out = core->take_outgoing();
    // A single datagram also shows that no report is due yet after 25 ms.
    ASSERT_EQ(out.size(), 1u);
    auto nack = host.open(out[0]);
    ASSERT_TRUE(nack && std::holds_alternative<proto::MissingFragments>(*nack));
    EXPECT_EQ(std::get<proto::MissingFragments>(*nack).frame_number, 77u);
    EXPECT_EQ(std::get<proto::MissingFragments>(*nack).indices, std::vector<std::uint16_t>{2});

    auto resent = fragments[2];
    // The flag makes the fragment fill the gap without counting as a first delivery.
    resent.retransmitted = true;
    bytes += resent.payload.size() + 22;
    core->on_datagram(host.seal(resent), t + 30ms);
    auto got = core->take_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame_data, frame.payload);

    core->on_timer(t + 110ms);
    out = core->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    auto report = host.open(out[0]);
    ASSERT_TRUE(report && std::holds_alternative<proto::ReceiverReport>(*report));
    const auto& r = std::get<proto::ReceiverReport>(*report);
    EXPECT_EQ(r.fragments_expected, 5u);
    // The frame is complete, yet one loss is reported, because only four of its five fragments
    // arrived at the first sending.
    EXPECT_EQ(r.fragments_lost, 1u);
    EXPECT_EQ(r.value_3, 1u);
    EXPECT_EQ(r.value_4, 0u);
    ASSERT_TRUE(r.bytes_received);
    EXPECT_EQ(*r.bytes_received, bytes);
    EXPECT_TRUE(r.delay_ms.has_value());
    EXPECT_FALSE(r.rtt_ms.has_value()) << "no HostReport answered yet";

    // The host's answer gives the round trip; the next report carries it and a newer time.
    core->on_datagram(host.seal(proto::HostReport{r.client_time, 5, 3000, 1, 0, false}), t + 110ms + 4ms);
    ASSERT_TRUE(core->rtt());
    // The host echoes the report's client_time, and the echo arrives 4 ms after the report went
    // out: 4000 microseconds here, 4 in the millisecond field of the next report.
    EXPECT_EQ(core->rtt()->count(), 4000);
    core->on_timer(t + 210ms);
    auto second = host.open(only_datagram());
    ASSERT_TRUE(second);
    const auto& r2 = std::get<proto::ReceiverReport>(*second);
    EXPECT_GT(r2.client_time, r.client_time);
    EXPECT_EQ(r2.rtt_ms, std::optional<std::uint16_t>(4));
    // No fragments came since the first report, and taking that one reset the interval counts.
    EXPECT_EQ(r2.fragments_expected, 0u);

    // After Goodbye no more reports.
    ASSERT_TRUE(core->send(proto::Goodbye{}, t + 220ms));
    // Removes the Goodbye itself, so that anything found after the timer would be a report.
    core->take_outgoing();
    core->on_timer(t + 500ms);
    EXPECT_TRUE(core->take_outgoing().empty());
}

TEST_F(ClientCoreTest, MessagesAreSortedByKindAndTakenInOrder) {
    ASSERT_TRUE(core->begin_handshake(t0));
    // The already paired answer is the short way to an approved session that accepts sealed
    // messages.
    core->on_datagram(host.answer_hello(only_datagram(), true), t0);
    core->on_datagram(host.seal(proto::Pong{}), t0);
    core->on_datagram(host.seal(proto::StreamFormat{1920, 1080, 0, 3000, std::nullopt}), t0);
    core->on_datagram(host.seal(proto::StreamFormat{1280, 720, 3, 2000, std::nullopt}), t0);
    core->on_datagram(host.seal(proto::Goodbye{}), t0);
    EXPECT_TRUE(core->host_said_goodbye());
    // Asking for a kind that never came gives nothing and leaves the other kinds untouched.
    EXPECT_FALSE(core->take_message(proto::MessageCode::DisplayList));
    auto first = core->take_message(proto::MessageCode::StreamFormat);
    ASSERT_TRUE(first);
    // Within one kind the oldest message comes first, so the 1920 format precedes the 1280 one.
    EXPECT_EQ(std::get<proto::StreamFormat>(*first).width, 1920);
    EXPECT_EQ(std::get<proto::StreamFormat>(*first).chroma_format, 0);
    EXPECT_EQ(std::get<proto::StreamFormat>(*core->take_message(proto::MessageCode::StreamFormat)).width, 1280);
    EXPECT_FALSE(core->take_message(proto::MessageCode::StreamFormat));
    // Pong arrived before both formats and is still there after they were taken, so taking one
    // kind does not use up another.
    EXPECT_TRUE(core->take_message(proto::MessageCode::Pong));
    // Counts arrivals, not what is still waiting, so it stays at 2 once both formats are taken.
    EXPECT_EQ(core->received_count(proto::MessageCode::StreamFormat), 2u);
}

// Gives each test an empty directory. The process id in its name keeps parallel runs apart, and
// removing it after each test lets the next one count files from zero.
class IdentityFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("sv-testclient-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(IdentityFile, IsCreatedPrivateAndReusedLater) {
    auto path = (dir / "id.key").string();
    std::string error;
    auto first = load_or_create_identity(path, &error);
    ASSERT_TRUE(first) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Room for one X25519 key, so the public key cannot be stored beside the secret; the check
    // further down ties it to the secret.
    EXPECT_EQ(st.st_size, 32);
    auto again = load_or_create_identity(path, &error);
    ASSERT_TRUE(again);
    // An equal secret shows that the second call read the file and did not generate a new
    // identity.
    EXPECT_EQ(again->secret, first->secret);
    EXPECT_EQ(again->public_key, first->public_key);
    EXPECT_EQ(first->public_key, crypto::x25519_public_key(first->secret));
    // Nothing is left behind under a temporary name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(IdentityFile, WrongSizedFileIsRefusedAndKept) {
    // An empty file, and one byte to either side of the proper 32.
    for (std::size_t size : {0u, 31u, 33u}) {
        auto path = (dir / ("bad" + std::to_string(size))).string();
        {
            // The inner scope closes the stream, so the bytes are on file before the load reads
            // them.
            std::ofstream f(path, std::ios::binary);
            f << std::string(size, 'x');
        }
        std::string error;
        EXPECT_FALSE(load_or_create_identity(path, &error)) << size;
        EXPECT_FALSE(error.empty());
        // The size is unchanged, so the refused file was not replaced by a newly made 32-byte key.
        EXPECT_EQ(std::filesystem::file_size(path), size);
    }
}

}  // namespace
}  // namespace sv::testclient
