// Temporary folders and environment overrides for the tests of the program's foundations.
// Every test runs with HOME, the XDG folders, APPDATA, USERPROFILE and the data-protection
// key pointed into a temporary folder, so no test can reach the real home.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "sim_test_support.hpp"

namespace sorvala::testing_support {

using sv::platform::test_support::file_mode;
using sv::platform::test_support::read_file;
using sv::platform::test_support::ScopedEnv;
using sv::platform::test_support::TempFolder;
using sv::platform::test_support::write_file;

// Points every per-user location into one temporary folder for the whole test program.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        home_.emplace();
        const auto at = [&](const char* name) { return (home_->path() / name).string(); };
        ::setenv("HOME", home_->path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", at("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", at("data").c_str(), 1);
        ::setenv("SORVALA_DATA_PROTECTION_KEY", at("key/data-protection.key").c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("USERPROFILE");
        ::unsetenv("XDG_DOWNLOAD_DIR");
        ::unsetenv("SORVALA_LANG");
    }
    void TearDown() override { home_.reset(); }

private:
    std::optional<TempFolder> home_;
};

inline ::testing::Environment* const private_home = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace sorvala::testing_support
