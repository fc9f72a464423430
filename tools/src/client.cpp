/*
 * Runs the client protocol core over a loopback UDP socket, with one worker thread that receives,
 * drives timers and sends. The core does no socket work itself: datagrams and times go in, and
 * flush_locked carries its outgoing datagrams to the host and its finished frames to the caller's
 * queue. Caller methods and the worker share the core under one mutex. Blocking calls sleep on a
 * condition variable that the worker signals after each pass, so they make progress only while
 * that thread runs, between open and close.
 */
#include "sv-testclient/client.hpp"

#include <algorithm>
#include <array>

namespace sv::testclient {

namespace {

// Larger than any UDP payload over plain IPv4 or IPv6, so receive never cuts a datagram short.
constexpr std::size_t RECEIVE_BUFFER = 65536;
// The cap makes a pass end under steady traffic, so timers, sends and waiting callers still get
// their turn.
constexpr std::size_t BATCH = 64;          // datagrams taken per pass
// Also bounds how long an idle worker takes to notice stop_ or to send something queued without a
// flush.
constexpr milliseconds IDLE_WAIT{5};       // receive wait of one pass
constexpr std::size_t FRAMES_HELD = 4096;  // completed frames kept for the caller

}  // namespace

// Copies the caller's options field by field; request_value is not among them and is set to 0
// here.
proto::StreamRequest StreamOptions::to_message() const {
    proto::StreamRequest r;
    r.request_value = 0;
    r.screen_width = screen_width;
    r.screen_height = screen_height;
    r.wants_full_chroma = wants_full_chroma;
    r.client_draws_cursor = client_draws_cursor;
    r.frame_extras = frame_extras;
    r.split_flag = split_flag;
    r.high_frame_rate = high_frame_rate;
    r.max_bitrate_kbps = max_bitrate_kbps;
    r.tail = tail;
    return r;
}

// Returns null and fills the error when the host is not on loopback or the socket cannot be set
// up. The local socket takes the host's address family, because one of the other family could not
// reach it.
std::unique_ptr<TestClient> TestClient::open(const SocketAddress& host, ClientIdentity identity, ClientConfig config,
                                             std::string* error) {
    if (!host.is_loopback()) {
        if (error) *error = "the test client talks to loopback addresses only";
        return nullptr;
    }
    SocketAddress local = host.is_ipv6() ? SocketAddress::loopback_v6(0) : SocketAddress::loopback_v4(0);
    auto sock = UdpSocket::bind(local, error);
    if (!sock) return nullptr;
    auto bound = sock->local_address();
    if (!bound) {
        if (error) *error = "cannot read the client socket's address";
        return nullptr;
    }
    std::unique_ptr<TestClient> client(
        new TestClient(host, std::move(*sock), *bound, std::move(identity), std::move(config)));
    // Started only once the object is fully built, as run uses all of it. The raw pointer stays
    // valid because the destructor joins the thread before any member goes away.
    client->thread_ = std::thread([c = client.get()] { c->run(); });
    return client;
}

TestClient::TestClient(const SocketAddress& host, UdpSocket socket, SocketAddress local, ClientIdentity identity,
                       ClientConfig config)
    : host_(host),
      socket_(std::move(socket)),
      local_(local),
      core_(std::move(identity), std::move(config), Clock::now()) {}

TestClient::~TestClient() { close(); }

// May be called again, as the destructor does: joinable is false after the first join. It must not
// be called from the worker, which would be joining itself.
void TestClient::close() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

// The caller must hold mutex_. A datagram the system refuses is not kept for another try here.
void TestClient::flush_locked() {
    for (const auto& d : core_.take_outgoing()) socket_.send_to(d, host_);
    auto frames = core_.take_frames();
    for (auto& f : frames) frames_.push_back(std::move(f));
    // Drops the oldest frames when nobody collects them: with 4100 held, the first 4 go.
    if (frames_.size() > FRAMES_HELD) frames_.erase(frames_.begin(), frames_.end() - FRAMES_HELD);
}

void TestClient::run() {
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
    std::vector<proto::Bytes> batch;
    while (!stop_.load()) {
        batch.clear();
        milliseconds wait = IDLE_WAIT;
        {
            std::lock_guard lock(mutex_);
            auto next = core_.next_deadline(Clock::now());
            auto until = std::chrono::duration_cast<milliseconds>(next - Clock::now());
            // Shortens the wait to the core's next deadline: 2 ms ahead waits 2 ms, one already
            // past waits 0, and 40 ms ahead keeps the 5 ms. time_point::max() means that no
            // deadline is set.
            if (next != Clock::time_point::max() && until < wait) wait = std::max(until, milliseconds(0));
        }
        while (batch.size() < BATCH) {
            // Waits only while the batch is empty, then drains what has already arrived. The mutex
            // is not held here, so callers can use the core during the wait.
            auto got = socket_.receive(buffer, batch.empty() ? wait : milliseconds(0));
            if (!got) break;
            if (!(got->from == host_)) continue;  // only the host is listened to
            batch.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
        }
        {
            std::lock_guard lock(mutex_);
            auto now = Clock::now();
            // Arrivals go in before the timers run, so that a timer decides with the newest state,
            // and the flush comes last to send what both produced.
            for (const auto& d : batch) core_.on_datagram(d, now);
            core_.on_timer(now);
            flush_locked();
        }
        // Signalled even after an empty pass, because timers and callers can change the state as
        // well.
        changed_.notify_all();
    }
}

// Sends the opening datagrams at once, then waits until the state has left both awaiting states,
// whether for success or failure. On a timeout the state is reported as it stands and failure
// reads "timed out".
HandshakeResult TestClient::handshake(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    core_.begin_handshake(Clock::now());
    flush_locked();
    bool done = changed_.wait_for(lock, timeout, [&] {
        auto s = core_.state();
        return s != ClientState::awaiting_host_hello && s != ClientState::awaiting_host_nonce;
    });
    HandshakeResult r;
    r.state = core_.state();
    r.already_paired = core_.already_paired();
    r.pairing_code = core_.pairing_code();
    r.failure = done ? core_.failure() : std::string("timed out");
    return r;
}

// Gives true for approved and false for refused; an empty result covers both a failed session and
// a timeout, which state() can tell apart.
std::optional<bool> TestClient::wait_pairing_decision(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
        auto s = core_.state();
        return s == ClientState::approved || s == ClientState::refused || s == ClientState::failed;
    });
    if (core_.state() == ClientState::approved) return true;
    if (core_.state() == ClientState::refused) return false;
    return std::nullopt;
}

// The result is the core's verdict on the message, not proof that it was delivered. Flushing here
// spares the message the wait for the worker's next pass.
bool TestClient::send(const proto::WireMessage& message) {
    std::lock_guard lock(mutex_);
    bool ok = core_.send(message, Clock::now());
    flush_locked();
    return ok;
}

bool TestClient::request_stream(const StreamOptions& options) { return send(options.to_message()); }
bool TestClient::ping() { return send(proto::Ping{}); }
bool TestClient::goodbye() { return send(proto::Goodbye{}); }

bool TestClient::ping_pong(milliseconds timeout) {
    if (!ping()) return false;
    return wait_for<proto::Pong>(timeout).has_value();
}

bool TestClient::send_input(const std::vector<proto::InputEvent>& events) {
    std::lock_guard lock(mutex_);
    const bool ok = core_.send_input(events, Clock::now());
    flush_locked();
    return ok;
}

void TestClient::set_reports(bool on) {
    std::lock_guard lock(mutex_);
    core_.set_reports(on);
}

void TestClient::set_next_input_sequence(std::uint32_t seq) {
    std::lock_guard lock(mutex_);
    core_.input().set_next_sequence(seq);
}

std::optional<std::uint32_t> TestClient::input_acknowledged() const {
    std::lock_guard lock(mutex_);
    return core_.input().last_acknowledged();
}

// Returns true immediately when no event is outstanding, including when none was ever sent.
bool TestClient::wait_input_acknowledged(milliseconds timeout) {
    return wait_until([](const ClientCore& c) { return c.input().all_acknowledged(); }, timeout);
}

std::optional<AssembledShape> TestClient::wait_cursor_shape(std::uint32_t shape_id, milliseconds timeout) {
    std::optional<AssembledShape> shape;
    wait_until(
        [&](const ClientCore& c) {
            // Copied while the lock is held, so the result stays valid even if the core later
            // forgets its shapes.
            shape = c.cursor_shapes().shape(shape_id);
            return shape.has_value();
        },
        timeout);
    return shape;
}

std::uint64_t TestClient::cursor_shape_requests() const {
    std::lock_guard lock(mutex_);
    return core_.cursor_shapes().requests_sent();
}

// Does not flush, so anything this makes the core queue leaves with a later flush, usually the
// worker's next pass.
void TestClient::request_keyframe() {
    std::lock_guard lock(mutex_);
    core_.request_keyframe();
}

std::optional<proto::WireMessage> TestClient::wait_for_code(proto::MessageCode code, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<proto::WireMessage> out;
    changed_.wait_for(lock, timeout, [&] {
        // The predicate removes the message it finds, so a second call with the same code waits
        // for another one.
        out = core_.take_message(code);
        return out.has_value();
    });
    return out;
}

bool TestClient::wait_received(proto::MessageCode code, std::size_t count, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return core_.received_count(code) >= count; });
}

// Hands over everything held, which can be more than count, or fewer after a timeout. A count
// above FRAMES_HELD can never be met, since the queue is trimmed to that size.
std::vector<ReceivedFrame> TestClient::wait_frames(std::size_t count, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    std::vector<ReceivedFrame> out;
    out.swap(frames_);
    return out;
}

bool TestClient::enable_audio(bool enabled) { return send(proto::AudioEnable{enabled}); }

std::vector<ReceivedAudioPacket> TestClient::wait_audio_packets(std::size_t count, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return core_.audio().packets_waiting() >= count; });
    return core_.audio().take_packets();
}

std::vector<float> TestClient::take_audio_samples() {
    std::lock_guard lock(mutex_);
    return core_.audio().take_samples();
}

AudioStats TestClient::audio_stats() const {
    std::lock_guard lock(mutex_);
    return core_.audio().stats();
}

// The predicate runs on the calling thread with mutex_ held, possibly many times, so it must be
// quick and must not call this object's own methods, which take the same lock.
bool TestClient::wait_until(const std::function<bool(const ClientCore&)>& predicate, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(core_); });
}

std::uint32_t TestClient::send_file(std::string name, proto::Bytes bytes, proto::FileOfferKind kind) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const std::uint32_t id = core_.files().send_bytes(std::move(name), std::move(bytes), now, kind);
    // Must come before flush_locked, so that file messages the exchange has ready go out within
    // this call.
    core_.flush_files(now);
    flush_locked();
    return id;
}

std::uint32_t TestClient::send_file_from(std::string name, std::uint64_t size, FileExchange::Source source,
                                         proto::FileOfferKind kind) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const std::uint32_t id = core_.files().send(std::move(name), size, std::move(source), now, kind);
    core_.flush_files(now);
    flush_locked();
    return id;
}

std::optional<SentFile> TestClient::wait_file_sent(std::uint32_t id, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<SentFile> found;
    changed_.wait_for(lock, timeout, [&] {
        found = core_.files().sent(id);
        return found && found->state != SendState::offered && found->state != SendState::sending;
    });
    // The predicate leaves its last look in found, so after a timeout an unfinished transfer has
    // to be turned into an empty result. An unknown id also ends empty.
    if (found && (found->state == SendState::offered || found->state == SendState::sending)) return std::nullopt;
    return found;
}

// Finds a transfer whose id is not in known and which is no longer receiving, whatever its
// outcome; callers should check the state. With known {3} and ids 3 and 5, only 5 is considered.
std::optional<ReceivedFile> TestClient::wait_file_received(const std::vector<std::uint32_t>& known,
                                                           milliseconds timeout, proto::Bytes* bytes) {
    std::unique_lock lock(mutex_);
    std::optional<ReceivedFile> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const std::uint32_t id : core_.files().received_ids()) {
            if (std::find(known.begin(), known.end(), id) != known.end()) continue;
            auto f = core_.files().received(id);
            if (f && f->state != ReceiveState::receiving) {
                found = std::move(f);
                return true;
            }
        }
        return false;
    });
    // Taken under the same lock as the search; if the exchange has no bytes to give, the output
    // becomes empty.
    if (found && bytes) *bytes = core_.files().take_received(found->id).value_or(proto::Bytes{});
    return found;
}

// The callback runs under the lock and must not call back into this client. Whatever it starts is
// flushed before returning.
void TestClient::with_files(const std::function<void(FileExchange&)>& f) {
    std::lock_guard lock(mutex_);
    f(core_.files());
    core_.flush_files(Clock::now());
    flush_locked();
}

// A snapshot, like the getters below: the worker may change the state as soon as the lock is
// released.
ClientState TestClient::state() const {
    std::lock_guard lock(mutex_);
    return core_.state();
}

std::optional<std::string> TestClient::pairing_code() const {
    std::lock_guard lock(mutex_);
    return core_.pairing_code();
}

bool TestClient::already_paired() const {
    std::lock_guard lock(mutex_);
    return core_.already_paired();
}

std::size_t TestClient::received_count(proto::MessageCode code) const {
    std::lock_guard lock(mutex_);
    return core_.received_count(code);
}

ReceiverStats TestClient::video_stats() const {
    std::lock_guard lock(mutex_);
    return core_.video_stats();
}

ClientCounters TestClient::counters() const {
    std::lock_guard lock(mutex_);
    return core_.counters();
}

}  // namespace sv::testclient
