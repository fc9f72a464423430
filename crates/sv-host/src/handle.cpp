// The HostHandle: sockets, receive threads, the flush, the operations of the program, and the
// two application threads at the ends of the event path.
#include "sv-host/handle.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sv-platform/thread_name.hpp"

namespace sv::host {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- sockets

platform::IpEndpoint to_ip_endpoint(const SocketAddress& a) {
    // For IPv4 only the first 4 bytes of the address are copied, and flowinfo and scope_id keep
    // the values IpEndpoint starts with, since they have a meaning for IPv6 only.
    platform::IpEndpoint e;
    e.family = a.is_v4() ? platform::IpFamily::V4 : platform::IpFamily::V6;
    std::memcpy(e.address.data(), a.bytes.data(), a.is_v4() ? 4 : 16);
    e.port = a.port;
    if (!a.is_v4()) {
        e.flowinfo = a.flowinfo;
        e.scope_id = a.scope_id;
    }
    return e;
}

namespace {

// The way back from to_ip_endpoint. The family stays as the socket reported it; udp_receive_loop
// puts the result through canonical_address before the server sees it.
SocketAddress from_endpoint(const platform::IpEndpoint& e) {
    SocketAddress a;
    if (e.family == platform::IpFamily::V4) {
        a.family = SocketAddress::Family::V4;
        std::memcpy(a.bytes.data(), e.address.data(), 4);
    } else {
        a.family = SocketAddress::Family::V6;
        std::memcpy(a.bytes.data(), e.address.data(), 16);
        a.flowinfo = e.flowinfo;
        a.scope_id = e.scope_id;
    }
    a.port = e.port;
    return a;
}

}  // namespace

sv::expected<UdpSocket, std::error_code> UdpSocket::bind_unspecified(SocketAddress::Family family, std::uint16_t port,
                                                                     const BeforeBind& before) {
    // The order matters: IPV6_V6ONLY can only be changed before the bind, and the `before` hook
    // has to see the socket at the same stage. Port 0 lets the system choose, and the caller then
    // asks local_address() which port it got.
    const bool v6 = family == SocketAddress::Family::V6;
    auto opened = platform::UdpSocket::open(v6 ? platform::IpFamily::V6 : platform::IpFamily::V4);
    if (!opened) return sv::unexpected(opened.error());
    UdpSocket socket(std::move(*opened), family);
    // IPv4 devices reach the IPv4 socket on both systems, as on Windows, where an IPv6 socket
    // is IPv6-only: a Linux default of dual-stack would leave the IPv4 socket unbound and make
    // a port taken on one family look the same as one taken on both.
    if (v6) (void)socket.socket_.set_v6_only(true);
    if (before) before(socket.socket_);
    SocketAddress any;
    any.family = family;
    any.port = port;
    if (auto e = socket.socket_.bind(to_ip_endpoint(any))) return sv::unexpected(e);
    // A smaller buffer than asked for still works, only slower.
    (void)socket.socket_.set_receive_buffer(HOST_SOCKET_RECEIVE_BUFFER);
    return socket;
}

sv::expected<SocketAddress, std::error_code> UdpSocket::local_address() const {
    // After a bind to port 0 this is the only way to learn the real port; start_host_server_with
    // needs it to ask for the same number on IPv4.
    auto local = socket_.local_endpoint();
    if (!local) return sv::unexpected(local.error());
    return from_endpoint(*local);
}

bool UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) const noexcept {
    return !socket_.set_receive_timeout(timeout);
}

std::optional<UdpSocket::Received> UdpSocket::receive(std::span<std::uint8_t> buffer) const noexcept {
    // A time-out, an error, a datagram longer than the buffer (dropped whole, never handled
    // cut) and a port-unreachable report for an earlier send all give nothing.
    const platform::UdpReceived r = socket_.receive(buffer);
    if (r.status != platform::ReceiveStatus::Ok) return std::nullopt;
    return Received{r.size, from_endpoint(r.from)};
}

platform::BatchSendResult UdpSocket::send_batch(
    std::span<const platform::OutgoingDatagramView> datagrams) const noexcept {
    return socket_.send_batch(datagrams);
}

// ---------------------------------------------------------------- handle

HostHandle::HostHandle(HostClock clock, std::unique_ptr<HostServer> server, std::optional<UdpSocket> udp6,
                       std::optional<UdpSocket> udp4, HostEventSender events)
    : clock_(std::move(clock)),
      server_(std::move(server)),
      udp6_(std::move(udp6)),
      udp4_(std::move(udp4)),
      events_(std::move(events)) {
    // The probe is taken from the member, because the parameter `events` has already been moved
    // from here.
    server_->watch_event_backlog(events_.waiting_probe());
    // Room for 256 datagrams up front, so that usual flushes under the server lock allocate
    // nothing for the list; a longer batch still grows it.
    send_list_.reserve(256);
}

// The tick comes first, so that whatever it queues leaves in the same flush instead of waiting for
// the next one. The caller holds the server mutex.
void HostHandle::finish_locked(HostTime now) {
    server_->tick(now);
    flush_outbox_locked();
}

void HostHandle::flush_outbox_locked() { flush_outbox(*this, *server_); }

namespace {

std::string offload_off_line(const UdpSocket& socket, const platform::BatchSendResult& sent) {
    return fmt::format(
        "UDP segmentation offload is off on the IPv{} socket from now on: its message size could not be cleared after "
        "a "
        "send ({}); datagrams go one by one",
        socket.family() == SocketAddress::Family::V6 ? 6 : 4, platform::socket_error_text(sent.reset_error));
}

}  // namespace

// Needs the server mutex, as it empties both the outbox and the event queue. With both sockets
// bound, a queue of v6, v6, v4, v6 goes out as three batches of 2, 1 and 1, because a change of
// socket closes the batch; sorting by socket would save calls but break the order. Nothing is kept
// for a second try.
void flush_outbox(HostHandle& handle, HostServer& server) {
    // The datagrams go in queue order. Consecutive ones for the same socket go in one batch,
    // which the system takes in as few calls as it can: what the pump released at this moment
    // leaves at this moment, no earlier and in no other order. A send error drops that one
    // datagram, as a failed send of it alone would.
    DatagramQueue& outbox = server.outbox();
    // The batch holds views of the bytes in the outbox, not copies, so the outbox must stay
    // untouched until the last send() below has returned.
    std::vector<platform::OutgoingDatagramView>& batch = handle.send_list_locked();
    batch.clear();
    const UdpSocket* batch_socket = nullptr;
    // Closes the current batch. The first call comes before a socket is chosen, and the null check
    // makes it do nothing but clear the list.
    const auto send = [&] {
        if (batch_socket != nullptr && !batch.empty()) {
            const platform::BatchSendResult sent = batch_socket->send_batch(batch);
            // Told once per socket: the socket reports it only in the call that switched.
            if (sent.offload_switched_off)
                server.event_queue().push_back(event::Log{offload_off_line(*batch_socket, sent)});
        }
        batch.clear();
    };
    for (std::size_t i = 0; i < outbox.size(); ++i) {
        const OutgoingDatagram& d = outbox[i];
        const UdpSocket* socket = nullptr;
        // The socket of the datagram's own family comes first, the other one is the fallback when
        // that family was not bound.
        if (d.to.is_v4()) {
            socket = handle.udp4() ? &*handle.udp4() : (handle.udp6() ? &*handle.udp6() : nullptr);
        } else {
            socket = handle.udp6() ? &*handle.udp6() : (handle.udp4() ? &*handle.udp4() : nullptr);
        }
        // With no socket at all the datagram is passed over and goes with the clear() below; it
        // does not wait for a later flush.
        if (!socket) continue;
        if (socket != batch_socket) {
            send();
            batch_socket = socket;
        }
        const bool mapped = socket->family() == SocketAddress::Family::V6 && d.to.is_v4();
        batch.push_back({d.bytes, to_ip_endpoint(mapped ? d.to.to_v4_mapped() : d.to)});
    }
    send();
    // The slots keep their byte buffers for the datagrams queued next.
    outbox.clear();
    handle.send_events(server.event_queue());
}

// The lock is held for the whole drain, so events from one queue stay together and in order when
// several threads send. flush_outbox comes here with the server mutex already held: code that
// holds events_mutex_ must therefore not go on to take the server mutex, or two threads could
// block each other.
void HostHandle::send_events(std::deque<HostEvent>& queue) {
    std::lock_guard lock(events_mutex_);
    while (!queue.empty()) {
        events_.send(std::move(queue.front()));
        queue.pop_front();
    }
}

std::optional<std::uint32_t> HostHandle::send_file(std::unique_ptr<FileReader> file, std::uint64_t size,
                                                   std::string name) {
    // This and the operations below give run_locked a lambda, which gets the server and the
    // current time and whose result comes back to the caller. The lambda captures by reference;
    // that works only because it has run by the time the call returns.
    return run_locked([&](HostServer& s, HostTime now) { return s.start_file_send(std::move(file), size, name, now); });
}

std::optional<std::uint32_t> HostHandle::send_clipboard_image(Bytes png) {
    return run_locked([&](HostServer& s, HostTime now) { return s.offer_clipboard_image(std::move(png), now); });
}

void HostHandle::submit_captured_frame(capture::CaptureFrame frame, std::uint64_t capture_time_ns) {
    run_locked([&](HostServer& s, HostTime now) { s.submit_captured_frame(std::move(frame), capture_time_ns, now); });
}

void HostHandle::submit_encoded_frame(std::uint64_t generation, proto::DeliveredFrame frame) {
    run_locked([&](HostServer& s, HostTime now) { s.submit_encoded_frame(generation, std::move(frame), now); });
}

void HostHandle::report_capture_stopped(std::string message) {
    run_locked([&](HostServer& s, HostTime now) { s.on_capture_stopped(message, now); });
}

// The samples are a view of the caller's memory, so the caller must keep them in place until this
// returns, which includes any wait for the lock.
void HostHandle::submit_audio(std::span<const float> samples) {
    run_locked([&](HostServer& s, HostTime) { s.encode_audio_block(samples); });
}

void HostHandle::answer_pairing(std::uint64_t request_id, bool allowed) {
    run_locked([&](HostServer& s, HostTime now) { s.apply_pairing_decision(request_id, allowed, now); });
}

void HostHandle::start_accepting() {
    run_locked([&](HostServer& s, HostTime) { s.start_accepting(); });
}

void HostHandle::stop_accepting() {
    run_locked([&](HostServer& s, HostTime now) { s.stop_accepting_core(now); });
}

void HostHandle::send_clipboard_text(std::string text) {
    run_locked([&](HostServer& s, HostTime now) { s.push_clipboard_text(text, now); });
}

void HostHandle::disconnect_device() {
    run_locked([&](HostServer& s, HostTime now) { s.disconnect_device_core(now); });
}

void HostHandle::remove_paired_device(const Array32& identity_key) {
    run_locked([&](HostServer& s, HostTime now) { s.remove_paired_device_core(identity_key, now); });
}

void HostHandle::set_network_adapters(std::vector<MacAddress> macs, bool wake_on_lan_on) {
    run_locked([&](HostServer& s, HostTime) { s.set_network_adapters(macs, wake_on_lan_on); });
}

void HostHandle::update_cursor_position(std::uint32_t shape_id, std::uint16_t x, std::uint16_t y, bool visible) {
    run_locked([&](HostServer& s, HostTime now) {
        s.update_cursor_position(CursorPosition{shape_id, x, y, visible}, now);
    });
}

void HostHandle::set_cursor_shape(std::uint32_t shape_id, std::uint16_t hotspot_x, std::uint16_t hotspot_y, Bytes png) {
    run_locked([&](HostServer& s, HostTime) { s.set_cursor_shape(shape_id, hotspot_x, hotspot_y, png); });
}

// ---------------------------------------------------------------- start and receive

void set_current_thread_name(const std::string& name) { platform::set_current_thread_name(name); }

// Shared by refused_family_line and the start error, so that a port the system withholds is
// described in the same words whether one family fails or both.
std::string port_not_allowed_text(std::uint16_t port) {
    return fmt::format("UDP port {} is reserved by Windows or not allowed", port);
}

// Meant for a host that runs with exactly one family. Port 7000 taken on IPv6 gives "UDP port 7000
// is taken on IPv6 by another program: only IPv4 devices can connect"; the second number is the
// family that did bind.
std::string refused_family_line(std::uint16_t port, const RefusedFamily& refused) {
    const bool v6 = refused.family == SocketAddress::Family::V6;
    if (refused.why == RefusedFamily::Why::NotAllowed)
        return fmt::format("{} on IPv{}: only IPv{} devices can connect", port_not_allowed_text(port), v6 ? 6 : 4,
                           v6 ? 4 : 6);
    return fmt::format("UDP port {} is taken on IPv{} by another program: only IPv{} devices can connect", port,
                       v6 ? 6 : 4, v6 ? 4 : 6);
}

// How long a receive may block: until the next deadline, but 1 to 50 ms. A wait of 2.3 ms becomes
// 3 ms, one of 10 s becomes 50 ms, zero or less becomes 1 ms. The lower bound matters because
// sockets take a receive time-out of 0 as "wait without end"; the upper one lets the loop look at
// the stop flag regularly.
std::chrono::milliseconds receive_timeout(std::optional<HostTime> deadline, HostTime now) {
    if (!deadline) return 50ms;
    const Duration wait = elapsed_between(now, *deadline);
    // `auto` has to copy here: std::clamp returns a reference to one of its arguments, which are
    // temporaries gone at the end of this line.
    const auto clamped = std::clamp<Duration>(wait, 1ms, 50ms);
    // Rounded up, since waking a fraction of a millisecond early would find the deadline not yet
    // due and cost another round.
    return std::chrono::ceil<std::chrono::milliseconds>(clamped);
}

sv::expected<StartedHost, StartHostError> start_host_server(std::unique_ptr<HostServer> server, std::uint16_t port,
                                                            HostClock clock) {
    return start_host_server_with(std::move(server), port, std::move(clock), {});
}

// Binds the sockets, then builds the handle, then starts one receive thread per bound family; the
// threads come last because they use the handle at once. The server is taken over in every case:
// after an error the caller does not get it back.
sv::expected<StartedHost, StartHostError> start_host_server_with(std::unique_ptr<HostServer> server, std::uint16_t port,
                                                                 HostClock clock, const StartOptions& options) {
    // A family that can't bind is not served; only both failing is an error. A family whose
    // port another program holds is told, since its devices would otherwise just time out; a
    // family the machine lacks is normal and says nothing.
    std::optional<UdpSocket> udp6;
    std::error_code error6;
    std::optional<UdpSocket> udp4;
    std::error_code error4;
    // Any free port (0): the port the IPv6 socket got may be another program's on IPv4, which
    // is no reason to serve one family only; another port is taken then, a few times over.
    constexpr int ANY_PORT_TRIES = 16;
    for (int attempt = 1;; ++attempt) {
        // Each round starts from nothing: the IPv6 socket of the round before is let go, and an
        // old error can't be mistaken for one of this round further down.
        udp6.reset();
        udp4.reset();
        error6.clear();
        error4.clear();
        if (auto bound = UdpSocket::bind_unspecified(SocketAddress::Family::V6, port, options.before_ipv6_bind))
            udp6 = std::move(*bound);
        else
            error6 = bound.error();
        // IPv4 asks for the number IPv6 really got. With port 0 and 50123 given to IPv6, IPv4
        // tries 50123 and not a second free port; without an IPv6 socket it asks for the port as
        // passed in.
        std::uint16_t p = port;
        if (udp6) {
            auto local = udp6->local_address();
            if (!local) return sv::unexpected(StartHostError{local.error(), local.error().message()});
            p = local->port;
            if (options.after_ipv6_bind) options.after_ipv6_bind(p);
        }
        if (auto bound = UdpSocket::bind_unspecified(SocketAddress::Family::V4, p))
            udp4 = std::move(*bound);
        else
            error4 = bound.error();
        // Another round needs all of this: any port will do, IPv6 has one, and IPv4 failed just
        // because that number is in use. A fixed port gets a single round, and after the 16th the
        // host goes on with IPv6 alone.
        if (port != 0 || !udp6 || udp4 || !platform::address_in_use(error4) || attempt == ANY_PORT_TRIES) break;
    }
    if (!udp6 && !udp4) {
        // A port the system keeps from every program is no program's to free: it is named so.
        if (platform::address_not_allowed(error6) || platform::address_not_allowed(error4))
            return sv::unexpected(
                StartHostError{std::make_error_code(std::errc::permission_denied), port_not_allowed_text(port)});
        // Any other pair of failures is reported as address_in_use; the two system errors
        // themselves are not passed on.
        return sv::unexpected(StartHostError{std::make_error_code(std::errc::address_in_use),
                                             "can't listen on UDP port " + std::to_string(port)});
    }
    // Either socket will do when both are bound, as they share the port number.
    auto local = (udp6 ? *udp6 : *udp4).local_address();
    if (!local) return sv::unexpected(StartHostError{local.error(), local.error().message()});

    auto [sender, receiver] = HostEventChannel::create();
    // Noted before the sockets move into the handle, so that nothing below has to look at
    // moved-from optionals.
    const bool has6 = udp6.has_value();
    const bool has4 = udp4.has_value();
    auto handle = std::make_shared<HostHandle>(std::move(clock), std::move(server), std::move(udp6), std::move(udp4),
                                               std::move(sender));
    StartedHost started;
    started.handle = handle;
    started.port = local->port;
    started.events = std::move(receiver);
    // Turns a bind error into something worth telling. Errors other than these two, such as a
    // family the machine lacks, give nullopt and leave refused_family empty.
    const auto refusal = [](SocketAddress::Family family,
                            const std::error_code& error) -> std::optional<RefusedFamily> {
        if (platform::address_in_use(error)) return RefusedFamily{family, RefusedFamily::Why::Taken};
        if (platform::address_not_allowed(error)) return RefusedFamily{family, RefusedFamily::Why::NotAllowed};
        return std::nullopt;
    };
    // At most one of these two lines runs, because the case of both families failing has returned
    // above; neither can overwrite the other.
    if (!has6) started.refused_family = refusal(SocketAddress::Family::V6, error6);
    if (!has4) started.refused_family = refusal(SocketAddress::Family::V4, error4);
    for (const bool ipv6 : {true, false}) {
        if (ipv6 ? !has6 : !has4) continue;
        try {
            // Each thread owns a share of the handle, so the sockets and the server outlive the
            // caller's copy for as long as a receive loop runs.
            std::function<void()> body = [h = handle, ipv6] {
                set_current_thread_name(ipv6 ? "sv-host-udp6" : "sv-host-udp4");
                udp_receive_loop(h, ipv6);
            };
            started.threads.push_back(options.start_thread ? options.start_thread(std::move(body))
                                                           : std::thread(std::move(body)));
        } catch (const std::system_error& e) {
            // A thread already started must not go on serving a host the caller believes failed.
            handle->stop().store(true);
            // Destroying a joinable std::thread ends the program, so the threads are let go. Each
            // still holds its own share of the handle and leaves at its next look at the stop
            // flag.
            for (auto& t : started.threads) t.detach();
            return sv::unexpected(StartHostError{e.code(), e.what()});
        }
    }
    return started;
}

// One round is: work out the wait, receive without the lock, then handle, tick and flush under it.
// Both families run this loop on the same server, and the server mutex keeps their rounds apart.
// The handle is taken by value, which keeps the `socket` reference valid.
void udp_receive_loop(std::shared_ptr<HostHandle> handle, bool ipv6) {
    const std::optional<UdpSocket>& socket = ipv6 ? handle->udp6() : handle->udp4();
    if (!socket) return;
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_BYTES);
    // The flag is read once a round and a receive waits 50 ms at most, so setting it ends the
    // thread soon after, not at once.
    while (!handle->stop().load()) {
        std::chrono::milliseconds timeout;
        {
            // Held only to read the deadline. Keeping it through the receive would block the other
            // family and all operations of the program for up to 50 ms.
            std::lock_guard lock(handle->server_mutex());
            const HostTime now = handle->clock()();
            timeout = receive_timeout(handle->server_unlocked().earliest_deadline(), now);
        }
        socket->set_receive_timeout(timeout);
        const auto received = socket->receive(buffer);
        std::lock_guard lock(handle->server_mutex());
        // Read again, because the receive may have used up the whole wait and the earlier time
        // would make timers run late.
        const HostTime now = handle->clock()();
        HostServer& server = handle->server_unlocked();
        if (received) {
            server.handle_datagram(canonical_address(received->from), ByteView(buffer.data(), received->size), now);
        }
        // Runs after a time-out too: with no traffic, these wake-ups are what moves the server's
        // timers on. The flush follows under the same lock, so answers and timer output leave
        // together.
        server.tick(now);
        handle->flush_outbox_locked();
    }
}

// ---------------------------------------------------------------- application threads

void host_event_pump(HostEventReceiver events, std::shared_ptr<HostMessageHandler> application) {
    while (auto event = events.receive()) application->handle_host_message(std::move(*event));
}

// Ends by itself once the application is gone, at most about one interval later. The strong
// pointer lives for one round only and is not held during the sleep, so this thread doesn't keep
// the application alive between rounds.
void network_adapter_watcher(std::weak_ptr<AdapterWatcherApp> application, std::chrono::milliseconds interval) {
    std::optional<NetworkFacts> previous;
    for (;;) {
        std::this_thread::sleep_for(interval);
        auto app = application.lock();
        if (!app) return;
        NetworkFacts facts;
        {
            // The lister runs under its mutex, which is released before the log line and the
            // handle's own lock are reached.
            std::lock_guard lock(app->adapter_lister_mutex());
            facts = app->adapter_lister()();
        }
        if (previous && *previous == facts) continue;
        // The first round has nothing to compare with: it passes the facts on without calling them
        // a change.
        if (previous) app->write_log_line(std::string(ADAPTERS_CHANGED_LOG));
        if (auto handle = app->host_handle()) handle->set_network_adapters(facts.wake_macs, facts.wake_on_lan_on);
        // Last, because the move empties `facts`, which the call above still reads.
        previous = std::move(facts);
    }
}

std::thread spawn_host_event_pump(HostEventReceiver events, std::shared_ptr<HostMessageHandler> application) {
    // `mutable` lets the receiver and the pointer be moved out of the lambda. The thread ends when
    // receive() gives nothing more, and the caller has to join or detach it.
    return std::thread([rx = std::move(events), app = std::move(application)]() mutable {
        set_current_thread_name("sorvala-events");
        host_event_pump(std::move(rx), std::move(app));
    });
}

std::thread spawn_network_adapter_watcher(std::weak_ptr<AdapterWatcherApp> application,
                                          std::chrono::milliseconds interval) {
    // Only the weak pointer goes into the thread. Joining it while something still holds the
    // application would never return.
    return std::thread([app = std::move(application), interval] {
        set_current_thread_name("sorvala-facts");
        network_adapter_watcher(app, interval);
    });
}

}  // namespace sv::host
