/*
 * Turns the host's display name into names that DNS-SD accepts and registers the service under
 * them. The instance name keeps nearly all of the display name's Unicode text, while the host
 * label is reduced to lower-case ASCII letters, digits and hyphens. An Announcement holds the
 * responder and, while a service is registered, its full name; withdrawing goes by that name and
 * does nothing without it. bonjour_announce needs a running responder, whereas
 * announce_for_sharing starts one if there is none.
 */
#include "bonjour/announcement.hpp"

#include "text_utf.hpp"

#include <climits>
#include <cstdlib>

#include "sv-platform/process.hpp"

#include <fmt/format.h>

namespace sorvala::bonjour {
namespace {

// Covers the C0 controls, DEL and the C1 range up to 0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string cut_whole_chars(const std::u32string& cps, std::size_t max_bytes) {
    std::string out;
    for (char32_t c : cps) {
        std::string one;
        append_utf8(one, c);
        // Counts bytes but stops between characters. With a limit of 63, a name of 40 "é" ends
        // after 31 of them, at 62 bytes, since the next would make 64.
        if (out.size() + one.size() > max_bytes) break;
        out += one;
    }
    return out;
}

}  // namespace

std::string mdns_instance_name(std::string_view display_name) {
    std::u32string kept;
    for (char32_t c : decode_utf8_lossy(display_name)) {
        // Controls go before the trimming, so white space hidden behind one is trimmed too. A tab
        // inside the name is also a control: its neighbours then stand side by side.
        if (!is_control(c)) kept.push_back(c);
    }
    std::u32string_view v(kept);
    while (!v.empty() && is_unicode_white_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_unicode_white_space(v.back())) v.remove_suffix(1);
    if (v.empty()) return std::string(DEFAULT_INSTANCE_NAME);
    return cut_whole_chars(std::u32string(v), dns::MAX_LABEL_LENGTH);
}

std::string mdns_host_label(std::string_view text) {
    std::string out;
    // Each code point gives one character, however many bytes it had: "Büro PC" becomes "b-ro-pc".
    for (char32_t c : decode_utf8_lossy(text)) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('-');
        }
    }
    return out;
}

std::string mdns_host_label_for(std::string_view display_name) {
    const std::string mapped = mdns_host_label(display_name);
    std::string joined;
    std::size_t i = 0;
    // Copies the runs between hyphens and joins them with one hyphen each. "Studio  PC!" is mapped
    // to "studio--pc-" and comes out as "studio-pc".
    while (i < mapped.size()) {
        while (i < mapped.size() && mapped[i] == '-') ++i;
        const std::size_t start = i;
        while (i < mapped.size() && mapped[i] != '-') ++i;
        if (i > start) {
            if (!joined.empty()) joined.push_back('-');
            joined.append(mapped, start, i - start);
        }
    }
    // The text is plain ASCII by now, so a cut at any byte is sound. It can leave a hyphen at the
    // end, which is why the trimming follows it.
    if (joined.size() > dns::MAX_LABEL_LENGTH) joined.resize(dns::MAX_LABEL_LENGTH);
    while (!joined.empty() && joined.back() == '-') joined.pop_back();
    // Reached when the name has no ASCII letter or digit at all.
    if (joined.empty()) return std::string(DEFAULT_HOST_LABEL);
    return joined;
}

std::string mdns_full_service_name(std::string_view display_name) {
    return mdns_instance_name(display_name) + "." + std::string(SERVICE_TYPE);
}

std::string computer_dns_name_from(const std::optional<std::string>& system_name, const char* computername) {
    // The system's name wins whenever it is present, with invalid UTF-8 repaired. The
    // environment's value is not repaired: it is used only if valid, and otherwise the result is
    // empty.
    if (system_name) return sanitize_utf8(*system_name);
    if (computername != nullptr && is_valid_utf8(computername)) return computername;
    return {};
}

std::string computer_dns_name() {
    return computer_dns_name_from(sv::platform::computer_dns_host_name(), std::getenv("COMPUTERNAME"));
}

std::expected<std::shared_ptr<Responder>, BonjourError> bonjour_start_daemon(LogFn log) {
    Responder::Options options;
    options.log = std::move(log);
    return Responder::start(std::move(options));
}

std::expected<std::string, BonjourError> bonjour_announce(Announcement& announcement, std::string_view display_name,
                                                          std::uint16_t port) {
    // An earlier registration goes first, so one Announcement stands for at most one service. It
    // stays withdrawn even if the new registration fails.
    bonjour_stop(announcement);
    if (!announcement.responder) return std::unexpected(BonjourError::shut_down());
    ServiceSpec spec;
    spec.instance = mdns_instance_name(display_name);
    spec.service_type = *dns::name_from_text(std::string(SERVICE_TYPE));
    spec.host_label = mdns_host_label_for(display_name);
    spec.port = port;
    spec.txt = {"p=win", "v=2"};
    const std::string full_name = spec.instance + "." + std::string(SERVICE_TYPE);
    if (auto registered = announcement.responder->register_service(full_name, std::move(spec)); !registered) {
        return std::unexpected(registered.error());
    }
    // Set only after success, so bonjour_stop does not withdraw a name that was never registered.
    announcement.full_name = full_name;
    return full_name;
}

void bonjour_stop(Announcement& announcement) {
    if (!announcement.full_name) return;
    const std::string name = std::move(*announcement.full_name);
    // A moved-from optional still counts as filled, so it is emptied by hand. This happens before
    // the withdrawal, whose result is ignored, so a second stop finds nothing to do.
    announcement.full_name.reset();
    if (announcement.responder) (void)announcement.responder->unregister_service(name, WITHDRAW_WAIT);
}

void bonjour_shutdown(Announcement& announcement) {
    // The service is withdrawn while the responder still runs. Afterwards the pointer is null, and
    // bonjour_announce reports shut_down until a new responder is set.
    bonjour_stop(announcement);
    if (announcement.responder) {
        announcement.responder->shutdown();
        announcement.responder.reset();
    }
}

bool announce_for_sharing(Announcement& announcement, std::string_view display_name, std::uint16_t port,
                          const LogFn& log) {
    auto write = [&](std::string line) {
        if (log) log(std::move(line));
    };
    // A responder that is already there is used again, also after an announcement that failed, so
    // a retry goes straight to registering.
    if (!announcement.responder) {
        auto started = bonjour_start_daemon(log);
        if (!started) {
            write(fmt::format("Bonjour: {}", started.error().text));
            return false;
        }
        announcement.responder = std::move(*started);
    }
    auto announced = bonjour_announce(announcement, display_name, port);
    if (!announced) {
        write(fmt::format("Bonjour: {}", announced.error().text));
        return false;
    }
    write(fmt::format("Announced as {} (TXT p=win v=2)", *announced));
    return true;
}

}  // namespace sorvala::bonjour
