// The Windows program under Wine with folders and files whose names go beyond ASCII: the
// data folder it is given holds its log, settings and store (and nothing lands in a folder
// of a mangled name beside it), files from the device land under exactly their names, a file
// chosen on the PC leaves under its own name, and the next start finds the paired device and
// the saved settings in that same folder.
//
// Run by scripts/test-windows with the other Wine end-to-end tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wine_e2e_support.hpp"

namespace sorvala::e2e {
namespace {

using sv::platform::path_to_utf8;
using sv::platform::utf8_to_path;
using sv::proto::Bytes;
using sv::testclient::ReceiveState;
using sv::testclient::SendState;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(path_to_utf8(e.path().filename()));
    return names;
}

class WinePaths : public WineE2e {
protected:
    // Pairs a new device (allowed by --auto-approve) and starts its session with a small,
    // slow stream so that the transfers have the machine.
    std::unique_ptr<TestClient> pair_and_stream(HostProcess& host, std::uint16_t port, const ClientIdentity& identity) {
        auto client = client_for(port, identity);
        if (client == nullptr) return nullptr;
        const auto shake = client->handshake(20s);
        EXPECT_TRUE(shake.pairing_code) << shake.failure;
        EXPECT_EQ(client->wait_pairing_decision(30s), std::optional<bool>(true));
        if (!start_stream(host, *client)) return nullptr;
        return client;
    }

    static bool start_stream(HostProcess& host, TestClient& client) {
        sv::testclient::StreamOptions stream;
        stream.screen_width = 320;
        stream.screen_height = 180;
        stream.tail = sv::proto::StreamRequestTail{};
        stream.tail->client_limit = sv::proto::ClientLimit{320, 180, 5};
        EXPECT_TRUE(client.request_stream(stream));
        const bool connected =
            host.wait_for_output("status: Sorvala Host \u2014 Connected: wine-client", 60s).has_value();
        EXPECT_TRUE(connected) << host.out();
        return connected;
    }
};

TEST_F(WinePaths, FoldersAndFileNamesBeyondAsciiAreUsedExactlyAsNamed) {
    data_ = env_.root / utf8_to_path("d\u00e4t\u00e4 Zo\u00eb \u6570\u636e");
    downloads_ = env_.root / utf8_to_path("T\u00e9l\u00e9chargements \u00eb \u4e0b\u8f7d");
    const fs::path outgoing = env_.root / utf8_to_path("\u00e0 envoyer \u9001\u4fe1");
    fs::create_directories(outgoing);
    const std::set<std::string> root_before = names_in(env_.root);

    struct Item {
        std::string name;
        std::size_t size;
    };
    std::string e120;
    for (int i = 0; i < 120; ++i) e120 += "\u00e9";  // the longest cleaned name: 240 bytes
    const std::vector<Item> items = {
        {"h\u00e9llo.txt", 5},
        {"\u65e5\u672c\u8a9e.txt", 1100},
        {"na\u00efve caf\u00e9.pdf", 70'001},
        {"\U0001F600 \u00eb.bin", 1},
        {e120, 2201},
    };
    const std::string offered_name = "r\u00e9sum\u00e9 \u5c65\u6b74\u66f8.pdf";
    const Bytes offered = pattern(123'457, 99);
    write_bytes(outgoing / utf8_to_path(offered_name), offered);

    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    {
        HostProcess host(wine_, host_args({"--auto-approve"}), env_);
        ASSERT_TRUE(host.started());
        const auto port = host.wait_for_port(START_TIMEOUT);
        ASSERT_TRUE(port) << host.out() << host.err();
        EXPECT_TRUE(host.wait_for_output("Received files go to " + windows_path(downloads_) + "\n", 10s)) << host.out();
        auto client = pair_and_stream(host, *port, *identity);
        ASSERT_NE(client, nullptr) << host.out();

        // From the device: each file under its own name, byte for byte.
        std::size_t seen = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            SCOPED_TRACE(item.name);
            const Bytes data = pattern(item.size, static_cast<std::uint8_t>(i));
            const auto id = client->send_file(item.name, data);
            const auto sent = client->wait_file_sent(id, 120s);
            ASSERT_TRUE(sent) << host.out();
            ASSERT_EQ(sent->state, SendState::done) << host.out();
            const auto line = host.wait_for_output(
                "File received: " + windows_path(downloads_ / utf8_to_path(item.name)) + "\n", 30s, seen);
            ASSERT_TRUE(line) << host.out();
            seen = *line;
            EXPECT_TRUE(read_bytes(downloads_ / utf8_to_path(item.name)) == data);
        }
        std::set<std::string> expected;
        for (const Item& item : items) expected.insert(item.name);
        EXPECT_EQ(names_in(downloads_), expected);

        // To the device: a file in a folder beyond ASCII, named by the console's send.
        host.write("send " + windows_path(outgoing / utf8_to_path(offered_name)) + "\n");
        EXPECT_TRUE(host.wait_for_output("Sending " + offered_name + " (123457 bytes)", 30s)) << host.out();
        Bytes received;
        const auto file = client->wait_file_received({}, 120s, &received);
        ASSERT_TRUE(file) << host.out();
        EXPECT_EQ(file->state, ReceiveState::done);
        EXPECT_EQ(file->name, offered_name);
        EXPECT_TRUE(received == offered);

        // A setting changed from the menu is saved in the data folder.
        host.write("13\n");
        const auto saved = [&] {
            return read_text(data_ / "host-settings.txt").find("clipboard-sync=0\n") != std::string::npos;
        };
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!saved() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(saved()) << host.out();
        ASSERT_TRUE(client->goodbye());
        client.reset();
        host.write("19\n");
        EXPECT_EQ(host.wait_exit(60s), std::optional<int>(0)) << host.out();
    }

    // Everything is in the folders as named, nothing in a folder of another name beside them.
    std::set<std::string> root_after = root_before;
    root_after.insert(path_to_utf8(data_.filename()));
    root_after.insert(path_to_utf8(downloads_.filename()));
    EXPECT_EQ(names_in(env_.root), root_after);
    const std::set<std::string> data_names = names_in(data_);
    for (const char* name : {"host.log", "host-settings.txt", "host.dpapi"})
        EXPECT_EQ(data_names.count(name), 1u) << name;
    const std::string log = read_text(data_ / "host.log");
    EXPECT_NE(log.find(" Received files go to " + windows_path(downloads_) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Sent " + offered_name), std::string::npos) << log;

    // The next start reads the store and the settings from that folder.
    expect_paired_device_let_in(*identity, [](HostProcess& again) {
        again.write("menu\n");
        EXPECT_TRUE(again.wait_for_output("  13  [ ] Sync Clipboard\n", 30s)) << again.out();
    });
}

}  // namespace
}  // namespace sorvala::e2e
