// A real browser as the page: headless Chromium loads a page from the local development origin,
// which opens the bridge's WebSocket, asks the real ADB server (launched by the program) for its
// version, and reports the answer and the close code it saw back to the page's own server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

// The development origin is one of the allowed origins.
constexpr const char* PAGE_URL = "http://localhost:3002/bridge.html";
constexpr const char* PAGE = R"(<!doctype html>
<script>
const report = (text) => fetch('/result?' + encodeURIComponent(text));
const socket = new WebSocket('ws://127.0.0.1:15037/bridge');
socket.binaryType = 'arraybuffer';
let answer = '';
socket.onopen = () => socket.send(new TextEncoder().encode('000chost:version'));
socket.onmessage = (event) => {
    if (typeof event.data === 'string') { answer += '[text]'; return; }
    answer += new TextDecoder().decode(event.data);
};
socket.onclose = (event) => report('answer=' + answer + ';code=' + event.code);
</script>
)";

// Starts a program with our environment, its output going to `log`; returns its process id.
pid_t start(const std::vector<std::string>& command, const std::filesystem::path& log,
            const std::filesystem::path& directory = ".") {
    return spawn_program(command, {.output = log, .directory = directory});
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// What the page reports: the bytes it received as text, and the code of the close event.
struct PageReport {
    std::string answer;
    std::string code;
};

std::optional<PageReport> run_page(
    const std::map<std::string, std::optional<std::string>>& environment,
    std::string& diagnostics) {
    VelmoProcess velmo{{.arguments = {"--auto-run"}, .environment = environment}};
    if (!velmo.wait_for_port()) {
        diagnostics = velmo.standard_error();
        return std::nullopt;
    }
    TempDir site;
    { std::ofstream(site.path() / "bridge.html") << PAGE; }
    const auto server_log = site.path() / "server.log";
    const pid_t server =
        start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "3002"}, server_log,
              site.path());
    if (server < 0 || !eventually([] { return port_open(3002); })) {
        stop(server);
        diagnostics = "the page's server did not start";
        return std::nullopt;
    }
    TempDir profile;
    const pid_t browser =
        start({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile.path().string(), PAGE_URL},
              profile.path() / "browser.log");

    const std::regex reported(R"(GET /result\?answer%3D([^ ]*)%3Bcode%3D(\d+) )");
    std::smatch match;
    std::string log;
    const bool arrived = eventually(
        [&] {
            log = read_file(server_log);
            return std::regex_search(log, match, reported);
        },
        30s);
    stop(browser);
    stop(server);
    diagnostics = log + read_file(profile.path() / "browser.log") + velmo.standard_error();
    if (!arrived) {
        return std::nullopt;
    }
    return PageReport{match[1].str(), match[2].str()};
}

TEST(BrowserTest, PageSeesTheAdbAnswerAndTheCloseCodes) {
    // Without any ADB server first, since a server launched in the second case keeps running.
    const struct {
        const char* name;
        std::map<std::string, std::optional<std::string>> environment;
        std::regex answer;
        const char* code;
    } cases[] = {
        // Dropped without a closing handshake: an abnormal closure.
        {"no adb anywhere", {{"PATH", "/nonexistent"}}, std::regex(""), "1006"},
        // The real server answers and closes the connection; its Close frame carried no status
        // code.
        {"real adb launched", {}, std::regex("OKAY0004[0-9a-f]{4}"), "1005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string diagnostics;
        const auto report = run_page(c.environment, diagnostics);
        ASSERT_TRUE(report.has_value()) << diagnostics;
        EXPECT_TRUE(std::regex_match(report->answer, c.answer)) << report->answer;
        EXPECT_EQ(report->code, c.code);
    }
}

}  // namespace
}  // namespace velmo::testing
