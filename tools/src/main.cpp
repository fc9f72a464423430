// sv-test-client: pairs with a host on this machine, prints the pairing code and the
// decision, and can request a stream and print the frames that arrive.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sv-audio/analysis.hpp"
#include "sv-testclient/client.hpp"

namespace {

using namespace sv;
using namespace sv::testclient;

// These values are repeated in the USAGE text, so a change here has to be made there too.
constexpr int EXIT_OK = 0;
constexpr int EXIT_LOCAL = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_ANSWER = 3;
constexpr int EXIT_UNTRUSTED = 4;
constexpr int EXIT_REFUSED = 5;
constexpr int EXIT_NO_DECISION = 6;
constexpr int EXIT_STREAM = 7;
constexpr int EXIT_HOST_ENDED = 8;
constexpr int EXIT_NO_AUDIO = 9;

const char* const USAGE =
    "usage: sv-test-client --port N --identity FILE [options]\n"
    "\n"
    "Pairs with a Sorvala host on this machine and prints what it answers.\n"
    "\n"
    "  --host ADDR            numeric loopback address of the host (default 127.0.0.1; ::1 for IPv6)\n"
    "  --port N               the host's UDP port\n"
    "  --identity FILE        the device's identity key; created (mode 0600) when missing,\n"
    "                         reused later so that the host recognises the paired device\n"
    "  --name NAME            device name shown to the host's user (default sv-test-client)\n"
    "  --timeout S            seconds to wait for the handshake (default 5)\n"
    "  --decision-timeout S   seconds to wait for the user's pairing decision (default 60)\n"
    "  --stream               request a stream and print the frames that arrive\n"
    "  --seconds S            with --stream: wait at most this long for the frames (default 5)\n"
    "  --frames N             with --stream: stop with success once N frames arrived (default 1)\n"
    "  --width W --height H   the screen size sent with the request (default 1280 x 720)\n"
    "  --max-bitrate KBPS     the bitrate ceiling sent with the request (default 20000)\n"
    "  --audio S              request a stream, switch the host's audio on and listen for S seconds;\n"
    "                         prints what arrived and the sound's dominant frequency and levels\n"
    "  --quiet                no line per frame\n"
    "  --help                 this text\n"
    "\n"
    "Output lines: \"pairing code: DDD DDD\" or \"already paired\", \"decision: allowed\" or\n"
    "\"decision: refused\", then with --stream \"format: ...\", \"displays: ...\", one\n"
    "\"frame: ...\" per frame and \"stats: ...\" at the end; with --audio one \"audio: ...\" line.\n"
    "\n"
    "Exit codes:\n"
    "  0  paired (or let in) and, with --stream, the frames arrived\n"
    "  1  local failure (identity file, socket)\n"
    "  2  wrong command line\n"
    "  3  no answer from the host\n"
    "  4  the host could not be trusted (its nonce broke its commitment, or its keys are unusable)\n"
    "  5  pairing refused (declined by the user, or the device is outside the local network)\n"
    "  6  no pairing decision in time\n"
    "  7  the stream did not start, or fewer frames than asked arrived in time\n"
    "  8  the host ended the session (Goodbye) while streaming\n"
    "  9  with --audio: no audio packet arrived\n";

// Defaults hold for every option that is not given. The port and identity have no usable default:
// an unset port or an empty identity makes parse complain.
struct Options {
    std::string host = "127.0.0.1";
    std::optional<std::uint16_t> port;
    std::string identity;
    std::string name = "sv-test-client";
    std::uint32_t timeout_s = 5;
    std::uint32_t decision_timeout_s = 60;
    bool stream = false;
    std::uint32_t seconds = 5;
    std::uint32_t frames = 1;
    std::uint16_t width = 1280;
    std::uint16_t height = 720;
    std::uint32_t max_bitrate = 20000;
    bool quiet = false;
    // Its presence selects the audio run, which takes precedence over stream.
    std::optional<std::uint32_t> audio_seconds;
};

// Accepts a whole decimal number from 0 to max and leaves out untouched on failure. With max
// 65535, "70000" is too large, "12x" stops before the end of the text, and "-1" and an empty text
// do not parse, so all four are refused.
template <class T>
bool parse_number(std::string_view text, T& out, T max) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v > max) return false;
    out = static_cast<T>(v);
    return true;
}

// Empty on success, else the complaint.
std::string parse(int argc, char** argv, Options& o, bool& help) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Takes the following argument as the option's value. It advances the loop's own i, so the
        // value is not looked at again as an option.
        auto value = [&](std::string_view& v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string_view v;
        if (a == "--help" || a == "-h") {
            // Parsing goes on after this, so a later bad argument still yields a complaint; main
            // looks at help first and prints the usage anyway. A bad argument before --help
            // returns before the flag is set.
            help = true;
        } else if (a == "--stream") {
            o.stream = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--host" || a == "--port" || a == "--identity" || a == "--name" || a == "--timeout" ||
                   a == "--decision-timeout" || a == "--seconds" || a == "--frames" || a == "--width" ||
                   a == "--height" || a == "--max-bitrate" || a == "--audio") {
            if (!value(v)) return std::string(a) + " needs a value";
            bool ok = true;
            std::uint16_t port = 0;
            if (a == "--host")
                o.host = v;
            else if (a == "--port") {
                // Zero parses as a number but is no port to send to, so it is refused here. The
                // separate variable is needed because o.port is an optional.
                ok = parse_number<std::uint16_t>(v, port, 65535) && port != 0;
                o.port = port;
            } else if (a == "--identity")
                o.identity = v;
            else if (a == "--name")
                o.name = v;
            else if (a == "--timeout")
                ok = parse_number<std::uint32_t>(v, o.timeout_s, 3600);
            else if (a == "--decision-timeout")
                ok = parse_number<std::uint32_t>(v, o.decision_timeout_s, 3600);
            else if (a == "--seconds")
                ok = parse_number<std::uint32_t>(v, o.seconds, 3600);
            else if (a == "--frames")
                ok = parse_number<std::uint32_t>(v, o.frames, 1'000'000);
            else if (a == "--width")
                ok = parse_number<std::uint16_t>(v, o.width, 65535);
            else if (a == "--height")
                ok = parse_number<std::uint16_t>(v, o.height, 65535);
            else if (a == "--max-bitrate")
                ok = parse_number<std::uint32_t>(v, o.max_bitrate, 1'000'000);
            else if (a == "--audio") {
                std::uint32_t seconds = 0;
                // Zero seconds is refused, unlike for --seconds, where zero parses and leaves no
                // time to wait.
                ok = parse_number<std::uint32_t>(v, seconds, 3600) && seconds > 0;
                o.audio_seconds = seconds;
            }
            if (!ok) return "bad value for " + std::string(a) + ": " + std::string(v);
        } else {
            return "unknown argument: " + std::string(a);
        }
    }
    // Help needs no port or identity, so the checks for required options come after it.
    if (help) return {};
    if (!o.port) return "--port is required";
    if (o.identity.empty()) return "--identity is required";
    return {};
}

// Puts all displays on one line, such as: current 2; 1 "Left" 1920x1080; 2 "Right" 1280x720.
std::string describe(const proto::DisplayList& list) {
    std::string out = "current " + std::to_string(list.current_display_id);
    for (const auto& d : list.displays)
        out += "; " + std::to_string(d.id) + " \"" + d.name + "\" " + std::to_string(d.width) + "x" +
               std::to_string(d.height);
    return out;
}

StreamOptions stream_options(const Options& o) {
    StreamOptions so;
    so.screen_width = o.width;
    so.screen_height = o.height;
    so.max_bitrate_kbps = o.max_bitrate;
    return so;
}

// Requests a stream, waits for its format, then counts frames until enough have arrived, the time
// is up or the host says goodbye. Returns the process exit code.
int stream(TestClient& client, const Options& o) {
    client.request_stream(stream_options(o));
    // One deadline covers the format, the display list and the frames. If the format takes 2 of 5
    // seconds, about 3 remain for the rest.
    const auto deadline = Clock::now() + std::chrono::seconds(o.seconds);
    // Never negative, so it can be passed on as a timeout. The cast cuts off fractions, so less
    // than one millisecond counts as no time left.
    auto left = [&] {
        auto d = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        return std::max(d, milliseconds(0));
    };

    auto format = client.wait_for<proto::StreamFormat>(left());
    if (!format) {
        std::printf("stream: no StreamFormat from the host\n");
        return EXIT_STREAM;
    }
    std::printf("format: %ux%u chroma %u bitrate %u kbps\n", format->width, format->height, format->chroma_format,
                format->bitrate_kbps);
    // The display list is only printed; when none comes within half a second the run goes on.
    if (auto list = client.wait_for<proto::DisplayList>(milliseconds(500)))
        std::printf("displays: %s\n", describe(*list).c_str());

    std::uint64_t frames = 0;
    while (left() > milliseconds(0)) {
        // Waiting in slices of at most 100 ms lets the loop notice a Goodbye soon, even when no
        // frames arrive.
        for (const auto& f : client.wait_frames(1, std::min(left(), milliseconds(100)))) {
            frames += 1;
            if (!o.quiet)
                std::printf("frame: %u keyframe %d bytes %zu nal %zu parameter-sets %zu recovered %u resent %u%s\n",
                            f.frame_number, f.keyframe ? 1 : 0, f.frame_data.size(), f.nal_units.size(),
                            f.parameter_sets.size(), f.recovered_by_parity, f.resent_used,
                            f.well_formed ? "" : " malformed");
        }
        if (client.received_count(sv::testclient::code_of<proto::Goodbye>()) > 0) break;
        // Checked after the whole batch, so the final count may exceed the number asked for. With
        // --frames 0 the loop ends after one wait and the run succeeds.
        if (frames >= o.frames) break;
    }
    auto s = client.video_stats();
    std::printf("stats: frames %llu keyframes %llu recovered-by-parity %llu resent-received %llu abandoned %llu\n",
                static_cast<unsigned long long>(s.frames_complete),
                static_cast<unsigned long long>(s.keyframes_complete),
                static_cast<unsigned long long>(s.fragments_recovered_by_parity),
                static_cast<unsigned long long>(s.resent_fragments_received),
                static_cast<unsigned long long>(s.frames_abandoned));
    // A Goodbye from the host decides the exit code even when enough frames arrived. The client
    // sends its own goodbye only when the host has not ended the session.
    if (client.received_count(sv::testclient::code_of<proto::Goodbye>()) > 0) {
        std::printf("host said goodbye\n");
        return EXIT_HOST_ENDED;
    }
    client.goodbye();
    return frames >= o.frames ? EXIT_OK : EXIT_STREAM;
}

// The frequency between 50 Hz and 8 kHz (10 Hz steps) that carries the most of the channel.
unsigned dominant_frequency(std::span<const float> samples, std::size_t channel) {
    // Stays 0 when no step has an amplitude above zero, as with no sound at all.
    unsigned best = 0;
    double level = 0.0;
    // Tries 50, 60 and so on up to 8000, which is 796 steps. The answer is therefore a multiple of
    // 10: a 444 Hz tone cannot be reported exactly. On a tie the lower frequency stays.
    for (unsigned f = 50; f <= 8000; f += 10) {
        const double a = sv::audio::tone_amplitude(samples, channel, f);
        if (a > level) {
            level = a;
            best = f;
        }
    }
    return best;
}

// Audio is switched on only after the stream's format has arrived, and off again before the
// samples and statistics are fetched for the summary line.
int listen_audio(TestClient& client, const Options& o) {
    client.request_stream(stream_options(o));
    // This wait is fixed at 5 seconds; --seconds has no part in the audio run.
    if (!client.wait_for<proto::StreamFormat>(std::chrono::seconds(5))) {
        std::printf("stream: no StreamFormat from the host\n");
        return EXIT_STREAM;
    }
    // The facts are only printed, so a host that sends none is no failure.
    auto facts = client.wait_for<proto::HostFacts>(milliseconds(500));
    if (facts && facts->tail)
        std::printf("host features: 0x%04x\n", static_cast<unsigned>(facts->tail->capability_flags.value_or(0)));
    client.enable_audio(true);
    std::vector<ReceivedAudioPacket> packets;
    // The listening time starts after the setup waits, so they do not shorten it.
    const auto deadline = Clock::now() + std::chrono::seconds(*o.audio_seconds);
    while (Clock::now() < deadline) {
        // The large packet count is meant not to be reached, so that the time limit ends the wait.
        // The outer loop covers a wait that returns early.
        auto got =
            client.wait_audio_packets(1000000, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        packets.insert(packets.end(), got.begin(), got.end());
    }
    client.enable_audio(false);
    const auto samples = client.take_audio_samples();
    const auto s = client.audio_stats();
    double span_ms = 0.0;
    // A span needs two arrivals. With fewer it stays 0.0, and front() and back() are not called on
    // an empty vector.
    if (packets.size() > 1)
        span_ms = std::chrono::duration<double, std::milli>(packets.back().arrived - packets.front().arrived).count();
    const std::span<const float> all(samples);
    // Past the decoder's first frames.
    const auto steady = all.size() > 2 * 4800 ? all.subspan(2 * 4800) : all;
    std::printf(
        "audio: packets %llu first %u last %u lost %llu late %llu span-ms %.1f dominant %u %u Hz peak %.4f %.4f\n",
        static_cast<unsigned long long>(s.packets), s.first_sequence.value_or(0), s.last_sequence.value_or(0),
        static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.late), span_ms,
        dominant_frequency(steady, 0), dominant_frequency(steady, 1), sv::audio::channel_peak(steady, 0),
        sv::audio::channel_peak(steady, 1));
    client.goodbye();
    // Success depends on packets alone: a silent recording still exits with 0, and its peak levels
    // show the silence.
    return s.packets > 0 ? EXIT_OK : EXIT_NO_AUDIO;
}

// Goes through address, identity, socket, handshake and pairing decision in that order, and the
// first step that fails sets the exit code. The audio or stream run starts only after the host has
// allowed the device.
int run(const Options& o) {
    auto host = SocketAddress::parse(o.host, *o.port);
    // Names such as localhost do not parse, since only numeric addresses are accepted. This is
    // checked before the identity file is touched, so a wrong address creates no key.
    if (!host || !host->is_loopback()) {
        std::fprintf(stderr, "sv-test-client: --host must be a numeric loopback address\n");
        return EXIT_USAGE;
    }
    std::string error;
    auto identity = load_or_create_identity(o.identity, &error);
    if (!identity) {
        std::fprintf(stderr, "sv-test-client: %s\n", error.c_str());
        return EXIT_LOCAL;
    }
    ClientConfig config;
    config.device_name = o.name;
    // The identity is moved into the client and must not be used here afterwards.
    auto client = TestClient::open(*host, std::move(*identity), config, &error);
    if (!client) {
        std::fprintf(stderr, "sv-test-client: %s\n", error.c_str());
        return EXIT_LOCAL;
    }
    std::printf("client: %s to %s as \"%s\"\n", client->local_address().to_string().c_str(), host->to_string().c_str(),
                o.name.c_str());
    std::fflush(stdout);

    auto hs = client->handshake(std::chrono::seconds(o.timeout_s));
    if (hs.state == ClientState::failed || !hs.ok()) {
        // Tells silence from a failed check by the failure text. Both strings must match the
        // client's wording exactly: if one were reworded there, a host that does not answer would
        // be reported as untrusted.
        bool untrusted =
            hs.state == ClientState::failed && hs.failure != "no answer from the host" && hs.failure != "timed out";
        std::printf("handshake: %s\n", hs.failure.c_str());
        return untrusted ? EXIT_UNTRUSTED : EXIT_NO_ANSWER;
    }
    if (hs.already_paired) std::printf("already paired\n");
    if (hs.pairing_code) std::printf("pairing code: %s\n", hs.pairing_code->c_str());
    // When stdout is a pipe or a file it is buffered in full. Without this flush a reader would
    // not see the pairing code while the user is being asked to decide.
    std::fflush(stdout);

    auto decision = client->wait_pairing_decision(std::chrono::seconds(o.decision_timeout_s));
    // An empty result means no decision came in time; a present false means refusal. The two have
    // different exit codes, so this test must come before the value is read.
    if (!decision) {
        std::printf("decision: none\n");
        return EXIT_NO_DECISION;
    }
    std::printf("decision: %s\n", *decision ? "allowed" : "refused");
    std::fflush(stdout);
    if (!*decision) return EXIT_REFUSED;
    // The host keeps a newly allowed device once a sealed message from it arrived.
    client->ping_pong(milliseconds(1000));
    // When both --audio and --stream are given, only the audio run takes place.
    if (o.audio_seconds) {
        int rc = listen_audio(*client, o);
        std::fflush(stdout);
        return rc;
    }
    // Without --stream the run was for pairing alone, and that has succeeded by now.
    if (!o.stream) return EXIT_OK;
    int rc = stream(*client, o);
    std::fflush(stdout);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool help = false;
    std::string complaint = parse(argc, argv, o, help);
    // Tested before the complaint, so asked-for help goes to stdout with exit code 0, while a
    // wrong command line prints the same text to stderr and exits with 2.
    if (help) {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (!complaint.empty()) {
        std::fprintf(stderr, "sv-test-client: %s\n%s", complaint.c_str(), USAGE);
        return EXIT_USAGE;
    }
    return run(o);
}
