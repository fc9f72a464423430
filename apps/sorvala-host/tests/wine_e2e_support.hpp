// The Windows program under Wine for the end-to-end tests: the fixture that starts it with
// the Wine environment scripts/test-windows prepared (WINEPREFIX, DISPLAY, WINEDEBUG,
// WINEDLLOVERRIDES), its arguments, and the test client that talks to it; the program as a
// ProgramUnderTest; registry values of the test's Wine prefix set for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_e2e_client.hpp"
#include "app_e2e_support.hpp"
#include "sv-platform/path_text.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {

using sv::testclient::ClientConfig;
using sv::testclient::ClientIdentity;
using sv::testclient::TestClient;

// Wine starts slowly on a loaded 2-core machine; Kvazaar under Wine is slower than here.
inline constexpr auto START_TIMEOUT = 90s;

inline std::string required_env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Z: is the Linux root in every Wine prefix.
inline std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + sv::platform::path_to_utf8(path);
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

// The Windows program under Wine as a ProgramUnderTest: SORVALA_WINDOWS_HOST names it.
inline ProgramUnderTest windows_program() {
    ProgramUnderTest p;
    p.program = "/usr/bin/wine";
    p.leading = {required_env("SORVALA_WINDOWS_HOST")};
    p.under_wine = true;
    return p;
}

// A registry value of the Wine prefix for the life of the object (set with Wine's reg,
// deleted again at the end).
class ScopedWineRegistryValue {
public:
    ScopedWineRegistryValue(const HostEnvironment& env, std::string key, std::string name,
                            std::vector<std::string> type_and_data)
        : env_(env), key_(std::move(key)), name_(std::move(name)) {
        std::vector<std::string> args{"reg", "add", key_, "/v", name_};
        args.insert(args.end(), type_and_data.begin(), type_and_data.end());
        args.push_back("/f");
        const Finished set = run_to_end("/usr/bin/wine", args, env_, 60s);
        EXPECT_EQ(set.code, std::optional<int>(0)) << set.out << set.err;
    }
    ~ScopedWineRegistryValue() {
        (void)run_to_end("/usr/bin/wine", {"reg", "delete", key_, "/v", name_, "/f"}, env_, 60s);
    }
    ScopedWineRegistryValue(const ScopedWineRegistryValue&) = delete;
    ScopedWineRegistryValue& operator=(const ScopedWineRegistryValue&) = delete;

private:
    const HostEnvironment& env_;
    std::string key_;
    std::string name_;
};

// One value of the prefix's registry for the life of the object, then what it was before
// (deleted when there was none). Programs started meanwhile see it.
class WineRegistryValue {
public:
    WineRegistryValue(const fs::path& wine, const HostEnvironment& env, std::string key, std::string name,
                      const std::string& value)
        : wine_(wine), env_(env), key_(std::move(key)), name_(std::move(name)) {
        const Finished query = run_to_end(wine_, {"reg", "query", key_, "/v", name_}, env_, 60s);
        const std::string marker = name_ + "    REG_SZ    ";
        if (const auto at = query.out.find(marker); query.code == std::optional<int>(0) && at != std::string::npos) {
            const auto end = query.out.find_first_of("\r\n", at);
            before_ = query.out.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size());
        }
        const Finished set = run_to_end(wine_, {"reg", "add", key_, "/v", name_, "/d", value, "/f"}, env_, 60s);
        EXPECT_EQ(set.code, std::optional<int>(0)) << set.out << set.err;
    }
    ~WineRegistryValue() {
        if (before_)
            (void)run_to_end(wine_, {"reg", "add", key_, "/v", name_, "/d", *before_, "/f"}, env_, 60s);
        else
            (void)run_to_end(wine_, {"reg", "delete", key_, "/v", name_, "/f"}, env_, 60s);
    }
    WineRegistryValue(const WineRegistryValue&) = delete;
    WineRegistryValue& operator=(const WineRegistryValue&) = delete;

private:
    fs::path wine_;
    const HostEnvironment& env_;
    std::string key_, name_;
    std::optional<std::string> before_;
};

class WineE2e : public ::testing::Test {
protected:
    void SetUp() override {
        exe_ = required_env("SORVALA_WINDOWS_HOST");
        ASSERT_FALSE(exe_.empty()) << "SORVALA_WINDOWS_HOST names the Windows program";
        ASSERT_TRUE(fs::exists(exe_)) << exe_;
        for (const char* name : {"WINEPREFIX", "DISPLAY"}) ASSERT_FALSE(required_env(name).empty()) << name;
        std::string pattern = (fs::temp_directory_path() / "sv-wine-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        env_.root = pattern;
        env_.create();
        for (const char* keep : {"WINEPREFIX", "DISPLAY", "WINEDEBUG", "WINEDLLOVERRIDES", "WINESERVER"})
            if (const char* v = std::getenv(keep)) env_.extra.push_back(std::string(keep) + "=" + v);
        env_.extra.push_back("SORVALA_LANG=");
        // Wine reads the program's arguments in the Linux locale's character set.
        env_.extra.push_back("LC_ALL=C.UTF-8");
        data_ = env_.root / "data";
        downloads_ = env_.root / "downloads";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(env_.root, ec);
    }

    // The program under Wine: wine's own first argument is the program.
    std::vector<std::string> wine_args(std::vector<std::string> args) const {
        args.insert(args.begin(), exe_.string());
        return args;
    }

    std::vector<std::string> host_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{
            "--synthetic",       "--console",   "--no-announce",         "--port", "0", "--data-dir",
            windows_path(data_), "--downloads", windows_path(downloads_)};
        args.insert(args.end(), extra.begin(), extra.end());
        return wine_args(std::move(args));
    }

    std::unique_ptr<TestClient> client_for(std::uint16_t port, const ClientIdentity& identity) {
        ClientConfig config;
        config.device_name = "wine-client";
        std::string error;
        auto client = TestClient::open(sv::testclient::SocketAddress::loopback_v4(port),
                                       ClientIdentity::from_secret(identity.secret), config, &error);
        EXPECT_NE(client, nullptr) << error;
        return client;
    }

    // Starts the program again and checks that the device paired before is let in at once,
    // without a prompt, and answers; `also` then runs with that start before it quits with 0.
    void expect_paired_device_let_in(const ClientIdentity& identity,
                                     const std::function<void(HostProcess&)>& also = {}) {
        HostProcess again(wine_, host_args(), env_);
        const auto port = again.wait_for_port(START_TIMEOUT);
        ASSERT_TRUE(port) << again.out() << again.err();
        auto client = client_for(*port, identity);
        ASSERT_NE(client, nullptr);
        const auto shake = client->handshake(20s);
        EXPECT_TRUE(shake.already_paired);
        EXPECT_EQ(shake.state, sv::testclient::ClientState::approved) << shake.failure;
        EXPECT_TRUE(client->ping_pong(10s));
        if (also) also(again);
        again.write("19\n");
        EXPECT_EQ(again.wait_exit(60s), std::optional<int>(0));
        EXPECT_EQ(again.out().find("wants to connect"), std::string::npos) << again.out();
    }

    const fs::path wine_ = "/usr/bin/wine";
    fs::path exe_;
    HostEnvironment env_;
    fs::path data_;
    fs::path downloads_;
};

}  // namespace sorvala::e2e
