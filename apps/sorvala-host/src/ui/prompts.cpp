#include "ui/prompts.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log.hpp"
#include "ui/labels.hpp"

namespace sorvala {

std::optional<std::uint64_t> ask_pairing_consent(UiLanguage language, std::optional<std::uint64_t>& pending_pairing,
                                                 std::uint64_t request_id, std::string_view device_name,
                                                 std::string_view code_text, PairingPrompt& prompt) {
    std::optional<std::uint64_t> declined;
    const std::optional<std::uint64_t> earlier = pending_pairing;
    pending_pairing = request_id;
    if (earlier && *earlier != request_id) {
        prompt.withdraw(*earlier);
        declined = *earlier;
    }
    ConsentPrompt consent;
    consent.instruction = tr_format(language, MessageId::PairingInstruction, sanitize_label(device_name));
    consent.body = tr_format(language, MessageId::PairingBody, code_text);
    consent.allow_label = tr(language, MessageId::PairingAllow);
    consent.decline_label = tr(language, MessageId::PairingDecline);
    consent.request_id = request_id;
    prompt.ask(std::move(consent));
    return declined;
}

std::string first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

ConsolePairingPrompt::ConsolePairingPrompt(std::shared_ptr<ControllerLink> link, bool auto_approve, LineWriter out)
    : link_(std::move(link)), auto_approve_(auto_approve), out_(std::move(out)) {}

void ConsolePairingPrompt::ask(ConsentPrompt prompt) {
    const std::string_view decision = auto_approve_ ? "allowed (--auto-approve)" : "declined (use --auto-approve)";
    // The instruction holds the cleaned device name; the escape keeps any other outside
    // text from reaching the terminal as a control sequence.
    out_(escape_control_characters(
        fmt::format("{} \u2014 {}: {}", prompt.instruction, first_line(prompt.body), decision)));

    // The answer comes from another thread: this call runs under the application's locks,
    // which answer_pairing takes.
    try {
        std::thread([link = link_, id = prompt.request_id, allowed = auto_approve_] {
            if (!link) return;
            if (auto controller = link->get()) controller->answer_pairing(id, allowed);
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no answer: the server lets the request expire.
    }
}

void ConsolePairingPrompt::withdraw(std::uint64_t request_id) {
    out_(fmt::format("Pairing request {} withdrawn", request_id));
}

}  // namespace sorvala
