#include "ui/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "log.hpp"
#include "standard_output.hpp"
#include "sv-platform/path_text.hpp"
#include "text_utf.hpp"
#include "strings.hpp"
#include "ui/menu.hpp"

namespace sorvala {

LineWriter stdout_line_writer() {
    return [](std::string_view line) { write_console_line(line); };
}

std::optional<std::uint16_t> parse_console_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

namespace {

// Why a menu number does nothing in the console, or none when it does something: Send Files
// has no dialog here, and a device number names a device only while the list has one there.
std::optional<std::string> console_command_refusal(UiController& controller, const MenuCommand& command,
                                                   std::uint16_t number) {
    if (command.kind == MenuCommandKind::SendFiles) return tr(controller.language(), MessageId::ConsoleNoFileDialog);
    if (command.kind != MenuCommandKind::RemovePairedDevice) return std::nullopt;
    const std::vector<MenuItem> items = controller.menu();
    if (menu_has_command(items, command)) return std::nullopt;
    return tr_format(controller.language(), MessageId::ConsoleNoPairedDevice, number);
}

}  // namespace

void console_handle_line(UiController& controller, std::string_view raw, const LineWriter& out) {
    const std::string line = trim_unicode_white_space(raw);
    const std::string_view view = line;
    if (view.empty()) return;
    if (view == "menu") {
        const std::vector<MenuItem> items = controller.menu();
        std::string text = print_menu(items, true);
        if (text.ends_with('\n')) text.pop_back();
        if (!text.empty()) out(text);
        return;
    }
    if (view.starts_with("send ")) {
        const std::string path = trim_unicode_white_space(view.substr(5));
        controller.send_files({sv::platform::utf8_to_path(path)});
        return;
    }
    if (view.starts_with("copy ")) {
        // A copy that goes nowhere says why, as a send does.
        if (controller.icon_state() != IconState::Connected) {
            out(tr(controller.language(), MessageId::ConsoleNoDevice));
            return;
        }
        if (!controller.clipboard_sync_enabled()) {
            out(tr(controller.language(), MessageId::ConsoleSyncOff));
            return;
        }
        // The text as typed, leading blanks kept; the clipboard carries UTF-8 only.
        controller.clipboard_changed(ClipboardItem{ClipboardText{sanitize_utf8(view.substr(5))}});
        return;
    }
    if (const auto number = parse_console_number(view)) {
        if (const auto command = decode_menu_command(*number)) {
            if (const auto why = console_command_refusal(controller, *command, *number)) {
                out(*why);
                // Send Files still refreshes the front end, as from the tray; a device number
                // with no device behind it has nothing to do.
                if (command->kind != MenuCommandKind::SendFiles) return;
            }
            controller.handle_menu_command(*command);
            return;
        }
    }
    out(CONSOLE_USAGE_LINE);
}

void console_command_loop(const std::shared_ptr<UiController>& controller, std::istream& in, const LineWriter& out) {
    std::string buffer;
    while (std::getline(in, buffer)) console_handle_line(*controller, buffer, out);
}

void console_command_loop(const std::shared_ptr<UiController>& controller) {
    // Standard input is tied to standard output, whose flush before every read would take
    // stdout's lock: the console's thread holds it while the terminal takes nothing, and the
    // commands would wait for the terminal.
    std::cin.tie(nullptr);
    console_command_loop(controller, std::cin, stdout_line_writer());
}

ConsoleSink::ConsoleSink(std::shared_ptr<ControllerLink> link, LineWriter out, std::function<void()> quit_process)
    : link_(std::move(link)), out_(std::move(out)), quit_process_(std::move(quit_process)) {}

void ConsoleSink::refresh() {
    if (!link_) return;
    const auto controller = link_->get();
    if (!controller) return;
    std::string text;
    for (char c : controller->status_text()) {
        if (c == '\n')
            text += " \u00B7 ";
        else
            text.push_back(c);
    }
    const std::string key = text.substr(0, text.find(" \u00B7 "));
    const std::lock_guard guard(lock_);
    if (key == last_key_) return;
    out_(escape_control_characters(fmt::format("status: {}", text)));
    last_key_ = key;
}

void ConsoleSink::notify(const Notification& notification) {
    out_(escape_control_characters(fmt::format("notification: {}: {}", notification.title, notification.body)));
}

void ConsoleSink::quit() {
    if (quit_process_) {
        quit_process_();
        return;
    }
    // The host has been shut down already; end at once, leaving the detached threads'
    // objects alone rather than destroying them under the threads.
    end_process(0);
}

}  // namespace sorvala
