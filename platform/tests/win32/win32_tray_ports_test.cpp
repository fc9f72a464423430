// The Windows side of the tray's ports, run under Wine: an icon made from pixels and read
// back, the small-icon metric at two DPIs, the notification area's add, modify and delete,
// the window, and the pairing prompt's dialogs. The test program's manifest asks for version
// 6 of the common controls, as the host's does, so the task dialog is there to be shown.
// Winsock 2 first: a test file after this one in the same unity build includes it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "sv-platform/dialogs.hpp"
#include "sv-platform/displays.hpp"
#include "sv-platform/notify_icon.hpp"
#include "sv-platform/tray_window.hpp"

namespace sv::platform {
namespace {

// A 2 × 2 icon: opaque red, half-transparent green, transparent, opaque blue (B, G, R, A).
IconHandle make_test_icon() {
    BitmapInfoHeader header;
    header.width = 2;
    header.height = -2;
    header.bit_count = 32;
    void* bits = nullptr;
    const BitmapHandle colour = create_dib_section(header, &bits);
    if (colour == 0 || bits == nullptr) return 0;
    const std::uint8_t pixels[16] = {0, 0, 255, 255, 0, 255, 0, 128, 0, 0, 0, 0, 255, 0, 0, 255};
    std::memcpy(bits, pixels, sizeof pixels);
    const std::uint8_t mask_rows[4] = {0x00, 0, 0x80, 0};  // rows of 16 bits; (0, 1) transparent
    const BitmapHandle mask = create_bitmap(2, 2, 1, 1, mask_rows);
    IconInfo info;
    info.is_icon = true;
    info.mask = mask;
    info.color = colour;
    const IconHandle icon = create_icon_indirect(info);
    EXPECT_TRUE(delete_object(colour));
    EXPECT_TRUE(delete_object(mask));
    return icon;
}

TEST(Win32NotifyIcon, AnIconFromPixelsKeepsThemAfterItsBitmapsAreDeleted) {
    const IconHandle icon = make_test_icon();
    ASSERT_NE(icon, 0u) << GetLastError();
    ICONINFO ii{};
    ASSERT_TRUE(GetIconInfo(reinterpret_cast<HICON>(icon), &ii));
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 2;
    bi.bmiHeader.biHeight = -2;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    std::uint8_t back[16] = {};
    HDC dc = GetDC(nullptr);
    EXPECT_EQ(GetDIBits(dc, ii.hbmColor, 0, 2, back, &bi, DIB_RGB_COLORS), 2);
    ReleaseDC(nullptr, dc);
    EXPECT_EQ(back[2], 255);   // red
    EXPECT_EQ(back[5], 255);   // green
    EXPECT_EQ(back[7], 128);   // its alpha
    EXPECT_EQ(back[12], 255);  // blue
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    EXPECT_TRUE(destroy_icon(icon));
    EXPECT_FALSE(destroy_icon(icon)) << "a destroyed icon is gone";
    EXPECT_EQ(create_icon_indirect(IconInfo{}), 0u) << "no bitmaps, no icon";
}

TEST(Win32TrayWindow, TheSmallIconMetricScalesWithTheDpi) {
    EXPECT_EQ(get_system_metrics_for_dpi(kSmCxSmIcon, 96), 16);
    EXPECT_EQ(get_system_metrics_for_dpi(kSmCxSmIcon, 192), 32);
    EXPECT_EQ(get_dpi_for_window(0), 0u) << "no window, no DPI";
}

// Wine's explorer keeps a notification area on the test's display, as the Windows shell does.
TEST(Win32NotifyIcon, TheEntryIsAddedModifiedAndDeleted) {
    HWND window =
        CreateWindowExW(0, L"STATIC", L"Sorvala tray test", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    const IconHandle icon = make_test_icon();
    ASSERT_NE(icon, 0u);
    NotifyIconData data;
    data.window = reinterpret_cast<WindowHandle>(window);
    data.id = 1;
    data.flags = kNifMessage | kNifIcon | kNifTip | kNifShowTip;
    data.callback_message = 0x8001;
    data.icon = icon;
    const char16_t tip[] = u"Sorvala Host \u2014 test";
    std::memcpy(data.tip, tip, sizeof tip);
    EXPECT_FALSE(shell_notify_icon(kNimModify, data)) << "no entry to modify yet";
    ASSERT_TRUE(shell_notify_icon(kNimAdd, data)) << GetLastError();
    data.timeout_or_version = kNotifyIconVersion4;
    EXPECT_TRUE(shell_notify_icon(kNimSetVersion, data));
    EXPECT_TRUE(shell_notify_icon(kNimModify, data));
    EXPECT_FALSE(shell_notify_icon(kNimAdd, data)) << "one entry per window and id";
    EXPECT_TRUE(shell_notify_icon(kNimDelete, data));
    EXPECT_FALSE(shell_notify_icon(kNimModify, data)) << "no entry left to modify";
    destroy_icon(icon);
    DestroyWindow(window);
}

// The port's own window: its class's procedure sees what is posted, sent and dispatched,
// and the loop ends with WM_QUIT's code.
std::vector<std::uint32_t> procedure_saw;

std::intptr_t test_procedure(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    if (message >= kWmApp) {
        procedure_saw.push_back(message);
        return static_cast<std::intptr_t>(wparam + 1);
    }
    return def_window_proc(window, message, wparam, lparam);
}

TEST(Win32TrayWindow, TheWindowsProcedureGetsItsMessagesAndTheLoopEndsWithQuit) {
    const ModuleHandle instance = get_module_handle();
    ASSERT_NE(instance, 0u);
    ASSERT_NE(load_arrow_cursor(), 0u);
    ASSERT_TRUE(register_window_class(u"SorvalaPortTest", &test_procedure, instance, load_arrow_cursor()))
        << window_last_error();
    const WindowHandle window = create_window(u"SorvalaPortTest", u"Sorvala port test", instance);
    ASSERT_NE(window, 0u) << window_last_error();
    EXPECT_NE(get_dpi_for_window(window), 0u);
    EXPECT_EQ(send_message(window, kWmApp + 7, 41, 0), 42);
    const std::uint32_t registered = register_window_message(u"TaskbarCreated");
    EXPECT_GE(registered, 0xC000u);
    EXPECT_EQ(register_window_message(u"TaskbarCreated"), registered);
    ASSERT_TRUE(post_message(window, kWmApp + 2, 0, 0));
    ASSERT_TRUE(post_message(window, kWmApp + 3, 0, 0));
    post_quit_message(5);
    WindowMessage message;
    int got = 0;
    int rounds = 0;
    while ((got = get_message(message)) > 0 && ++rounds < 100) {
        translate_message(message);
        dispatch_message(message);
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(message.wparam, 5u);
    EXPECT_EQ(procedure_saw, (std::vector<std::uint32_t>{kWmApp + 7, kWmApp + 2, kWmApp + 3}));
    EXPECT_TRUE(destroy_window(window));
    EXPECT_FALSE(post_message(window, kWmApp, 0, 0)) << "a destroyed window took a message";
}

// The pairing prompt's dialogs close themselves here as a withdrawal closes them: the
// task dialog by a posted TDM_CLICK_BUTTON from its creation callback, the box by a posted
// WM_COMMAND with IDNO once the CBT hook has told its window.
std::int32_t click_decline_when_created(WindowHandle dialog, std::uint32_t notification, std::uintptr_t, std::intptr_t,
                                        std::intptr_t reference) {
    auto* notifications = reinterpret_cast<std::vector<std::uint32_t>*>(reference);
    notifications->push_back(notification);
    if (notification == kTdnCreated) post_message(dialog, kTdmClickButton, 101, 0);
    return 0;
}

// The task dialog exists only in version 6 of the common controls, which this program's
// manifest asks for as the host's does: the comctl32 it loads is the side-by-side assembly's
// (version 5 lies in the system folder). Wine's says 5.81 to DllGetVersion in either place,
// so the place is what tells them apart.
TEST(Win32Dialogs, TheProgramLoadsVersion6OfTheCommonControls) {
    HMODULE controls = LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(controls, nullptr) << GetLastError();
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(controls, path.data(), static_cast<DWORD>(path.size())));
    FreeLibrary(controls);
    CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
    EXPECT_NE(path.find(L"\\winsxs\\amd64_microsoft.windows.common-controls_6595b64144ccf1df_6."), std::wstring::npos)
        << std::string(path.begin(), path.end());
}

TEST(Win32Dialogs, ATaskDialogEndsWithTheButtonPostedToIt) {
    const TaskDialogButton buttons[] = {{100, u"Allow"}, {101, u"Decline"}};
    std::vector<std::uint32_t> notifications;
    TaskDialogConfig config;
    config.flags = kTdfAllowDialogCancellation;
    config.window_title = u"Sorvala Host";
    config.main_icon = kTdWarningIcon;
    config.main_instruction = u"Test wants to connect to this PC";
    config.content = u"Code: 123 456";
    config.buttons = buttons;
    config.button_count = 2;
    config.default_button = 101;
    config.callback = &click_decline_when_created;
    config.callback_data = reinterpret_cast<std::intptr_t>(&notifications);
    int button = 0;
    const std::int32_t hr = task_dialog_indirect(config, &button);
    ASSERT_GE(hr, 0) << "0x" << std::hex << static_cast<std::uint32_t>(hr);
    EXPECT_EQ(button, 101);
    // Other notifications come too (TDN_DIALOG_CONSTRUCTED before TDN_CREATED).
    EXPECT_NE(std::find(notifications.begin(), notifications.end(), kTdnCreated), notifications.end());
    ASSERT_FALSE(notifications.empty());
    EXPECT_EQ(notifications.back(), kTdnDestroyed);
}

void close_box_as_no(WindowHandle box, void* context) {
    *static_cast<WindowHandle*>(context) = box;
    post_message(box, kWmCommand, kIdNo, 0);
}

TEST(Win32Dialogs, TheBoxsWindowIsToldAndClosesAsNo) {
    WindowHandle box = 0;
    const int pressed =
        message_box(u"Test wants to connect to this PC\n\nCode: 123 456", u"Sorvala Host",
                    kMbYesNo | kMbIconWarning | kMbDefButton2 | kMbSetForeground | kMbTopmost, &close_box_as_no, &box);
    EXPECT_NE(box, 0u);
    EXPECT_EQ(pressed, kIdNo);
}

// What our callbacks throw never unwinds through the system's frames: the callback answers the
// system its neutral value, and the port call that entered the system throws it on our side.
std::vector<std::uint32_t> throwing_procedure_saw;

std::intptr_t throwing_procedure(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                 std::intptr_t lparam) {
    if (message >= kWmApp) {
        throwing_procedure_saw.push_back(message);
        if (wparam == 1) throw std::runtime_error("the procedure failed");
        if (wparam == 2) throw std::bad_alloc();
        return 7;
    }
    return def_window_proc(window, message, wparam, lparam);
}

TEST(Win32CallbackEdge, AWindowProceduresExceptionComesOutOfTheCallThatEnteredTheSystem) {
    const ModuleHandle instance = get_module_handle();
    ASSERT_TRUE(register_window_class(u"SorvalaThrowingTest", &throwing_procedure, instance, load_arrow_cursor()))
        << window_last_error();
    const WindowHandle window = create_window(u"SorvalaThrowingTest", u"Sorvala throwing test", instance);
    ASSERT_NE(window, 0u) << window_last_error();

    EXPECT_THROW(send_message(window, kWmApp + 1, 1, 0), std::runtime_error);
    EXPECT_EQ(send_message(window, kWmApp + 2, 0, 0), 7) << "the window works on after a failure";

    ASSERT_TRUE(post_message(window, kWmApp + 3, 2, 0));
    ASSERT_TRUE(post_message(window, kWmApp + 4, 0, 0));
    post_quit_message(0);
    WindowMessage message;
    int thrown = 0;
    int rounds = 0;
    for (int got = 0; (got = get_message(message)) > 0 && ++rounds < 100;) {
        translate_message(message);
        try {
            dispatch_message(message);
        } catch (const std::bad_alloc&) {
            ++thrown;
        }
    }
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(throwing_procedure_saw, (std::vector<std::uint32_t>{kWmApp + 1, kWmApp + 2, kWmApp + 3, kWmApp + 4}));
    // Nothing is left over for a later call once the exception has come out.
    EXPECT_EQ(send_message(window, kWmApp + 5, 0, 0), 7);
    EXPECT_TRUE(destroy_window(window));
}

bool throw_at_first_monitor(MonitorHandle, void* context) {
    ++*static_cast<int*>(context);
    throw std::runtime_error("the enumeration's procedure failed");
}

TEST(Win32CallbackEdge, AnEnumerationProceduresExceptionEndsItAndComesOutOfTheEnumeration) {
    int calls = 0;
    EXPECT_THROW(enum_display_monitors(&throw_at_first_monitor, &calls), std::runtime_error);
    EXPECT_EQ(calls, 1) << "the enumeration ends at the failure";
}

std::int32_t decline_then_throw(WindowHandle dialog, std::uint32_t notification, std::uintptr_t, std::intptr_t,
                                std::intptr_t) {
    if (notification != kTdnCreated) return 0;
    post_message(dialog, kTdmClickButton, 101, 0);
    throw std::runtime_error("the dialog's callback failed");
}

void close_box_then_throw(WindowHandle box, void*) {
    post_message(box, kWmCommand, kIdNo, 0);
    throw std::bad_alloc();
}

TEST(Win32CallbackEdge, ADialogsCallbackExceptionComesOutOnceTheDialogHasEnded) {
    const TaskDialogButton buttons[] = {{100, u"Allow"}, {101, u"Decline"}};
    TaskDialogConfig config;
    config.window_title = u"Sorvala Host";
    config.main_instruction = u"Test wants to connect to this PC";
    config.buttons = buttons;
    config.button_count = 2;
    config.default_button = 101;
    config.callback = &decline_then_throw;
    int button = 0;
    EXPECT_THROW(task_dialog_indirect(config, &button), std::runtime_error);
    EXPECT_EQ(button, 101) << "the dialog went on and ended with the posted button";

    EXPECT_THROW(
        message_box(u"Test wants to connect to this PC", u"Sorvala Host", kMbYesNo, &close_box_then_throw, nullptr),
        std::bad_alloc);
}

}  // namespace
}  // namespace sv::platform
