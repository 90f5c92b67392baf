// Start at login on macOS (app/login_item.h): a per-user LaunchAgent, "<label>.plist" in
// ~/Library/LaunchAgents, that launchd reads when the user logs in and that runs the program with
// its arguments. No administrator rights are needed. The registrar's place is that directory; the
// file operations are shared (app/login_item_file.h). Below, the pure parts of the property list.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/login_item.h"

namespace velmo {

// The agent's label, which launchd knows it by and which names its file: the application's id,
// the same as the Linux desktop entry's and the bundle's identifier.
inline constexpr std::string_view LAUNCH_AGENT_LABEL = "dev.velmo.Bridge";

// Where the user's agents live: $HOME/Library/LaunchAgents. An error when HOME is unset, empty or
// relative.
std::expected<std::filesystem::path, std::error_code> launch_agents_directory();

// `text` as the content of an XML element: '&', '<' and '>' escaped, and a carriage return as a
// character reference, since XML readers turn a literal one into a line feed. Fails with
// illegal_byte_sequence when the text holds a character XML 1.0 cannot carry at all (the other
// control characters): a path written differently would name another program.
std::expected<std::string, std::error_code> xml_text(std::string_view text);

// The agent's property list (XML, as launchd and plutil read it): Label, ProgramArguments (the
// program's path, then its arguments) and RunAtLoad true.
std::expected<std::string, std::error_code> launch_agent_plist(const LoginItemSettings& settings);

}  // namespace velmo
