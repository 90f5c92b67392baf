#include "app/macos/login_item.h"

#include <cstdlib>

#include "app/login_item_file.h"

namespace velmo {

namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> launch_agents_directory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return fs::path(home) / "Library" / "LaunchAgents";
}

std::expected<std::string, std::error_code> xml_text(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '\r':
                escaped += "&#13;";
                break;
            case '\t':
            case '\n':
                escaped += c;
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    // XML 1.0 allows U+007F, but a plist that holds one is refused by some
                    // readers; no program path needs it.
                    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
                }
                escaped += c;
        }
    }
    return escaped;
}

std::expected<std::string, std::error_code> launch_agent_plist(const LoginItemSettings& settings) {
    std::string arguments;
    auto add_argument = [&](std::string_view argument) -> std::error_code {
        const auto text = xml_text(argument);
        if (!text) {
            return text.error();
        }
        arguments += "\t\t<string>" + *text + "</string>\n";
        return {};
    };
    if (const auto error = add_argument(settings.application_path)) {
        return std::unexpected(error);
    }
    for (const auto& argument : settings.arguments) {
        if (const auto error = add_argument(argument)) {
            return std::unexpected(error);
        }
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>Label</key>\n"
           "\t<string>" +
           std::string(LAUNCH_AGENT_LABEL) +
           "</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n" +
           arguments +
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "</dict>\n"
           "</plist>\n";
}

std::expected<std::string, std::error_code> default_login_item_place() {
    const auto directory = launch_agents_directory();
    if (!directory) {
        return std::unexpected(directory.error());
    }
    return directory->string();
}

std::string registration_file_name(const LoginItemSettings&) {
    return std::string(LAUNCH_AGENT_LABEL) + ".plist";
}

std::expected<std::string, std::error_code> registration_file_text(
    const LoginItemSettings& settings) {
    return launch_agent_plist(settings);
}

}  // namespace velmo
