// A controller for the tray's tests: its status text and icon state come from a UiState the
// test sets, its menu is what the test gives it; commands, files and clipboard offers are
// recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ui/frontend.hpp"
#include "ui/labels.hpp"
#include "ui/ui_state.hpp"

namespace sorvala::test {

// Answers and clipboard offers are guarded by locks; the other members are not, so a test must not
// touch them while another thread may be calling the controller.
class TrayFakeController final : public UiController {
public:
    // Sharing starts on, because icon_state reports SharingOff without it, whatever the
    // connection.
    UiState state = [] {
        UiState s = initial_ui_state(UiLanguage::English, HostSettings{}, false);
        s.sharing_active = true;
        return s;
    }();

    std::vector<MenuItem> items;
    std::vector<MenuCommand> commands;
    // One entry per call, so files sent together stay together.
    std::vector<std::vector<std::filesystem::path>> sent_files;
    bool clipboard_sync = true;
    std::size_t menus_built = 0;
    // Runs inside status_text, which the tray calls while it holds its state.
    std::function<void()> during_status_text;

    // Public because a test reading offers must hold it too.
    std::mutex offers_lock;
    std::vector<ClipboardItem> offers;

    std::vector<MenuItem> menu() override {
        ++menus_built;
        return items;
    }
    std::string status_text() override {
        // The hook is emptied before it runs, so it fires once and a nested status_text call can't
        // start it again. The text is built afterwards and shows any change the hook made to
        // state.
        if (during_status_text) std::exchange(during_status_text, nullptr)();
        return tray_tooltip_text(state);
    }
    IconState icon_state() override {
        if (!state.sharing_active) return IconState::SharingOff;
        return state.connected ? IconState::Connected : IconState::Waiting;
    }
    UiLanguage language() override { return state.language; }
    void handle_menu_command(const MenuCommand& command) override { commands.push_back(command); }
    void send_files(const std::vector<std::filesystem::path>& paths) override { sent_files.push_back(paths); }
    // Answers come from the dialogs' threads.
    void answer_pairing(std::uint64_t request_id, bool allowed) override {
        std::lock_guard guard(answers_lock_);
        answers_.emplace_back(request_id, allowed);
        answered_.notify_all();
    }
    // Waits for a total since the last clear_answers, not for new answers: with two recorded,
    // asking for two returns at once. Gives false after ten seconds.
    bool wait_for_answers(std::size_t count) {
        std::unique_lock held(answers_lock_);
        return answered_.wait_for(held, std::chrono::seconds(10), [&] { return answers_.size() >= count; });
    }
    // Returns a copy, so the caller can inspect it while dialogs still answer.
    std::vector<std::pair<std::uint64_t, bool>> answers_now() {
        std::lock_guard guard(answers_lock_);
        return answers_;
    }
    void clear_answers() {
        std::lock_guard guard(answers_lock_);
        answers_.clear();
    }
    void clipboard_changed(ClipboardItem item) override {
        std::lock_guard guard(offers_lock);
        offers.push_back(std::move(item));
    }
    bool clipboard_sync_enabled() override { return clipboard_sync; }

private:
    std::mutex answers_lock_;
    std::condition_variable answered_;
    std::vector<std::pair<std::uint64_t, bool>> answers_;

public:
    std::vector<std::string> logged;
    void log_line(std::string_view text) override { logged.emplace_back(text); }
    std::vector<std::string> endings;
    // True for the first ending only; later ones are still recorded.
    bool end_host(std::string_view line) override {
        endings.emplace_back(line);
        return endings.size() == 1;
    }
    std::size_t joins = 0;
    // Only counts the call and returns at once.
    void join_end() override { ++joins; }
};

}  // namespace sorvala::test
