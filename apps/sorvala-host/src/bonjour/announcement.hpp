// The host's DNS-SD announcement: one "_tolen._udp.local." service named after the
// display name, on the host server's UDP port, with TXT p=win v=2, registered with our
// own multicast DNS responder while sharing is on.
#pragma once

#include "bonjour/responder.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvala::bonjour {

using LogFn = std::function<void(std::string)>;

inline constexpr std::string_view SERVICE_TYPE = "_tolen._udp.local.";
inline constexpr std::string_view DEFAULT_INSTANCE_NAME = "Windows PC";
inline constexpr std::string_view DEFAULT_HOST_LABEL = "sorvala-host";
inline constexpr std::chrono::milliseconds WITHDRAW_WAIT{500};

// Empty (no responder), a responder without a service, or a responder with the service
// whose full name is held to withdraw it later. Guarded by the application's announcement
// lock; the responder, once created, lives until bonjour_shutdown.
struct Announcement {
    std::shared_ptr<Responder> responder;
    std::optional<std::string> full_name;
};

// Creates the responder: the multicast DNS port 5353 and its own thread. Its own notes
// (a rename after a name conflict, a family it could not open) go to `log`.
std::expected<std::shared_ptr<Responder>, BonjourError> bonjour_start_daemon(LogFn log = {});

// Registers the service afresh (withdrawing any registration held first) and returns its
// full name: the instance name, a dot and the service type.
std::expected<std::string, BonjourError> bonjour_announce(Announcement& announcement, std::string_view display_name,
                                                          std::uint16_t port);

// Withdraws the registered service, if any, waiting at most 500 ms; best effort.
void bonjour_stop(Announcement& announcement);

// bonjour_stop, then shuts the responder down; the announcement is empty afterwards.
void bonjour_shutdown(Announcement& announcement);

// The announcement step of switching sharing on: creates the responder if there is none
// (logging "Bonjour: {}" on failure), then announces, logging
// "Announced as {} (TXT p=win v=2)" or "Bonjour: {}". True when registered.
bool announce_for_sharing(Announcement& announcement, std::string_view display_name, std::uint16_t port,
                          const LogFn& log);

// The instance name for a display name: control characters removed, white space trimmed,
// "Windows PC" when nothing is left, cut to at most 63 bytes of whole characters.
std::string mdns_instance_name(std::string_view display_name);
// Each character mapped: ASCII letters to lower case, ASCII digits kept, anything else "-".
std::string mdns_host_label(std::string_view text);
// The whole host label rule: mapped, runs of "-" joined, at most 63 bytes, no "-" at the
// end, "sorvala-host" when nothing is left.
std::string mdns_host_label_for(std::string_view display_name);
// The full service name for a display name.
std::string mdns_full_service_name(std::string_view display_name);

// The computer's DNS host name, possibly empty: the system's host name (its first label),
// else the environment variable COMPUTERNAME when set and valid UTF-8.
std::string computer_dns_name();
// The same rule over given facts, for tests: `system_name` is what the system reported,
// nothing when asking failed; `computername` is the environment value or null.
std::string computer_dns_name_from(const std::optional<std::string>& system_name, const char* computername);

}  // namespace sorvala::bonjour
