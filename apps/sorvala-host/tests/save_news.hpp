// What a LatestSaver tells its owner, recorded in order for the tests to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "saver.hpp"

namespace sorvala::testing_support {

struct SaveNews {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::optional<std::string>> told;  // a failure, or none for a landing

    LatestSaver::Watch watch() {
        return [this](const std::optional<std::string>& failure) {
            std::lock_guard l(lock);
            told.push_back(failure);
            changed.notify_all();
        };
    }
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock l(lock);
        return changed.wait_for(l, timeout, [&] { return told.size() >= n; });
    }
    std::vector<std::optional<std::string>> all() {
        std::lock_guard l(lock);
        return told;
    }
};

}  // namespace sorvala::testing_support
