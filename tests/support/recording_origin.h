// origin.py, run for one test: a stand-in for the hosted web app (and for a forward proxy in front
// of it) that records every request it receives. The paths it answers are listed in origin.py.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/command.h"
#include "support/test_paths.h"
#include "support/velmo_process.h"

namespace velmo::testing {

struct Record {
    std::string event, server, method, target;
    unsigned port = 0;
    std::string head, body;
};

inline std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// A certificate authority made for the test, and a certificate for 127.0.0.1 and localhost that it
// signed (the name for Schannel under wine, which matches no IP address).
struct TestCertificates {
    explicit TestCertificates(const std::filesystem::path& dir)
        : ca(dir / "ca.pem"), certificate(dir / "origin.pem"), key(dir / "origin.key") {
        const std::string d = dir.string();
        std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        made = run_command(
                   "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-days 2 -subj "
                   "/CN=velmo-test-ca -keyout " +
                   d + "/ca.key -out " + ca.string())
                   .succeeded() &&
               run_command(
                   "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                   "/CN=127.0.0.1 "
                   "-keyout " +
                   key.string() + " -out " + d + "/origin.csr")
                   .succeeded() &&
               run_command("openssl x509 -req -days 2 -in " + d + "/origin.csr -CA " + ca.string() +
                           " -CAkey " + d + "/ca.key -CAcreateserial -extfile " + d +
                           "/san.ext -out " + certificate.string())
                   .succeeded();
    }

    std::filesystem::path ca, certificate, key;
    bool made = false;
};

// How long the origin may take to listen: Python's start on a loaded machine.
constexpr auto ORIGIN_START_TIME = 10s;

struct OriginOptions {
    // Serves HTTPS too, with this certificate.
    const TestCertificates* certificates = nullptr;
    // How long the origin keeps an idle connection open; for ever when absent.
    std::optional<std::string> idle_seconds;
    // Every answer ends its connection, so that the proxy keeps none to the origin between
    // requests.
    bool connection_per_request = false;
    // The plain HTTP port; a free one when 0.
    unsigned short port = 0;
    // Whether what arrives is recorded; a long run (the soak) would fill the disk with its bodies.
    bool recorded = true;
};

// origin.py, run for one test: the web app on plain HTTP (and HTTPS when certificates are given)
// and a forward-proxy stand-in, each on a port of its own.
class Origin {
    static constexpr std::string_view CONNECTION_PER_REQUEST = "--connection-per-request";

  public:
    explicit Origin(const OriginOptions& options = {}) {
        log_ = dir_.path() / "origin.log";
        const auto ready = dir_.path() / "ready";
        std::vector<std::string> arguments = {"/usr/bin/python3", VELMO_ORIGIN_SCRIPT,
                                              ready.string()};
        if (options.recorded) {
            arguments.insert(arguments.end(), {"--log", log_.string()});
        }
        if (options.certificates != nullptr) {
            arguments.insert(arguments.end(),
                             {"--certificate", options.certificates->certificate.string(), "--key",
                              options.certificates->key.string()});
        }
        if (options.idle_seconds) {
            arguments.insert(arguments.end(), {"--idle-seconds", *options.idle_seconds});
        }
        if (options.connection_per_request) {
            arguments.emplace_back(CONNECTION_PER_REQUEST);
        }
        if (options.port != 0) {
            arguments.insert(arguments.end(), {"--port", std::to_string(options.port)});
        }
        pid_ = spawn_program(arguments, {.error = dir_.path() / "stderr"});
        if (eventually([&] { return std::filesystem::exists(ready); }, ORIGIN_START_TIME)) {
            std::istringstream ports(read_file(ready));
            std::string item;
            while (ports >> item) {
                const auto equals = item.find('=');
                const auto port = static_cast<unsigned short>(std::stoi(item.substr(equals + 1)));
                (item.starts_with("http=")    ? http_port
                 : item.starts_with("https=") ? https_port
                                              : proxy_port) = port;
            }
        }
    }

    ~Origin() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    bool ready() const { return http_port != 0 && proxy_port != 0; }
    std::string http_url() const { return "http://127.0.0.1:" + std::to_string(http_port); }
    std::string https_url() const { return "https://127.0.0.1:" + std::to_string(https_port); }
    std::string https_url_by_name() const {
        return "https://localhost:" + std::to_string(https_port);
    }

    std::vector<Record> records() const {
        std::vector<Record> records;
        std::istringstream lines(std::filesystem::exists(log_) ? read_file(log_) : "");
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            std::string field;
            while (std::getline(split, field, '\t')) {
                fields.push_back(field);
            }
            fields.resize(7);
            records.push_back({fields[0], fields[1], fields[2], from_hex(fields[3]),
                               static_cast<unsigned>(std::stoul("0" + fields[4])),
                               from_hex(fields[5]), from_hex(fields[6])});
        }
        return records;
    }

    std::vector<Record> requests(std::string_view server = "http") const {
        std::vector<Record> found;
        for (auto& record : records()) {
            if (record.event == "request" && record.server == server) {
                found.push_back(std::move(record));
            }
        }
        return found;
    }

    // How many `event`s there were for `method` `target` on the plain HTTP server.
    std::size_t count(std::string_view event, std::string_view method,
                      std::string_view target) const {
        std::size_t found = 0;
        for (const auto& record : records()) {
            found += record.event == event && record.server == "http" && record.method == method &&
                     record.target == target;
        }
        return found;
    }

    // Every event, one "event server method target" line each, for a failing test to show.
    std::string summary() const {
        std::string text;
        for (const auto& record : records()) {
            text += record.event + " " + record.server + " " + record.method + " " + record.target +
                    "\n";
        }
        return text;
    }

    std::optional<Record> wait_for(std::string_view event, std::string_view target,
                                   std::chrono::milliseconds timeout = 5s) const {
        std::optional<Record> found;
        eventually(
            [&] {
                for (auto& record : records()) {
                    if (record.event == event && record.target == target) {
                        found = std::move(record);
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    unsigned short http_port = 0, https_port = 0, proxy_port = 0;

  private:
    TempDir dir_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace velmo::testing
