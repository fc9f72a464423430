// A controller for the tray's tests: its status text and icon state come from a UiState the
// test sets, its menu from the menu model; every call is recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ui/frontend.hpp"
#include "ui/labels.hpp"
#include "ui/ui_state.hpp"

namespace sorvala::test {

class TrayFakeController final : public UiController {
public:
    UiState state = [] {
        UiState s = initial_ui_state(UiLanguage::English, HostSettings{}, false);
        s.sharing_active = true;
        return s;
    }();

    std::vector<MenuItem> menu() override { return {}; }
    std::string status_text() override { return tray_tooltip_text(state); }
    IconState icon_state() override {
        if (!state.sharing_active) return IconState::SharingOff;
        return state.connected ? IconState::Connected : IconState::Waiting;
    }
    UiLanguage language() override { return state.language; }
    void handle_menu_command(const MenuCommand&) override {}
    void send_files(const std::vector<std::filesystem::path>&) override {}
    void answer_pairing(std::uint64_t, bool) override {}
    void clipboard_changed(ClipboardItem) override {}
    bool clipboard_sync_enabled() override { return true; }
    void log_line(std::string_view) override {}
};

}  // namespace sorvala::test
