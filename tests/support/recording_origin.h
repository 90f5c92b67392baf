// origin.py, run for one test: a stand-in for the hosted web app (and for a forward proxy in front
// of it) that records every request it receives.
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

// Runs a shell command quietly; true when it succeeded.
inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A certificate authority made for the test, and a certificate for 127.0.0.1 and localhost that it
// signed (the name for Schannel under wine, which matches no IP address).
struct TestCertificates {
    explicit TestCertificates(const std::filesystem::path& dir)
        : ca(dir / "ca.pem"), certificate(dir / "origin.pem"), key(dir / "origin.key") {
        const std::string d = dir.string();
        std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        made = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-days 2 -subj "
                   "/CN=velmo-test-ca -keyout " +
                   d + "/ca.key -out " + ca.string()) &&
               run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                   "/CN=127.0.0.1 "
                   "-keyout " +
                   key.string() + " -out " + d + "/origin.csr") &&
               run("openssl x509 -req -days 2 -in " + d + "/origin.csr -CA " + ca.string() +
                   " -CAkey " + d + "/ca.key -CAcreateserial -extfile " + d + "/san.ext -out " +
                   certificate.string());
    }

    std::filesystem::path ca, certificate, key;
    bool made = false;
};

// origin.py, run for one test: the web app on plain HTTP (and HTTPS when certificates are given)
// and a forward-proxy stand-in, each on a port of its own.
class Origin {
  public:
    // `idle_seconds`: how long the origin keeps an idle connection open; for ever when absent.
    explicit Origin(const TestCertificates* certificates = nullptr,
                    std::optional<std::string> idle_seconds = std::nullopt) {
        log_ = dir_.path() / "origin.log";
        const auto ready = dir_.path() / "ready";
        std::vector<std::string> arguments = {"/usr/bin/python3", VELMO_ORIGIN_SCRIPT,
                                              log_.string(), ready.string()};
        if (certificates != nullptr) {
            arguments.push_back(certificates->certificate.string());
            arguments.push_back(certificates->key.string());
        }
        pid_ = spawn_program(arguments, {.environment = {{"ORIGIN_IDLE_SECONDS", idle_seconds}},
                                         .error = dir_.path() / "stderr"});
        if (eventually([&] { return std::filesystem::exists(ready); })) {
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
