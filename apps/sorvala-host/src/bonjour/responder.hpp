// Our multicast DNS responder: the sockets on UDP 5353 (IPv4 224.0.0.251 and IPv6
// ff02::fb, joined on every multicast interface), its own thread "sorvala-mdns" and a
// bounded command queue in front of the protocol logic of ResponderCore. It shares the
// port with a system responder (SO_REUSEADDR and SO_REUSEPORT) and keeps multicast
// loopback on so that programs on this machine see it too.
#pragma once

#include "bonjour/responder_core.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sv-platform/udp.hpp"

namespace sorvala::bonjour {

// Error texts of the responder, as the application logs them.
inline constexpr const char* ERROR_TRY_AGAIN = "try again";
inline constexpr const char* ERROR_SHUT_DOWN = "daemon has shut down";

// Why a request to the responder failed: its thread was busy (the caller may ask again), it
// has shut down, or the request itself failed (sockets, a name that cannot be registered).
enum class BonjourErrorCode { TryAgain, ShutDown, Failed };

struct BonjourError {
    BonjourErrorCode code = BonjourErrorCode::Failed;
    std::string text;

    static BonjourError try_again() { return {BonjourErrorCode::TryAgain, ERROR_TRY_AGAIN}; }
    static BonjourError shut_down() { return {BonjourErrorCode::ShutDown, ERROR_SHUT_DOWN}; }
    static BonjourError failed(std::string text) { return {BonjourErrorCode::Failed, std::move(text)}; }
};

// The up, multicast-capable interfaces of this machine with their addresses (getifaddrs).
std::vector<NetInterface> list_multicast_interfaces();

class Responder {
public:
    using Log = std::function<void(std::string)>;
    struct Options {
        Log log;
        // Where the interfaces come from; list_multicast_interfaces when empty.
        std::function<std::vector<NetInterface>()> list_interfaces;
        std::chrono::milliseconds rescan_interval{5000};
    };
    static constexpr std::size_t MAX_QUEUED_COMMANDS = 16;

    // Opens the sockets and starts the thread; an error text when neither IPv4 nor IPv6
    // could be bound.
    static std::expected<std::shared_ptr<Responder>, BonjourError> start(Options options);

    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Registers a service; probing and announcing then go on in the background.
    std::expected<void, BonjourError> register_service(
        const std::string& key, ServiceSpec spec, std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
    // Withdraws it (goodbyes sent), waiting at most `wait` for the thread's answer.
    std::expected<void, BonjourError> unregister_service(const std::string& key, std::chrono::milliseconds wait);
    // Withdraws everything (goodbyes sent) and ends the thread, waiting for it; later
    // requests fail with ERROR_SHUT_DOWN.
    void shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

    // The service as the thread last saw it (names after any conflict renaming).
    std::optional<ServiceView> service_view(const std::string& key) const;
    bool running() const;

private:
    struct Command {
        enum class Kind { Register, Unregister, Shutdown } kind;
        std::string key;
        ServiceSpec spec;
        std::shared_ptr<std::promise<std::optional<BonjourError>>> reply;
    };

    explicit Responder(Options options);
    std::expected<std::future<std::optional<BonjourError>>, BonjourError> push(Command command);
    void run();
    void process_commands(bool& stop);
    void rescan(Millis now);
    void receive(const sv::platform::UdpSocket& socket, Family family, Millis now);
    void flush();
    void publish_views();
    static Millis now_ms();

    Options options_;
    ResponderCore core_;
    sv::platform::UdpSocket sock4_;
    sv::platform::UdpSocket sock6_;
    sv::platform::SocketWaker waker_;
    std::map<std::pair<std::uint32_t, int>, bool> joined_;
    Millis next_rescan_ = 0;

    mutable std::mutex mutex_;
    std::deque<Command> queue_;
    bool stopped_ = false;
    std::map<std::string, ServiceView> views_;
    std::mutex join_mutex_;
    std::thread thread_;
};

}  // namespace sorvala::bonjour
