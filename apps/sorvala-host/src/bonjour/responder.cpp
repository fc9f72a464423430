#include "bonjour/responder.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace sorvala::bonjour {
namespace {

constexpr std::size_t kReceiveBuffer = dns::kMaxMessageSize;
constexpr int kMaxPacketsPerWake = 64;

void set_int(int fd, int level, int option, int value) { ::setsockopt(fd, level, option, &value, sizeof value); }

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

int open_v4(std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno_text("IPv4 socket");
        return -1;
    }
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMdnsPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = errno_text("IPv4 bind to port 5353");
        ::close(fd);
        return -1;
    }
    set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
    set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
    set_int(fd, IPPROTO_IP, IP_TTL, 255);
    return fd;
}

int open_v6(std::string& error) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno_text("IPv6 socket");
        return -1;
    }
    set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(kMdnsPort);
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = errno_text("IPv6 bind to port 5353");
        ::close(fd);
        return -1;
    }
    set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255);
    return fd;
}

void name_thread() { ::pthread_setname_np(::pthread_self(), "sorvala-mdns"); }

// The subnet an address and its netmask make; none without a netmask.
std::optional<Subnet> subnet_of(const ifaddrs& ifa) {
    if (ifa.ifa_netmask == nullptr || ifa.ifa_netmask->sa_family != ifa.ifa_addr->sa_family) return std::nullopt;
    Subnet net;
    std::array<std::uint8_t, 16> mask{};
    if (ifa.ifa_addr->sa_family == AF_INET) {
        net.family = Family::V4;
        std::memcpy(net.address.data(), &reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr)->sin_addr, 4);
        std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask)->sin_addr, 4);
    } else {
        net.family = Family::V6;
        std::memcpy(net.address.data(), &reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr)->sin6_addr, 16);
        std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask)->sin6_addr, 16);
    }
    for (const std::uint8_t b : mask) net.prefix_length = static_cast<std::uint8_t>(net.prefix_length + std::popcount(b));
    return net;
}

} // namespace

std::vector<NetInterface> list_multicast_interfaces() {
    std::vector<NetInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) continue;
        const unsigned index = ::if_nametoindex(ifa->ifa_name);
        if (index == 0) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.index == index; });
        if (it == out.end()) {
            if (out.size() >= kMaxInterfaces) continue;
            NetInterface nif;
            nif.index = index;
            nif.name = ifa->ifa_name;
            out.push_back(std::move(nif));
            it = out.end() - 1;
        }
        if (ifa->ifa_addr->sa_family == AF_INET && it->ipv4.size() < kMaxAddressesPerFamily) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            std::array<std::uint8_t, 4> a{};
            std::memcpy(a.data(), &sin->sin_addr, 4);
            it->ipv4.push_back(a);
            if (auto net = subnet_of(*ifa)) it->subnets.push_back(*net);
        } else if (ifa->ifa_addr->sa_family == AF_INET6 && it->ipv6.size() < kMaxAddressesPerFamily) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            Ipv6Address a;
            std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
            a.scope_id = sin6->sin6_scope_id;
            it->ipv6.push_back(a);
            if (auto net = subnet_of(*ifa)) it->subnets.push_back(*net);
        }
    }
    ::freeifaddrs(list);
    std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
    return out;
}

Responder::Responder(Options options) : options_(std::move(options)), core_({}, options_.log) {
    if (!options_.list_interfaces) options_.list_interfaces = list_multicast_interfaces;
}

std::expected<std::shared_ptr<Responder>, std::string> Responder::start(Options options) {
    std::shared_ptr<Responder> r(new Responder(std::move(options)));
    std::string error4;
    std::string error6;
    r->sock4_ = open_v4(error4);
    r->sock6_ = open_v6(error6);
    if (r->sock4_ < 0 && r->sock6_ < 0) return std::unexpected(fmt::format("{}; {}", error4, error6));
    if (r->options_.log && r->sock4_ < 0) r->options_.log(fmt::format("Bonjour: IPv4 not in use ({})", error4));
    if (r->options_.log && r->sock6_ < 0) r->options_.log(fmt::format("Bonjour: IPv6 not in use ({})", error6));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno_text("wake pipe"));
    r->wake_read_ = pipe_fds[0];
    r->wake_write_ = pipe_fds[1];
    r->rescan(now_ms());
    try {
        r->thread_ = std::thread([raw = r.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("cannot start the responder thread: {}", e.what()));
    }
    return r;
}

Responder::~Responder() {
    shutdown();
    for (int fd : {sock4_, sock6_, wake_read_, wake_write_}) {
        if (fd >= 0) ::close(fd);
    }
}

Millis Responder::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::expected<std::future<std::optional<std::string>>, std::string> Responder::push(Command command) {
    command.reply = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = command.reply->get_future();
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::unexpected(std::string(kErrorShutDown));
        if (queue_.size() >= kMaxQueuedCommands) return std::unexpected(std::string(kErrorTryAgain));
        queue_.push_back(std::move(command));
    }
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1); // a full pipe already wakes the thread
    return future;
}

std::expected<void, std::string> Responder::register_service(const std::string& key, ServiceSpec spec,
                                                             std::chrono::milliseconds wait) {
    auto future = push(Command{Command::Kind::Register, key, std::move(spec), nullptr});
    if (!future) return std::unexpected(future.error());
    if (future->wait_for(wait) != std::future_status::ready) {
        // Do not leave behind a registration nobody knows of.
        (void)push(Command{Command::Kind::Unregister, key, {}, nullptr});
        return std::unexpected(std::string(kErrorTryAgain));
    }
    if (auto error = future->get()) return std::unexpected(*error);
    return {};
}

std::expected<void, std::string> Responder::unregister_service(const std::string& key, std::chrono::milliseconds wait) {
    auto future = push(Command{Command::Kind::Unregister, key, {}, nullptr});
    if (!future) return std::unexpected(future.error());
    if (future->wait_for(wait) != std::future_status::ready) return std::unexpected(std::string(kErrorTryAgain));
    if (auto error = future->get()) return std::unexpected(*error);
    return {};
}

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

void Responder::publish_views() {
    std::lock_guard lock(mutex_);
    for (auto& [key, view] : views_) {
        if (auto v = core_.service(key)) view = *v;
    }
}

void Responder::rescan(Millis now) {
    std::vector<NetInterface> interfaces = options_.list_interfaces();
    if (interfaces.size() > kMaxInterfaces) interfaces.resize(kMaxInterfaces);
    std::map<std::pair<std::uint32_t, int>, bool> joined;
    for (auto& nif : interfaces) {
        if (sock4_ >= 0 && !nif.ipv4.empty()) {
            const auto key = std::make_pair(nif.index, 4);
            bool ok = joined_.count(key) != 0;
            if (!ok) {
                ip_mreqn mreq{};
                std::memcpy(&mreq.imr_multiaddr, kMdnsGroupV4.data(), 4);
                mreq.imr_ifindex = static_cast<int>(nif.index);
                ok = ::setsockopt(sock4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE;
            }
            if (ok) joined[key] = true;
            nif.ipv4_joined = ok;
        }
        if (sock6_ >= 0 && !nif.ipv6.empty()) {
            const auto key = std::make_pair(nif.index, 6);
            bool ok = joined_.count(key) != 0;
            if (!ok) {
                ipv6_mreq mreq{};
                std::memcpy(&mreq.ipv6mr_multiaddr, kMdnsGroupV6.data(), 16);
                mreq.ipv6mr_interface = nif.index;
                ok = ::setsockopt(sock6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE;
            }
            if (ok) joined[key] = true;
            nif.ipv6_joined = ok;
        }
    }
    joined_ = std::move(joined);
    core_.set_interfaces(std::move(interfaces), now);
    next_rescan_ = now + options_.rescan_interval.count();
}

void Responder::receive(int fd, Family family, Millis now) {
    std::uint8_t buffer[kReceiveBuffer];
    for (int n = 0; n < kMaxPacketsPerWake; ++n) {
        sockaddr_storage from{};
        alignas(cmsghdr) std::uint8_t control[256];
        iovec iov{buffer, sizeof buffer};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd, &msg, 0);
        if (got < 0) return; // EAGAIN or an error: wait for the next wake
        if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
        std::uint32_t ifindex = 0;
        bool to_multicast = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                ifindex = static_cast<std::uint32_t>(info.ipi_ifindex);
                to_multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                ifindex = info.ipi6_ifindex;
                to_multicast = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
            }
        }
        if (ifindex == 0) continue;
        Endpoint source;
        source.family = family;
        if (family == Family::V4 && from.ss_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
            std::memcpy(source.address.data(), &sin->sin_addr, 4);
            source.port = ntohs(sin->sin_port);
        } else if (family == Family::V6 && from.ss_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
            std::memcpy(source.address.data(), &sin6->sin6_addr, 16);
            source.port = ntohs(sin6->sin6_port);
            // A link-local sender is reachable only through the interface it came from.
            source.scope_id = sin6->sin6_scope_id != 0 ? sin6->sin6_scope_id : ifindex;
        } else {
            continue;
        }
        core_.handle_packet(buffer, static_cast<std::size_t>(got), ifindex, source, to_multicast, now);
    }
}

void Responder::flush() {
    for (const auto& d : core_.take_output()) {
        iovec iov{const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
        msg.msg_control = control;
        if (d.family == Family::V4) {
            if (sock4_ < 0) continue;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(d.destination.port);
            std::memcpy(&to.sin_addr, d.destination.address.data(), 4);
            msg.msg_name = &to;
            msg.msg_namelen = sizeof to;
            msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(d.interface_index); // out of this interface only
            // The interface's own address as the source: loopback-scoped addresses would
            // otherwise leave 0.0.0.0 as the sender.
            for (const auto& nif : core_.interfaces()) {
                if (nif.index == d.interface_index && !nif.ipv4.empty()) {
                    std::memcpy(&info.ipi_spec_dst, nif.ipv4.front().data(), 4);
                }
            }
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            ::sendmsg(sock4_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            if (sock6_ < 0) continue;
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(d.destination.port);
            std::memcpy(&to.sin6_addr, d.destination.address.data(), 16);
            const bool scoped = IN6_IS_ADDR_LINKLOCAL(&to.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&to.sin6_addr);
            to.sin6_scope_id = scoped ? (d.destination.scope_id != 0 ? d.destination.scope_id : d.interface_index) : 0;
            msg.msg_name = &to;
            msg.msg_namelen = sizeof to;
            msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            info.ipi6_ifindex = d.interface_index;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            ::sendmsg(sock6_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
}

void Responder::process_commands(bool& stop) {
    std::deque<Command> commands;
    {
        std::lock_guard lock(mutex_);
        commands.swap(queue_);
    }
    for (auto& c : commands) {
        if (stop) {
            if (c.reply) c.reply->set_value(std::string(kErrorShutDown));
            continue;
        }
        const Millis now = now_ms();
        std::optional<std::string> error;
        switch (c.kind) {
        case Command::Kind::Register:
            error = core_.add_service(c.key, std::move(c.spec), now);
            if (!error) {
                std::lock_guard lock(mutex_);
                views_[c.key] = *core_.service(c.key);
            }
            break;
        case Command::Kind::Unregister:
            if (!core_.remove_service(c.key, now)) error = fmt::format("service {} is not registered", c.key);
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
        flush(); // goodbyes leave before the caller hears back
        if (c.reply) c.reply->set_value(error);
    }
}

void Responder::run() {
    name_thread();
    bool stop = false;
    while (!stop) {
        Millis now = now_ms();
        Millis wait = std::min<Millis>(next_rescan_ - now, 1000);
        if (const auto deadline = core_.next_deadline()) wait = std::min(wait, *deadline - now);
        wait = std::max<Millis>(wait, 0);
        pollfd fds[3] = {{wake_read_, POLLIN, 0}, {sock4_, POLLIN, 0}, {sock6_, POLLIN, 0}};
        ::poll(fds, 3, static_cast<int>(wait)); // negative descriptors are skipped by poll
        now = now_ms();
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(wake_read_, drain, sizeof drain) > 0) {
            }
        }
        process_commands(stop);
        if (stop) break;
        if (sock4_ >= 0 && (fds[1].revents & POLLIN) != 0) receive(sock4_, Family::V4, now);
        if (sock6_ >= 0 && (fds[2].revents & POLLIN) != 0) receive(sock6_, Family::V6, now);
        now = now_ms();
        if (now >= next_rescan_) {
            rescan(now);
            now = now_ms(); // a slow scan must not leave the timers' next sends closer together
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
        rest.swap(queue_);
        views_.clear();
    }
    for (auto& c : rest) {
        if (c.reply) c.reply->set_value(std::string(kErrorShutDown));
    }
}

} // namespace sorvala::bonjour
