// Checks the process helper and the ADB link's program lookup on Windows (run under wine):
// - a child started by start_program gets its arguments back exactly as given (the command line's
//   quoting), the environment entries set for it, a console of its own without a window
//   (CREATE_NO_WINDOW) and the null device as output;
// - its end is noticed by the Asio loop through the process handle: run() returns once the child
//   has ended, with nothing else in the loop that could wake it;
// - start_adb_server passes "server nodaemon", ADB_MDNS_OPENSCREEN=1 and our port in decimal, and
//   finds adb.exe on PATH by name, or fails with "not found" when PATH holds none;
// - the lookup finds adb.exe beside the program and in %ANDROID_HOME%\platform-tools.
// `process_check <child.exe>`; exits 0, or prints one line per failure and exits 1.
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "adb/adb_link.h"
#include "base/environment.h"
#include "base/process.h"

namespace fs = std::filesystem;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failures;
    }
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The marker's lines: the arguments in order, the other entries by name.
struct Record {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> entries;
    bool ended = false;
};

Record read_record(const fs::path& file) {
    Record record;
    const std::string text = read_text(file);
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line == "ended") {
            record.ended = true;
        } else if (line.starts_with("argument=")) {
            record.arguments.push_back(line.substr(9));
        } else if (const auto equals = line.find('='); equals != std::string::npos) {
            record.entries[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return record;
}

void set_variable(const wchar_t* name, const std::wstring& value) {
    SetEnvironmentVariableW(name, value.c_str());
}

void check_start_and_exit(const fs::path& child, const fs::path& directory) {
    const auto marker = directory / "started.txt";
    // Each needs the command line's quoting: white space, quotes, backslashes before a quote and
    // at the end, an empty argument and text beyond ASCII.
    const std::vector<std::string> arguments{velmo::utf8_text(child),
                                             "plain",
                                             "two words",
                                             "",
                                             "say \"hi\"",
                                             "trailing\\",
                                             "back\\\\\"slash",
                                             "tab\there",
                                             "\xc3\xbcnic\xc3\xb6"
                                             "de"};
    boost::asio::io_context loop;
    auto started = velmo::start_program(
        {.arguments = arguments,
         .environment = {{"VELMO_CHECK", "arrived"}, {"VELMO_MARKER", velmo::utf8_text(marker)}}});
    check(started.has_value(), "start_program: " + (started ? "" : started.error().message()));
    if (!started) {
        return;
    }
    bool ended_when_noticed = false;
    const auto begun = std::chrono::steady_clock::now();
    velmo::watch_process_exit(loop.get_executor(), std::move(*started), "check exit waiter",
                              [&] { ended_when_noticed = read_record(marker).ended; });
    // Nothing but the exit waiter is in the loop: run() returns only once it has completed.
    loop.run();
    const auto waited = std::chrono::steady_clock::now() - begun;
    check(ended_when_noticed, "the exit was noticed before the child had ended");
    check(waited >= std::chrono::milliseconds(250), "the loop returned before the child's end");

    auto record = read_record(marker);
    check(record.arguments == arguments, "the arguments did not arrive as given");
    check(record.entries["VELMO_CHECK"] == "arrived",
          "VELMO_CHECK=" + record.entries["VELMO_CHECK"]);
    check(record.entries["console window"] == "no", "the child has a console window");
    check(record.entries["console of its own"] == "yes",
          "the child has no console of its own, as CREATE_NO_WINDOW gives it");
    check(record.entries["standard output"] == "device",
          "standard output is " + record.entries["standard output"]);
}

void check_adb_server_start(const fs::path& child, const fs::path& directory) {
    const auto bin = directory / "path-bin";
    fs::create_directories(bin);
    fs::copy_file(child, bin / "adb.exe");
    const auto marker = directory / "adb.txt";
    set_variable(L"VELMO_MARKER", marker.wstring());
    // adb reads "0x13ae" as 5038 as well; the server is given the number in decimal.
    set_variable(L"ANDROID_ADB_SERVER_PORT", L"0x13ae");
    set_variable(L"ADB_MDNS_OPENSCREEN", L"0");
    set_variable(L"PATH", L"C:\\nowhere;\"" + bin.wstring() + L"\"");
    boost::asio::io_context loop;
    const auto ec = velmo::start_adb_server(loop.get_executor(), "adb");
    check(!ec, "start_adb_server by name: " + ec.message());
    loop.run();
    auto record = read_record(marker);
    check(record.ended, "the adb server's exit waiter returned before its end");
    check(record.arguments.size() == 3 && record.arguments[1] == "server" &&
              record.arguments[2] == "nodaemon",
          "adb's arguments are wrong");
    check(record.entries["ADB_MDNS_OPENSCREEN"] == "1",
          "ADB_MDNS_OPENSCREEN=" + record.entries["ADB_MDNS_OPENSCREEN"]);
    check(record.entries["ANDROID_ADB_SERVER_PORT"] == "5038",
          "ANDROID_ADB_SERVER_PORT=" + record.entries["ANDROID_ADB_SERVER_PORT"]);

    set_variable(L"PATH", (directory / "empty").wstring());
    const auto missing = velmo::start_adb_server(loop.get_executor(), "adb");
    check(missing == std::errc::no_such_file_or_directory,
          "adb on no PATH gave: " + missing.message());
}

void check_lookup(const fs::path& child, const fs::path& directory) {
    const auto own = velmo::own_executable();
    check(own && own->filename() == "process_check.exe",
          "own_executable: " + (own ? velmo::utf8_text(*own) : own.error().message()));

    const auto program = directory / "bin" / "velmo.exe";
    const auto beside = directory / "bin" / "adb.exe";
    const auto sdk = directory / "sdk";
    const auto in_sdk = sdk / "platform-tools" / "adb.exe";
    fs::create_directories(in_sdk.parent_path());
    fs::copy_file(child, in_sdk);
    fs::create_directories(beside);
    const std::string sdk_text = velmo::utf8_text(sdk);
    const auto variable = [&](const char* name) -> const char* {
        return std::string_view(name) == "ANDROID_HOME" ? sdk_text.c_str() : nullptr;
    };

    auto places = velmo::adb_program_places(program, variable);
    check(places.size() == 4, "four places");
    check(!places[0].program &&
              places[0].program.error() == velmo::utf8_text(beside) + " is a directory",
          "a directory adb.exe beside the program");
    check(places[1].name == "in %ANDROID_HOME%" && places[1].program &&
              *places[1].program == velmo::utf8_text(in_sdk),
          "adb.exe in %ANDROID_HOME%\\platform-tools");
    check(!places[2].program && places[2].program.error() == "it is not set",
          "%ANDROID_SDK_ROOT% unset");
    check(places[3].name == "in %LOCALAPPDATA%\\Android\\Sdk" && !places[3].program,
          "%LOCALAPPDATA% unset");

    fs::remove(beside);
    fs::copy_file(child, beside);
    places = velmo::adb_program_places(program, variable);
    check(places[0].program && *places[0].program == velmo::utf8_text(beside),
          "adb.exe beside the program");
    const auto fallback = velmo::fallback_adb_program(program);
    check(fallback && *fallback == velmo::utf8_text(beside), "fallback_adb_program");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: process_check child.exe\n");
        return 2;
    }
    const fs::path child = fs::absolute(argv[1]);
    const auto directory = fs::temp_directory_path() /
                           ("velmo-process-check-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(directory);
    check_start_and_exit(child, directory);
    check_lookup(child, directory);
    check_adb_server_start(child, directory);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    if (failures == 0) {
        std::printf("process_check: all passed\n");
    }
    return failures == 0 ? 0 : 1;
}
