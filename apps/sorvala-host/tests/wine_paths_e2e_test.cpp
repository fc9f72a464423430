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
    // Starts the program (allowing every pairing by itself) and pairs a new device, whose
    // session then runs a small, slow stream so that the transfers have the machine.
    void start_and_pair(const ClientIdentity& identity) {
        host_ = std::make_unique<HostProcess>(wine_, host_args({"--auto-approve"}), env_);
        ASSERT_TRUE(host_->started());
        const auto port = host_->wait_for_port(START_TIMEOUT);
        ASSERT_TRUE(port) << host_->out() << host_->err();
        client_ = client_for(*port, identity);
        ASSERT_NE(client_, nullptr);
        const auto shake = client_->handshake(20s);
        ASSERT_TRUE(shake.pairing_code) << shake.failure;
        ASSERT_EQ(client_->wait_pairing_decision(30s), std::optional<bool>(true));
        ASSERT_TRUE(client_->request_stream(small_slow_stream()));
        ASSERT_TRUE(host_->wait_for_output("status: Sorvala Host \u2014 Connected: wine-client", 60s)) << host_->out();
    }

    // The device sends `data` as `offered`; the host reports it at `stored`, which then holds
    // exactly those bytes. `seen` is where the host's output was read up to.
    void expect_received(const std::string& offered, const fs::path& stored, const Bytes& data, std::size_t& seen) {
        const auto id = client_->send_file(offered, data);
        const auto sent = client_->wait_file_sent(id, 120s);
        ASSERT_TRUE(sent) << host_->out();
        ASSERT_EQ(sent->state, SendState::done) << host_->out();
        const auto line = host_->wait_for_output("File received: " + windows_path(stored) + "\n", 30s, seen);
        ASSERT_TRUE(line) << host_->out();
        seen = *line;
        EXPECT_TRUE(read_bytes(stored) == data);
    }

    // The device leaves and the host quits from its menu with code 0.
    void quit() {
        ASSERT_TRUE(client_->goodbye());
        client_.reset();
        host_->write("19\n");
        EXPECT_EQ(host_->wait_exit(60s), std::optional<int>(0)) << host_->out();
        host_.reset();
    }

    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<TestClient> client_;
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
    ASSERT_NO_FATAL_FAILURE(start_and_pair(*identity));
    EXPECT_NE(host_->out().find("Received files go to " + windows_path(downloads_) + "\n"), std::string::npos)
        << host_->out();

    // From the device: each file under its own name, byte for byte.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].name);
        ASSERT_NO_FATAL_FAILURE(expect_received(items[i].name, downloads_ / utf8_to_path(items[i].name),
                                                pattern(items[i].size, static_cast<std::uint8_t>(i)), seen));
    }
    std::set<std::string> expected;
    for (const Item& item : items) expected.insert(item.name);
    EXPECT_EQ(names_in(downloads_), expected);

    // To the device: a file in a folder beyond ASCII, named by the console's send.
    host_->write("send " + windows_path(outgoing / utf8_to_path(offered_name)) + "\n");
    EXPECT_TRUE(host_->wait_for_output("Sending " + offered_name + " (123457 bytes)", 30s)) << host_->out();
    Bytes received;
    const auto file = client_->wait_file_received({}, 120s, &received);
    ASSERT_TRUE(file) << host_->out();
    EXPECT_EQ(file->state, ReceiveState::done);
    EXPECT_EQ(file->name, offered_name);
    EXPECT_TRUE(received == offered);

    // A setting changed from the menu is saved in the data folder.
    host_->write("13\n");
    const auto saved = [&] {
        return read_text(data_ / "host-settings.txt").find("clipboard-sync=0\n") != std::string::npos;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!saved() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(saved()) << host_->out();
    ASSERT_NO_FATAL_FAILURE(quit());

    // Everything is in the folders as named, nothing in a folder of another name beside them.
    std::set<std::string> root_after = root_before;
    root_after.insert(path_to_utf8(data_.filename()));
    root_after.insert(path_to_utf8(downloads_.filename()));
    EXPECT_EQ(names_in(env_.root), root_after);
    const std::set<std::string> data_names = names_in(data_);
    for (const char* name : {"host.log", "host-settings.txt", "host.dpapi"})
        EXPECT_EQ(data_names.count(name), 1u) << name;
    // The folder the program made, its log, its settings and its store are private: Wine
    // carries the descriptor's entries over to the Unix mode, where no one else may do anything.
    for (const fs::path& kept : {data_, data_ / "host.log", data_ / "host-settings.txt", data_ / "host.dpapi"})
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::others_all, fs::perms::none) << kept;
    const std::string log = read_text(data_ / "host.log");
    EXPECT_NE(log.find(" Received files go to " + windows_path(downloads_) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Sent " + offered_name), std::string::npos) << log;

    // The next start reads the store and the settings from that folder.
    expect_paired_device_let_in(*identity, [](HostProcess& again) {
        again.write("menu\n");
        EXPECT_TRUE(again.wait_for_output("  13  [ ] Sync Clipboard\n", 30s)) << again.out();
    });

    // The default data folder, APPDATA joined with "Sorvala", under an APPDATA beyond ASCII
    // (a profile folder C:\Users\José; Wine takes APPDATA from the user's volatile
    // environment): --print-menu lists the device of the store found there.
    const fs::path appdata = env_.root / utf8_to_path("Jos\u00e9 AppData \u7528\u6237");
    fs::create_directories(appdata);
    fs::copy(data_, appdata / "Sorvala", fs::copy_options::recursive);
    const WineRegistryValue profile(wine_, env_, "HKCU\\Volatile Environment", "APPDATA", windows_path(appdata));
    const Finished menu = run_to_end(wine_, wine_args({"--print-menu", "--lang", "en"}), env_, 60s);
    EXPECT_EQ(menu.code, std::optional<int>(0)) << menu.err;
    EXPECT_NE(menu.out.find("wine-client"), std::string::npos) << menu.out;
    EXPECT_NE(menu.out.find("[ ] Sync Clipboard"), std::string::npos) << menu.out;
}

// Beyond the 260 characters of a plain Windows path: a downloads folder of about 120
// characters (as redirected and synced folders are) and a cleaned name of 200 characters,
// received twice, the second time under its free name " 2".
TEST_F(WinePaths, ALongNameInALongDownloadsFolderLandsWhole) {
    downloads_ =
        env_.root / "Downloads redirected to a synced folder of the company" / "with a long name that goes on and on";
    const std::size_t folder_length = windows_path(downloads_).size();
    ASSERT_GE(folder_length, 110u);
    ASSERT_LE(folder_length, 130u);
    const std::string stem(196, 'n');
    const std::string name = stem + ".txt";
    const std::string second = stem + " 2.txt";
    ASSERT_GT(folder_length + 1 + second.size(), 260u + 50u);

    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    ASSERT_NO_FATAL_FAILURE(start_and_pair(*identity));
    std::size_t seen = 0;
    for (const std::string& stored : {name, second}) {
        SCOPED_TRACE(stored.size());
        ASSERT_NO_FATAL_FAILURE(
            expect_received(name, downloads_ / stored,
                            pattern(300'001 + stored.size(), static_cast<std::uint8_t>(stored.size())), seen));
    }
    EXPECT_EQ(names_in(downloads_), (std::set<std::string>{name, second}));
    ASSERT_NO_FATAL_FAILURE(quit());
}

}  // namespace
}  // namespace sorvala::e2e
