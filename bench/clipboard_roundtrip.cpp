// A clipboard text's and a clipboard image's round trip through the real pieces, in one
// process over loopback, the server on its sockets and the test client.
//
// Text: the client sends 262,144 bytes as clipboard chunks to the server, whose clipboard
// sink is the program's writer thread over the simulated clipboard (client to clipboard:
// until the writer has placed it); then the PC side reads that clipboard as the reader does
// after its fixed 120 ms wait (left out here), pushes the text through the handle and the
// client reassembles it (clipboard to client). Beside them: the same bytes as bare datagrams
// from one loopback socket to another.
//
// Image: a 4K screenshot-like PNG sent by the client as an in-memory transfer until the
// writer has placed it as "PNG" plus a bitmap (client to clipboard), against a bare libspng
// decode plus the same bytes as bare datagrams; then the picture as a bitmap alone on the PC
// clipboard, read (bitmap to PNG), offered as "Image.png" and received whole by the client
// (clipboard to client), against a bare encode at the clipboard's level and filter plus the
// same bytes as bare datagrams. Each leg's median, p95 and max over the rounds, and its
// ratio to the bare steps of the same rounds (medians).
//
//   bench-clipboard-roundtrip [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../apps/sorvala-host/tests/screenshot_fixture.hpp"
#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "clipboard/access.hpp"
#include "clipboard/images.hpp"
#include "clipboard/writer.hpp"
#include "png.hpp"
#include "png_bare.hpp"
#include "sv-host/handle.hpp"
#include "sv-testclient/client.hpp"
#include "sv-testclient/clipboard_peer.hpp"
#include "sv-testclient/udp.hpp"

namespace {

using namespace std::chrono_literals;
namespace host = sv::host;
namespace tc = sv::testclient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t TEXT_BYTES = 262'144;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void print_leg(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%-28s median %8.2f ms   p95 %8.2f ms   max %8.2f ms   (%zu rounds)\n", name, at(0.5), at(0.95),
                ms.back(), ms.size());
}

// The round's text: distinct per round, ASCII, exactly TEXT_BYTES long.
std::string text_of_round(int round) {
    std::string text;
    text.reserve(TEXT_BYTES + 64);
    for (int line = 0; text.size() < TEXT_BYTES; ++line)
        text += "round " + std::to_string(round) + " line " + std::to_string(line) + " of the clipboard text\n";
    text.resize(TEXT_BYTES);
    return text;
}

std::vector<std::uint8_t> clipboard_png() {
    if (!sorvala::open_clipboard(0)) return {};
    auto png =
        sorvala::get_clipboard_bytes(sv::platform::register_clipboard_format(u"PNG"), sorvala::CLIPBOARD_PNG_MAX_BYTES);
    sv::platform::close_clipboard();
    return png.value_or(std::vector<std::uint8_t>{});
}

std::optional<std::string> clipboard_text() {
    auto item = sorvala::read_clipboard();
    if (!item) return std::nullopt;
    if (auto* t = std::get_if<sv::transfer::ClipboardText>(&*item)) return t->text;
    return std::nullopt;
}

// `bytes` bytes in datagrams of `datagram` bytes from one loopback socket to another, until
// all arrived: what the network path alone costs.
std::optional<double> bare_loopback_ms(std::size_t bytes, std::size_t datagram) {
    auto receiver = tc::UdpSocket::bind(tc::SocketAddress::loopback_v4(0));
    auto sender = tc::UdpSocket::bind(tc::SocketAddress::loopback_v4(0));
    if (!receiver || !sender) return std::nullopt;
    const auto to = receiver->local_address();
    if (!to) return std::nullopt;
    std::vector<std::uint8_t> payload(datagram, 'x');
    std::vector<std::uint8_t> buffer(2048);
    const std::size_t count = (bytes + datagram - 1) / datagram;
    const auto start = Clock::now();
    std::size_t got = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sender->send_to(payload, *to);
        while (receiver->receive(buffer, 0ms)) ++got;
    }
    const auto until = start + 2s;
    while (got < count && Clock::now() < until)
        if (receiver->receive(buffer, 10ms)) ++got;
    if (got < count) return std::nullopt;
    return ms_between(start, Clock::now());
}

// A bare libspng decode to 8-bit RGBA, as the clipboard's writer decodes, into memory kept
// from round to round, so that the bare step measures the decode and not the first touch of
// a fresh 33 MB buffer (which on this kind of machine costs more than the decode itself).
std::optional<double> bare_decode_ms(const std::vector<std::uint8_t>& png, std::vector<std::uint8_t>& out) {
    const auto t0 = Clock::now();
    if (sorvala::bench::bare_decode_rgba(png, out) != 0) return std::nullopt;
    return ms_between(t0, Clock::now());
}

// A bare encode of the picture at the clipboard's level and filter.
double bare_encode_ms(const sorvala::RgbaImage& picture) {
    const auto t0 = Clock::now();
    const auto png =
        sorvala::encode_png_rgba(picture.pixels, picture.width, picture.height, sorvala::CLIPBOARD_PNG_ENCODING);
    const auto t1 = Clock::now();
    if (png.empty()) std::fprintf(stderr, "the bare encode failed\n");
    return ms_between(t0, t1);
}

double median_of(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0.0 : ms[ms.size() / 2];
}

// Puts the bitmap on the simulated clipboard as its only format, as programs that offer no
// PNG do.
// Another program's copy: opened with a window of its own, since a clipboard emptied without an
// owner takes no data.
bool place_bitmap_only(const std::vector<std::uint8_t>& dib) {
    static const sorvala::ClipboardWindow other_program = sorvala::create_clipboard_window();
    if (!sorvala::open_clipboard(other_program.window)) return false;
    const bool placed = sv::platform::empty_clipboard() && sorvala::set_clipboard_bytes(sv::platform::kCfDib, dib);
    sv::platform::close_clipboard();
    return placed;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    host::testing::Probe probe;
    auto identity = tc::ClientIdentity::generate();
    if (!identity) return std::fprintf(stderr, "no client identity\n"), 1;
    probe.paired.emplace(identity->public_key, "Clipboard bench");

    auto shared = std::make_shared<sv::transfer::ClipboardShared>(true);
    host::HostConfig config;
    config.is_local = host::is_local_network_address;
    config.identity = host::testing::make_identity();
    host::HostInterfaces io;
    io.capture = std::make_unique<host::testing::FakeCapture>(probe);
    io.video = std::make_unique<host::testing::FakeVideo>(probe);
    io.input = std::make_unique<host::testing::FakeInput>(probe);
    io.paired = std::make_unique<host::testing::FakeRegistry>(probe);
    io.downloads = std::make_unique<host::testing::RefusedDownloads>();
    io.keys = std::make_unique<host::SystemKeyProvider>();
    io.clipboard = sorvala::spawn_clipboard_writer(shared);
    auto started =
        host::start_host_server(host::new_host_server(std::move(config), std::move(io)), 0, host::host_clock_now);
    if (!started) return std::fprintf(stderr, "%s\n", started.error().text.c_str()), 1;
    auto& running = *started;

    int status = 0;
    {
        std::string error;
        tc::ClientConfig client_config;
        client_config.device_name = "Clipboard bench";
        client_config.send_reports = true;  // the session stays alive while the rounds run
        auto client =
            tc::TestClient::open(tc::SocketAddress::loopback_v4(running.port), *identity, client_config, &error);
        if (!client || client->handshake(5s).state != tc::ClientState::approved || !client->request_stream() ||
            !client->wait_for<sv::proto::HostFacts>(5s)) {
            std::fprintf(stderr, "no session: %s\n", error.c_str());
            status = 1;
        }
        tc::ClipboardPeer peer;
        std::vector<double> to_clipboard, to_client, bare;
        const sorvala::RgbaImage picture = sorvala::test::screenshot_like();
        const std::vector<std::uint8_t> picture_png = *sorvala::rgba_to_png(picture);
        const std::vector<std::uint8_t> picture_dib = *sorvala::rgba_to_dib(picture);
        std::vector<double> image_to_clipboard, image_to_client, bare_decode_and_send, bare_encode_and_send;
        // The image legs apart: the transfer, and the writer's or reader's conversions.
        std::vector<double> image_up_transfer, image_up_writer, image_down_reader, image_down_transfer;
        // The reader thread keeps its bitmap copy from one read to the next; so does this loop.
        sorvala::ClipboardReadBuffer reader_buffer;
        std::vector<std::uint8_t> bare_decoded;
        std::vector<double> bare_image_send;
        std::vector<std::uint32_t> images_received;
        int lost = 0;  // legs not complete within 10 s (the host resends its texts for 10 s)
        for (int round = 0; status == 0 && round < rounds; ++round) {
            const std::string text = text_of_round(round);
            const std::uint64_t target = shared->sequence.load() + 1;

            // Client to clipboard.
            auto t0 = Clock::now();
            for (const auto& c : peer.start_text(static_cast<std::uint32_t>(round + 1), text, {}, t0)) client->send(c);
            bool placed = false;
            const auto until = t0 + 10s;
            while (!placed && Clock::now() < until) {
                for (const auto& c : peer.due_resends(Clock::now())) client->send(c);
                if (auto ack = client->wait_for<sv::proto::ClipboardAck>(1ms)) peer.on_ack(ack->item_id);
                placed = shared->sequence.load() >= target && shared->wait_applied(target, 1ms);
            }
            auto t1 = Clock::now();
            if (!placed || clipboard_text() != text) {
                std::fprintf(stderr, "round %d: the client's text did not reach the clipboard in 10 s\n", round);
                ++lost;
            } else {
                to_clipboard.push_back(ms_between(t0, t1));
            }
            // Its acknowledgement, so that its resends stop before the other leg.
            const auto ack_until = Clock::now() + 5s;
            while (!peer.acknowledged(static_cast<std::uint32_t>(round + 1)) && Clock::now() < ack_until) {
                for (const auto& c : peer.due_resends(Clock::now())) client->send(c);
                if (auto ack = client->wait_for<sv::proto::ClipboardAck>(5ms)) peer.on_ack(ack->item_id);
            }

            // Clipboard to client: a new text on the PC clipboard, read, sent, reassembled.
            const std::string back = text_of_round(rounds + round);
            if (!sorvala::write_clipboard_item(sorvala::create_clipboard_window(), sv::transfer::ClipboardText{back})) {
                std::fprintf(stderr, "round %d: the clipboard could not be written\n", round);
                status = 1;
                break;
            }
            t0 = Clock::now();
            auto read = clipboard_text();
            if (read) running.handle->send_clipboard_text(std::move(*read));
            std::optional<std::string> arrived;
            while (read && !arrived && Clock::now() < t0 + 10s) {
                auto chunk = client->wait_for<sv::proto::ClipboardChunk>(5ms);
                if (!chunk) continue;
                if (auto ack = peer.on_chunk(*chunk)) client->send(*ack);
                for (auto& [id, t] : peer.take_texts())
                    if (t == back) arrived = std::move(t);
            }
            t1 = Clock::now();
            if (!read) {
                std::fprintf(stderr, "round %d: the clipboard could not be read\n", round);
                status = 1;
                break;
            }
            if (!arrived) {
                std::fprintf(stderr, "round %d: the PC text did not reach the client in 10 s\n", round);
                ++lost;
            } else {
                to_client.push_back(ms_between(t0, t1));
            }
            if (auto b = bare_loopback_ms(TEXT_BYTES, 1000)) bare.push_back(*b);

            // Image, client to clipboard: until the writer has placed "PNG" and the bitmap.
            const std::uint64_t image_target = shared->sequence.load() + 1;
            t0 = Clock::now();
            const auto image_id = client->send_file("photo.png", picture_png, sv::proto::FileOfferKind::InMemory);
            // The transfer ends when the client hears the host's last acknowledgement; the
            // writer's decode and placement follow.
            const auto image_sent = client->wait_file_sent(image_id, 20s);
            const auto transferred = Clock::now();
            placed = false;
            while (!placed && Clock::now() < t0 + 20s)
                placed = shared->sequence.load() >= image_target && shared->wait_applied(image_target, 1ms);
            t1 = Clock::now();
            if (!placed || !image_sent || image_sent->state != tc::SendState::done || clipboard_png() != picture_png) {
                std::fprintf(stderr, "round %d: the client's image did not reach the clipboard in 20 s\n", round);
                ++lost;
            } else {
                image_to_clipboard.push_back(ms_between(t0, t1));
                image_up_transfer.push_back(ms_between(t0, transferred));
                image_up_writer.push_back(ms_between(transferred, t1));
            }
            if (auto d = bare_decode_ms(picture_png, bare_decoded))
                if (auto b = bare_loopback_ms(picture_png.size(), 1100)) {
                    bare_decode_and_send.push_back(*d + *b);
                    bare_image_send.push_back(*b);
                }

            // Image, clipboard to client: the picture as a bitmap alone, read into a PNG,
            // offered and received whole.
            if (!place_bitmap_only(picture_dib)) {
                std::fprintf(stderr, "round %d: the bitmap could not be placed\n", round);
                status = 1;
                break;
            }
            t0 = Clock::now();
            auto copied = sorvala::read_clipboard(reader_buffer);
            const auto read_at = Clock::now();
            auto* image = copied ? std::get_if<sv::transfer::ClipboardImage>(&*copied) : nullptr;
            if (!image) {
                std::fprintf(stderr, "round %d: the bitmap could not be read\n", round);
                status = 1;
                break;
            }
            const std::vector<std::uint8_t> offered = image->png;
            running.handle->send_clipboard_image(std::move(image->png));
            sv::proto::Bytes got;
            const auto received = client->wait_file_received(images_received, 20s, &got);
            t1 = Clock::now();
            if (received) images_received.push_back(received->id);
            if (!received || received->state != tc::ReceiveState::done || got != offered) {
                std::fprintf(stderr, "round %d: the PC image did not reach the client in 20 s\n", round);
                ++lost;
            } else {
                image_to_client.push_back(ms_between(t0, t1));
                image_down_reader.push_back(ms_between(t0, read_at));
                image_down_transfer.push_back(ms_between(read_at, t1));
            }
            if (auto b = bare_loopback_ms(offered.size(), 1100))
                bare_encode_and_send.push_back(bare_encode_ms(picture) + *b);
            while (running.events.try_receive()) {}
        }
        if (status == 0) {
            std::printf("clipboard text of %zu bytes, %zu chunks; %d legs lost (text and image)\n", TEXT_BYTES,
                        (TEXT_BYTES + 999) / 1000, lost);
            if (!to_clipboard.empty()) print_leg("client to clipboard", to_clipboard);
            if (!to_client.empty()) print_leg("clipboard to client", to_client);
            if (!bare.empty()) print_leg("bare loopback, same bytes", bare);
            std::printf("4K screenshot-like image: PNG of %zu bytes, bitmap of %zu bytes\n", picture_png.size(),
                        picture_dib.size());
            if (!image_to_clipboard.empty()) {
                print_leg("image client to clipboard", image_to_clipboard);
                print_leg("  of which the transfer", image_up_transfer);
                print_leg("  of which the writer", image_up_writer);
            }
            if (!bare_image_send.empty()) print_leg("bare loopback, PNG bytes", bare_image_send);
            if (!bare_decode_and_send.empty()) print_leg("bare decode + loopback", bare_decode_and_send);
            if (!image_to_client.empty()) {
                print_leg("image clipboard to client", image_to_client);
                print_leg("  of which the reader", image_down_reader);
                print_leg("  of which the transfer", image_down_transfer);
            }
            if (!bare_encode_and_send.empty()) print_leg("bare encode + loopback", bare_encode_and_send);
            if (!image_to_clipboard.empty() && !bare_decode_and_send.empty())
                std::printf("image client to clipboard / bare: %.2f (median over median)\n",
                            median_of(image_to_clipboard) / median_of(bare_decode_and_send));
            if (!image_to_client.empty() && !bare_encode_and_send.empty())
                std::printf("image clipboard to client / bare: %.2f (median over median)\n",
                            median_of(image_to_client) / median_of(bare_encode_and_send));
        }
        if (client) client->goodbye();
    }
    running.handle->stop().store(true);
    for (auto& t : running.threads) t.join();
    return status;
}
