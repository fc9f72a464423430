/*
 * Imitates a shader compiler: d3d_compile checks the target, finds the entry point's function in
 * the source and returns its text behind a one-line header as the bytecode. Each call is logged,
 * and an output queued through fail_next is handed out before any check is made. parse_bytecode
 * reads the profile and entry name back from the header. Log and queue are shared by the whole
 * process under one mutex and last until reset.
 */
#include "sv-platform/shader_compiler.hpp"

#include <deque>
#include <mutex>
#include <string>

#include "sv-platform/shader_compiler_sim.hpp"

namespace sv::platform {
namespace {

// The blank at the end belongs to the mark, so the profile starts right after it.
constexpr std::string_view MAGIC = "SVSIM-HLSL ";

struct State {
    std::mutex mutex;
    // Outputs for coming calls, oldest first, each used once.
    std::deque<ShaderCompileOutput> scripted;
    std::vector<shader_compiler_sim::CompileCall> calls;
};

State& state() {
    static State s;
    return s;
}

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The text of the entry point's definition, from the start of its line to the brace that
// closes its body; none when the source defines no such function.
std::optional<std::string_view> find_function(std::string_view source, std::string_view entry) {
    std::size_t line = 0;
    while (line < source.size()) {
        std::size_t end = source.find('\n', line);
        if (end == std::string_view::npos) end = source.size();
        const std::string_view text = source.substr(line, end - line);
        // "<type> <entry>(" with the type a word at the line's start.
        std::size_t i = 0;
        while (i < text.size() && is_word(text[i])) ++i;
        // Exactly one blank must follow the type, and an indented line does not match. In "float4
        // main(" the word ends at 6, the name starts at 7 and the bracket is at 11.
        if (i > 0 && i < text.size() && text[i] == ' ') {
            const std::size_t name = i + 1;
            // The bracket has to follow directly, so that "main" does not match "main2(".
            if (text.substr(name, entry.size()) == entry && name + entry.size() < text.size() &&
                text[name + entry.size()] == '(') {
                // The search runs over the source, not the line, so the brace may stand on a later
                // line.
                const std::size_t open = source.find('{', line);
                if (open == std::string_view::npos) return std::nullopt;
                int depth = 0;
                for (std::size_t k = open; k < source.size(); ++k) {
                    if (source[k] == '{') ++depth;
                    // For "{ { } }" depth goes 1, 2, 1, 0, and the last brace ends the result.
                    if (source[k] == '}' && --depth == 0) return source.substr(line, k + 1 - line);
                }
                return std::nullopt;
            }
        }
        line = end + 1;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

ShaderCompileOutput d3d_compile(std::string_view source, const char* source_name, const char* entry_point,
                                const char* target, std::uint32_t flags1, std::uint32_t flags2) {
    // A std::string cannot be made from null, so null becomes empty here and later fails as an
    // unknown target or entry point.
    const std::string name = source_name != nullptr ? source_name : "";
    const std::string entry = entry_point != nullptr ? entry_point : "";
    const std::string profile = target != nullptr ? target : "";
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        // Logged before anything can be refused, so calls() also shows failed and scripted
        // compilations.
        s.calls.push_back({source.size(), name, entry, profile, flags1, flags2});
        if (!s.scripted.empty()) {
            ShaderCompileOutput out = std::move(s.scripted.front());
            s.scripted.pop_front();
            return out;
        }
    }
    const std::string where = (name.empty() ? std::string("memory") : name) + "(1,1): ";
    if (profile != "vs_4_0" && profile != "vs_5_0" && profile != "ps_4_0" && profile != "ps_5_0") {
        return {HR_FAIL, std::nullopt, bytes_of(where + "error X3523: Invalid target '" + profile + "'\n")};
    }
    const auto function = entry.empty() ? std::nullopt : find_function(source, entry);
    if (!function) {
        return {HR_FAIL, std::nullopt, bytes_of(where + "error X3501: '" + entry + "': entrypoint not found\n")};
    }
    // For vs_5_0 and main the header is "SVSIM-HLSL vs_5_0 main" and a line break. Only the
    // function's own text follows, so a change elsewhere in the source gives the same bytecode.
    std::string code(MAGIC);
    code += profile;
    code += ' ';
    code += entry;
    code += '\n';
    code += *function;
    return {HR_OK, bytes_of(code), std::nullopt};
}

namespace shader_compiler_sim {

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.scripted.clear();
    s.calls.clear();
}

// Takes any output, a successful one too, and queues it count times behind those already waiting.
// A count of zero or less adds nothing.
void fail_next(ShaderCompileOutput output, int count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (int i = 0; i < count; ++i) s.scripted.push_back(output);
}

std::vector<CompileCall> calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

std::optional<Bytecode> parse_bytecode(std::span<const std::uint8_t> bytecode) {
    const std::string_view text(reinterpret_cast<const char*>(bytecode.data()), bytecode.size());
    if (text.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
    const std::size_t line_end = text.find('\n');
    // Without a line break line_end is npos, and the length is then so large that substr simply
    // takes the rest.
    const std::string_view head = text.substr(MAGIC.size(), line_end - MAGIC.size());
    const std::size_t blank = head.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    return Bytecode{std::string(head.substr(0, blank)), std::string(head.substr(blank + 1))};
}

}  // namespace shader_compiler_sim
}  // namespace sv::platform
