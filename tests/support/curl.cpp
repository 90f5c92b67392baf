#include "support/curl.h"

#include <sstream>

#include "support/command.h"

namespace velmo::testing {

// How long curl may take for one exchange; the command's own bound is above it, so curl says why.
constexpr const char* CURL_MAX_TIME = "20";

CurlAnswer curl_h2(const std::string& options) {
    const auto result = run_command("curl -sS --http2-prior-knowledge -i --max-time " +
                                    std::string(CURL_MAX_TIME) + " " + options);
    CurlAnswer answer;
    answer.exit_status = result.exit_status;
    answer.output = result.output;
    const auto& output = result.output;
    const auto head_end = output.find("\r\n\r\n");
    std::istringstream head(output.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream status_line(line);
    status_line >> answer.version >> answer.status;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto colon = line.find(": ");
        if (colon != std::string::npos) {
            answer.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    answer.body = head_end != std::string::npos ? output.substr(head_end + 4) : output;
    return answer;
}

}  // namespace velmo::testing
