/*
 * Runs the network side of a multicast DNS responder around a protocol core that touches no
 * socket. Other threads put commands in a bounded queue and wait on a future; the worker loop
 * takes them out, feeds received packets and due timers to the core, and sends the datagrams the
 * core has collected. The core and the sockets have no lock: start() uses them before the thread
 * exists, and from then on the worker does. The queue, the stopped flag and the views cross
 * threads and are guarded by mutex_. Shutdown goes through the same queue, so goodbyes leave
 * before the thread ends.
 */
#include "bonjour/responder.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sv-platform/thread_name.hpp"

namespace sorvala::bonjour {
namespace {

namespace platform = sv::platform;

constexpr std::size_t RECEIVE_BUFFER = dns::MAX_MESSAGE_SIZE;
// Bounds one pass over a socket, so that a flood of packets cannot hold the loop back from its
// commands and timers. What is left stays in the socket for the next pass.
constexpr int MAX_PACKETS_PER_WAKE = 64;

std::string error_text(const char* what, const std::error_code& error) {
    return fmt::format("{}: {}", what, platform::socket_error_text(error));
}

// One of the two sockets on port 5353: shared with other responders, packet information
// on, multicast looped back to this host, hop limits of 255.
platform::UdpSocket open_mdns(platform::IpFamily family, std::string& error) {
    const bool v6 = family == platform::IpFamily::V6;
    auto socket = platform::UdpSocket::open(family);
    if (!socket) {
        error = error_text(v6 ? "IPv6 socket" : "IPv4 socket", socket.error());
        return {};
    }
    (void)socket->set_non_blocking(true);
    // Has to come before bind: both sockets take port 5353, and an IPv6 socket that also accepted
    // IPv4 could clash with the IPv4 one.
    if (v6) (void)socket->set_v6_only(true);
    (void)socket->set_reuse_address(true);
    platform::IpEndpoint any;
    any.family = family;
    any.port = MDNS_PORT;
    if (const auto e = socket->bind(any)) {
        error = error_text(v6 ? "IPv6 bind to port 5353" : "IPv4 bind to port 5353", e);
        return {};
    }
    (void)socket->enable_packet_info();
    (void)socket->set_multicast_loop(true);
    (void)socket->set_hop_limits(255, 255);
    return std::move(*socket);
}

bool is_multicast(Family family, const std::array<std::uint8_t, 16>& destination) {
    return family == Family::V4 ? (destination[0] & 0xF0) == 0xE0 : destination[0] == 0xFF;
}

// True for fe80::/10 and for groups whose scope nibble is 2. ff02::fb passes (0x02 & 0x0F = 2),
// ff05::fb does not. flush() sets a scope id on these destinations and 0 on others.
bool is_link_local_scoped(const std::array<std::uint8_t, 16>& a) {
    const bool link_local = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
    const bool mc_link_local = a[0] == 0xFF && (a[1] & 0x0F) == 0x02;
    return link_local || mc_link_local;
}

// The subnet an interface address and its on-link prefix make.
template <std::size_t N>
Subnet subnet_of(Family family, const std::array<std::uint8_t, N>& address, std::uint8_t prefix_length) {
    Subnet net;
    net.family = family;
    std::copy(address.begin(), address.end(), net.address.begin());
    net.prefix_length = std::min<std::uint8_t>(prefix_length, N * 8);
    return net;
}

}  // namespace

std::vector<NetInterface> list_multicast_interfaces() {
    std::vector<NetInterface> out;
    for (auto& found : platform::multicast_interfaces()) {
        if (out.size() >= MAX_INTERFACES) break;
        NetInterface nif;
        nif.index = found.index;
        nif.name = std::move(found.name);
        for (const auto& a : found.ipv4) {
            // An address over the limit is left out together with its subnet, so there are at most
            // two subnets for each address allowed per family, the same bound that
            // set_interfaces() applies.
            if (nif.ipv4.size() >= MAX_ADDRESSES_PER_FAMILY) continue;
            nif.ipv4.push_back(a.address);
            if (a.prefix_length) nif.subnets.push_back(subnet_of(Family::V4, a.address, *a.prefix_length));
        }
        for (const auto& a : found.ipv6) {
            if (nif.ipv6.size() >= MAX_ADDRESSES_PER_FAMILY) continue;
            nif.ipv6.push_back(Ipv6Address{a.address, a.scope_id});
            if (a.prefix_length) nif.subnets.push_back(subnet_of(Family::V6, a.address, *a.prefix_length));
        }
        out.push_back(std::move(nif));
    }
    // The core compares the old and new lists position by position. Without a fixed order, a mere
    // reshuffle by the system would look like a change and make each established service announce
    // again.
    std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
    return out;
}

// options_ must be initialised before core_, which copies the log function out of it; the
// declaration order in the class ensures that. The empty random source makes the core seed its
// own.
Responder::Responder(Options options) : options_(std::move(options)), core_({}, options_.log) {
    if (!options_.list_interfaces) options_.list_interfaces = list_multicast_interfaces;
}

// One working address family is enough; the other is logged and its socket stays invalid, which
// rescan() and flush() check. The first rescan runs here, before the thread exists, so the core
// knows its interfaces when the first command arrives and no lock is needed.
std::expected<std::shared_ptr<Responder>, BonjourError> Responder::start(Options options) {
    std::shared_ptr<Responder> r(new Responder(std::move(options)));
    std::string error4;
    std::string error6;
    r->sock4_ = open_mdns(platform::IpFamily::V4, error4);
    r->sock6_ = open_mdns(platform::IpFamily::V6, error6);
    if (!r->sock4_.valid() && !r->sock6_.valid())
        return std::unexpected(BonjourError::failed(fmt::format("{}; {}", error4, error6)));
    if (r->options_.log && !r->sock4_.valid()) r->options_.log(fmt::format("Bonjour: IPv4 not in use ({})", error4));
    if (r->options_.log && !r->sock6_.valid()) r->options_.log(fmt::format("Bonjour: IPv6 not in use ({})", error6));
    auto waker = platform::SocketWaker::open();
    if (!waker) return std::unexpected(BonjourError::failed(error_text("wake socket", waker.error())));
    r->waker_ = std::move(*waker);
    r->rescan(now_ms());
    try {
        // The thread gets a plain pointer on purpose: a shared_ptr held by it would keep the
        // object alive, and the destructor that ends the thread would not run when the last
        // outside owner lets go.
        r->thread_ = std::thread([raw = r.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(BonjourError::failed(fmt::format("cannot start the responder thread: {}", e.what())));
    }
    return r;
}

Responder::~Responder() { shutdown(); }

Millis Responder::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Checks stopped_ and the queue limit under the same lock as the insertion, so no command can slip
// in after run() has emptied the queue for the last time. An error means that nothing was queued.
// The wake follows the unlock, so the worker does not wake just to wait for the mutex.
std::expected<std::future<std::optional<BonjourError>>, BonjourError> Responder::push(Command command) {
    command.reply = std::make_shared<std::promise<std::optional<BonjourError>>>();
    auto future = command.reply->get_future();
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::unexpected(BonjourError::shut_down());
        if (queue_.size() >= MAX_QUEUED_COMMANDS) return std::unexpected(BonjourError::try_again());
        queue_.push_back(std::move(command));
    }
    waker_.wake();
    return future;
}

std::expected<void, BonjourError> Responder::register_service(const std::string& key, ServiceSpec spec,
                                                              std::chrono::milliseconds wait) {
    auto future = push(Command{Command::Kind::Register, key, std::move(spec), nullptr});
    if (!future) return std::unexpected(future.error());
    if (future->wait_for(wait) != std::future_status::ready) {
        // Do not leave behind a registration nobody knows of.
        (void)push(Command{Command::Kind::Unregister, key, {}, nullptr});
        return std::unexpected(BonjourError::try_again());
    }
    if (auto error = future->get()) return std::unexpected(*error);
    return {};
}

std::expected<void, BonjourError> Responder::unregister_service(const std::string& key,
                                                                std::chrono::milliseconds wait) {
    auto future = push(Command{Command::Kind::Unregister, key, {}, nullptr});
    if (!future) return std::unexpected(future.error());
    if (future->wait_for(wait) != std::future_status::ready) return std::unexpected(BonjourError::try_again());
    if (auto error = future->get()) return std::unexpected(*error);
    return {};
}

// The wait bounds the reply alone; the join after it lasts until the loop has ended. join_mutex_
// lets several threads call this at once: the first one joins and the others then find the thread
// no longer joinable. The id check keeps the worker from joining itself.
void Responder::shutdown(std::chrono::milliseconds wait) {
    auto future = push(Command{Command::Kind::Shutdown, {}, {}, nullptr});
    if (future) future->wait_for(wait);
    // The thread's loop wakes at least once a second, so joining is bounded.
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Responder::running() const {
    std::lock_guard lock(mutex_);
    return !stopped_;
}

std::optional<ServiceView> Responder::service_view(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = views_.find(key);
    if (it == views_.end()) return std::nullopt;
    return it->second;
}

// Refreshes views that already exist, so renames and state changes made by the core become visible
// to service_view(). Entries are added and erased in process_commands().
void Responder::publish_views() {
    std::lock_guard lock(mutex_);
    for (auto& [key, view] : views_) {
        if (auto v = core_.service(key)) view = *v;
    }
}

// Joins the group once per interface index and address family, with keys such as (3, 4) and (3,
// 6). A failed join gets no key and is tried again at the next scan. An interface that vanished
// drops out of the map, so it is joined afresh when it returns. The core multicasts only where the
// joined flags are set.
void Responder::rescan(Millis now) {
    std::vector<NetInterface> interfaces = options_.list_interfaces();
    if (interfaces.size() > MAX_INTERFACES) interfaces.resize(MAX_INTERFACES);
    std::map<std::pair<std::uint32_t, int>, bool> joined;
    for (auto& nif : interfaces) {
        if (sock4_.valid() && !nif.ipv4.empty()) {
            const auto key = std::make_pair(nif.index, 4);
            bool ok = joined_.count(key) != 0;
            if (!ok) ok = !sock4_.join_multicast_group(MDNS_GROUP_V4, nif.index);
            if (ok) joined[key] = true;
            nif.ipv4_joined = ok;
        }
        if (sock6_.valid() && !nif.ipv6.empty()) {
            const auto key = std::make_pair(nif.index, 6);
            bool ok = joined_.count(key) != 0;
            if (!ok) ok = !sock6_.join_multicast_group(MDNS_GROUP_V6, nif.index);
            if (ok) joined[key] = true;
            nif.ipv6_joined = ok;
        }
    }
    joined_ = std::move(joined);
    core_.set_interfaces(std::move(interfaces), now);
    next_rescan_ = now + options_.rescan_interval.count();
}

void Responder::receive(const platform::UdpSocket& socket, Family family, Millis now) {
    std::uint8_t buffer[RECEIVE_BUFFER];
    for (int n = 0; n < MAX_PACKETS_PER_WAKE; ++n) {
        const platform::UdpReceived got = socket.receive_with_info(buffer);
        if (got.status == platform::ReceiveStatus::Truncated) continue;
        if (got.status != platform::ReceiveStatus::Ok) return;  // nothing left, or an error: wait for the next wake
        // Without the arrival interface the core could neither pick the addresses to answer with
        // nor tell whether the sender is on the link.
        if (!got.info || got.info->interface_index == 0) continue;
        const std::uint32_t ifindex = got.info->interface_index;
        const bool to_multicast = is_multicast(family, got.info->destination);
        const bool same_family = (family == Family::V4) == (got.from.family == platform::IpFamily::V4);
        if (!same_family) continue;
        Endpoint source;
        source.family = family;
        source.address = got.from.address;
        source.port = got.from.port;
        if (family == Family::V6) {
            // A link-local sender is reachable only through the interface it came from.
            source.scope_id = got.from.scope_id != 0 ? got.from.scope_id : ifindex;
        }
        core_.handle_packet(buffer, got.size, ifindex, source, to_multicast, now);
    }
}

// Takes the core's output, so each datagram is tried once; a failed send is not repeated here.
// Datagrams for a family whose socket is not in use are dropped.
void Responder::flush() {
    for (const auto& d : core_.take_output()) {
        platform::IpEndpoint to;
        to.port = d.destination.port;
        to.address = d.destination.address;
        if (d.family == Family::V4) {
            if (!sock4_.valid()) continue;
            to.family = platform::IpFamily::V4;
            // The interface's own address as the source: loopback-scoped addresses would
            // otherwise leave 0.0.0.0 as the sender.
            std::span<const std::uint8_t> source;
            for (const auto& nif : core_.interfaces()) {
                if (nif.index == d.interface_index && !nif.ipv4.empty()) source = nif.ipv4.front();
            }
            (void)sock4_.send_on_interface(d.bytes, to, d.interface_index, source);  // out of this interface only
        } else {
            if (!sock6_.valid()) continue;
            to.family = platform::IpFamily::V6;
            const bool scoped = is_link_local_scoped(d.destination.address);
            // A link-local destination needs a scope: its own if it has one, otherwise the
            // outgoing interface. For ff02::fb with scope 0 on interface 3 this gives 3; for a
            // global address it gives 0.
            to.scope_id = scoped ? (d.destination.scope_id != 0 ? d.destination.scope_id : d.interface_index) : 0;
            (void)sock6_.send_on_interface(d.bytes, to, d.interface_index, {});
        }
    }
}

// Swaps the queue out under the lock and works on the copy, so callers can go on queueing while
// the core works and packets are sent. Commands run in the order they were queued; those behind a
// Shutdown in the same batch are answered with the shut-down error.
void Responder::process_commands(bool& stop) {
    std::deque<Command> commands;
    {
        std::lock_guard lock(mutex_);
        commands.swap(queue_);
    }
    for (auto& c : commands) {
        if (stop) {
            if (c.reply) c.reply->set_value(BonjourError::shut_down());
            continue;
        }
        const Millis now = now_ms();
        std::optional<BonjourError> error;
        switch (c.kind) {
            case Command::Kind::Register:
                if (auto refused = core_.add_service(c.key, std::move(c.spec), now))
                    error = BonjourError::failed(std::move(*refused));
                if (!error) {
                    std::lock_guard lock(mutex_);
                    // Stored before the reply is set, so a caller whose registration succeeded
                    // finds the view at once. The lookup has a value because add_service() has
                    // just accepted this key.
                    views_[c.key] = *core_.service(c.key);
                }
                break;
            case Command::Kind::Unregister:
                if (!core_.remove_service(c.key, now))
                    error = BonjourError::failed(fmt::format("service {} is not registered", c.key));
                {
                    std::lock_guard lock(mutex_);
                    views_.erase(c.key);
                }
                break;
            case Command::Kind::Shutdown:
                core_.remove_all(now);
                stop = true;
                {
                    std::lock_guard lock(mutex_);
                    stopped_ = true;
                }
                break;
        }
        flush();  // goodbyes leave before the caller hears back
        if (c.reply) c.reply->set_value(error);
    }
}

void Responder::run() {
    platform::set_current_thread_name("sorvala-mdns");
    bool stop = false;
    while (!stop) {
        Millis now = now_ms();
        // Sleeps until the nearest of the next scan, one second and the core's deadline: with a
        // scan due in 4200 ms and a probe in 180 ms it waits 180. A time already past gives a
        // negative value, which is raised to 0.
        Millis wait = std::min<Millis>(next_rescan_ - now, 1000);
        if (const auto deadline = core_.next_deadline()) wait = std::min(wait, *deadline - now);
        wait = std::max<Millis>(wait, 0);
        const platform::UdpSocket* sockets[2] = {&sock4_, &sock6_};  // a socket not in use is skipped
        bool ready[2] = {false, false};
        const bool woken = platform::wait_readable(waker_, sockets, ready, std::chrono::milliseconds(wait));
        now = now_ms();
        // Drained before the queue is swapped. A command pushed in between is still taken by the
        // swap, and one pushed later signals the waker again. The other way round, a wake could be
        // swallowed and its command left waiting for the timeout.
        if (woken) waker_.drain();
        process_commands(stop);
        if (stop) break;
        if (ready[0]) receive(sock4_, Family::V4, now);
        if (ready[1]) receive(sock6_, Family::V6, now);
        now = now_ms();
        if (now >= next_rescan_) {
            rescan(now);
            now = now_ms();  // a slow scan must not leave the timers' next sends closer together
        }
        core_.run_timers(now);
        flush();
        core_.timers_sent_late(now_ms() - now);
        publish_views();
    }
    std::deque<Command> rest;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Commands that arrived after the last swap but before stopped_ was set are still here.
        // Their promises must be fulfilled, or callers would wait out their whole timeout.
        rest.swap(queue_);
        views_.clear();
    }
    for (auto& c : rest) {
        if (c.reply) c.reply->set_value(BonjourError::shut_down());
    }
}

}  // namespace sorvala::bonjour
