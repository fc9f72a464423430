// The ground of the pipeline tests: home, configuration folder and paired-device store in a
// temporary folder, never the real home, and what start-up gives a pipeline over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "pipeline.hpp"
#include "sim_test_support.hpp"
#include "store.hpp"

namespace sorvala::test {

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
    std::shared_ptr<StoreErrors> errors_ = std::make_shared<StoreErrors>();

    // The store, its error list, a downloads folder in the home and clipboard sync off, in
    // either pipeline's options.
    template <class Options>
    Options pipeline_basics() {
        Options o;
        o.store = store_;
        o.store_errors = errors_;
        o.downloads_dir = home_ / "downloads";
        o.clipboard_sync = false;
        return o;
    }
};

}  // namespace sorvala::test
