// Putting a pairing request to the user: the shared first step (ask_pairing_consent) and
// the console prompt, which prints the request and answers by itself from another thread:
// allow with --auto-approve, decline without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "strings.hpp"
#include "ui/console_output.hpp"
#include "ui/frontend.hpp"

namespace sorvala {

// Makes `request_id` the pending request. When a different request was pending, withdraws
// it from the prompt first and returns its id, which the caller declines at the server.
// Then builds the ConsentPrompt (name cleaned) and asks it.
std::optional<std::uint64_t> ask_pairing_consent(UiLanguage language, std::optional<std::uint64_t>& pending_pairing,
                                                 std::uint64_t request_id, std::string_view device_name,
                                                 std::string_view code_text, PairingPrompt& prompt);

// The body's first line: up to the first line feed, without a carriage return at its end.
std::string first_line(std::string_view text);

class ConsolePairingPrompt final : public PairingPrompt {
public:
    ConsolePairingPrompt(std::shared_ptr<ControllerLink> link, bool auto_approve,
                         LineWriter out = stdout_line_writer());

    // Prints "{instruction} — {first line of the body}: {decision}" and starts a detached
    // thread that answers through the link.
    void ask(ConsentPrompt prompt) override;
    // Prints "Pairing request {id} withdrawn".
    void withdraw(std::uint64_t request_id) override;

private:
    std::shared_ptr<ControllerLink> link_;
    bool auto_approve_;
    LineWriter out_;
};

}  // namespace sorvala
