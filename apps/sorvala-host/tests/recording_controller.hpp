// A UiController for the clipboard reader's tests: it keeps what the reader offers and logs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sv-transfer/clipboard_item.hpp"
#include "ui/frontend.hpp"

namespace sorvala {

// Clipboard items and log lines are the two things kept; the other calls do nothing or give a
// fixed answer, apart from the icon, which a test can set.
struct RecordingController final : UiController {
    // Guards items and lines, so a test that reads either list directly has to take it while the
    // reader may still be adding. It is mutable so that the const getters can lock it.
    mutable std::mutex lock;
    std::vector<sv::transfer::ClipboardItem> items;
    std::vector<std::string> lines;

    std::vector<MenuItem> menu() override { return {}; }
    std::string status_text() override { return {}; }
    // Atomic, so it can be changed and read across threads without the lock.
    std::atomic<IconState> icon{IconState::Waiting};
    IconState icon_state() override { return icon.load(); }
    UiLanguage language() override { return UiLanguage::English; }
    void handle_menu_command(const MenuCommand&) override {}
    void send_files(const std::vector<std::filesystem::path>&) override {}
    void answer_pairing(std::uint64_t, bool) override {}
    void clipboard_changed(sv::transfer::ClipboardItem item) override {
        std::lock_guard g(lock);
        items.push_back(std::move(item));
    }
    bool clipboard_sync_enabled() override { return true; }
    bool end_host(std::string_view) override { return false; }
    void join_end() override {}
    void log_line(std::string_view text) override {
        std::lock_guard g(lock);
        lines.emplace_back(text);
    }

    std::size_t item_count() const {
        std::lock_guard g(lock);
        return items.size();
    }
    std::size_t line_count() const {
        std::lock_guard g(lock);
        return lines.size();
    }
    // Returns a copy, as a later log_line may move the stored strings. An index past the end gives
    // an empty string.
    std::string line(std::size_t i) const {
        std::lock_guard g(lock);
        return i < lines.size() ? lines[i] : std::string();
    }
};

}  // namespace sorvala
