// Where the ADB Link finds its server, as a pure function: the port that ANDROID_ADB_SERVER_PORT
// names, held against Debian's real adb.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include "adb/adb_link.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

// Where Debian installs the real adb, whose reading of the variable the table states.
constexpr const char* REAL_ADB = "/usr/bin/adb";

std::string refusal(const std::string& shown) {
    return "ANDROID_ADB_SERVER_PORT=\"" + shown +
           "\" is not a number from 1 to 65535 as adb requires; the ADB server is reached on "
           "127.0.0.1:5037 instead";
}

struct PortCase {
    std::optional<std::string> value;
    // The port adb uses, or nothing when adb refuses the value.
    std::optional<unsigned short> port;
    // How the diagnostic line shows a refused value, when that is not the value itself.
    std::optional<std::string> shown = std::nullopt;
};

// What Debian's adb 29 does with each value: it exits with "must be a positive number less than
// 65535" at once for those without a port (65535 itself is accepted all the same).
const PortCase PORT_CASES[] = {
    {std::nullopt, 5037},
    {"", 5037},
    {"5038", 5038},
    {"1", 1},
    {"65535", 65535},
    {"00005038", 5038},
    {"000000000000000000000000000000000065535", 65535},
    {"+5038", 5038},
    {"+05038", 5038},
    {" 5038", 5038},
    {" +5038", 5038},
    {"\n\t\v\f\r 5038", 5038},
    {"0x13ae", 5038},
    {"0X13AE", 5038},
    {" 0x0013aE", 5038},
    {"0xFFFF", 65535},
    {"abc", std::nullopt},
    {"0", std::nullopt},
    {"-0", std::nullopt},
    {"+0", std::nullopt},
    {"0x0", std::nullopt},
    {"-1", std::nullopt},
    {"-5038", std::nullopt},
    {"65536", std::nullopt},
    {"70000", std::nullopt},
    {"0x10000", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"5038x", std::nullopt},
    {"5038 ", std::nullopt},
    {"5038\n", std::nullopt, "5038\\x0a"},
    {" ", std::nullopt},
    {"0x", std::nullopt},
    {"0x13AG", std::nullopt},
    {"+0x13ae", std::nullopt},
    {"-0x1", std::nullopt},
    {"++5038", std::nullopt},
    {"+ 5038", std::nullopt},
    {"1 2", std::nullopt},
    {"5038.0", std::nullopt},
    {"1e3", std::nullopt},
    {"\xd9\xa5\xd9\xa0\xd9\xa3\xd9\xa8", std::nullopt},  // Arabic-Indic digits, kept as UTF-8
    {"\xff"
     "5038",
     std::nullopt, "\\xff5038"},
    {"say \"5038\\\"", std::nullopt, "say \\\"5038\\\\\\\""},
    {std::string(50, '7'), std::nullopt, std::string(40, '7') + "..."},
};

TEST(AdbServerPort, ValuesAreReadAsAdbReadsThem) {
    for (const auto& c : PORT_CASES) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
        const auto parsed = parse_adb_server_port(c.value);
        if (c.port) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, *c.port);
        } else {
            ASSERT_FALSE(parsed.has_value()) << *parsed;
            EXPECT_EQ(parsed.error(), refusal(c.shown.value_or(*c.value)));
        }
    }
}

TEST(AdbServerPort, RealAdbRefusesExactlyTheValuesRefusedHere) {
    TempDir dir;
    for (const auto& c : PORT_CASES) {
        if (!c.value) {
            continue;
        }
        SCOPED_TRACE("\"" + *c.value + "\"");
        const auto output = dir.path() / "output";
        fs::remove(output);
        // "adb version" reads the variable first and connects nowhere.
        const pid_t adb = spawn_program(
            {REAL_ADB, "version"},
            {.environment = {{"ANDROID_ADB_SERVER_PORT", *c.value}}, .output = output});
        int status = 0;
        ASSERT_EQ(::waitpid(adb, &status, 0), adb);
        const auto text = read_file(output);
        EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.port.has_value()) << text;
        EXPECT_EQ(text.find("must be a positive number") == std::string::npos, c.port.has_value())
            << text;
    }
}

}  // namespace
}  // namespace velmo::testing
