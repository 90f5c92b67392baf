// Where the ADB Link finds its server and its program, as pure functions: the port that
// ANDROID_ADB_SERVER_PORT names, held against Debian's real adb, and the places after PATH where an
// "adb" program may stand, over a file-system fixture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The places as a line each: the place's name, then the program or, in parentheses, why there is
// none.
std::vector<std::string> described(const std::vector<AdbProgramPlace>& places) {
    std::vector<std::string> lines;
    for (const auto& place : places) {
        lines.push_back(place.name + ": " +
                        (place.program ? *place.program : "(" + place.program.error() + ")"));
    }
    return lines;
}

TEST(AdbProgramPlaces, EachPlaceGivesItsProgramOrWhyThereIsNone) {
    // The program's directory "bin", two SDKs, a home directory, and a program to link to.
    TempDir root;
    const auto r = root.path().string();
    const auto executable = root.path() / "bin" / "velmo";
    const auto beside = root.path() / "bin" / "adb";
    const auto home_sdk = root.path() / "home" / "Android" / "Sdk";
    const auto sdk_adb = root.path() / "sdk" / "platform-tools" / "adb";
    const auto sdk_root_adb = root.path() / "sdk-root" / "platform-tools" / "adb";
    const auto home_adb = home_sdk / "platform-tools" / "adb";
    const auto real = root.write_executable("elsewhere/adb", "#!/bin/sh\n");
    const auto executable_at = [&](const fs::path& file) {
        root.write_executable(fs::relative(file, root.path()), "#!/bin/sh\n");
    };
    const auto directory_at = [](const fs::path& file) { fs::create_directories(file); };
    const auto plain_file_at = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n";
    };
    const std::map<std::string, std::string> all_set{
        {"ANDROID_HOME", r + "/sdk"}, {"ANDROID_SDK_ROOT", r + "/sdk-root"}, {"HOME", r + "/home"}};

    const struct {
        const char* name;
        std::map<std::string, std::string> environment;
        std::function<void()> make;
        std::vector<std::string> places;
        std::optional<std::error_code> own_path_error = std::nullopt;
    } cases[] = {
        {"nothing set and nothing beside the program",
         {},
         [] {},
         {"beside the program: (in " + r + "/bin)", "in $ANDROID_HOME: (it is not set)",
          "in $ANDROID_SDK_ROOT: (it is not set)", "in ~/Android/Sdk: ($HOME is not set)"}},
        {"variables set but empty",
         {{"ANDROID_HOME", ""}, {"ANDROID_SDK_ROOT", ""}, {"HOME", ""}},
         [] {},
         {"beside the program: (in " + r + "/bin)", "in $ANDROID_HOME: (it is empty)",
          "in $ANDROID_SDK_ROOT: (it is empty)", "in ~/Android/Sdk: ($HOME is empty)"}},
        {"relative paths, even to SDKs that hold adb",
         {{"ANDROID_HOME", "sdk"}, {"ANDROID_SDK_ROOT", "./sdk-root"}, {"HOME", "home"}},
         [&] {
             executable_at(sdk_adb);
             executable_at(sdk_root_adb);
         },
         {"beside the program: (in " + r + "/bin)",
          "in $ANDROID_HOME: (it is a relative path: sdk)",
          "in $ANDROID_SDK_ROOT: (it is a relative path: ./sdk-root)",
          "in ~/Android/Sdk: ($HOME is a relative path: home)"}},
        {"SDKs without platform tools, or none at all",
         all_set,
         [&] { fs::create_directories(root.path() / "sdk"); },
         {"beside the program: (in " + r + "/bin)",
          "in $ANDROID_HOME: (in " + r + "/sdk/platform-tools)",
          "in $ANDROID_SDK_ROOT: (in " + r + "/sdk-root/platform-tools)",
          "in ~/Android/Sdk: (in " + r + "/home/Android/Sdk/platform-tools)"}},
        {"things named adb that are no programs",
         all_set,
         [&] {
             directory_at(beside);
             directory_at(sdk_adb);
             plain_file_at(sdk_root_adb);
             fs::create_directories(home_adb.parent_path());
             ::mkfifo(home_adb.c_str(), 0700);
         },
         {"beside the program: (" + r + "/bin/adb is a directory)",
          "in $ANDROID_HOME: (" + r + "/sdk/platform-tools/adb is a directory)",
          "in $ANDROID_SDK_ROOT: (" + r + "/sdk-root/platform-tools/adb is not an executable file)",
          "in ~/Android/Sdk: (" + r +
              "/home/Android/Sdk/platform-tools/adb is not an executable "
              "file)"}},
        {"a program in every place, one variable with a trailing slash",
         {{"ANDROID_HOME", r + "/sdk/"},
          {"ANDROID_SDK_ROOT", r + "/sdk-root"},
          {"HOME", r + "/home"}},
         [&] {
             for (const auto& file : {beside, sdk_adb, sdk_root_adb, home_adb}) {
                 executable_at(file);
             }
         },
         {"beside the program: " + r + "/bin/adb",
          "in $ANDROID_HOME: " + r + "/sdk/platform-tools/adb",
          "in $ANDROID_SDK_ROOT: " + r + "/sdk-root/platform-tools/adb",
          "in ~/Android/Sdk: " + r + "/home/Android/Sdk/platform-tools/adb"}},
        {"links: to a program, to nothing, and a linked SDK",
         all_set,
         [&] {
             fs::create_directories(sdk_adb.parent_path());
             fs::create_symlink(real, sdk_adb);
             fs::create_directories(sdk_root_adb.parent_path());
             fs::create_symlink(root.path() / "nothing", sdk_root_adb);
             fs::create_directories(home_sdk.parent_path());
             fs::create_symlink(root.path() / "sdk", home_sdk);
         },
         {"beside the program: (in " + r + "/bin)",
          "in $ANDROID_HOME: " + r + "/sdk/platform-tools/adb",
          "in $ANDROID_SDK_ROOT: (in " + r + "/sdk-root/platform-tools)",
          "in ~/Android/Sdk: " + r + "/home/Android/Sdk/platform-tools/adb"}},
        {"a variable naming a file, one not UTF-8, and the root as home",
         {{"ANDROID_HOME", r + "/file"}, {"ANDROID_SDK_ROOT", r + "/sdk-\xff"}, {"HOME", "/"}},
         [&] { plain_file_at(root.path() / "file"); },
         {"beside the program: (in " + r + "/bin)",
          "in $ANDROID_HOME: (" + r + "/file/platform-tools/adb: Not a directory)",
          "in $ANDROID_SDK_ROOT: (it is not valid UTF-8)",
          "in ~/Android/Sdk: (in /Android/Sdk/platform-tools)"}},
        {"the program's own path unavailable",
         all_set,
         [&] { executable_at(beside); },
         {"beside the program: (its own path is unavailable: No such file or directory)",
          "in $ANDROID_HOME: (in " + r + "/sdk/platform-tools)",
          "in $ANDROID_SDK_ROOT: (in " + r + "/sdk-root/platform-tools)",
          "in ~/Android/Sdk: (in " + r + "/home/Android/Sdk/platform-tools)"},
         std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(root.path())) {
            if (entry.path().filename() != "elsewhere") {
                fs::remove_all(entry.path());
            }
        }
        c.make();
        const auto variable = [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        const auto own_path =
            c.own_path_error
                ? std::expected<fs::path, std::error_code>(std::unexpected(*c.own_path_error))
                : std::expected<fs::path, std::error_code>(executable);
        EXPECT_EQ(described(adb_program_places(own_path, variable)), c.places);
    }
}

}  // namespace
}  // namespace velmo::testing
