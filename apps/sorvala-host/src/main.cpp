// The program's entry: the command line, --print-menu, then start-up and the run mode.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "startup.hpp"
#include "sv-platform/process.hpp"
#include "sv-platform/shell.hpp"

int main(int argc, char** argv) {
    sv::platform::prepare_process_output();

    const std::vector<std::string> arguments = sv::platform::program_arguments(argc, argv);
    auto parsed = sorvala::parse_command_line(arguments);
    if (const auto* error = std::get_if<sorvala::UsageError>(&parsed)) sorvala::usage_error(error->message);
    const sorvala::LaunchOptions& options = std::get<sorvala::LaunchOptions>(parsed);

    if (options.print_menu) {
        const std::string text = sorvala::print_menu_text(options);
        // As for the usage line: the Windows program writes to the prompt's console.
        (void)sv::platform::attach_parent_console();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    const int code = sorvala::run_host(options);
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
