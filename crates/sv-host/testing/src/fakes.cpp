/*
 * Stands in for the parts a host server drives (capture, video, input, pairing, audio, clipboard,
 * downloads), so a test can steer their answers and read back what the server asked for. The
 * recording fakes share one Probe: the test sets errors, choices and delays in it, and the fakes
 * append their calls to it. A capture start runs from begin_start through done to take, and only
 * take records it as capturing. An encoder just queues accepted frames in to_encode and produces
 * no pictures itself. Downloads are kept in memory in a log that has its own mutex, and
 * make_server puts the fakes together into a server that its caller still has to start.
 */
#include "sv-host-testing/fakes.hpp"

#include <algorithm>

#include "sv-crypto/keys.hpp"

namespace sv::host::testing {

// Builds a payload of length-prefixed units filled with pseudo-random bytes that depend only on
// the frame number, so a receiver's copy can be compared with a second call. For payload_bytes
// 10000 the units hold 4000, 4000 and 1988 bytes, which with three 4-byte prefixes makes exactly
// 10000.
proto::DeliveredFrame test_encoded_frame(std::uint32_t number, bool keyframe, std::uint64_t pts_us,
                                         std::uint64_t generation, std::size_t payload_bytes) {
    proto::DeliveredFrame f;
    f.frame_number = number;
    f.keyframe = keyframe;
    f.timestamp_us = pts_us;
    f.generation = generation;
    if (keyframe) f.parameter_sets = {Bytes(24, 0x40), Bytes(12, 0x42), Bytes(8, 0x44)};
    // The + 1 keeps frame 0 from starting at state zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (number + 1);
    f.payload.reserve(payload_bytes);
    // A unit needs its 4-byte prefix and at least one byte, which also keeps the subtraction below
    // from wrapping. Up to 4 bytes can therefore be missing at the end: 4006 yields 4004, and a
    // size under 5 yields an empty payload.
    while (f.payload.size() + 5 <= payload_bytes) {
        const std::size_t nal = std::min<std::size_t>(4000, payload_bytes - f.payload.size() - 4);
        proto::put_u32_be(f.payload, static_cast<std::uint32_t>(nal));
        for (std::size_t i = 0; i < nal; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods.
            f.payload.push_back(static_cast<std::uint8_t>(state >> 56));
        }
    }
    return f;
}

// ---------------------------------------------------------------- recording fakes

namespace {

// A start whose outcome is ready at once.
class DoneStart final : public capture::PendingStart {
public:
    explicit DoneStart(capture::StartOutcome outcome) : outcome_(std::move(outcome)) {}
    bool done() const override { return true; }
    // Moves the outcome out, so it can be taken only once.
    capture::StartOutcome take() override { return std::move(outcome_); }

private:
    capture::StartOutcome outcome_;
};

// A start of the FakeCapture: made when taken, done at once or once the probe says so.
class FakeStart final : public capture::PendingStart {
public:
    FakeStart(Probe& p, std::size_t number, capture::StartPlan plan, bool later)
        : p_(p), number_(number), plan_(std::move(plan)), later_(later) {}
    ~FakeStart() override {
        // A start destroyed before take() counts as dropped, which lets a test see that the server
        // gave up on it.
        if (!taken_) p_.with([](Probe& p) { ++p.starts_dropped; });
    }
    bool done() const override {
        // Numbers start at 1, and starts finish in the order they were begun: with starts_finished
        // at 1, the first start is done and the second still waits.
        return !later_ || p_.with([&](Probe& p) { return p.starts_finished >= number_; });
    }
    // Reads the probe's displays and error now, not when the start was begun, so a test can change
    // them in between. Without a matching display the outcome has displays but no choice; with
    // capture_error set it has the choice and the error. Neither case is recorded in
    // capture_starts or capturing.
    capture::StartOutcome take() override {
        taken_ = true;
        std::lock_guard lock(p_.mutex);
        capture::StartOutcome outcome;
        outcome.displays = p_.displays;
        outcome.choice = capture::choose_capture(outcome.displays, plan_);
        if (!outcome.choice) return outcome;
        if (!p_.capture_error.empty()) {
            outcome.error = capture::CaptureError{p_.capture_error};
            return outcome;
        }
        p_.capture_starts.push_back(outcome.choice->request);
        p_.capturing = outcome.choice->request;
        return outcome;
    }

private:
    Probe& p_;
    std::size_t number_;
    capture::StartPlan plan_;
    bool later_;
    bool taken_ = false;
};

}  // namespace

std::unique_ptr<capture::PendingStart> FakeCapture::begin_start(const capture::StartPlan& plan) {
    return p_.with([&](Probe& p) {
        p.capture_plans.push_back(plan);
        // The plan was pushed just before, so the size is this start's 1-based number. start_later
        // is fixed here for this start; changing it afterwards affects only later ones.
        return std::make_unique<FakeStart>(p_, p.capture_plans.size(), plan, p.start_later);
    });
}

// Counted even when nothing is being captured, so capture_stops can exceed the number of
// successful starts.
void FakeCapture::stop() {
    p_.with([](Probe& p) {
        ++p.capture_stops;
        p.capturing.reset();
    });
}

std::uint64_t FakeCapture::display_changes() const {
    return p_.with([](Probe& p) { return p.display_changes; });
}

// Decides at once against its single display and reports to no probe. A plan that does not fit the
// display gives an outcome without a choice.
std::unique_ptr<capture::PendingStart> StillCapture::begin_start(const capture::StartPlan& plan) {
    capture::StartOutcome outcome;
    outcome.displays = {display_};
    outcome.choice = capture::choose_capture(outcome.displays, plan);
    return std::make_unique<DoneStart>(std::move(outcome));
}

// Reads open_later once, so switching it later does not change an encoder that already exists. The
// destructor takes back the encoders_alive count made here.
FakeEncoder::FakeEncoder(Probe& p, const capture::EncoderSpawnRequest& r)
    : p_(p), generation_(r.generation), next_(r.first_frame_number), opens_later_(false) {
    p_.with([&](Probe& probe) {
        ++probe.encoders_alive;
        opens_later_ = probe.open_later;
    });
}

// A delayed encoder looks up its own generation in open_outcomes: no entry means still opening, an
// empty text means open, and any other text means failed, with open_error() returning that text.
capture::OpenStep FakeEncoder::open_step() const {
    if (!opens_later_) return capture::OpenStep::Open;
    return p_.with([&](Probe& p) {
        const auto it = p.open_outcomes.find(generation_);
        if (it == p.open_outcomes.end()) return capture::OpenStep::Opening;
        return it->second.empty() ? capture::OpenStep::Open : capture::OpenStep::Failed;
    });
}

std::string FakeEncoder::open_error() const {
    if (!opens_later_) return {};
    return p_.with([&](Probe& p) {
        const auto it = p.open_outcomes.find(generation_);
        return it == p.open_outcomes.end() ? std::string() : it->second;
    });
}

FakeEncoder::~FakeEncoder() {
    p_.with([](Probe& probe) { --probe.encoders_alive; });
}

// A refused frame leaves no trace and uses up no number. Starting at 7, the sequence taken,
// refused, taken queues frames 7 and 8.
capture::SubmitOutcome FakeEncoder::submit_frame(const capture::CaptureFrame&, std::uint32_t w, std::uint32_t h,
                                                 std::uint64_t t, std::uint8_t mode) {
    std::lock_guard lock(p_.mutex);
    if (!p_.take_frames) return capture::SubmitOutcome::NotTaken;
    p_.submissions.push_back({generation_, w, h, t, mode});
    // Any mode other than SUBMIT_NORMAL is queued with the third field true.
    p_.to_encode.push_back({generation_, next_, mode != capture::SUBMIT_NORMAL, t});
    ++next_;
    return capture::SubmitOutcome::Taken;
}

void FakeEncoder::set_bitrate(std::uint32_t kbps) {
    p_.with([&](Probe& p) { p.bitrates.push_back(kbps); });
}

void FakeEncoder::set_fps(std::uint32_t fps) {
    p_.with([&](Probe& p) { p.fps_changes.push_back(fps); });
}

void FakeEncoder::frame_feedback(std::uint32_t v) {
    p_.with([&](Probe& p) { p.feedback.push_back(v); });
}

// The number the next accepted frame will get, so it moves on with each one taken.
std::uint32_t FakeEncoder::handle_value() const { return next_; }

std::vector<proto::Choice> FakeVideo::supported_choices() {
    return p_.with([](Probe& p) { return p.choices; });
}

std::uint64_t FakeVideo::split_count_for(std::uint32_t, std::uint32_t) {
    return p_.with([](Probe& p) { return p.split_answer; });
}

std::optional<capture::CaptureLimit> FakeVideo::capture_limit() {
    return p_.with([](Probe& p) { return p.limit; });
}

// A refused spawn is not added to spawns. The lock covers only the check and the record and is
// released before the FakeEncoder constructor, which goes to the probe itself.
capture::SpawnResult FakeVideo::spawn_encoder(const capture::EncoderSpawnRequest& r) {
    {
        std::lock_guard lock(p_.mutex);
        if (!p_.spawn_error.empty()) return capture::capture_failure(p_.spawn_error);
        p_.spawns.push_back(r);
    }
    return std::make_unique<FakeEncoder>(p_, r);
}

bool FakeInput::input_allowed() {
    return p_.with([](Probe& p) { return p.input_allowed; });
}

void FakeInput::handle_event(const proto::InputEvent& e, const DisplayGeometry& g) {
    std::lock_guard lock(p_.mutex);
    p_.input_events.push_back(e);
    // display_geometry() appends to the same list, so entries in geometries need not line up with
    // those in input_events.
    p_.geometries.push_back(g);
}

void FakeInput::paste() {
    p_.with([](Probe& p) { ++p.pastes; });
}

void FakeInput::release_all() {
    p_.with([](Probe& p) { ++p.release_all; });
}

void FakeInput::display_geometry(const DisplayGeometry& g) {
    p_.with([&](Probe& p) { p.geometries.push_back(g); });
}

bool FakeRegistry::is_paired(const Array32& k) {
    return p_.with([&](Probe& p) { return p.paired.count(k) != 0; });
}

std::optional<std::string> FakeRegistry::name_of(const Array32& k) {
    std::lock_guard lock(p_.mutex);
    auto it = p_.paired.find(k);
    if (it == p_.paired.end()) return std::nullopt;
    return it->second;
}

void FakeRegistry::add(const Array32& k, const std::string& n) {
    std::lock_guard lock(p_.mutex);
    p_.adds.emplace_back(k, n);
    // emplace keeps the name already stored for a known key, while adds still records the repeated
    // call.
    p_.paired.emplace(k, n);
}

void FakeRegistry::remove(const Array32& k) {
    std::lock_guard lock(p_.mutex);
    // Recorded even if the key was not paired.
    p_.removes.push_back(k);
    p_.paired.erase(k);
}

void FakeAudio::set_enabled(bool on) {
    p_.with([&](Probe& p) { p.audio_switches.push_back(on); });
}

void RecordingClipboard::set_text(ByteView b) {
    // The flag tells text (false) from an image (true). The bytes are copied because the view does
    // not own them.
    p_.with([&](Probe& p) { p.clipboard_writes.push_back({false, Bytes(b.begin(), b.end())}); });
}

void RecordingClipboard::set_image(ByteView b) {
    p_.with([&](Probe& p) { p.clipboard_writes.push_back({true, Bytes(b.begin(), b.end())}); });
}

// Opens an empty file under the id, replacing one already open there. With answer_later only the
// answer is delayed: the file accepts writes while Begin is still waiting in the log.
SinkStatus MemoryDownloads::begin(std::uint32_t id, const std::string& name, std::uint8_t, std::uint64_t) {
    std::lock_guard lock(log_->mutex);
    log_->begun.push_back(id);
    log_->open[id] = {name, {}};
    if (!log_->answer_later) return SinkStatus::Done;
    log_->waiting.push_back(SinkOutcome{id, SinkOutcome::Step::Begin, true, 0, {}});
    return SinkStatus::Pending;
}

WriteStatus MemoryDownloads::write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes) {
    std::lock_guard lock(log_->mutex);
    auto it = log_->open.find(id);
    if (log_->refuse_writes || it == log_->open.end()) return WriteStatus::Failed;
    Bytes& b = it->second.second;
    // Chunks may come in any order, so the buffer grows to the furthest end seen and gaps stay
    // zero until written. Five bytes at offset 10 in an empty file make it 15 long.
    if (b.size() < offset + bytes.size()) b.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return WriteStatus::Written;
}

// Closes the file whether or not finishing succeeds, so a second call for the id fails. An unknown
// id fails at once, even with answer_later, and queues no outcome.
FinishResult MemoryDownloads::finish(std::uint32_t id) {
    std::lock_guard lock(log_->mutex);
    auto it = log_->open.find(id);
    if (it == log_->open.end()) return FinishResult::failed();
    FinishResult result = FinishResult::failed(transfer::TransferErrorKind::CouldNotWrite);
    if (!log_->refuse_finish) {
        const std::string path = "/downloads/" + it->second.first;
        // The size has to be read before the next line moves the bytes away.
        result = FinishResult::done(it->second.second.size());
        // Files are keyed by path: a second download of the same name replaces these bytes, while
        // landed lists the path twice.
        log_->finished[path] = std::move(it->second.second);
        log_->paths[id] = path;
        log_->landed.push_back(path);
    }
    log_->open.erase(it);
    if (!log_->answer_later) return result;
    // The file has already landed or failed; only the news of it waits for take_outcomes().
    log_->waiting.push_back(
        SinkOutcome{id, SinkOutcome::Step::Finish, result.status == SinkStatus::Done, result.size, result.error});
    return FinishResult::pending();
}

void MemoryDownloads::discard(std::uint32_t id) {
    std::lock_guard lock(log_->mutex);
    log_->discarded.push_back(id);
    log_->open.erase(id);
    // Drops answers still queued, so no outcome arrives for a transfer that was given up.
    std::erase_if(log_->waiting, [&](const SinkOutcome& o) { return o.transfer_id == id; });
}

std::optional<std::string> MemoryDownloads::finished_path(std::uint32_t id) {
    std::lock_guard lock(log_->mutex);
    auto it = log_->paths.find(id);
    if (log_->no_paths || it == log_->paths.end()) return std::nullopt;
    return it->second;
}

void MemoryDownloads::take_outcomes(std::vector<SinkOutcome>& out) {
    std::lock_guard lock(log_->mutex);
    // Held outcomes stay queued and are handed over, in order, by the first call after the hold
    // ends.
    if (log_->hold_outcomes) return;
    out.insert(out.end(), log_->waiting.begin(), log_->waiting.end());
    log_->waiting.clear();
}

// ---------------------------------------------------------------- stand-ins

capture::SpawnResult IdleVideo::spawn_encoder(const capture::EncoderSpawnRequest&) {
    if (!refusal_.empty()) return capture::capture_failure(refusal_);
    return std::make_unique<IdleEncoder>();
}

// Works on its own map and mutex instead of a Probe, so calls leave no record.
bool KnownDevices::is_paired(const Array32& k) {
    std::lock_guard lock(mutex_);
    return devices_.count(k) != 0;
}

std::optional<std::string> KnownDevices::name_of(const Array32& k) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(k);
    return it == devices_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void KnownDevices::add(const Array32& k, const std::string& n) {
    std::lock_guard lock(mutex_);
    devices_.emplace(k, n);
}

void KnownDevices::remove(const Array32& k) {
    std::lock_guard lock(mutex_);
    devices_.erase(k);
}

// ---------------------------------------------------------------- a server on the fakes

HostIdentity make_identity() {
    // A fresh pair on each call gives every server made here its own identity.
    crypto::KeyPair pair = crypto::generate_key_pair();
    return HostIdentity{pair.secret, pair.public_key};
}

// The probe is passed to the fakes by reference and must outlive the server. Clipboard and audio
// are set only if the options ask for them, and without a download log the server gets
// RefusedDownloads.
std::unique_ptr<HostServer> make_server(Probe& probe, const HarnessOptions& options) {
    HostConfig config;
    config.wake_macs = {MacAddress{2, 0x53, 0x56, 0, 0, 1}};
    config.is_local = is_local_network_address;
    config.identity = make_identity();
    config.capability_flags = options.capability_flags;
    HostInterfaces io;
    io.capture = options.capture ? options.capture() : std::make_unique<FakeCapture>(probe);
    io.video = std::make_unique<FakeVideo>(probe);
    io.input = std::make_unique<FakeInput>(probe);
    io.paired = std::make_unique<FakeRegistry>(probe);
    if (options.downloads)
        io.downloads = std::make_unique<MemoryDownloads>(options.downloads);
    else
        io.downloads = std::make_unique<RefusedDownloads>();
    io.keys = std::make_unique<SystemKeyProvider>();
    if (options.with_clipboard) io.clipboard = std::make_unique<RecordingClipboard>(probe);
    if (options.with_audio) io.audio = std::make_unique<FakeAudio>(probe);
    return new_host_server(std::move(config), std::move(io));
}

}  // namespace sv::host::testing
