// The values of ANDROID_ADB_SERVER_PORT the bridge is tried with, against the real adb on Linux and
// the stand-in under wine: the port the server is launched on and reached at, the one left alone,
// and the program's diagnostics.
#pragma once

#include <string>
#include <vector>

namespace velmo::testing {

struct AdbPortCase {
    std::string value;
    unsigned short port;
    unsigned short other_port;
    std::string diagnostics;
};

inline std::vector<AdbPortCase> adb_port_cases() {
    const auto refused = [](const std::string& value) {
        return "ANDROID_ADB_SERVER_PORT=\"" + value +
               "\" is not a number from 1 to 65535 as adb requires; the ADB server is reached on "
               "127.0.0.1:5037 instead\n";
    };
    return {
        {"5038", 5038, 5037, ""},
        // adb reads hexadecimal too; the server it launches is given the port in decimal.
        {"0x13ae", 5038, 5037, ""},
        // Values adb refuses: the server is launched on the default port, where it is looked for.
        {"abc", 5037, 5038, refused("abc")},
        {"70000", 5037, 5038, refused("70000")},
    };
}

}  // namespace velmo::testing
