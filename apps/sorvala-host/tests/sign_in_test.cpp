/*
 * Checks the switch that starts a program at sign-in, which lives in a Run value and a
 * StartupApproved value of a file-backed registry. The fixture gives each test a fresh folder and
 * registry file, and its helpers write and read the raw bytes beside the functions under test. A
 * table walks through state, change and state again. The other tests pin the stored bytes, the
 * running program's own path, the text of a failed write and the environment variable that picks
 * the default registry file.
 */
#include "sign_in.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace sorvala;
namespace reg = sv::platform;
namespace fs = std::filesystem;

namespace {

// Each UTF-16 unit is split low byte first, so u"x" gives 78 00, and 78 00 00 00 with its NUL.
// Passing nul = false builds a value whose writer left the terminator out.
std::vector<std::uint8_t> wide_bytes(std::u16string_view s, bool nul = true) {
    std::vector<std::uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (nul) out.insert(out.end(), {0, 0});
    return out;
}

class SignInTest : public ::testing::Test {
public:
    fs::path dir;
    // Optional because the registry needs its file's path, which exists only once SetUp has made
    // the folder.
    std::optional<reg::UserRegistry> registry;

    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name over the X's in place.
        char tmpl[] = "/tmp/sv-signin-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        registry.emplace(dir / "registry.txt");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes a value of any type, so a test can store what the code under test would not write
    // itself. A failed ASSERT here leaves only this helper; the calling test goes on.
    void plant(std::u16string_view key, reg::RegType type, const std::vector<std::uint8_t>& data) {
        reg::RegKey k;
        ASSERT_EQ(registry->create_key(key, reg::kRegOptionNonVolatile, reg::kKeySetValue, &k, nullptr),
                  reg::kErrorSuccess);
        ASSERT_EQ(registry->set_value(k, u"Sorvala Host", type, data.data(), static_cast<std::uint32_t>(data.size())),
                  reg::kErrorSuccess);
        registry->close_key(k);
    }
    void plant_run(std::u16string_view text, bool nul = true) {
        plant(RUN_KEY, reg::RegType::Sz, wide_bytes(text, nul));
    }
    void plant_approved(std::vector<std::uint8_t> bytes) {
        plant(STARTUP_APPROVED_RUN_KEY, reg::RegType::Binary, bytes);
    }

    // Gives the stored bytes with the terminating NUL among them, which is why tests compare with
    // wide_bytes in its default form.
    std::optional<std::vector<std::uint8_t>> run_value() {
        return reg_read_hkcu(*registry, RUN_KEY, u"Sorvala Host", reg::kRrfRtRegSz);
    }
    std::optional<std::vector<std::uint8_t>> approved_value() {
        return reg_read_hkcu(*registry, STARTUP_APPROVED_RUN_KEY, u"Sorvala Host", reg::kRrfRtRegBinary);
    }
    bool enabled() { return open_at_sign_in_enabled(*registry, "Sorvala Host"); }
};

}  // namespace

TEST_F(SignInTest, StateAndChanges) {
    enum class Action { None, Enable, Disable };
    struct Case {
        const char* what;
        std::function<void(SignInTest&)> setup;
        bool before;
        Action action;
        bool after;
        bool approved_left;  // whether a StartupApproved value remains afterwards
    };
    // The first byte carries the state: 0x03 is odd and reads as off, 0x02 below is even and reads
    // as on.
    const std::vector<std::uint8_t> off_mark{0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<std::uint8_t> on_mark{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"nothing in the registry", [](SignInTest&) {}, false, Action::None, false, false},
        {"a Run value of blanks only is off", [](SignInTest& t) { t.plant_run(u"  \t "); }, false, Action::None, false,
         false},
        {"an odd first StartupApproved byte switches it off; enabling clears that",
         [&](SignInTest& t) {
             t.plant_run(u"\"C:\\Sorvala\\host.exe\" --background");
             t.plant_approved(off_mark);
         },
         false, Action::Enable, true, false},
        {"an even first StartupApproved byte leaves it on",
         [&](SignInTest& t) {
             t.plant_run(u"\"C:\\host.exe\" --background");
             t.plant_approved(on_mark);
         },
         true, Action::None, true, true},
        {"an empty StartupApproved value leaves it on",
         [&](SignInTest& t) {
             // Text that is not blank is enough to read as on; it need not look like a path.
             t.plant_run(u"x");
             // With no first byte to look at, the value does not switch the entry off.
             t.plant_approved({});
         },
         true, Action::None, true, true},
        {"switching off without a Run value succeeds", [](SignInTest&) {}, false, Action::Disable, false, false},
        {"switching off leaves StartupApproved alone",
         [&](SignInTest& t) {
             t.plant_run(u"x");
             t.plant_approved(on_mark);
         },
         true, Action::Disable, false, true},
        {"a Run value for another copy of the program still reads on",
         [](SignInTest& t) { t.plant_run(u"\"D:\\Other Copy\\SorvalaHost.exe\" --background"); }, true, Action::None,
         true, false},
        {"only the text before the first NUL counts",
         [](SignInTest& t) { t.plant_run(std::u16string(u"  ") + u'\0' + u"hidden"); }, false, Action::None, false,
         false},
        {"a Run value stored without its NUL still reads", [](SignInTest& t) { t.plant_run(u"x", false); }, true,
         Action::None, true, false},
        {"an unpaired surrogate reads as U+FFFD, which is not blank",
         [](SignInTest& t) { t.plant_run(std::u16string(1, char16_t(0xD800))); }, true, Action::None, true, false},
        {"a Run value of the wrong type reads as absent",
         [](SignInTest& t) {
             // These are the same two bytes as wide_bytes(u"x", false), which reads as on in an
             // earlier row, so the type alone makes this one absent.
             t.plant(RUN_KEY, reg::RegType::Binary, {'x', 0});
         },
         false, Action::None, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from an empty registry although the registry object stays the same. This
        // holds only while that object keeps no values of its own between calls.
        fs::remove(dir / "registry.txt");
        c.setup(*this);
        EXPECT_EQ(enabled(), c.before);
        if (c.action != Action::None) {
            const auto r = set_open_at_sign_in(*registry, "Sorvala Host", c.action == Action::Enable,
                                               "C:\\Program Files\\Sorvala\\host.exe");
            EXPECT_TRUE(r) << (r ? "" : r.error().text);
        }
        // In rows with Action::None this second read also shows that asking does not change the
        // state.
        EXPECT_EQ(enabled(), c.after);
        EXPECT_EQ(approved_value().has_value(), c.approved_left);
        // The value itself has to be gone. A blank one would read as off too, and enabled() could
        // not tell the two apart.
        if (c.action == Action::Disable) {
            EXPECT_FALSE(run_value());
        }
    }
}

TEST_F(SignInTest, RunValueIsTheQuotedPathAndBackgroundAsTerminatedUtf16) {
    ASSERT_TRUE(set_open_at_sign_in(*registry, "Sorvala Host", true, "C:\\Program Files\\Sorvala Host\\host.exe"));
    reg::RegType type{};
    std::uint32_t size = 0;
    // A null buffer asks for the type and size alone.
    ASSERT_EQ(registry->get_value(RUN_KEY, u"Sorvala Host", reg::kRrfRtAny, &type, nullptr, &size), reg::kErrorSuccess);
    EXPECT_EQ(type, reg::RegType::Sz);
    const std::u16string expected = u"\"C:\\Program Files\\Sorvala Host\\host.exe\" --background";
    // The text has 53 units, so with the NUL the size is 54 * 2 = 108 bytes.
    EXPECT_EQ(size, (expected.size() + 1) * 2) << "the terminating NUL is counted";
    EXPECT_EQ(run_value(), wide_bytes(expected));
    // The quotes are put there even when the path has no blank in it.
    EXPECT_EQ(run_command_for("/opt/sorvala/host"), "\"/opt/sorvala/host\" --background");
    // Non-ASCII paths are stored as UTF-16.
    ASSERT_TRUE(set_open_at_sign_in(*registry, "Sorvala Host", true, "C:\\Utenti\\Pi\xC3\xB9\\h.exe"));
    // The UTF-8 pair C3 B9 is the one letter U+00F9, stored as the bytes F9 00.
    EXPECT_EQ(run_value(), wide_bytes(u"\"C:\\Utenti\\Pi\u00F9\\h.exe\" --background"));
    EXPECT_TRUE(enabled());
}

TEST_F(SignInTest, ForTheRunningProgram) {
    const auto path = current_program_path();
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, fs::canonical("/proc/self/exe").string());
    ASSERT_TRUE(set_open_at_sign_in_for_exe(*registry, true));
    // enabled() looks under "Sorvala Host", so this passes only if the call above wrote under that
    // very name.
    EXPECT_TRUE(enabled());
    const auto run = run_value();
    ASSERT_TRUE(run);
    std::u16string text;
    // Puts the units together again, low byte first; the bound i + 1 keeps a lone last byte from
    // being read as half a pair.
    for (std::size_t i = 0; i + 1 < run->size(); i += 2)
        text.push_back(static_cast<char16_t>((*run)[i] | ((*run)[i + 1] << 8)));
    std::u16string expected;
    // Widening byte by byte matches UTF-16 only for ASCII, so the test program has to lie under an
    // ASCII path. The cast to unsigned char keeps a high byte from being sign-extended.
    for (char c : run_command_for(*path)) expected.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    expected.push_back(u'\0');
    EXPECT_EQ(text, expected);
    ASSERT_TRUE(set_open_at_sign_in_for_exe(*registry, false));
    EXPECT_FALSE(enabled());
}

TEST_F(SignInTest, WriteFailureComesBackAsTheSystemText) {
    // A plain file stands where the registry's folder would be, so the write fails whatever
    // permissions the user running the test has.
    std::ofstream(dir / "not-a-folder") << "x";
    reg::UserRegistry broken(dir / "not-a-folder" / "registry.txt");
    const auto r = set_open_at_sign_in(broken, "Sorvala Host", true, "C:\\h.exe");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "The system cannot find the path specified.");
    EXPECT_FALSE(open_at_sign_in_enabled(broken, "Sorvala Host")) << "reading never fails, it reads off";
    // Switching off there: nothing to delete is not an error.
    EXPECT_TRUE(set_open_at_sign_in(broken, "Sorvala Host", false, ""));
}

TEST_F(SignInTest, DefaultRegistryFollowsTheOverride) {
    const char* old = std::getenv("SORVALA_REGISTRY_FILE");
    // The text is copied, because the setenv below may invalidate the pointer getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SORVALA_REGISTRY_FILE", (dir / "override.txt").c_str(), 1);
    EXPECT_FALSE(open_at_sign_in_enabled(RUN_VALUE_NAME));
    // The overloads without a registry argument use the default one, which the variable now points
    // at override.txt.
    ASSERT_TRUE(set_open_at_sign_in(RUN_VALUE_NAME, true, "/x/host"));
    EXPECT_TRUE(open_at_sign_in_enabled(RUN_VALUE_NAME));
    EXPECT_TRUE(fs::exists(dir / "override.txt"));
    ASSERT_TRUE(set_open_at_sign_in_for_exe(false));
    EXPECT_FALSE(open_at_sign_in_enabled(RUN_VALUE_NAME));
    if (saved) {
        ::setenv("SORVALA_REGISTRY_FILE", saved->c_str(), 1);
    } else {
        ::unsetenv("SORVALA_REGISTRY_FILE");
    }
}
