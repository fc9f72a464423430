// The Windows program under Wine answers a stream request at once, on a quiet machine and on
// one whose every core is kept busy by other programs: a paired device reconnects and asks for
// a stream ten times in a row, and each time HostFacts comes within a second of the request
// and the host never finds the client silent; then a text the client sends reaches the X
// clipboard (the program's real clipboard writer: SORVALA_CLIPBOARD_FILE names no file on
// Windows). The program is in console mode with the synthetic test pattern, whose encoder is
// chosen at each stream start from what the start-up probe found.
//
// Run by scripts/test-windows, which gives the program (SORVALA_WINDOWS_HOST) and the Wine
// environment on its Xvfb display.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "clipboard_client_steps.hpp"
#include "wine_e2e_support.hpp"

namespace sorvala::e2e {
namespace {

using sv::testclient::ClientIdentity;
using sv::testclient::ClientState;
using Clock = std::chrono::steady_clock;

constexpr int STREAM_STARTS = 10;
constexpr auto HOST_FACTS_WITHIN = 1000ms;

// The cores this test may run on: a run held to some of the machine's (taskset, a CI runner's
// share) has fewer than the machine.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Programs of the test's own that keep every core it may use busy while the object lives (one
// each: more would only starve the program of its share); ended by their process ids.
class BusyCores {
public:
    explicit BusyCores(const HostEnvironment& env) {
        const unsigned cores = usable_cores();
        for (unsigned i = 0; i < cores; ++i)
            spinners_.push_back(
                std::make_unique<HostProcess>("/bin/sh", std::vector<std::string>{"-c", "while :; do :; done"}, env));
    }

private:
    std::vector<std::unique_ptr<HostProcess>> spinners_;
};

class WineStreamStart : public WineE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(WineStreamStart, EveryStartIsAnsweredWithinASecondAndAClientTextReachesTheXClipboard) {
    const bool loaded = GetParam();
    env_.extra.push_back("SORVALA_CLIPBOARD_FILE=win32");
    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    HostProcess host(wine_, host_args({"--auto-approve"}), env_);
    ASSERT_TRUE(host.started());
    const auto port = host.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port) << host.out() << host.err();
    {
        auto pairing = client_for(*port, *identity);
        ASSERT_NE(pairing, nullptr);
        const auto shake = pairing->handshake(20s);
        ASSERT_TRUE(reached_decision(shake, ClientState::approved));
        ASSERT_EQ(pairing->wait_pairing_decision(30s), std::optional<bool>(true));
        ASSERT_TRUE(host.wait_for_output("Paired \u201Cwine-client\u201D", 30s)) << host.out();
    }

    std::optional<BusyCores> busy;
    if (loaded) busy.emplace(env_);
    sv::testclient::StreamOptions stream;
    stream.screen_width = 640;
    stream.screen_height = 360;
    std::vector<double> answered_ms;
    std::unique_ptr<sv::testclient::TestClient> client;
    std::size_t seen = 0;  // how far the host's output was read for the ends of sessions
    for (int start = 0; start < STREAM_STARTS; ++start) {
        SCOPED_TRACE("stream start " + std::to_string(start + 1));
        if (client) {
            // The device leaves; its next connection starts a new session and a new encoder.
            ASSERT_TRUE(client->goodbye());
            client.reset();
            const auto ended = host.wait_for_output("Streaming stopped", 30s, seen);
            ASSERT_TRUE(ended) << host.out();
            seen = *ended;
        }
        client = client_for(*port, *identity);
        ASSERT_NE(client, nullptr);
        const auto shake = client->handshake(20s);
        ASSERT_EQ(shake.state, ClientState::approved) << shake.failure;
        ASSERT_TRUE(shake.already_paired);
        ASSERT_TRUE(client->ping_pong(10s));

        const auto asked = Clock::now();
        ASSERT_TRUE(client->request_stream(stream));
        const auto facts = client->wait_for<sv::proto::HostFacts>(30s);
        const auto took = Clock::now() - asked;
        ASSERT_TRUE(facts) << host.out();
        answered_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        EXPECT_LT(took, HOST_FACTS_WITHIN);
        ASSERT_TRUE(client->wait_for<sv::proto::StreamFormat>(30s)) << host.out();
    }
    std::printf("%s: HostFacts after the request, ms:", loaded ? "every core busy" : "quiet");
    for (const double ms : answered_ms) std::printf(" %.0f", ms);
    std::printf("\n");

    // The client was never taken for silent after asking for its stream.
    const std::string out = host.out();
    const auto first_request = out.find("Device screen");
    ASSERT_NE(first_request, std::string::npos) << out;
    EXPECT_EQ(out.find("isn\u2019t responding", first_request), std::string::npos) << out;

    // The client's text, beyond ASCII and in several chunks, reaches the X clipboard as sent.
    std::string text = "Caff\u00e8 \u2615 from the phone, \u65e5\u672c\u8a9e; ";
    while (text.size() < 2500) text += "more of the client's text; ";
    sv::testclient::ClipboardPeer peer;
    ASSERT_TRUE(send_clipboard_text(*client, peer, 7, text, {}));
    std::string pasted;
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
        pasted =
            run_to_end("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-target", "UTF8_STRING"}, env_, 10s).out;
        if (pasted == text) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(pasted, text);
    busy.reset();

    ASSERT_TRUE(client->goodbye());
    client.reset();
    host.write("19\n");
    EXPECT_EQ(host.wait_exit(60s), std::optional<int>(0)) << host.out();
}

INSTANTIATE_TEST_SUITE_P(QuietAndLoaded, WineStreamStart, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("EveryCoreBusy") : std::string("Quiet");
                         });

}  // namespace
}  // namespace sorvala::e2e
