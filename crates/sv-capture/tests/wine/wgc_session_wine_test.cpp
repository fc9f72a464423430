// What a Graphics Capture start and an fps change of the running capture ask of the session,
// through the real Windows side, over a recording session at the COM level (Wine has no
// Graphics Capture): the cursor, then the border, then the update interval, each at its
// interface and slot with the value the settings give; a system without the interval
// property is told once in the log and the capture goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sv-capture/wgc_capture.hpp"
#include "wgc_com_fakes.hpp"

namespace sv::capture {
namespace {

namespace platform = sv::platform;
using Calls = std::vector<std::string>;
using platform::wgc_fakes::FakeSession;

platform::WgcSession* as_session(FakeSession& fake) { return static_cast<platform::WgcSession*>(fake.session()); }

TEST(WineWgcSession, AStartSetsCursorBorderAndIntervalInThatOrder) {
    struct Case {
        const char* name;
        CaptureSettingsValues values;
        bool has_session5;
        Calls calls;
        const char* line;
    } cases[] = {
        {"60 fps with the cursor",
         {1920, 1080, 60, true},
         true,
         {"QueryInterface Session2", "put_IsCursorCaptureEnabled 1", "QueryInterface Session3",
          "put_IsBorderRequired 0", "QueryInterface Session5", "put_MinUpdateInterval 166666"},
         "Windows.Graphics.Capture session: cursor capture on (0x00000000), border required off (0x00000000), "
         "minimum update interval 16.6666 ms (0x00000000)"},
        {"30 fps without it",
         {1280, 720, 30, false},
         true,
         {"QueryInterface Session2", "put_IsCursorCaptureEnabled 0", "QueryInterface Session3",
          "put_IsBorderRequired 0", "QueryInterface Session5", "put_MinUpdateInterval 333333"},
         "Windows.Graphics.Capture session: cursor capture off (0x00000000), border required off (0x00000000), "
         "minimum update interval 33.3333 ms (0x00000000)"},
        {"fps 0 leaves the interval alone",
         {1280, 720, 0, false},
         true,
         {"QueryInterface Session2", "put_IsCursorCaptureEnabled 0", "QueryInterface Session3",
          "put_IsBorderRequired 0"},
         "Windows.Graphics.Capture session: cursor capture off (0x00000000), border required off (0x00000000), "
         "minimum update interval not set"},
        {"a system before MinUpdateInterval",
         {1280, 720, 144, true},
         false,
         {"QueryInterface Session2", "put_IsCursorCaptureEnabled 1", "QueryInterface Session3",
          "put_IsBorderRequired 0", "QueryInterface Session5 refused"},
         "Windows.Graphics.Capture session: cursor capture on (0x00000000), border required off (0x00000000), "
         "minimum update interval 6.9444 ms (0x80004002)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session;
        session.has_session5 = c.has_session5;
        const WgcSessionSettings applied = apply_wgc_session_settings(as_session(session), c.values);
        EXPECT_EQ(session.calls, c.calls);
        EXPECT_EQ(session.references, 1);
        EXPECT_EQ(wgc_session_settings_line(applied), c.line);
    }
}

// The manager's fps change of a running capture reaches the session through Session5; where
// the system lacks it the log says so once, however often it is tried.
TEST(WineWgcSession, AnFpsChangeSetsTheIntervalOrIsToldOnceWhereItCannot) {
    for (const bool has_session5 : {true, false}) {
        SCOPED_TRACE(has_session5);
        FakeSession session;
        session.has_session5 = has_session5;
        std::vector<std::string> log;
        auto notes = std::make_shared<WgcNotes>([&log](const std::string& line) { log.push_back(line); });
        ++session.references;  // the capture's own, given back when it goes
        {
            WgcCapture capture(nullptr, as_session(session), nullptr, 0, 0, notes);
            capture.set_min_update_interval(10'000'000 / 30);
            capture.set_min_update_interval(10'000'000 / 120);
        }
        EXPECT_EQ(session.references, 1);
        if (has_session5) {
            EXPECT_EQ(session.calls, (Calls{"QueryInterface Session5", "put_MinUpdateInterval 333333",
                                            "QueryInterface Session5", "put_MinUpdateInterval 83333"}));
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(session.calls, (Calls{"QueryInterface Session5 refused", "QueryInterface Session5 refused"}));
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].rfind("Windows.Graphics.Capture cannot set a minimum update interval here (", 0), 0u)
                << log[0];
            // The code, after the system's message where it has one.
            EXPECT_NE(log[0].find("0x80004002)"), std::string::npos) << log[0];
            EXPECT_TRUE(log[0].ends_with("): the frame pacer alone limits the frame rate")) << log[0];
        }
    }
}

}  // namespace
}  // namespace sv::capture
