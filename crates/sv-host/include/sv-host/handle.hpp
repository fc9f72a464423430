// The shared block around the server: the host clock, the one server lock, the IPv6 and
// IPv4 UDP sockets with their receive threads, the sending end of the event channel and a
// stop flag; and the operations through which the rest of the program drives the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sv-host/address.hpp"
#include "sv-host/event_channel.hpp"
#include "sv-host/interfaces.hpp"
#include "sv-host/server.hpp"
#include "sv-host/time.hpp"
#include "sv-platform/expected.hpp"
#include "sv-platform/udp.hpp"

namespace sv::host {

// Datagrams longer than this are dropped, never handled cut.
inline constexpr std::size_t RECEIVE_BUFFER_BYTES = 2048;

// The receive buffer asked for on the host's sockets. A file or image arrives as a window of
// hundreds of 1,100-byte chunks at once; the systems' defaults (about 200 KiB on Linux, 64 KiB
// on Windows) overflow, and every dropped chunk then waits out a resend timer.
inline constexpr int HOST_SOCKET_RECEIVE_BUFFER = 4 << 20;

// The platform's form of a socket address.
platform::IpEndpoint to_ip_endpoint(const SocketAddress& address);

// One bound UDP socket, closed on destruction.
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(platform::UdpSocket socket, SocketAddress::Family family) noexcept
        : socket_(std::move(socket)), family_(family) {}

    // Called with the new socket before it is bound, after the host's own options (tests only).
    using BeforeBind = std::function<void(const platform::UdpSocket&)>;
    // A socket bound to the unspecified address of the family on `port` (0: system's choice).
    static sv::expected<UdpSocket, std::error_code> bind_unspecified(SocketAddress::Family family, std::uint16_t port,
                                                                     const BeforeBind& before = {});

    const platform::UdpSocket& socket() const noexcept { return socket_; }
    SocketAddress::Family family() const noexcept { return family_; }
    sv::expected<SocketAddress, std::error_code> local_address() const;
    bool set_receive_timeout(std::chrono::milliseconds timeout) const noexcept;

    struct Received {
        std::size_t size = 0;
        SocketAddress from;
    };
    // One datagram into `buffer`; none on time-out, error, or a datagram that did not fit
    // whole (such a datagram is consumed and dropped).
    std::optional<Received> receive(std::span<std::uint8_t> buffer) const noexcept;
    // The datagrams in order, in as few system calls as the platform allows, without waiting;
    // one the system refuses is dropped and the rest still go. What the platform did.
    platform::BatchSendResult send_batch(std::span<const platform::OutgoingDatagramView> datagrams) const noexcept;
    // How the batches go to the system (tests force the ways without segmentation offload).
    void set_send_batching(platform::SendBatching batching) noexcept { socket_.set_send_batching(batching); }

private:
    platform::UdpSocket socket_;
    SocketAddress::Family family_ = SocketAddress::Family::V4;
};

class HostHandle {
public:
    HostHandle(HostClock clock, std::unique_ptr<HostServer> server, std::optional<UdpSocket> udp6,
               std::optional<UdpSocket> udp4, HostEventSender events);
    HostHandle(const HostHandle&) = delete;
    HostHandle& operator=(const HostHandle&) = delete;

    // Takes the server lock, reads the clock, runs `op(server, now)`, then the tick and the
    // flush, releases the lock and returns what `op` returned.
    template <class Op>
    auto run_locked(Op&& op) {
        std::lock_guard lock(server_mutex_);
        const HostTime now = clock_();
        if constexpr (std::is_void_v<decltype(op(*server_, now))>) {
            op(*server_, now);
            finish_locked(now);
        } else {
            auto result = op(*server_, now);
            finish_locked(now);
            return result;
        }
    }

    // --- operations of the program (each one run_locked frame) ---
    std::optional<std::uint32_t> send_file(std::unique_ptr<FileReader> file, std::uint64_t size, std::string name);
    std::optional<std::uint32_t> send_clipboard_image(Bytes png);
    void submit_captured_frame(capture::CaptureFrame frame, std::uint64_t capture_time_ns);
    void submit_encoded_frame(std::uint64_t generation, proto::DeliveredFrame frame);
    void report_capture_stopped(std::string message);
    void submit_audio(std::span<const float> interleaved_stereo);
    void answer_pairing(std::uint64_t request_id, bool allowed);
    void start_accepting();
    void stop_accepting();
    void send_clipboard_text(std::string text);
    void disconnect_device();
    void remove_paired_device(const Array32& identity_key);
    void set_network_adapters(std::vector<MacAddress> macs, bool wake_on_lan_on);
    // Cursor events of the capture side.
    void update_cursor_position(std::uint32_t shape_id, std::uint16_t x, std::uint16_t y, bool visible);
    void set_cursor_shape(std::uint32_t shape_id, std::uint16_t hotspot_x, std::uint16_t hotspot_y, Bytes png);

    // Sends the queued datagrams, then hands the queued events to the channel. The server
    // lock must be held (run_locked and the receive loop call it).
    void flush_outbox_locked();

    // Moves the queued events into the channel under the events lock (inside the server lock).
    void send_events(std::deque<HostEvent>& queue);

    // The tick and the flush that end every frame under the server lock.
    void finish_locked(HostTime now);

    // The flush's list of datagrams for one socket, kept from flush to flush so that a warm
    // stream allocates nothing; only with the server lock held.
    std::vector<platform::OutgoingDatagramView>& send_list_locked() noexcept { return send_list_; }

    const std::optional<UdpSocket>& udp6() const noexcept { return udp6_; }
    const std::optional<UdpSocket>& udp4() const noexcept { return udp4_; }
    std::atomic<bool>& stop() noexcept { return stop_; }
    HostClock& clock() noexcept { return clock_; }
    std::mutex& server_mutex() noexcept { return server_mutex_; }
    // The server itself; only with server_mutex() held.
    HostServer& server_unlocked() noexcept { return *server_; }

private:
    HostClock clock_;
    std::mutex server_mutex_;
    std::unique_ptr<HostServer> server_;
    std::optional<UdpSocket> udp6_;
    std::optional<UdpSocket> udp4_;
    std::vector<platform::OutgoingDatagramView> send_list_;
    std::mutex events_mutex_;
    HostEventSender events_;
    std::atomic<bool> stop_{false};
};

// Sends `server`'s queued datagrams on the handle's sockets, in order, each run of datagrams
// for one socket in one batch, and moves its queued events into the channel. Called with the
// server lock held.
void flush_outbox(HostHandle& handle, HostServer& server);

// A family whose bind was refused while the other family bound: the port is held by another
// socket (Taken), or the system does not let it be bound at all (NotAllowed: on Windows a port
// in a range that Hyper-V, WSL or Docker reserve).
struct RefusedFamily {
    enum class Why : std::uint8_t { Taken, NotAllowed };
    SocketAddress::Family family = SocketAddress::Family::V4;
    Why why = Why::Taken;
    bool operator==(const RefusedFamily&) const = default;
};

struct StartedHost {
    std::vector<std::thread> threads;  // one per receive thread, the IPv6 one first
    std::shared_ptr<HostHandle> handle;
    std::uint16_t port = 0;  // the port actually bound
    HostEventReceiver events;
    // None when both bound or a family is missing for another reason (no IPv6).
    std::optional<RefusedFamily> refused_family;
};

// The line that tells a family refused on `port` while the other is served.
std::string refused_family_line(std::uint16_t port, const RefusedFamily& refused);

// The reason when neither family binds and the system refused the port itself.
std::string port_not_allowed_text(std::uint16_t port);

// Why start_host_server failed: a code callers can branch on and the text the program shows.
struct StartHostError {
    // std::errc::address_in_use when neither socket could bind ("can't listen on UDP port
    // {}"), std::errc::permission_denied when the system refused the port itself for a family
    // (port_not_allowed_text).
    std::error_code code;
    std::string text;
};

// Binds [::] and then 0.0.0.0 on the port the IPv6 socket got (the requested port when the
// IPv6 bind failed), wraps the server in a HostHandle and starts one receive thread per
// bound socket ("sv-host-udp6", "sv-host-udp4"). The IPv6 socket is IPv6-only on both systems
// (Windows's default), so IPv4 devices always arrive on the IPv4 socket; apart from that and
// the receive buffer, no socket option is set.
sv::expected<StartedHost, StartHostError> start_host_server(std::unique_ptr<HostServer> server, std::uint16_t port,
                                                            HostClock clock);

// Ways to make the platform's choices come out one way or the other in tests; the program
// passes none and gets the platform's defaults.
struct StartOptions {
    // Called with the IPv6 descriptor before it is bound (after it was made IPv6-only).
    UdpSocket::BeforeBind before_ipv6_bind;
    // Called with the port the IPv6 socket was bound to, before the IPv4 socket is bound.
    std::function<void(std::uint16_t port)> after_ipv6_bind;
    // Starts one receive thread running `body` (std::thread when empty); may throw
    // std::system_error like std::thread does.
    std::function<std::thread(std::function<void()> body)> start_thread;
};
sv::expected<StartedHost, StartHostError> start_host_server_with(std::unique_ptr<HostServer> server, std::uint16_t port,
                                                                 HostClock clock, const StartOptions& options);

// The body of a receive thread; returns once `stop` is seen, or at once without the socket.
void udp_receive_loop(std::shared_ptr<HostHandle> handle, bool ipv6);

// The wait of one receive pass: 50 ms without a deadline, else the time to it (0 when
// passed) raised to 1 ms, lowered to 50 ms, in whole milliseconds rounded up.
std::chrono::milliseconds receive_timeout(std::optional<HostTime> deadline, HostTime now);

// Names the calling thread, cut to the platform's 15-character limit.
void set_current_thread_name(const std::string& name);

// --- the two application threads at the ends of the event path ---

// What the event thread hands each event to.
class HostMessageHandler {
public:
    virtual ~HostMessageHandler() = default;
    virtual void handle_host_message(HostEvent event) = 0;
};

// Body of "sorvala-events": every event to the application, outside the server lock, until
// every sender is gone.
void host_event_pump(HostEventReceiver events, std::shared_ptr<HostMessageHandler> application);

// What the network-adapter watcher needs of the application.
class AdapterWatcherApp {
public:
    using AdapterLister = std::function<NetworkFacts()>;
    virtual ~AdapterWatcherApp() = default;
    // The lister, and the lock the application keeps it behind.
    virtual std::mutex& adapter_lister_mutex() = 0;
    virtual AdapterLister& adapter_lister() = 0;
    virtual void write_log_line(const std::string& text) = 0;
    // The running host, or none.
    virtual std::shared_ptr<HostHandle> host_handle() = 0;
};

inline constexpr std::string_view ADAPTERS_CHANGED_LOG = "Network adapters changed: hostInfo updated";

// Body of "sorvala-facts": every `interval` (60 s in the program) polls the adapters and
// tells the server when they changed; the first result always reaches the server. Ends
// once the application is gone.
void network_adapter_watcher(std::weak_ptr<AdapterWatcherApp> application,
                             std::chrono::milliseconds interval = std::chrono::seconds(60));

// The two threads as the application starts them after start_host_server: "sorvala-events"
// running host_event_pump and "sorvala-facts" running network_adapter_watcher.
std::thread spawn_host_event_pump(HostEventReceiver events, std::shared_ptr<HostMessageHandler> application);
std::thread spawn_network_adapter_watcher(std::weak_ptr<AdapterWatcherApp> application,
                                          std::chrono::milliseconds interval = std::chrono::seconds(60));

}  // namespace sv::host
