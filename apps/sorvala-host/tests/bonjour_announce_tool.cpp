// sv-mdns-announce: announces one service with the host's announcement code and keeps it
// up until told otherwise, so that outside clients can be pointed at it.
//
//   sv-mdns-announce --name DISPLAY_NAME --port N [--require-isolated]
//
// Lines on standard input: "withdraw", "announce DISPLAY_NAME", "status", "quit" (or end
// of input). Replies on standard output, one line each; responder notes on standard error.
// With --require-isolated it refuses to run unless its network namespace differs from the
// one named by SV_OUTER_NETNS (the caller's, as /proc/self/ns/net reads there) and has
// only loopback and veth interfaces (a veth pair made by the test joins namespaces it made
// itself), so that no multicast can reach a real network.
#include "bonjour/announcement.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// True when the kernel's driver of the interface is veth.
bool is_veth(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&info);
    const bool veth = ::ioctl(fd, SIOCETHTOOL, &request) == 0 && std::strcmp(info.driver, "veth") == 0;
    ::close(fd);
    return veth;
}

bool isolated(std::string& why) {
    // The caller names the namespace it started from; ours must be another one.
    char mine[128] = {};
    if (::readlink("/proc/self/ns/net", mine, sizeof mine - 1) < 0) {
        why = "cannot read this process's network namespace";
        return false;
    }
    const char* outer = std::getenv("SV_OUTER_NETNS");
    if (outer == nullptr || *outer == '\0') {
        why = "SV_OUTER_NETNS does not name the namespace to stay out of";
        return false;
    }
    if (std::strcmp(outer, mine) == 0) {
        why = "running in the caller's own network namespace";
        return false;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        why = "cannot list interfaces";
        return false;
    }
    bool ok = true;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_LOOPBACK) == 0 && !is_veth(i->ifa_name)) {
            why = std::string("interface ") + i->ifa_name + " is neither loopback nor veth";
            ok = false;
        }
    }
    ::freeifaddrs(list);
    return ok;
}

const char* state_text(sorvala::bonjour::ServiceState s) {
    switch (s) {
        case sorvala::bonjour::ServiceState::Probing:
            return "probing";
        case sorvala::bonjour::ServiceState::Announcing:
            return "announcing";
        case sorvala::bonjour::ServiceState::Established:
            return "established";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    std::string name;
    long port = -1;
    bool require_isolated = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            port = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--require-isolated") {
            require_isolated = true;
        } else {
            std::fprintf(stderr, "usage: sv-mdns-announce --name NAME --port N [--require-isolated]\n");
            return 2;
        }
    }
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "sv-mdns-announce: a port from 1 to 65535 is needed\n");
        return 2;
    }
    if (std::string why; require_isolated && !isolated(why)) {
        std::fprintf(stderr, "sv-mdns-announce: refusing to announce: %s\n", why.c_str());
        return 3;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto log = [](std::string line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    sorvala::bonjour::Announcement announcement;
    auto announce = [&](const std::string& display_name) {
        if (sorvala::bonjour::announce_for_sharing(announcement, display_name, static_cast<std::uint16_t>(port), log)) {
            std::printf("announced %s\n", announcement.full_name->c_str());
        } else {
            std::printf("error\n");
        }
    };
    announce(name);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line == "withdraw") {
            sorvala::bonjour::bonjour_stop(announcement);
            std::printf("withdrawn\n");
        } else if (line.rfind("announce ", 0) == 0) {
            announce(line.substr(9));
        } else if (line == "status") {
            const auto view = announcement.responder && announcement.full_name
                                  ? announcement.responder->service_view(*announcement.full_name)
                                  : std::nullopt;
            if (view) {
                std::printf("status %s|%s.local.|%s\n", view->instance.c_str(), view->host_label.c_str(),
                            state_text(view->state));
            } else {
                std::printf("status none\n");
            }
        } else {
            std::printf("unknown command\n");
        }
    }
    sorvala::bonjour::bonjour_shutdown(announcement);
    std::printf("shut down\n");
    return 0;
}
