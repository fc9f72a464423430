// Fake interfaces that record what the server asks of them, a server built on them, and a
// client peer made from the protocol and crypto libraries (hello, nonce, commitment check,
// sealing and opening). Used by the tests and by the datagram fuzzer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sv-crypto/hash.hpp"
#include "sv-crypto/keys.hpp"
#include "sv-crypto/seal.hpp"
#include "sv-proto/handshake.hpp"
#include "sv-proto/wire.hpp"
#include "sv-host/server.hpp"
#include "stage.hpp"

namespace sv::host::testing {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- fakes

// The encoded frame the test encoders make: NAL units of at most 4000 bytes with 4-byte
// lengths, `payload_bytes` in all, whose content follows from the frame number; parameter
// sets on keyframes. Two frames of different numbers never share their bytes.
inline proto::DeliveredFrame test_encoded_frame(std::uint32_t number, bool keyframe, std::uint64_t pts_us,
                                                std::uint64_t generation, std::size_t payload_bytes) {
    proto::DeliveredFrame f;
    f.frame_number = number;
    f.keyframe = keyframe;
    f.timestamp_us = pts_us;
    f.generation = generation;
    if (keyframe) f.parameter_sets = {Bytes(24, 0x40), Bytes(12, 0x42), Bytes(8, 0x44)};
    // Seeding from the frame number makes the content repeatable, so a test can rebuild a frame
    // and compare. The multiplier is odd, so different numbers give different seeds, and the added
    // one keeps frame 0 from starting at zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (number + 1);
    f.payload.reserve(payload_bytes);
    // Each unit needs four bytes of length and at least one of content, hence the five. Asked for
    // 5000 bytes, the loop writes 4 + 4000, then 4 + 992. A tail of one to four bytes is left off:
    // 4006 gives a payload of 4004.
    while (f.payload.size() + 5 <= payload_bytes) {
        // The loop condition guarantees at least five bytes of room here, so the unsigned
        // subtraction cannot wrap and the unit is never empty.
        const std::size_t nal = std::min<std::size_t>(4000, payload_bytes - f.payload.size() - 4);
        proto::put_u32_be(f.payload, static_cast<std::uint32_t>(nal));
        for (std::size_t i = 0; i < nal; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            f.payload.push_back(static_cast<std::uint8_t>(state >> 56));
        }
    }
    return f;
}

// The one place where a test scripts the fakes and reads back what they were asked. The fakes keep
// plain references to it, and an encoder writes to it even from its destructor, so it must outlive
// the server and every encoder made from it.
struct Probe {
    // clipboard sink: (an image, the bytes) in the order written
    struct ClipboardWrite {
        bool image = false;
        Bytes bytes;
    };
    std::vector<ClipboardWrite> clipboard_writes;
    // capture
    std::vector<proto::DisplayInfo> displays{{"Main", 7, 1920, 1080}, {"Side", 9, 1280, 1024}};
    std::string capture_error;  // non-empty: start fails with it
    // Holds only the starts that succeeded; one that fails with capture_error leaves no entry.
    std::vector<capture::CaptureRequest> capture_starts;
    int capture_stops = 0;
    // video backend
    std::vector<proto::Choice> choices{proto::Choice::yuv420()};
    std::optional<capture::CaptureLimit> limit;
    std::uint64_t split_answer = 1;
    std::string spawn_error;  // non-empty: spawn fails with it
    std::vector<capture::EncoderSpawnRequest> spawns;
    // Raised by the encoder's constructor and lowered by its destructor, so it shows whether a
    // replaced encoder was really released: two while the old one is still held, one after.
    int encoders_alive = 0;
    // encoder handles (all of them)
    struct Submission {
        std::uint64_t generation;
        std::uint32_t width, height;
        std::uint64_t time_ns;
        std::uint8_t mode;
    };
    std::vector<Submission> submissions;
    // When false, submit_frame answers NotTaken, records nothing and uses up no frame number.
    bool take_frames = true;
    // The frames the encoders took and have not encoded yet (see encode_pending of the harness).
    struct Job {
        std::uint64_t generation;
        std::uint32_t frame_number;
        bool keyframe;
        std::uint64_t time_ns;
    };
    // submit_frame only appends here. Whoever encodes the jobs has to remove them, or they are
    // encoded again.
    std::vector<Job> to_encode;
    std::size_t delta_bytes = 5000;  // payload of an encoded delta frame
    std::size_t key_bytes = 20000;   // payload of an encoded keyframe
    std::vector<std::uint32_t> bitrates;
    std::vector<std::uint32_t> fps_changes;
    std::vector<std::uint32_t> feedback;
    // input
    bool input_allowed = true;
    std::vector<proto::InputEvent> input_events;
    // Filled by handle_event and by display_geometry alike, so an index here matches the same
    // index in input_events only while display_geometry has not been called.
    std::vector<DisplayGeometry> geometries;
    int release_all = 0;
    int pastes = 0;
    // registry
    std::map<Array32, std::string> paired;
    // One entry per call to add, even for a key that is already paired; `paired` holds the
    // resulting state.
    std::vector<std::pair<Array32, std::string>> adds;
    std::vector<Array32> removes;
    // audio
    std::vector<bool> audio_switches;
};

class FakeCapture final : public capture::CaptureSource {
public:
    explicit FakeCapture(Probe& p) : p_(p) {}
    std::vector<proto::DisplayInfo> displays() override { return p_.displays; }
    capture::StartResult start(const capture::CaptureRequest& r) override {
        if (!p_.capture_error.empty()) return capture::StartResult::failure(p_.capture_error);
        p_.capture_starts.push_back(r);
        return capture::StartResult::success();
    }
    // Counts calls, whether or not a capture was started, so it may exceed the number of starts.
    void stop() override { ++p_.capture_stops; }

private:
    Probe& p_;
};

class FakeEncoder final : public capture::EncoderHandle {
public:
    // Frame numbering continues from the number in the request, so a replacement encoder can carry
    // on where the last one ended.
    FakeEncoder(Probe& p, const capture::EncoderSpawnRequest& r)
        : p_(p), generation_(r.generation), next_(r.first_frame_number) {
        ++p_.encoders_alive;
    }
    ~FakeEncoder() override { --p_.encoders_alive; }
    capture::SubmitOutcome submit_frame(const capture::CaptureFrame&, std::uint32_t w, std::uint32_t h, std::uint64_t t,
                                        std::uint8_t mode) override {
        if (!p_.take_frames) return capture::SubmitOutcome::NotTaken;
        p_.submissions.push_back({generation_, w, h, t, mode});
        // Any mode other than SUBMIT_NORMAL makes the frame a keyframe. The job takes the current
        // number before it is advanced: with a first number of 10, two frames taken become 10 and
        // 11, and the next would be 12.
        p_.to_encode.push_back({generation_, next_, mode != capture::SUBMIT_NORMAL, t});
        ++next_;
        return capture::SubmitOutcome::Taken;
    }
    void set_bitrate(std::uint32_t kbps) override { p_.bitrates.push_back(kbps); }
    void set_fps(std::uint32_t fps) override { p_.fps_changes.push_back(fps); }
    void frame_feedback(std::uint32_t v) override { p_.feedback.push_back(v); }
    // The number the next taken frame will get, so it changes with each frame taken and is no
    // fixed identity of the encoder.
    std::uint32_t handle_value() const override { return next_; }

private:
    Probe& p_;
    std::uint64_t generation_;
    std::uint32_t next_;
};

class FakeVideo final : public capture::VideoBackend {
public:
    explicit FakeVideo(Probe& p) : p_(p) {}
    std::vector<proto::Choice> supported_choices() override { return p_.choices; }
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return p_.split_answer; }
    std::optional<capture::CaptureLimit> capture_limit() override { return p_.limit; }
    capture::SpawnResult spawn_encoder(const capture::EncoderSpawnRequest& r) override {
        // The failure is returned before anything is recorded, so `spawns` lists just the requests
        // that got an encoder.
        if (!p_.spawn_error.empty()) return capture::SpawnResult::failure(p_.spawn_error);
        p_.spawns.push_back(r);
        return capture::SpawnResult::success(std::make_unique<FakeEncoder>(p_, r));
    }

private:
    Probe& p_;
};

class FakeInput final : public InputSink {
public:
    explicit FakeInput(Probe& p) : p_(p) {}
    bool input_allowed() override { return p_.input_allowed; }
    void handle_event(const proto::InputEvent& e, const DisplayGeometry& g) override {
        p_.input_events.push_back(e);
        p_.geometries.push_back(g);
    }
    void paste() override { ++p_.pastes; }
    void release_all() override { ++p_.release_all; }
    void display_geometry(const DisplayGeometry& g) override { p_.geometries.push_back(g); }

private:
    Probe& p_;
};

class FakeRegistry final : public PairedDeviceRegistry {
public:
    explicit FakeRegistry(Probe& p) : p_(p) {}
    bool is_paired(const Array32& k) override { return p_.paired.count(k) != 0; }
    std::optional<std::string> name_of(const Array32& k) override {
        auto it = p_.paired.find(k);
        if (it == p_.paired.end()) return std::nullopt;
        return it->second;
    }
    // emplace leaves an existing entry as it is: adding a paired key under a new name shows in
    // `adds`, but name_of still gives the old name.
    void add(const Array32& k, const std::string& n) override {
        p_.adds.emplace_back(k, n);
        p_.paired.emplace(k, n);
    }
    // The call is recorded even when the key was not paired, in which case the erase does nothing.
    void remove(const Array32& k) override {
        p_.removes.push_back(k);
        p_.paired.erase(k);
    }

private:
    Probe& p_;
};

// Claims to have room but refuses at begin, so a file offer passes the room check and fails at the
// step after it.
class FakeDownloads final : public DownloadSink {
public:
    bool has_room(std::uint64_t) override { return true; }
    bool begin(std::uint32_t, const std::string&, std::uint8_t, std::uint64_t) override { return false; }
    bool write_at(std::uint32_t, std::uint64_t, ByteView) override { return false; }
    std::pair<bool, std::uint64_t> finish(std::uint32_t) override { return {false, 0}; }
    void discard(std::uint32_t) override {}
    std::optional<std::string> finished_path(std::uint32_t) override { return std::nullopt; }
};

// What a MemoryDownloads was asked, and the files it holds (open ones by id, finished ones
// by the path it gave).
struct DownloadLog {
    std::map<std::uint32_t, std::pair<std::string, Bytes>> open;
    std::map<std::string, Bytes> finished;
    // Entries are made by finish and stay, so a path can still be asked for after the file has
    // left `open`.
    std::map<std::uint32_t, std::string> paths;
    std::vector<std::uint32_t> begun, discarded;
    // Looked up at every write, so a test can set it midway and make a transfer fail after some
    // chunks have been stored.
    bool refuse_writes = false;
    bool no_paths = false;  // finished_path gives none
};

class MemoryDownloads final : public DownloadSink {
public:
    // The log is shared because the server owns this sink: the test keeps its own pointer and can
    // read the files even after the server is gone.
    explicit MemoryDownloads(std::shared_ptr<DownloadLog> log) : log_(std::move(log)) {}
    bool has_room(std::uint64_t) override { return true; }
    bool begin(std::uint32_t id, const std::string& name, std::uint8_t, std::uint64_t) override {
        log_->begun.push_back(id);
        // Beginning an id that is still open replaces the file and drops the bytes written so far.
        log_->open[id] = {name, {}};
        return true;
    }
    bool write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes) override {
        auto it = log_->open.find(id);
        if (log_->refuse_writes || it == log_->open.end()) return false;
        Bytes& b = it->second.second;
        // The file only grows, so chunks may come in any order and a gap reads as zeros until
        // filled. Three bytes at offset 4 of an empty file make it seven long; four bytes at
        // offset 0 then fill the front without a resize.
        if (b.size() < offset + bytes.size()) b.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
        return true;
    }
    std::pair<bool, std::uint64_t> finish(std::uint32_t id) override {
        auto it = log_->open.find(id);
        if (it == log_->open.end()) return {false, 0};
        const std::string path = "/downloads/" + it->second.first;
        // The size is read before the bytes are moved out, and the entry is erased last because
        // the iterator is used until then. A second file of the same name replaces the first in
        // `finished`.
        const std::uint64_t size = it->second.second.size();
        log_->finished[path] = std::move(it->second.second);
        log_->paths[id] = path;
        log_->open.erase(it);
        return {true, size};
    }
    void discard(std::uint32_t id) override {
        log_->discarded.push_back(id);
        // Only an open file is dropped. Finished files and their paths stay, and an unknown id is
        // still recorded above.
        log_->open.erase(id);
    }
    std::optional<std::string> finished_path(std::uint32_t id) override {
        auto it = log_->paths.find(id);
        if (log_->no_paths || it == log_->paths.end()) return std::nullopt;
        return it->second;
    }

private:
    std::shared_ptr<DownloadLog> log_;
};

class FakeAudio final : public AudioControl {
public:
    explicit FakeAudio(Probe& p) : p_(p) {}
    void set_enabled(bool on) override { p_.audio_switches.push_back(on); }

private:
    Probe& p_;
};

// Records what the server hands to the PC clipboard.
class RecordingClipboard final : public ClipboardSink {
public:
    explicit RecordingClipboard(Probe& p) : p_(p) {}
    // The bytes are copied because the view does not own them and the record is read after the
    // call.
    void set_text(ByteView b) override { p_.clipboard_writes.push_back({false, Bytes(b.begin(), b.end())}); }
    void set_image(ByteView b) override { p_.clipboard_writes.push_back({true, Bytes(b.begin(), b.end())}); }

private:
    Probe& p_;
};

struct HarnessOptions {
    std::uint16_t capability_flags = CAPABILITY_INPUT | CAPABILITY_CLIENT_FLAG;
    bool with_audio = true;
    bool with_clipboard = true;
    // Received files kept in memory here; without it every file is refused.
    std::shared_ptr<DownloadLog> downloads;
};

inline HostIdentity make_identity() {
    crypto::KeyPair pair = crypto::generate_key_pair();
    return HostIdentity{pair.secret, pair.public_key};
}

// The probe must outlive the returned server, whose fakes refer to it. Each call makes a new
// identity, so two servers never stand for the same host to a client.
inline std::unique_ptr<HostServer> make_server(Probe& probe, const HarnessOptions& options = {}) {
    HostConfig config;
    config.wake_macs = {MacAddress{2, 0x53, 0x56, 0, 0, 1}};
    // The library's own address check, not a fake: the address given to a TestPeer decides whether
    // it counts as local.
    config.is_local = is_local_network_address;
    config.identity = make_identity();
    config.capability_flags = options.capability_flags;
    HostInterfaces io;
    io.capture = std::make_unique<FakeCapture>(probe);
    io.video = std::make_unique<FakeVideo>(probe);
    io.input = std::make_unique<FakeInput>(probe);
    io.paired = std::make_unique<FakeRegistry>(probe);
    if (options.downloads)
        io.downloads = std::make_unique<MemoryDownloads>(options.downloads);
    else
        io.downloads = std::make_unique<FakeDownloads>();
    io.keys = std::make_unique<SystemKeyProvider>();
    // Without the option the pointer stays null and the server runs with no clipboard sink; audio
    // below works the same way.
    if (options.with_clipboard) io.clipboard = std::make_unique<RecordingClipboard>(probe);
    if (options.with_audio) io.audio = std::make_unique<FakeAudio>(probe);
    return new_host_server(std::move(config), std::move(io));
}

// ---------------------------------------------------------------- the client side

inline SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddress::v4(a, b, c, d, port);
}

// A client driven by hand: the test passes its hello to the server and every reply to take. A
// HostHello gives it the session keys, after which it can seal messages and open the host's; the
// HostNonce then completes what code needs. It never sends anything by itself.
struct TestPeer {
    SocketAddress address;
    std::string name;
    crypto::KeyPair identity = crypto::generate_key_pair();
    crypto::KeyPair ephemeral = crypto::generate_key_pair();
    std::optional<proto::HostHello> host_hello;
    std::optional<crypto::SessionKeys> keys;
    std::optional<crypto::ReplayWindow> window;  // host-to-client
    // The last number used, not the next: seal advances it first, so the first message under new
    // keys carries 1.
    std::uint64_t send_seq = 0;
    std::optional<Array16> host_nonce;
    Array16 client_nonce{};
    // Everything the host sent to this address, decoded in order.
    std::vector<proto::HandshakeMessage> handshakes;
    std::vector<proto::WireMessage> inbox;
    // Runs parallel to inbox: entry i is the sequence number of message i. Both must be appended
    // and cleared together.
    std::vector<std::uint64_t> inbox_sequences;
    int unopened = 0;  // sealed datagrams that did not open

    TestPeer(SocketAddress a, std::string n = "Phone") : address(a), name(std::move(n)) {
        crypto::fill_random(client_nonce);
    }

    // Starts a new handshake as the same device: identity and client nonce stay, while all that
    // depended on the old ephemeral key is dropped. Until the next HostHello is taken, sealed
    // datagrams count as unopened and seal must not be called.
    void new_ephemeral() {
        ephemeral = crypto::generate_key_pair();
        keys.reset();
        window.reset();
        host_hello.reset();
        host_nonce.reset();
        send_seq = 0;
    }

    Bytes hello() const {
        return proto::encode_handshake(proto::ClientHello{identity.public_key, ephemeral.public_key, name});
    }
    Bytes nonce() const { return nonce(client_nonce); }
    // Lets a test send a nonce other than the peer's own, which code would not reflect.
    static Bytes nonce(const Array16& n) { return proto::encode_handshake(proto::ClientNonce{n}); }

    // Derives the session keys from the HostHello, as the client would.
    bool accept(const proto::HostHello& h) {
        host_hello = h;
        const crypto::TranscriptKeys tk{identity.public_key, ephemeral.public_key, h.host_identity_key,
                                        h.host_ephemeral_key};
        keys = crypto::derive_session_keys(tk, identity.secret, ephemeral.secret, crypto::Role::client);
        if (!keys) return false;
        // The window and the send counter belong to one set of keys, so both start afresh here.
        window.emplace(keys->host_to_client_key);
        send_seq = 0;
        return true;
    }

    // The client's check that the revealed nonce is the one committed to.
    bool commitment_holds(const Array16& revealed) const {
        // False before a HostHello has been accepted. take stores a revealed nonce without this
        // check, so a test that cares has to call it.
        return host_hello && keys && crypto::commitment(revealed, keys->transcript) == host_hello->commitment;
    }

    // Needs both a derived key set and the host's nonce; calling it before the HostNonce was taken
    // dereferences an empty optional.
    std::string code() const { return crypto::pairing_code(keys->transcript, client_nonce, *host_nonce).str(); }

    Bytes seal(const proto::WireMessage& m) { return seal_with(m, ++send_seq); }
    // Takes the number from the caller and leaves send_seq alone, so a test can repeat, skip or
    // reorder sequence numbers. Like seal, it needs the keys.
    Bytes seal_with(const proto::WireMessage& m, std::uint64_t seq) const {
        return crypto::seal_datagram(keys->client_to_host_key, seq, proto::encode_message(m));
    }

    void take(const Bytes& datagram) {
        if (proto::is_sealed_datagram(datagram)) {
            if (!window) {
                ++unopened;
                return;
            }
            // The first four bytes are the mark of a sealed datagram and are not part of what is
            // opened.
            auto plain = crypto::open_datagram(*window, ByteView(datagram).subspan(4));
            if (!plain) {
                ++unopened;
                return;
            }
            auto m = proto::decode_message(*plain);
            if (!m) {
                // A datagram that opened but does not decode is counted here as well, so zero
                // means that every sealed one was understood.
                ++unopened;
                return;
            }
            inbox.push_back(std::move(*m));
            // The sequence number travels in clear as eight big-endian bytes after the four-byte
            // mark, at offsets 4 to 11. It is read only once the datagram has opened.
            inbox_sequences.push_back(proto::load_u64_be(datagram.data() + 4));
            return;
        }
        if (auto h = proto::decode_handshake(datagram)) {
            // The pointers reach into the decoded message, so both are used before it is moved
            // into the list. A failed accept shows only as missing keys.
            if (auto* hh = std::get_if<proto::HostHello>(&*h)) accept(*hh);
            if (auto* hn = std::get_if<proto::HostNonce>(&*h)) host_nonce = hn->host_nonce;
            handshakes.push_back(std::move(*h));
        }
    }

    template <class M>
    std::vector<M> received() const {
        std::vector<M> out;
        for (const auto& m : inbox)
            if (auto* x = std::get_if<M>(&m)) out.push_back(*x);
        return out;
    }
    template <class M>
    std::size_t count() const {
        return received<M>().size();
    }
    template <class M>
    std::size_t handshake_count() const {
        std::size_t n = 0;
        for (const auto& h : handshakes) n += std::holds_alternative<M>(h);
        return n;
    }
    // Clears the records only. Keys, window, counters and the host's nonce remain, so the session
    // goes on and later counts cover just what arrives from here.
    void forget_received() {
        inbox.clear();
        inbox_sequences.clear();
        handshakes.clear();
    }
};

}  // namespace sv::host::testing
