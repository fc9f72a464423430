// The server's PC side for tests, fuzzers and benchmarks, in one library: fakes that record
// what the server asks of them in a Probe, stand-ins that only answer, and a server built on
// them. Everything here may be called from the server's thread while a test reads: the Probe
// is guarded by its own mutex (read it through `with` while a server thread runs), and the
// stand-ins hold nothing but what their own mutex guards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-capture/capture_start.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-host/server.hpp"

namespace sv::host::testing {

using namespace std::chrono_literals;

// The encoded frame the test encoders make: NAL units of at most 4000 bytes with 4-byte
// lengths, `payload_bytes` in all, whose content follows from the frame number; parameter
// sets on keyframes. Two frames of different numbers never share their bytes.
proto::DeliveredFrame test_encoded_frame(std::uint32_t number, bool keyframe, std::uint64_t pts_us,
                                         std::uint64_t generation, std::size_t payload_bytes);

// What the recording fakes were asked, and how they answer. The fakes take `mutex` for every
// read and write; a test that reads while a server thread runs does so through `with`.
struct Probe {
    std::mutex mutex;

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }

    // clipboard sink: (an image, the bytes) in the order written
    struct ClipboardWrite {
        bool image = false;
        Bytes bytes;
    };
    std::vector<ClipboardWrite> clipboard_writes;
    // capture: every start asked (its plan), and the starts made (their requests, listed and
    // chosen from `displays` when the start is made)
    std::vector<proto::DisplayInfo> displays{{"Main", 7, 1920, 1080}, {"Side", 9, 1280, 1024}};
    std::string capture_error;  // non-empty: start fails with it
    std::vector<capture::StartPlan> capture_plans;
    std::vector<capture::CaptureRequest> capture_starts;
    int capture_stops = 0;
    std::optional<capture::CaptureRequest> capturing;  // the request of the capture running now
    // Starts that end later, as on the capture's own thread: with `start_later` the start asked
    // n-th (1, 2, ...) is under way until `starts_finished` reaches n, and is made when the
    // server takes its outcome. A start the server drops untaken counts in `starts_dropped`.
    bool start_later = false;
    std::size_t starts_finished = 0;
    int starts_dropped = 0;
    std::uint64_t display_changes = 0;
    // video backend
    std::vector<proto::Choice> choices{proto::Choice::yuv420()};
    std::optional<capture::CaptureLimit> limit;
    std::uint64_t split_answer = 1;
    std::string spawn_error;  // non-empty: spawn fails with it
    std::vector<capture::EncoderSpawnRequest> spawns;
    int encoders_alive = 0;
    // Encoders that open on their worker, after spawn_encoder returned: with `open_later` a
    // new encoder is Opening until its generation has an entry in `open_outcomes`, Open for an
    // empty text and Failed with any other text.
    bool open_later = false;
    std::map<std::uint64_t, std::string> open_outcomes;
    // encoder handles (all of them)
    struct Submission {
        std::uint64_t generation;
        std::uint32_t width, height;
        std::uint64_t time_ns;
        std::uint8_t mode;
    };
    std::vector<Submission> submissions;
    bool take_frames = true;
    // The frames the encoders took and have not encoded yet (see encode_pending of the harness).
    struct Job {
        std::uint64_t generation;
        std::uint32_t frame_number;
        bool keyframe;
        std::uint64_t time_ns;
    };
    std::vector<Job> to_encode;
    std::size_t delta_bytes = 5000;  // payload of an encoded delta frame
    std::size_t key_bytes = 20000;   // payload of an encoded keyframe
    std::vector<std::uint32_t> bitrates;
    std::vector<std::uint32_t> fps_changes;
    std::vector<std::uint32_t> feedback;
    // input
    bool input_allowed = true;
    std::vector<proto::InputEvent> input_events;
    std::vector<DisplayGeometry> geometries;
    int release_all = 0;
    int pastes = 0;
    // registry
    std::map<Array32, std::string> paired;
    std::vector<std::pair<Array32, std::string>> adds;
    std::vector<Array32> removes;
    // audio
    std::vector<bool> audio_switches;
};

// ---------------------------------------------------------------- recording fakes

class FakeCapture final : public capture::CaptureStarter {
public:
    explicit FakeCapture(Probe& p) : p_(p) {}
    std::unique_ptr<capture::PendingStart> begin_start(const capture::StartPlan& plan) override;
    void stop() override;
    std::uint64_t display_changes() const override;

private:
    Probe& p_;
};

class FakeEncoder final : public capture::EncoderHandle {
public:
    FakeEncoder(Probe& p, const capture::EncoderSpawnRequest& r);
    ~FakeEncoder() override;
    capture::SubmitOutcome submit_frame(const capture::CaptureFrame&, std::uint32_t w, std::uint32_t h, std::uint64_t t,
                                        std::uint8_t mode) override;
    void set_bitrate(std::uint32_t kbps) override;
    void set_fps(std::uint32_t fps) override;
    void frame_feedback(std::uint32_t v) override;
    std::uint32_t handle_value() const override;
    capture::OpenStep open_step() const override;
    std::string open_error() const override;

private:
    Probe& p_;
    std::uint64_t generation_;
    std::uint32_t next_;
    bool opens_later_;
};

class FakeVideo final : public capture::VideoBackend {
public:
    explicit FakeVideo(Probe& p) : p_(p) {}
    std::vector<proto::Choice> supported_choices() override;
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override;
    std::optional<capture::CaptureLimit> capture_limit() override;
    capture::SpawnResult spawn_encoder(const capture::EncoderSpawnRequest& r) override;

private:
    Probe& p_;
};

class FakeInput final : public InputSink {
public:
    explicit FakeInput(Probe& p) : p_(p) {}
    bool input_allowed() override;
    void handle_event(const proto::InputEvent& e, const DisplayGeometry& g) override;
    void paste() override;
    void release_all() override;
    void display_geometry(const DisplayGeometry& g) override;

private:
    Probe& p_;
};

class FakeRegistry final : public PairedDeviceRegistry {
public:
    explicit FakeRegistry(Probe& p) : p_(p) {}
    bool is_paired(const Array32& k) override;
    std::optional<std::string> name_of(const Array32& k) override;
    void add(const Array32& k, const std::string& n) override;
    void remove(const Array32& k) override;

private:
    Probe& p_;
};

class FakeAudio final : public AudioControl {
public:
    explicit FakeAudio(Probe& p) : p_(p) {}
    void set_enabled(bool on) override;

private:
    Probe& p_;
};

// Records what the server hands to the PC clipboard.
class RecordingClipboard final : public ClipboardSink {
public:
    explicit RecordingClipboard(Probe& p) : p_(p) {}
    void set_text(ByteView b) override;
    void set_image(ByteView b) override;

private:
    Probe& p_;
};

// What a MemoryDownloads was asked, and the files it holds (open ones by id, finished ones
// by the path it gave). Guarded by `mutex` as the Probe is.
struct DownloadLog {
    std::mutex mutex;
    std::map<std::uint32_t, std::pair<std::string, Bytes>> open;
    std::map<std::string, Bytes> finished;
    std::map<std::uint32_t, std::string> paths;
    std::vector<std::uint32_t> begun, discarded;
    std::vector<std::string> landed;  // every finished file's path, in order (a name twice: two files)
    bool refuse_writes = false;
    bool refuse_finish = false;  // a finish fails as "couldn't write"
    bool no_paths = false;       // finished_path gives none
    // Begins and finishes answer Pending, as the download store does; their outcomes wait in
    // `waiting` and go out at the next take_outcomes unless `hold_outcomes` is set.
    bool answer_later = false;
    bool hold_outcomes = false;
    std::vector<SinkOutcome> waiting;
};

// Received files kept in memory, under "/downloads/<name>" once finished.
class MemoryDownloads final : public DownloadSink {
public:
    explicit MemoryDownloads(std::shared_ptr<DownloadLog> log) : log_(std::move(log)) {}
    SinkStatus begin(std::uint32_t id, const std::string& name, std::uint8_t, std::uint64_t) override;
    WriteStatus write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes) override;
    FinishResult finish(std::uint32_t id) override;
    void discard(std::uint32_t id) override;
    std::optional<std::string> finished_path(std::uint32_t id) override;
    void take_outcomes(std::vector<SinkOutcome>& out) override;

private:
    std::shared_ptr<DownloadLog> log_;
};

// ---------------------------------------------------------------- stand-ins that only answer

// Input taken and ignored.
class IgnoredInput final : public InputSink {
public:
    bool input_allowed() override { return true; }
    void handle_event(const proto::InputEvent&, const DisplayGeometry&) override {}
    void paste() override {}
    void release_all() override {}
    void display_geometry(const DisplayGeometry&) override {}
};

// No file is ever received.
class RefusedDownloads final : public DownloadSink {
public:
    SinkStatus begin(std::uint32_t, const std::string&, std::uint8_t, std::uint64_t) override {
        return SinkStatus::Failed;
    }
    WriteStatus write_at(std::uint32_t, std::uint64_t, ByteView) override { return WriteStatus::Failed; }
    FinishResult finish(std::uint32_t) override { return FinishResult::failed(); }
    void discard(std::uint32_t) override {}
    std::optional<std::string> finished_path(std::uint32_t) override { return std::nullopt; }
};

// A screen that starts at once and delivers nothing, for tests that are not about pictures.
class StillCapture final : public capture::CaptureStarter {
public:
    explicit StillCapture(proto::DisplayInfo display = {"Main", 1, 1280, 720}) : display_(std::move(display)) {}
    std::unique_ptr<capture::PendingStart> begin_start(const capture::StartPlan& plan) override;
    void stop() override {}
    std::uint64_t display_changes() const override { return 0; }

private:
    proto::DisplayInfo display_;
};

// Encoders that take no frame.
class IdleEncoder final : public capture::EncoderHandle {
public:
    capture::SubmitOutcome submit_frame(const capture::CaptureFrame&, std::uint32_t, std::uint32_t, std::uint64_t,
                                        std::uint8_t) override {
        return capture::SubmitOutcome::NotTaken;
    }
    void set_bitrate(std::uint32_t) override {}
    void set_fps(std::uint32_t) override {}
    void frame_feedback(std::uint32_t) override {}
    std::uint32_t handle_value() const override { return 0; }
};

// A video back end whose encoders take no frame; given a refusal text, it opens none and
// fails with that text.
class IdleVideo final : public capture::VideoBackend {
public:
    explicit IdleVideo(std::string refusal = {}) : refusal_(std::move(refusal)) {}
    std::vector<proto::Choice> supported_choices() override { return {proto::Choice::yuv420()}; }
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return 1; }
    std::optional<capture::CaptureLimit> capture_limit() override { return std::nullopt; }
    capture::SpawnResult spawn_encoder(const capture::EncoderSpawnRequest&) override;

private:
    std::string refusal_;
};

// The paired devices in memory, starting with the one given.
class KnownDevices final : public PairedDeviceRegistry {
public:
    KnownDevices() = default;
    KnownDevices(const Array32& key, std::string name) { devices_.emplace(key, std::move(name)); }
    bool is_paired(const Array32& k) override;
    std::optional<std::string> name_of(const Array32& k) override;
    void add(const Array32& k, const std::string& n) override;
    void remove(const Array32& k) override;

private:
    std::mutex mutex_;
    std::map<Array32, std::string> devices_;
};

// ---------------------------------------------------------------- a server on the fakes

struct HarnessOptions {
    std::uint16_t capability_flags = CAPABILITY_INPUT | CAPABILITY_CLIENT_FLAG;
    bool with_audio = true;
    bool with_clipboard = true;
    // Received files kept in memory here; without it every file is refused.
    std::shared_ptr<DownloadLog> downloads;
    // The capture side in place of the probe's FakeCapture.
    std::function<std::unique_ptr<capture::CaptureStarter>()> capture;
};

HostIdentity make_identity();

// A server over the recording fakes of `probe` (and the options' downloads), with a fresh
// identity, one Wake-on-LAN address and the local-network rule.
std::unique_ptr<HostServer> make_server(Probe& probe, const HarnessOptions& options = {});

}  // namespace sv::host::testing
