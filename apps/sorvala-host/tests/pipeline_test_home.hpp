// The ground of the pipeline tests: home, configuration folder and paired-device store in a
// temporary folder, never the real home, and what start-up gives a pipeline over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline.hpp"
#include "sim_test_support.hpp"
#include "store.hpp"

namespace sorvala::test {

// Whether a pipeline note is the line of an encoder that did not open in the probe
// ("hevc_nvenc not available: Cannot load libcuda.so.1"): one for each such encoder.
inline bool is_unavailable_encoder_note(const std::string& note) {
    const std::size_t space = note.find(' ');
    return note.rfind("hevc_", 0) == 0 && space != std::string::npos &&
           note.compare(space, 16, " not available: ") == 0 && note.size() > space + 16;
}

// The notes besides those lines.
inline std::vector<std::string> notes_besides_encoders(const std::vector<std::string>& notes) {
    std::vector<std::string> rest;
    for (const std::string& note : notes) {
        if (!is_unavailable_encoder_note(note)) rest.push_back(note);
    }
    return rest;
}

class PipelineHome : public ::testing::Test {
protected:
    sv::platform::test_support::TempFolder home_;
    sv::platform::test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    sv::platform::test_support::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_ / "config").string()};

    std::shared_ptr<LockedStore> store_ = [this] {
        auto s = std::make_shared<LockedStore>();
        s->store.path = home_ / "data" / "host.dpapi";
        s->store.protector = std::make_shared<DpapiProtector>();
        return s;
    }();

    // The store, a downloads folder in the home and clipboard sync off, in
    // either pipeline's options.
    template <class Options>
    Options pipeline_basics() {
        Options o;
        o.store = store_;
        o.downloads_dir = home_ / "downloads";
        o.clipboard_sync = false;
        return o;
    }
};

}  // namespace sorvala::test
