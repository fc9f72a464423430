/*
 * Tests the host's synthetic hooks: fixed network facts, a built-in arrow cursor as raw pixels and
 * as PNG, and a cursor that moves along an ellipse. The picture tests compare both forms of the
 * arrow, while the path test checks the position formula alone. The SyntheticCursor tests then run
 * the moving cursor's thread against a server without sockets and read back what it reported. They
 * wait for reports with a deadline and check that switching off, or losing the server, ends the
 * thread. The last test pins the text that names an encoder and its input.
 */
#include "hooks.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <cmath>
#include <numbers>

#include "app_test_support.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;
using sv::media::EncoderBackend;

TEST(SyntheticHooks, NetworkFactsAreOneFixedAdapterWithoutWakeOnLan) {
    const sv::host::NetworkFacts facts = synthetic_network_facts();
    ASSERT_EQ(facts.wake_macs.size(), 1u);
    EXPECT_EQ(facts.wake_macs[0], (sv::host::MacAddress{0x02, 0x53, 0x56, 0x00, 0x00, 0x01}));
    EXPECT_FALSE(facts.wake_on_lan_on);
    // The same every time, so the adapter watcher never sees a change.
    EXPECT_EQ(synthetic_network_facts(), facts);
}

// Pixel rows of the arrow as letters: '.' transparent, 'B' black, 'W' white.
std::string arrow_row(const std::vector<std::uint8_t>& rgba, int y) {
    std::string row;
    for (int x = 0; x < 24; ++x) {
        // Four bytes per pixel, rows stored top down without padding: x = 3, y = 2 starts at byte
        // (2 * 24 + 3) * 4 = 204.
        const std::uint8_t* p = &rgba[static_cast<std::size_t>((y * 24 + x) * 4)];
        if (p[3] == 0) {
            // A transparent pixel must also have zero colour bytes, and the pixels that are drawn
            // are fully opaque and pure black or white, so three letters describe the picture
            // without loss.
            EXPECT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;
            row += '.';
        } else {
            EXPECT_EQ(p[3], 255);
            EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && (p[0] == 0 || p[0] == 255));
            row += p[0] == 0 ? 'B' : 'W';
        }
    }
    return row;
}

TEST(SyntheticHooks, TheBuiltInArrow) {
    const std::vector<std::uint8_t> rgba = default_cursor_rgba();
    ASSERT_EQ(rgba.size(), 24u * 24u * 4u);
    EXPECT_EQ(arrow_row(rgba, 0), "B.......................");
    EXPECT_EQ(arrow_row(rgba, 1), "BB......................");
    EXPECT_EQ(arrow_row(rgba, 5), "BWWWWB..................");
    EXPECT_EQ(arrow_row(rgba, 11), "BWWWWWWWWWBB............");
    EXPECT_EQ(arrow_row(rgba, 14), "BWWWWWWWBB..............");
    EXPECT_EQ(arrow_row(rgba, 20), "BBBBBBB.................");
    for (int y = 21; y < 24; ++y) EXPECT_EQ(arrow_row(rgba, y), std::string(24, '.')) << y;
}

TEST(SyntheticHooks, TheArrowPngDecodesToThePicture) {
    const std::vector<std::uint8_t> png = default_cursor_png();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    spng_ctx* ctx = spng_ctx_new(0);
    ASSERT_NE(ctx, nullptr);
    // The context reads from this buffer, so png has to stay alive until spng_ctx_free.
    ASSERT_EQ(spng_set_png_buffer(ctx, png.data(), png.size()), 0);
    spng_ihdr ihdr{};
    ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
    EXPECT_EQ(ihdr.width, 24u);
    EXPECT_EQ(ihdr.height, 24u);
    EXPECT_EQ(ihdr.bit_depth, 8);
    EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    EXPECT_EQ(ihdr.interlace_method, 0);
    std::vector<std::uint8_t> decoded(24 * 24 * 4);
    ASSERT_EQ(spng_decode_image(ctx, decoded.data(), decoded.size(), SPNG_FMT_RGBA8, 0), 0);
    spng_ctx_free(ctx);
    EXPECT_EQ(decoded, default_cursor_rgba());
}

TEST(SyntheticHooks, CursorPathIsTheEllipseOnTheFirstDisplay) {
    // At t = 0 the cosine is 1 and the sine 0, which gives 960 + 400 = 1360 and 540 + 0 = 540.
    EXPECT_EQ(synthetic_cursor_position(0.0f), (std::pair<std::uint16_t, std::uint16_t>{1360, 540}));
    // Two of the times hit the ends of an axis: 0.8 * 1.9634954 is a quarter turn, near (960,
    // 840), and 0.8 * 3.9269908 is half a turn, near (560, 540).
    for (float t : {0.5f, 1.9634954f, 3.0f, 3.9269908f, 7.0f}) {
        const auto [x, y] = synthetic_cursor_position(t);
        const double a = 0.8 * t;
        // Positions are whole pixels, so a difference of up to one pixel is allowed for the
        // conversion.
        EXPECT_NEAR(x, 960 + 400 * std::cos(a), 1.0) << t;
        EXPECT_NEAR(y, 540 + 300 * std::sin(a), 1.0) << t;
    }
    // One turn takes 2 pi / 0.8 seconds.
    const float turn = static_cast<float>(2 * std::numbers::pi / 0.8);
    const auto [x, y] = synthetic_cursor_position(turn);
    EXPECT_NEAR(x, 1360, 1.0);
    EXPECT_NEAR(y, 540, 1.0);
}

std::optional<sv::host::CursorPosition> cursor_of(test::SocketlessServer& server) {
    return server.read([](sv::host::HostServer& s) { return s.cursor().current_cursor; });
}

// Puts the point into the ellipse's equation, which gives 1 on the curve. One pixel off in both
// directions changes the sum by less than 0.01, so 0.02 accepts whole-pixel positions.
bool on_ellipse(const sv::host::CursorPosition& p) {
    const double dx = (p.x - 960.0) / 400.0;
    const double dy = (p.y - 540.0) / 300.0;
    return std::abs(dx * dx + dy * dy - 1.0) < 0.02;
}

TEST(SyntheticCursor, ReportsPositionsUntilSwitchedOff) {
    test::SocketlessServer server;
    auto cursor = std::make_shared<SyntheticCursor>();
    cursor->set_active(true, server.handle);
    EXPECT_TRUE(cursor->running());
    ASSERT_TRUE(test::eventually([&] { return cursor_of(server).has_value(); }));
    const sv::host::CursorPosition first = *cursor_of(server);
    EXPECT_EQ(first.shape_id, 1u);
    EXPECT_TRUE(first.visible);
    EXPECT_TRUE(on_ellipse(first)) << first.x << "," << first.y;
    // The position moves along the ellipse.
    ASSERT_TRUE(test::eventually([&] { return cursor_of(server) != first; }));
    EXPECT_TRUE(on_ellipse(*cursor_of(server)));

    // A second true while it runs starts nothing new.
    cursor->set_active(true, server.handle);
    EXPECT_EQ(cursor->threads_alive(), 1u);

    cursor->set_active(false, server.handle);
    EXPECT_FALSE(cursor->running());
    ASSERT_TRUE(cursor->wait_until_stopped(2s));
    // Read only after the thread has stopped; a report still under way could otherwise change the
    // position after this copy was taken.
    const auto last = cursor_of(server);
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(cursor_of(server), last);

    // Switched on again, it starts again.
    cursor->set_active(true, server.handle);
    EXPECT_EQ(cursor->threads_alive(), 1u);
    cursor->set_active(false, server.handle);
    EXPECT_TRUE(cursor->wait_until_stopped(2s));
}

TEST(SyntheticCursor, EndsWhenTheServerIsGone) {
    auto cursor = std::make_shared<SyntheticCursor>();
    {
        // The server lives in this inner block, so it is destroyed while the cursor is still
        // switched on.
        test::SocketlessServer server;
        cursor->set_active(true, server.handle);
        ASSERT_TRUE(test::eventually([&] { return cursor_of(server).has_value(); }));
    }
    EXPECT_TRUE(cursor->wait_until_stopped(2s));
    // False on a cursor whose server is gone is harmless.
    cursor->set_active(false, nullptr);
    EXPECT_EQ(cursor->threads_alive(), 0u);
}

TEST(SyntheticCursor, FalseFirstStartsNothing) {
    test::SocketlessServer server;
    auto cursor = std::make_shared<SyntheticCursor>();
    cursor->set_active(false, server.handle);
    EXPECT_EQ(cursor->threads_alive(), 0u);
    // Gives a thread started by mistake the time to report a position before the check.
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(cursor_of(server).has_value());
}

TEST(EncoderLabel, NamesTheEncoderAndItsInput) {
    struct Case {
        std::uint8_t kind;
        EncoderBackend backend;
        const char* label;
    };
    // With no input kind the label is "no" whatever the backend is; otherwise the backend gives
    // the name and the input kind the part in brackets.
    const Case cases[] = {
        {INPUT_KIND_NONE, EncoderBackend::Nvenc, "no"},
        {INPUT_KIND_NONE, EncoderBackend::Kvazaar, "no"},
        {INPUT_KIND_MEMORY, EncoderBackend::Kvazaar, "kvazaar (memory)"},
        {INPUT_KIND_TEXTURE, EncoderBackend::Nvenc, "hevc_nvenc (D3D11)"},
        {INPUT_KIND_MEMORY, EncoderBackend::Qsv, "hevc_qsv (memory)"},
        {INPUT_KIND_TEXTURE, EncoderBackend::Amf, "hevc_amf (D3D11)"},
        {INPUT_KIND_TEXTURE, EncoderBackend::MediaFoundation, "hevc_mf (D3D11)"},
        {INPUT_KIND_MEMORY, EncoderBackend::VideoToolbox, "hevc_videotoolbox (memory)"},
    };
    for (const Case& c : cases) EXPECT_EQ(encoder_label(c.kind, c.backend), c.label);
}

}  // namespace
}  // namespace sorvala
