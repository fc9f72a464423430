// The Windows side of the ports the session services use, run under Wine with its Xvfb
// display: the default output device's loopback set-up as far as Wine has it, the clipboard with a registered "PNG"
// format and its change messages, SendInput and what shapes it (layout, virtual screen, input desktop), the cursor's
// pictures, the machine registry read-only and the adapters that IP Helper lists.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sv-platform/audio_endpoint.hpp"
#include "sv-platform/clipboard.hpp"
#include "sv-platform/cursor.hpp"
#include "sv-platform/input.hpp"
#include "sv-platform/net_adapters.hpp"
#include "sv-platform/registry.hpp"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

// Messages for `window` (or the thread's when 0) until `done` says so or `limit` passes.
template <typename Done>
bool pump_until(HWND window, std::chrono::milliseconds limit, Done done) {
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each pass drains the queue and then waits at most 20 ms for new input, so the deadline is
    // looked at again even when no message comes.
    while (std::chrono::steady_clock::now() < deadline) {
        MSG msg;
        while (::PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            // The predicate runs after TranslateMessage has posted any WM_CHAR and before
            // dispatch. A message it accepts is already off the queue and never reaches the window
            // procedure, while later ones stay queued for the next call.
            if (done(msg)) return true;
            ::DispatchMessageW(&msg);
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return false;
}

// Copies the bytes into a movable global block, the kind of memory the clipboard takes, and
// unlocks it before handing it over. The result is 0 when allocation or locking fails. The caller
// owns the block until set_clipboard_data accepts it.
GlobalHandle block_of(const void* bytes, std::size_t size) {
    const GlobalHandle block = global_alloc(kGmemMoveable, size);
    if (block == 0) return 0;
    void* p = global_lock(block);
    if (p == nullptr) return 0;
    std::memcpy(p, bytes, size);
    global_unlock(block);
    return block;
}

// Copies the whole block, so the result stays valid after the clipboard is closed. The size is the
// block's own, which may exceed what was stored, so callers must trim or stop at a terminator. A
// block that can't be locked gives an empty vector.
std::vector<std::uint8_t> bytes_in(GlobalHandle block) {
    const std::size_t size = global_size(block);
    const void* p = global_lock(block);
    if (p == nullptr) return {};
    std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + size);
    global_unlock(block);
    return out;
}

// ---------------------------------------------------------------- audio endpoint

// Wine has the device enumerator; without a sound server there is no default output
// device (E_NOTFOUND), and over one its render endpoint refuses loopback capture
// (AUDCLNT_E_WRONG_ENDPOINT_TYPE). Either way the calls answer with their HRESULTs.
TEST(Win32AudioEndpoint, TheEnumeratorAndDefaultOutputAnswerAsFarAsTheSystemHasThem) {
    // COM has to be up on this thread before the enumerator is created. S_FALSE, a positive result
    // for a thread already initialized, counts as success too.
    ASSERT_GE(com_initialize_multithreaded(), 0);
    {
        // The enumerator, device, client and format live in this inner block so that they are
        // released before COM is uninitialized below.
        auto enumerator = create_audio_device_enumerator();
        ASSERT_TRUE(enumerator.has_value()) << std::hex << enumerator.error();
        ASSERT_NE(*enumerator, nullptr);
        auto device = (*enumerator)->default_render_endpoint();
        if (!device) {
            // An HRESULT is signed and failures are negative, so it is cast before it is compared
            // with the unsigned constant.
            EXPECT_EQ(static_cast<std::uint32_t>(device.error()), 0x80070490u) << "E_NOTFOUND";
        } else {
            ASSERT_NE(*device, nullptr);
            auto id = (*device)->id();
            ASSERT_TRUE(id.has_value());
            EXPECT_FALSE(id->empty());
            auto client = (*device)->activate_audio_client();
            ASSERT_TRUE(client.has_value()) << std::hex << client.error();
            auto format = (*client)->mix_format();
            ASSERT_TRUE(format.has_value());
            const WaveFormat& f = (*format)->fields();
            EXPECT_GT(f.channels, 0);
            EXPECT_GT(f.samples_per_sec, 0u);
            // One frame holds a sample for each channel: 2 channels of 32 bits give 2 * 32 / 8 = 8
            // bytes.
            EXPECT_EQ(f.block_align, f.channels * f.bits_per_sample / 8);
            // The buffer duration is in units of 100 ns, so 200'000 asks for 20 ms. The period is
            // 0, as shared mode requires, and the format is the device's own mix format passed
            // back as it came.
            const HResult init =
                (*client)->initialize(AUDIO_SHAREMODE_SHARED, AUDIO_STREAMFLAGS_LOOPBACK, 200'000, 0, **format);
            // Success is accepted as well; only a failure has to be this particular one.
            if (init < 0) {
                EXPECT_EQ(init, HR_AUDCLNT_WRONG_ENDPOINT_TYPE) << std::hex << init;
            }
        }
    }
    com_uninitialize();
}

// ---------------------------------------------------------------- clipboard

TEST(Win32Clipboard, PngAndTextRoundTripWithAChangeMessageAndABusyClipboardRefusesOthers) {
    const std::uint32_t png = register_clipboard_format(u"PNG");
    // Registered formats are numbered from 0xC000 up, so this also catches the 0 that stands for
    // failure.
    ASSERT_GE(png, 0xC000u) << clipboard_last_error();
    EXPECT_EQ(register_clipboard_format(u"PNG"), png) << "one name, one format";

    const WindowHandle window = create_clipboard_window();
    ASSERT_NE(window, 0u) << clipboard_last_error();
    // The listener is added before anything is changed, or the message waited for below could be
    // missed.
    ASSERT_TRUE(add_clipboard_format_listener(window)) << clipboard_last_error();

    // The zero bytes and the 0xFF in these 17 bytes show that the data passes through as binary
    // and is not cut like a string.
    const std::uint8_t picture[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0xFF};
    const std::u16string text = u"caf\u00e9 \u20ac";

    // The clipboard is opened for a real window because emptying it makes that window the owner;
    // with no owner, setting data would fail.
    ASSERT_TRUE(open_clipboard(window)) << clipboard_last_error();
    // Held by this thread: another thread cannot open it, as the host's retries expect.
    bool other_opened = true;
    // The flag starts as true, so only a refused open can clear it. A thread that did get in
    // closes the clipboard again, and the join comes before the flag is read, so a plain bool is
    // enough.
    std::thread([&] {
        other_opened = open_clipboard(0);
        if (other_opened) close_clipboard();
    }).join();
    EXPECT_FALSE(other_opened);

    ASSERT_TRUE(empty_clipboard()) << clipboard_last_error();
    // Once set_clipboard_data succeeds the system owns the block, so the test frees neither this
    // one nor the text's.
    const GlobalHandle png_block = block_of(picture, sizeof picture);
    ASSERT_NE(png_block, 0u);
    EXPECT_EQ(set_clipboard_data(png, png_block), png_block) << clipboard_last_error();
    // The size counts the terminator: 6 units of text and one zero make 7 * 2 = 14 bytes.
    const GlobalHandle text_block = block_of(text.c_str(), (text.size() + 1) * sizeof(char16_t));
    ASSERT_NE(text_block, 0u);
    EXPECT_EQ(set_clipboard_data(kCfUnicodeText, text_block), text_block) << clipboard_last_error();
    ASSERT_TRUE(close_clipboard());

    // WM_CLIPBOARDUPDATE is posted, so the predicate meets it in the queue. The clipboard is
    // closed by now, and only this window's messages are taken.
    EXPECT_TRUE(pump_until(reinterpret_cast<HWND>(window), 10s, [](const MSG& m) {
        return m.message == WM_CLIPBOARDUPDATE;
    })) << "no WM_CLIPBOARDUPDATE after the change";

    ASSERT_TRUE(open_clipboard(window)) << clipboard_last_error();
    EXPECT_TRUE(is_clipboard_format_available(png));
    EXPECT_TRUE(is_clipboard_format_available(kCfUnicodeText));
    // The handle still belongs to the clipboard: it is copied while the clipboard is open and is
    // not freed here.
    const GlobalHandle got_png = get_clipboard_data(png);
    ASSERT_NE(got_png, 0u);
    auto got = bytes_in(got_png);
    ASSERT_GE(got.size(), sizeof picture);
    got.resize(sizeof picture);  // the system may round a block up
    EXPECT_EQ(got, std::vector<std::uint8_t>(picture, picture + sizeof picture));
    const GlobalHandle got_text = get_clipboard_data(kCfUnicodeText);
    ASSERT_NE(got_text, 0u);
    const auto text_bytes = bytes_in(got_text);
    ASSERT_GE(text_bytes.size(), (text.size() + 1) * sizeof(char16_t));
    // Reading stops at the terminator, which the size check above places inside the bytes, so any
    // rounding of the block doesn't matter.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text_bytes.data())), text);
    // Registering the name makes it a valid format, so the 0 comes from there being no data in it.
    EXPECT_EQ(get_clipboard_data(register_clipboard_format(u"Sorvala.NeverSet")), 0u);
    ASSERT_TRUE(close_clipboard());
    ::DestroyWindow(reinterpret_cast<HWND>(window));
}

// ---------------------------------------------------------------- input

// A visible window of this thread that takes the keyboard focus. Activation reaches it
// through messages, so the focus is asked for again while they are handled, until it holds
// or the deadline passes.
struct KeyWindow {
    HWND hwnd = nullptr;
    KeyWindow() {
        WNDCLASSW wc{};
        // The default procedure is enough, because the tests read key messages from the queue
        // before they are dispatched.
        wc.lpfnWndProc = ::DefWindowProcW;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"SorvalaInputPortTest";
        ::RegisterClassW(&wc);
        hwnd = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"input test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                 400, 300, nullptr, nullptr, wc.hInstance, nullptr);
        if (hwnd == nullptr) return;
        ::ShowWindow(hwnd, SW_SHOW);
    }
    // Whether the window has the focus within `limit`.
    bool take_focus(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // At least one attempt is made, even with a limit of zero.
        do {
            ::SetForegroundWindow(hwnd);
            ::SetActiveWindow(hwnd);
            ::SetFocus(hwnd);
            // The predicate accepts nothing, so this handles messages for the full 50 ms before
            // the focus is checked.
            pump_until(nullptr, 50ms, [](const MSG&) { return false; });
            // Both are needed: GetFocus speaks only for this thread's windows, while injected keys
            // go to whichever window is in the foreground.
            if (::GetFocus() == hwnd && ::GetForegroundWindow() == hwnd) return true;
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    ~KeyWindow() {
        if (hwnd != nullptr) ::DestroyWindow(hwnd);
    }
};

// Builds one keyboard record. With kKeyEventUnicode, `scan` carries a UTF-16 unit and `vk` is 0.
InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    InputRecord r;
    r.type = kInputKeyboard;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    return r;
}

TEST(Win32Input, AbsoluteMovesLandWhereTheVirtualScreenSaysAndAWrongRecordSizeIsRefused) {
    // The origin may be negative when a monitor lies left of or above the primary one, so only the
    // width and height are checked.
    const int x = get_system_metrics(kSmXVirtualScreen);
    const int y = get_system_metrics(kSmYVirtualScreen);
    const int cx = get_system_metrics(kSmCxVirtualScreen);
    const int cy = get_system_metrics(kSmCyVirtualScreen);
    ASSERT_GT(cx, 0);
    ASSERT_GT(cy, 0);

    struct Case {
        std::int32_t dx, dy;  // 0..65535 over the virtual screen
        double fx, fy;        // where that is, as a share of its width and height
    };
    // 16384 of 65536 is a quarter and 49152 three quarters: on a 1024 by 768 screen with its
    // origin at 0,0 the first case should land at 256,576.
    for (const Case c : {Case{16384, 49152, 0.25, 0.75}, Case{32768, 32768, 0.5, 0.5}, Case{0, 0, 0.0, 0.0}}) {
        InputRecord move;
        move.dx = c.dx;
        move.dy = c.dy;
        // Without kMouseEventVirtualDesk the absolute range would span the primary monitor alone.
        move.flags = kMouseEventMove | kMouseEventVirtualDesk | kMouseEventAbsolute;
        ASSERT_EQ(send_input(std::span(&move, 1), INPUT_RECORD_SIZE), 1u) << ::GetLastError();
        const int want_x = x + static_cast<int>(c.fx * cx);
        const int want_y = y + static_cast<int>(c.fy * cy);
        POINT at{};
        // Each poll stores the position in `at`, which the failure message and the cursor check
        // below then use. Two pixels of slack absorb the rounding between the 0..65535 range and
        // pixels.
        const auto arrived = [&] {
            return ::GetCursorPos(&at) && std::abs(at.x - want_x) <= 2 && std::abs(at.y - want_y) <= 2;
        };
        // The injected move may be handled after send_input returns, so the position is polled.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!arrived() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(arrived()) << "(" << c.dx << ", " << c.dy << ") went to " << at.x << "," << at.y << ", not "
                               << want_x << "," << want_y;

        CursorInfo info;
        // The caller has to fill in the size before the call, since GetCursorInfo refuses a
        // structure whose size is wrong.
        info.size = 24;
        ASSERT_TRUE(get_cursor_info(&info));
        EXPECT_EQ(info.x, at.x);
        EXPECT_EQ(info.y, at.y);
    }

    InputRecord move;
    move.flags = kMouseEventMove;
    EXPECT_EQ(send_input(std::span(&move, 1), INPUT_RECORD_SIZE - 8), 0u) << "a record of the wrong size";
}

TEST(Win32Input, KeysAndUnicodeUnitsReachTheFocusedWindow) {
    KeyWindow window;
    ASSERT_NE(window.hwnd, nullptr);
    ASSERT_TRUE(window.take_focus(10s)) << "focus on " << ::GetFocus() << ", foreground " << ::GetForegroundWindow();

    // After take_focus has succeeded the foreground window is this test's own, so this is the
    // layout its keys are translated with.
    const LayoutHandle layout = get_keyboard_layout(get_window_thread_id(get_foreground_window()));
    const std::int16_t vk_scan = vk_key_scan_ex(u'a', layout);
    // The low byte is the virtual key and the high byte the shift state. A character with no key
    // gives -1, whose low byte 0xFF fails here.
    ASSERT_EQ(vk_scan & 0xFF, 'A');
    const std::uint32_t scan = map_virtual_key_ex('A', kMapVkToVsc, layout);
    EXPECT_EQ(scan, 0x1Eu) << "the A key's scan code on a US layout";

    // Each press is followed by its release, and all four records go in one call, so no other
    // input can come between them.
    const InputRecord keys[] = {key('A', static_cast<std::uint16_t>(scan), 0),
                                key('A', static_cast<std::uint16_t>(scan), kKeyEventKeyUp),
                                key(0, 0x20AC, kKeyEventUnicode), key(0, 0x20AC, kKeyEventUnicode | kKeyEventKeyUp)};
    ASSERT_EQ(send_input(keys, INPUT_RECORD_SIZE), 4u) << ::GetLastError();

    std::vector<UINT> downs;
    std::vector<WPARAM> chars;
    // The key-down of A is seen first; its translation posts the WM_CHAR that a later peek
    // returns. The Unicode unit also arrives as a key-down, of VK_PACKET, which is why only the
    // first entry of `downs` is checked. A timeout shows up as missing characters.
    pump_until(nullptr, 10s, [&](const MSG& m) {
        if (m.message == WM_KEYDOWN) downs.push_back(static_cast<UINT>(m.wParam));
        if (m.message == WM_CHAR) chars.push_back(m.wParam);
        return chars.size() >= 2;
    });
    ASSERT_FALSE(downs.empty());
    EXPECT_EQ(downs.front(), static_cast<UINT>('A'));
    // The lower-case letter depends on neither Shift nor Caps Lock being on.
    EXPECT_EQ(chars, (std::vector<WPARAM>{L'a', 0x20AC}));
}

TEST(Win32Input, RepeatSettingsAndTheInputDesktopCanBeRead) {
    // 99 lies outside both ranges checked below, so a call that succeeds without writing a value
    // is noticed.
    std::uint32_t delay = 99;
    std::uint32_t speed = 99;
    ASSERT_TRUE(system_parameters_info_uint(kSpiGetKeyboardDelay, &delay));
    ASSERT_TRUE(system_parameters_info_uint(kSpiGetKeyboardSpeed, &speed));
    EXPECT_LE(delay, 3u);
    EXPECT_LE(speed, 31u);

    const DesktopHandle desktop = open_input_desktop(0, false, kDesktopReadObjects);
    ASSERT_NE(desktop, 0u) << ::GetLastError();
    char16_t tiny[2] = {};
    std::uint32_t needed = 0;
    // Lengths are in bytes. The 4 bytes offered can't hold the name, and the call reports the 16
    // it needs: 7 letters and a terminator, 2 bytes each.
    EXPECT_FALSE(get_user_object_name(desktop, tiny, sizeof tiny, &needed));
    EXPECT_EQ(needed, sizeof(u"Default"));
    char16_t name[64] = {};
    ASSERT_TRUE(get_user_object_name(desktop, name, sizeof name, &needed));
    EXPECT_EQ(std::u16string(name), u"Default");
    EXPECT_TRUE(close_desktop(desktop));
}

// ---------------------------------------------------------------- cursor

TEST(Win32Cursor, TheArrowsPicturesAreReadAndGivenBack) {
    // This is a shared system cursor, so the test doesn't destroy it; only the bitmaps that
    // get_icon_info hands out are the test's to delete.
    const HCURSOR arrow = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    ASSERT_NE(arrow, nullptr);
    IconInfo icon;
    ASSERT_TRUE(get_icon_info(reinterpret_cast<CursorHandle>(arrow), &icon));
    EXPECT_FALSE(icon.is_icon);
    ASSERT_NE(icon.mask, 0u);

    BitmapObject mask;
    ASSERT_GT(get_bitmap_object(icon.mask, &mask), 0);
    ASSERT_GT(mask.width, 0);
    ASSERT_GT(mask.height, 0);
    // A monochrome cursor has no color bitmap. Its mask then holds both the AND and the XOR
    // picture, one above the other, and is read at that full height.
    const BitmapHandle picture = icon.color != 0 ? icon.color : icon.mask;
    BitmapObject object;
    ASSERT_GT(get_bitmap_object(picture, &object), 0);
    EXPECT_LT(static_cast<int>(icon.x_hotspot), object.width);

    const DcHandle dc = get_screen_dc();
    ASSERT_NE(dc, 0u);
    BitmapInfoHeader header;
    header.width = object.width;
    // A negative height asks for rows from the top down. At 32 bits a pixel rows need no padding,
    // so width * height words hold the picture.
    header.height = -object.height;
    header.bit_count = 32;
    // The buffer is filled with a marker so that a pixel left unwritten can be told from one that
    // was read.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(object.width) * object.height, 0xDEADBEEFu);
    EXPECT_EQ(
        get_dib_bits(dc, picture, 0, static_cast<std::uint32_t>(object.height), pixels.data(), &header, kDibRgbColors),
        object.height);
    EXPECT_TRUE(std::none_of(pixels.begin(), pixels.end(), [](std::uint32_t p) { return p == 0xDEADBEEFu; }))
        << "every pixel was written";
    EXPECT_EQ(release_screen_dc(dc), 1);

    EXPECT_TRUE(delete_object(icon.mask));
    if (icon.color != 0) {
        EXPECT_TRUE(delete_object(icon.color));
    }
    // The stale handle is used on purpose, to show that deleting took effect.
    EXPECT_EQ(get_bitmap_object(icon.mask, &mask), 0) << "a deleted bitmap is gone";
}

// ---------------------------------------------------------------- machine registry

TEST(Win32MachineRegistry, KeysOpenEnumerateAndReadWithTheirErrors) {
    RegKey key;
    ASSERT_EQ(machine_open_key(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", kKeyRead, &key), kErrorSuccess);
    std::uint32_t size = 0;
    RegType type = RegType::None;
    // With no data pointer the call only reports the size, in bytes and with the terminator, so
    // more than 2 means at least one character.
    ASSERT_EQ(machine_get_value(key, u"", u"CurrentVersion", kRrfRtRegSz, &type, nullptr, &size), kErrorSuccess);
    ASSERT_GT(size, 2u);
    // Two bytes make one unit: "6.3" reports 8 bytes and gets 4 units. The terminator stays in the
    // string, which the search for a dot doesn't mind.
    std::u16string value(size / 2, u'\0');
    ASSERT_EQ(machine_get_value(key, u"", u"CurrentVersion", kRrfRtRegSz, &type, value.data(), &size), kErrorSuccess);
    EXPECT_EQ(type, RegType::Sz);
    EXPECT_NE(value.find(u'.'), std::u16string::npos) << "a version such as 6.3";
    std::uint32_t dword = 0;
    size = sizeof dword;
    // The value exists but is a string, so a filter that admits only DWORDs has to refuse it.
    EXPECT_EQ(machine_get_value(key, u"", u"CurrentVersion", kRrfRtRegDword, &type, &dword, &size),
              kErrorUnsupportedType);
    // The size is both input and output, so it is set again before each read.
    size = sizeof dword;
    EXPECT_EQ(machine_get_value(key, u"", u"Sorvala.NoSuchValue", kRrfRtAny, &type, &dword, &size), kErrorFileNotFound);
    EXPECT_EQ(machine_close_key(key), kErrorSuccess);
    EXPECT_EQ(machine_close_key(key), kErrorInvalidHandle) << "a key closes once";

    RegKey software;
    ASSERT_EQ(machine_open_key(u"SOFTWARE", kKeyRead, &software), kErrorSuccess);
    std::vector<std::u16string> names;
    // The bound ends the loop even if the end of the list is never reported.
    for (std::uint32_t index = 0; index < 4096; ++index) {
        char16_t name[256] = {};
        // On input this is the room in units, on output the name's length without its terminator,
        // so it is reset for each key.
        std::uint32_t chars = 256;
        const RegStatus s = machine_enum_key(software, index, name, &chars);
        if (s == kErrorNoMoreItems) break;
        ASSERT_EQ(s, kErrorSuccess);
        EXPECT_EQ(chars, std::u16string(name).size());
        names.push_back(name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), u"Microsoft"), names.end());
    char16_t small[2] = {};
    std::uint32_t chars = 2;
    const auto longest =
        std::max_element(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    ASSERT_NE(longest, names.end());
    // Names were stored in order from index 0, so a position in the vector is also the registry
    // index. Two units hold one character and a terminator, too little for a name as long as
    // "Microsoft".
    EXPECT_EQ(machine_enum_key(software, static_cast<std::uint32_t>(longest - names.begin()), small, &chars),
              kErrorMoreData);
    EXPECT_EQ(machine_close_key(software), kErrorSuccess);

    RegKey missing;
    EXPECT_EQ(machine_open_key(u"SOFTWARE\\Sorvala.NoSuchKey", kKeyRead, &missing), kErrorFileNotFound);
}

// ---------------------------------------------------------------- adapters

TEST(Win32NetAdapters, TooSmallABufferSaysWhatItNeedsThenTheAdaptersAreListed) {
    constexpr std::uint32_t flags = kGaaFlagSkipAnycast | kGaaFlagSkipMulticast | kGaaFlagSkipDnsServer;
    // 64-bit words give the buffer the 8-byte alignment the adapter structures need; a plain byte
    // vector wouldn't promise it.
    std::vector<std::uint64_t> words(1);
    std::uint32_t size = 8;
    std::vector<AdapterAddresses> found;
    // The first call is meant to fail: 8 bytes are too few, and `size` comes back with the number
    // needed.
    ASSERT_EQ(get_adapters_addresses(kAfUnspec, flags, std::as_writable_bytes(std::span(words)), &size, &found),
              kErrorBufferOverflow);
    EXPECT_GT(size, 8u);
    EXPECT_TRUE(found.empty());

    // Dividing by 8 and adding one never falls short: 1000 bytes become 126 words, or 1008 bytes,
    // and 1001 bytes become the same. The size passed next is that of the whole buffer.
    words.assign(size / 8 + 1, 0);
    size = static_cast<std::uint32_t>(words.size() * 8);
    ASSERT_EQ(get_adapters_addresses(kAfUnspec, flags, std::as_writable_bytes(std::span(words)), &size, &found), 0u);
    ASSERT_FALSE(found.empty());
    for (const AdapterAddresses& a : found) {
        ASSERT_TRUE(a.adapter_name.has_value());
        // The adapter's name is its GUID text: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
        EXPECT_EQ(a.adapter_name->size(), 38u) << *a.adapter_name;
        EXPECT_EQ(a.adapter_name->front(), '{');
        EXPECT_EQ(a.adapter_name->back(), '}');
        // Windows keeps at most 8 bytes of physical address for an adapter; none at all is allowed
        // too, as the loopback check below relies on.
        EXPECT_LE(a.physical_address.size(), 8u);
    }
    constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const AdapterAddresses& a) {
        return a.if_type == kIfTypeSoftwareLoopback && a.physical_address.empty();
    })) << "the loopback adapter, with no physical address";
}

}  // namespace
}  // namespace sv::platform
