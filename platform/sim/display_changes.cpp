// Display changes of the simulated machine: every watch is told when set_machine changed the
// monitors (which the machine file's watcher calls for each new version).
#include "sv-platform/display_changes.hpp"

#include <mutex>
#include <vector>

namespace sv::platform {

namespace {

struct Watches {
    // Held while the watches are told, so that a watch destroyed meanwhile waits for its call.
    std::mutex mutex;
    std::vector<const std::function<void()>*> callbacks;
};

Watches& watches() {
    // Never destroyed: the machine file's thread may change the monitors while the process ends.
    static Watches* const w = new Watches;
    return *w;
}

class SimWatch final : public DisplayChangeWatch {
public:
    explicit SimWatch(std::function<void()> changed) : changed_(std::move(changed)) {
        Watches& w = watches();
        std::lock_guard lock(w.mutex);
        w.callbacks.push_back(&changed_);
    }
    ~SimWatch() override {
        Watches& w = watches();
        std::lock_guard lock(w.mutex);
        std::erase(w.callbacks, &changed_);
    }
    SimWatch(const SimWatch&) = delete;
    SimWatch& operator=(const SimWatch&) = delete;

private:
    std::function<void()> changed_;
};

}  // namespace

// From sim/displays.cpp, after the monitors changed.
void sim_displays_changed() {
    Watches& w = watches();
    std::lock_guard lock(w.mutex);
    for (const std::function<void()>* callback : w.callbacks) {
        try {
            (*callback)();
        } catch (...) {
            // As the window procedure on Windows drops it.
        }
    }
}

sv::expected<std::unique_ptr<DisplayChangeWatch>, std::error_code> watch_display_changes(
    std::function<void()> changed) {
    if (!changed) return sv::unexpected(std::make_error_code(std::errc::invalid_argument));
    return std::unique_ptr<DisplayChangeWatch>(std::make_unique<SimWatch>(std::move(changed)));
}

}  // namespace sv::platform
