#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sv-capture/gpu_convert.hpp"
#include "sv-platform/shader_compiler_sim.hpp"

namespace sv::capture {
namespace {

namespace compiler_sim = sv::platform::shader_compiler_sim;

class ShaderCompilerTest : public ::testing::Test {
protected:
    void SetUp() override { compiler_sim::reset(); }
    void TearDown() override { compiler_sim::reset(); }
};

TEST_F(ShaderCompilerTest, OneCallWithTheWholeSourceItsNameAndStrictness) {
    auto code = compile_shader("ps_uv", PIXEL_PROFILE);
    ASSERT_TRUE(code) << code.error();
    const auto calls = compiler_sim::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].source_size, conversion_shader_source().size());
    EXPECT_EQ(calls[0].source_name, "sv-capture");
    EXPECT_EQ(calls[0].entry_point, "ps_uv");
    EXPECT_EQ(calls[0].target, "ps_4_0");
    EXPECT_EQ(calls[0].flags1, 0x800u);
    EXPECT_EQ(calls[0].flags2, 0u);
    const auto parsed = compiler_sim::parse_bytecode(*code);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->entry_point, "ps_uv");
    EXPECT_EQ(parsed->target, "ps_4_0");
}

TEST_F(ShaderCompilerTest, FailureTexts) {
    using sv::platform::ShaderCompileOutput;
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    struct Case {
        const char* name;
        std::optional<ShaderCompileOutput> scripted;
        const char* entry;
        const char* target;
        std::string text;
    } cases[] = {
        {"a missing entry point", std::nullopt, "ps_missing", PIXEL_PROFILE,
         "Unspecified error (0x80004005): sv-capture(1,1): error X3501: 'ps_missing': entrypoint not found\n"},
        {"an unknown profile", std::nullopt, "ps_y", "ps_9_9",
         "Unspecified error (0x80004005): sv-capture(1,1): error X3523: Invalid target 'ps_9_9'\n"},
        {"success without code or messages", ShaderCompileOutput{sv::platform::HR_OK, std::nullopt, std::nullopt},
         "ps_y", PIXEL_PROFILE, "None: "},
        {"a failure without messages", ShaderCompileOutput{sv::platform::HR_OUT_OF_MEMORY, std::nullopt, std::nullopt},
         "ps_y", PIXEL_PROFILE, "Not enough memory resources are available to complete this operation. (0x8007000E): "},
        // The blob's terminator goes; an ill-formed byte becomes U+FFFD.
        {"messages with a bad byte and a terminator",
         ShaderCompileOutput{sv::platform::HR_FAIL, bytes("x\xff y"), bytes(std::string_view("bad \xc3 line\0\0", 11))},
         "ps_y", PIXEL_PROFILE, "Unspecified error (0x80004005): bad \xef\xbf\xbd line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        compiler_sim::reset();
        if (c.scripted) compiler_sim::fail_next(*c.scripted);
        auto code = compile_shader(c.entry, c.target);
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error(), c.text);
    }
}

}  // namespace
}  // namespace sv::capture
