/*
 * Exercises clipboard reading and writing against a simulated clipboard, where a test can play the
 * other program, hold the clipboard busy or make the next system call fail. Reading tests place
 * formats as another program and compare the item that comes back; writing tests place an item
 * through a ClipboardWindow, then read it back or inspect the raw blocks. The simulator's state is
 * shared by the whole process, so the fixture resets it before and after each test and checks that
 * the clipboard was closed. The last test checks the simulator's own rules, on which the others
 * rest.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "clipboard/access.hpp"
#include "clipboard/images.hpp"
#include "clipboard_fixtures.hpp"
#include "sv-platform/clipboard_sim.hpp"

namespace sorvala {
namespace {

namespace plat = sv::platform;
namespace sim = sv::platform::clipboard_sim;
using sv::transfer::ClipboardImage;
using sv::transfer::ClipboardItem;
using sv::transfer::ClipboardText;
using test::Bytes;
using Formats = std::vector<std::pair<std::uint32_t, Bytes>>;
using namespace std::chrono_literals;

// Lays text out as CF_UNICODETEXT holds it, low byte first: "é" (U+00E9) becomes E9 00, followed
// by 00 00 when nul is set. Passing false gives a block without a terminator.
Bytes utf16(std::u16string_view s, bool nul = true) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (nul) b.insert(b.end(), {0, 0});
    return b;
}

// Registering a name again returns the same number, whatever its case, so tests can call this
// wherever they need the id.
std::uint32_t fmt(std::u16string_view name) { return plat::register_clipboard_format(name); }

class ClipboardAccess : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override {
        EXPECT_FALSE(sim::is_open()) << "the clipboard was left open";
        sim::reset();
    }
};

// Two pixels of four bytes each, the second half transparent, so alpha has to survive as well.
Bytes small_png() {
    Bytes raw{10, 20, 30, 255, 40, 50, 60, 128};
    return test::make_png({2, 1}, raw);
}

TEST_F(ClipboardAccess, ReadsWhatTheFormatsOffer) {
    // Bitmap pixels are stored blue first, so 1, 2, 3 here is expected back as 3, 2, 1 in RGBA.
    // The second bitmap has other colours, which shows which of the two was read.
    const Bytes dib = test::make_dib({40, 1, 1, 32}, {1, 2, 3, 255});
    const Bytes dib_v5 = test::make_dib({124, 1, 1, 32, 3, 0, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}}, {9, 8, 7, 255});
    struct Case {
        std::string name;
        // A function, so that names are registered after the simulator's reset and the 50 MB block
        // exists only while its case runs.
        std::function<Formats()> formats;
        std::optional<ClipboardItem> expected;
        std::size_t slack = 0;
    };
    const std::vector<Case> cases{
        {"text",
         [] {
             return Formats{{plat::kCfUnicodeText, utf16(u"héllo")}};
         },
         ClipboardText{"héllo"}},
        {"text stops at its first NUL",
         [] {
             return Formats{{plat::kCfUnicodeText, utf16(u"A\0B")}};
         },
         ClipboardText{"A"}},
        {"an odd trailing byte is dropped",
         [] {
             // The bytes are 41 00 42 00 43: the last one is half a unit. There is no terminator
             // either, so the end of the block ends the text.
             Bytes b = utf16(u"AB", false);
             b.push_back('C');
             return Formats{{plat::kCfUnicodeText, b}};
         },
         ClipboardText{"AB"}},
        {"a lone surrogate becomes U+FFFD",
         [] {
             return Formats{{plat::kCfUnicodeText, utf16(u"a\xD800z")}};
         },
         ClipboardText{"a\xEF\xBF\xBDz"}},
        {"a block larger than its text",
         [] {
             // The block is 100 bytes larger than its contents, as a system allocation may be, so
             // the length must come from the terminator and not from the block's size.
             return Formats{{plat::kCfUnicodeText, utf16(u"big block")}};
         },
         ClipboardText{"big block"}, 100},
        {"Clipboard Viewer Ignore keeps it unread",
         [] {
             return Formats{{plat::kCfUnicodeText, utf16(u"x")}, {fmt(u"Clipboard Viewer Ignore"), {1}}};
         },
         std::nullopt},
        {"the monitor exclusion keeps it unread",
         [] {
             // This format has no data at all: its presence is what counts.
             return Formats{{plat::kCfUnicodeText, utf16(u"x")},
                            {fmt(u"ExcludeClipboardContentFromMonitorProcessing"), {}}};
         },
         std::nullopt},
        {"history flag 0 keeps it unread",
         [] {
             // Here the value decides: a little-endian DWORD of 0 forbids reading, while 1 in the
             // next case allows it.
             return Formats{{plat::kCfUnicodeText, utf16(u"x")}, {fmt(u"CanIncludeInClipboardHistory"), {0, 0, 0, 0}}};
         },
         std::nullopt},
        {"history flag 1 does not",
         [] {
             return Formats{{plat::kCfUnicodeText, utf16(u"x")}, {fmt(u"CanIncludeInClipboardHistory"), {1, 0, 0, 0}}};
         },
         ClipboardText{"x"}},
        {"a history flag shorter than a DWORD does not",
         [] {
             return Formats{{plat::kCfUnicodeText, utf16(u"x")}, {fmt(u"CanIncludeInClipboardHistory"), {0, 0}}};
         },
         ClipboardText{"x"}},
        {"text above 16 MiB gives nothing, not the image",
         [] {
             // 16,777,218 is 16 MiB plus one two-byte unit. Text is preferred to an image, and
             // text that is too large ends the read without falling back to the PNG.
             return Formats{{plat::kCfUnicodeText, Bytes(16'777'218, 'a')}, {fmt(u"PNG"), small_png()}};
         },
         std::nullopt},
        {"PNG as it is",
         [] {
             return Formats{{fmt(u"PNG"), small_png()}};
         },
         ClipboardImage{small_png()}},
        {"PNG above 50,000,000 bytes gives nothing, not the bitmap",
         [dib] {
             return Formats{{fmt(u"PNG"), Bytes(50'000'001, 1)}, {plat::kCfDib, dib}};
         },
         std::nullopt},
        {"nothing usable",
         [] {
             return Formats{{fmt(u"Something else"), {1, 2}}};
         },
         std::nullopt},
        {"empty", [] { return Formats{}; }, std::nullopt},
        {"an unreadable bitmap gives nothing",
         [] {
             // Thirty bytes cannot hold even the 40-byte bitmap header.
             return Formats{{plat::kCfDib, Bytes(30, 0)}};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset drops the last case's contents and settings, so it has to precede the slack
        // and the new formats.
        sim::reset();
        sim::set_block_slack(c.slack);
        sim::put_as_other_program(c.formats());
        const auto item = read_clipboard();
        EXPECT_EQ(item, c.expected);
        EXPECT_FALSE(sim::is_open());
    }

    // Bitmaps become PNG; CF_DIBV5 is preferred to CF_DIB.
    for (const auto& [formats, rgba] :
         std::vector<std::pair<Formats, Bytes>>{{{{plat::kCfDib, dib}}, {3, 2, 1, 255}},
                                                {{{plat::kCfDib, dib}, {plat::kCfDibV5, dib_v5}}, {7, 8, 9, 255}}}) {
        sim::reset();
        sim::put_as_other_program(formats);
        const auto item = read_clipboard();
        ASSERT_TRUE(item && std::holds_alternative<ClipboardImage>(*item));
        // The picture is compared by its pixels, since the PNG's bytes depend on the encoder.
        // Where both bitmaps are offered, 7, 8, 9 can only have come from CF_DIBV5.
        const auto decoded = png_to_rgba(std::get<ClipboardImage>(*item).png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->pixels, rgba);
    }
}

TEST_F(ClipboardAccess, TheReadersBitmapCopyIsKeptFromReadToReadUnlessLarge) {
    ClipboardReadBuffer buffer;
    const Bytes dib = test::make_dib({40, 2, 2, 32}, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255});
    sim::put_as_other_program({{plat::kCfDib, dib}});
    const auto first = read_clipboard(buffer);
    ASSERT_TRUE(first && std::holds_alternative<ClipboardImage>(*first));
    EXPECT_EQ(buffer.dib, dib);
    // An unchanged address after the second read shows that the buffer was filled again in place
    // and not reallocated.
    const std::uint8_t* kept = buffer.dib.data();
    sim::put_as_other_program({{plat::kCfDib, dib}});
    EXPECT_EQ(read_clipboard(buffer), first) << "the same picture, read through the kept copy";
    EXPECT_EQ(buffer.dib.data(), kept) << "the copy's memory is reused";
    EXPECT_EQ(read_clipboard(), first);

    // A copy beyond the bound is let go after its read, even when the bitmap is unreadable.
    sim::put_as_other_program({{plat::kCfDib, Bytes(CLIPBOARD_READ_BUFFER_KEEP_BYTES + 1, 0)}});
    // One byte above the bound, and all zeros, so no image results. A capacity of 0 then shows
    // that the memory was released and not merely cleared.
    EXPECT_EQ(read_clipboard(buffer), std::nullopt);
    EXPECT_EQ(buffer.dib.capacity(), 0u);
    EXPECT_FALSE(sim::is_open());
}

// The PC's items over the sizes read are left out unread, and the read says what it left out;
// one at the limit is read. The buffer's note is cleared by the next read.
TEST_F(ClipboardAccess, ItemsOverTheReadLimitsAreLeftOutAndTold) {
    // The cases alternate between a size at the limit and one just over it, on a single buffer and
    // without a reset.
    const std::uint32_t png = fmt(u"PNG");
    // "a" as UTF-16: one byte of UTF-8 for every two bytes.
    const auto text_of = [](std::size_t bytes) {
        Bytes b(bytes, 0);
        // Four bytes become 61 00 61 00, which is "aa". The size must be even; with no terminator,
        // the block's size alone sets the length.
        for (std::size_t i = 0; i < bytes; i += 2) b[i] = 'a';
        return b;
    };
    struct Case {
        const char* name;
        Formats formats;
        std::optional<ClipboardDrop> dropped;
    };
    // Text goes over by 2 bytes, a whole UTF-16 unit, because an odd byte would be dropped; a PNG
    // goes over by 1.
    const Case cases[] = {
        {"UTF-16 at the limit", {{plat::kCfUnicodeText, text_of(CLIPBOARD_TEXT_READ_MAX_BYTES)}}, std::nullopt},
        {"UTF-16 over it",
         {{plat::kCfUnicodeText, text_of(CLIPBOARD_TEXT_READ_MAX_BYTES + 2)}},
         ClipboardDrop{ClipboardDrop::Kind::Utf16Text, CLIPBOARD_TEXT_READ_MAX_BYTES + 2}},
        {"PNG at the limit", {{png, Bytes(CLIPBOARD_PNG_MAX_BYTES, 7)}}, std::nullopt},
        {"PNG over it",
         {{png, Bytes(CLIPBOARD_PNG_MAX_BYTES + 1, 7)}},
         ClipboardDrop{ClipboardDrop::Kind::Image, CLIPBOARD_PNG_MAX_BYTES + 1}},
    };
    ClipboardReadBuffer buffer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::put_as_other_program(c.formats);  // in place of what was there
        const auto item = read_clipboard(buffer);
        // The PNG at its limit follows the text that was refused, so a note left from the earlier
        // read would show up here.
        EXPECT_EQ(buffer.dropped, c.dropped);
        // Each read gives either an item or a note, not both.
        EXPECT_EQ(item.has_value(), !c.dropped);
        if (item && std::holds_alternative<ClipboardImage>(*item)) {
            EXPECT_EQ(std::get<ClipboardImage>(*item).png.size(), CLIPBOARD_PNG_MAX_BYTES);
        }
        if (item && std::holds_alternative<ClipboardText>(*item)) {
            EXPECT_EQ(std::get<ClipboardText>(*item).text.size(), CLIPBOARD_TEXT_READ_MAX_BYTES / 2);
        }
    }
    // The kind picks both the wording and the limit named: 16 MiB for text, 512 MiB for a bitmap.
    // The size is shown in MiB with one decimal, so 20 * 1048576 bytes reads as 20.0.
    EXPECT_EQ(clipboard_drop_line(ClipboardDrop{ClipboardDrop::Kind::Utf16Text, 20 * 1048576}),
              "Clipboard: a text of 20.0 MiB in UTF-16 is over the 16 MiB read from the clipboard; not sent");
    EXPECT_EQ(clipboard_drop_line(ClipboardDrop{ClipboardDrop::Kind::Bitmap, 600 * 1048576}),
              "Clipboard: a bitmap of 600.0 MiB is over the 512 MiB read from the clipboard; not sent");
}

TEST_F(ClipboardAccess, BusyClipboardIsNotRead) {
    sim::put_as_other_program({{plat::kCfUnicodeText, utf16(u"x")}});
    // The hold lasts longer than the reader keeps trying. A busy clipboard then looks to the
    // caller just like one with nothing to read.
    sim::hold_by_other_program(400ms);
    EXPECT_EQ(read_clipboard(), std::nullopt);
}

// Writes items and checks both what the reader gets back and the blocks that were placed.
TEST_F(ClipboardAccess, WritesTextAndImagesThatReadBack) {
    const ClipboardWindow window = create_clipboard_window();
    ASSERT_NE(window.window, 0u);
    ASSERT_EQ(window.png_format, fmt(u"png"));

    // The empty string must come back as an empty text, not as no item: its block still holds a
    // terminator.
    for (const std::string text : {"héllo wörld", "", "😀 emoji"}) {
        ASSERT_TRUE(write_clipboard_item(window, ClipboardText{text}));
        EXPECT_EQ(read_clipboard(), ClipboardItem{ClipboardText{text}});
    }
    // The placed block ends with its NUL, and the emoji takes a surrogate pair.
    EXPECT_EQ(sim::peek(plat::kCfUnicodeText), utf16(u"😀 emoji"));

    // 7 * 5 * 4 is 140 bytes, one for each channel. Multiples of 11 cut to a byte vary all four
    // channels, so swapped channels or flipped rows would be noticed.
    Bytes raw;
    for (int i = 0; i < 7 * 5 * 4; ++i) raw.push_back(static_cast<std::uint8_t>(i * 11));
    const Bytes png = test::make_png({7, 5}, raw);
    const auto written = write_clipboard_item(window, ClipboardImage{png});
    ASSERT_TRUE(written);
    // The outer value says the write succeeded, the inner one carries a note when something was
    // left out; here there is none.
    EXPECT_FALSE(*written);
    // Both forms are placed, the bitmap first: programs that know only bitmaps get the DIB, others
    // the original PNG.
    EXPECT_EQ(sim::formats(), (std::vector<std::uint32_t>{plat::kCfDib, window.png_format}));
    EXPECT_EQ(sim::peek(window.png_format), png) << "the PNG goes on byte for byte";
    const auto dib = dib_to_rgba(sim::peek(plat::kCfDib));
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->pixels, raw);
    // With both present the reader takes the PNG, so the bytes return unchanged and not encoded
    // anew from the bitmap.
    EXPECT_EQ(read_clipboard(), ClipboardItem{ClipboardImage{png}});
    EXPECT_EQ(sim::unfreed_blocks(), 0u);
}

// The echo of our own write is not read: the clipboard is not even opened for it, so that
// another program taking it right then finds it free. Whatever changed it since is read.
TEST_F(ClipboardAccess, AChangeIsReadUnlessTheClipboardStillHoldsOurOwnWrite) {
    const ClipboardWindow window = create_clipboard_window();
    ClipboardReadBuffer buffer;
    ASSERT_TRUE(write_clipboard_item(window, ClipboardText{"ours"}));
    // The count is taken after the write, which opened the clipboard itself; from here on it must
    // not move.
    const auto opens = sim::open_count();
    EXPECT_EQ(read_clipboard_change(buffer), std::nullopt);
    EXPECT_EQ(sim::open_count(), opens) << "the clipboard was opened for our own write";

    sim::put_as_other_program({{plat::kCfUnicodeText, utf16(u"theirs")}});
    EXPECT_EQ(read_clipboard_change(buffer), ClipboardItem{ClipboardText{"theirs"}});
    // A write that fails places nothing of ours: the other program's copy is still read.
    sim::hold_by_other_program(400ms);
    // The 400 ms hold outlasts the writer's attempts. This failure must not mark the present
    // contents as ours, or the read below would skip them.
    EXPECT_FALSE(write_clipboard_item(window, ClipboardText{"refused"}));
    const auto held_until = std::chrono::steady_clock::now() + 5s;
    // Tries until the hold is over. Success leaves the clipboard open in this thread, so it is
    // closed next; after a timeout there is nothing to close and the assertion fails.
    while (!plat::open_clipboard(0) && std::chrono::steady_clock::now() < held_until) {}
    ASSERT_TRUE(plat::close_clipboard()) << "the other program held the clipboard for 5 s";
    EXPECT_EQ(read_clipboard_change(buffer), ClipboardItem{ClipboardText{"theirs"}});
    // Our next write, and the same text placed again by another program after it.
    ASSERT_TRUE(write_clipboard_item(window, ClipboardText{"ours again"}));
    EXPECT_EQ(read_clipboard_change(buffer), std::nullopt);
    // The text is the same as our own but another program placed it, and it is read: a write of
    // ours is not recognized by comparing contents.
    sim::put_as_other_program({{plat::kCfUnicodeText, utf16(u"ours again")}});
    EXPECT_EQ(read_clipboard_change(buffer), ClipboardItem{ClipboardText{"ours again"}});
}

// One image is not a PNG at all, the other is one the decoder refuses. In both cases the bytes are
// still handed on, with a note in place of the bitmap.
TEST_F(ClipboardAccess, UndecodablePngIsPlacedAsPngOnly) {
    const ClipboardWindow window = create_clipboard_window();
    for (const Bytes& png : {Bytes{1, 2, 3}, test::png_bomb()}) {
        const auto written = write_clipboard_item(window, ClipboardImage{png});
        ASSERT_TRUE(written);
        ASSERT_TRUE(*written) << "a note says why there is no bitmap";
        EXPECT_NE((*written)->find("PNG only"), std::string::npos) << **written;
        EXPECT_EQ(sim::formats(), std::vector<std::uint32_t>{window.png_format});
        EXPECT_EQ(sim::peek(window.png_format), png);
    }
}

// Makes one step of a text write fail at a time and checks the error and the cleanup.
TEST_F(ClipboardAccess, WriteFailuresAreReportedAndFreeTheirBlocks) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases{
        {"allocation", [] { sim::fail_next_allocation(); },
         "Not enough memory resources are available to process this command. (0x80070008)"},
        {"lock", [] { sim::fail_next_lock(); }, "GlobalLock"},
        {"placement", [] { sim::fail_next_placement(); },
         "Not enough memory resources are available to process this command. (0x80070008)"},
        // Without its window the writer opens the clipboard without an owner, and the system
        // then refuses the data.
        {"no window", [] { sim::fail_next_window(); }, "Thread does not have a clipboard open. (0x8007058A)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        // The window is made after the arrangement, as the writer thread makes it first of all.
        c.arrange();
        // A single arranged failure must reach the step it is meant for, so making the window may
        // not use up the failures of allocation, lock or placement.
        const ClipboardWindow window = create_clipboard_window();
        EXPECT_EQ(window.window == 0, c.name == "no window");
        EXPECT_NE(window.png_format, 0u) << "the format is registered without a window too";
        const auto written = write_clipboard_item(window, ClipboardText{"x"});
        ASSERT_FALSE(written);
        // Windows error codes appear as 0x8007 followed by the code in hex: 8 gives 0x80070008,
        // and 1418, which is 0x58A, gives 0x8007058A. A failed lock is reported by the name of the
        // call alone.
        EXPECT_EQ(written.error().text, c.error);
        // The system takes over a block only when it accepts it, so after a refused placement the
        // writer still has to free it.
        EXPECT_EQ(sim::unfreed_blocks(), 0u);
        EXPECT_FALSE(sim::is_open());
    }
}

// An image's bitmap is decoded into its clipboard block before the clipboard opens: when that
// block cannot be had, the PNG is still placed and the write fails with the block's error;
// every failure frees every block and leaves the clipboard closed.
TEST_F(ClipboardAccess, ImageWriteFailuresAreReportedAndFreeTheirBlocks) {
    Bytes raw(16 * 9 * 4, 0x5A);
    const Bytes png = test::make_png({16, 9}, raw);
    const std::string NO_MEMORY = "Not enough memory resources are available to process this command. (0x80070008)";
    const struct {
        std::string name;
        std::function<void()> arrange;
        std::string error;
        // Tells whether the PNG should be on the clipboard although the write as a whole reports
        // an error.
        bool png_placed;
    } cases[] = {
        {"the bitmap's allocation", [] { sim::fail_next_allocation(); }, NO_MEMORY, true},
        {"the bitmap's lock", [] { sim::fail_next_lock(); }, "GlobalLock", true},
        {"the placement", [] { sim::fail_next_placement(); }, NO_MEMORY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        const ClipboardWindow window = create_clipboard_window();
        // Arranged after the window is made, so that the bitmap's block, the first one the write
        // needs, meets the failure.
        c.arrange();
        const auto written = write_clipboard_item(window, ClipboardImage{png});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text, c.error);
        EXPECT_EQ(sim::unfreed_blocks(), 0u);
        EXPECT_FALSE(sim::is_open());
        EXPECT_EQ(sim::peek(plat::kCfDib), Bytes{});
        // Peeking at a format that is not there gives empty bytes. A refused placement leaves
        // neither form behind, while a failed bitmap block costs only the bitmap.
        EXPECT_EQ(sim::peek(window.png_format), c.png_placed ? png : Bytes{});
    }
}

TEST_F(ClipboardAccess, WriteGivesUpOnAClipboardHeldTooLong) {
    const ClipboardWindow window = create_clipboard_window();
    // Held longer than the 20 attempts 10 ms apart can last, however slow the machine.
    sim::hold_by_other_program(1500ms);
    const auto opens = sim::open_count();
    const auto start = std::chrono::steady_clock::now();
    const auto written = write_clipboard_item(window, ClipboardText{"x"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "the clipboard is busy");
    // Attempts that were refused do not count as opens, so an unchanged count shows that the
    // writer never got in.
    EXPECT_EQ(sim::open_count(), opens);
    // Twenty waits of 10 ms make 200 ms, and the bound allows 5 ms less. Nineteen would make only
    // 190 and fail. The upper bound shows that the writer gave up while the clipboard was still
    // held.
    EXPECT_GE(took, 195ms);
    EXPECT_LT(took, 1500ms);
    // Held more briefly than the attempts last, it gets through.
    sim::hold_by_other_program(60ms);
    // The new hold has to replace what remains of the first one, or this write would be refused
    // too. Sixty milliseconds is about 6 of the 20 waits.
    EXPECT_TRUE(write_clipboard_item(window, ClipboardText{"y"}));
}

TEST_F(ClipboardAccess, SimulatedOwnershipAndNotifications) {
    const auto window = plat::create_clipboard_window();
    ASSERT_TRUE(plat::add_clipboard_format_listener(window));
    // Numbers are handed out from 0xC000 in order of registration, and "png" finds the entry made
    // for "PNG". This relies on the reset in SetUp, with nothing registered since.
    EXPECT_EQ(fmt(u"PNG"), 0xC000u);
    EXPECT_EQ(fmt(u"Other"), 0xC001u);
    EXPECT_EQ(fmt(u"png"), 0xC000u);
    const auto seq = sim::sequence_number();

    // Opened and closed without a change: nobody is told.
    ASSERT_TRUE(plat::open_clipboard(window));
    // Another thread is refused while this one has the clipboard open. The join makes that attempt
    // finish before the clipboard is closed.
    std::thread([] { EXPECT_FALSE(plat::open_clipboard(0)); }).join();
    ASSERT_TRUE(plat::close_clipboard());
    EXPECT_EQ(sim::update_count(window), 0u);
    // Closing a clipboard that is not open reports failure.
    EXPECT_FALSE(plat::close_clipboard());

    // Emptied without an owner, the clipboard refuses data.
    ASSERT_TRUE(plat::open_clipboard(0));
    ASSERT_TRUE(plat::empty_clipboard());
    const auto block = plat::global_alloc(plat::kGmemMoveable, 4);
    // The refused call returns 0 and the block remains ours, so it is freed here; global_free
    // returns 0 on success.
    EXPECT_EQ(plat::set_clipboard_data(plat::kCfUnicodeText, block), 0u);
    EXPECT_EQ(plat::clipboard_last_error(), 1418u);
    EXPECT_EQ(plat::global_free(block), 0u);
    ASSERT_TRUE(plat::close_clipboard());
    // Emptying counts as one change, and listeners hear of it once the clipboard is closed. The
    // refused data adds neither a notification nor a step in the sequence number.
    EXPECT_EQ(sim::update_count(window), 1u);
    EXPECT_EQ(sim::sequence_number(), seq + 1);
}

}  // namespace
}  // namespace sorvala
