#include "server/request_framing.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/text.h"

namespace velmo {
namespace {

constexpr unsigned BAD_REQUEST = 400;
constexpr unsigned NOT_IMPLEMENTED = 501;

// RFC 9112 3.2: HTTP/1.1 requires one Host, any version at most one, and its value is an authority
// without user information. An empty host names nothing an "http" URI can reach.
std::optional<unsigned> refuse_host(const RequestFraming& head) {
    if (head.host.size() > 1 || (head.host.empty() && head.version >= 11)) {
        return BAD_REQUEST;
    }
    if (head.host.empty()) {
        return std::nullopt;
    }
    const auto authority = boost::urls::parse_authority(head.host.front());
    if (!authority || authority->has_userinfo() || authority->encoded_host().empty()) {
        return BAD_REQUEST;
    }
    return std::nullopt;
}

// RFC 9112 6.1 and 6.3. The codings of every Transfer-Encoding line form one list, empty elements
// ignored. Only chunked is decoded here, so any other coding is not implemented; chunked that is
// not last, or twice, leaves the body's end unknown, as does a Content-Length beside it (whatever
// the codings) or the field in HTTP/1.0, whose readers may not know it.
std::optional<unsigned> refuse_transfer_coding(const RequestFraming& head) {
    if (head.transfer_encoding.empty()) {
        return std::nullopt;
    }
    if (head.version < 11) {
        return BAD_REQUEST;
    }
    std::size_t chunked = 0;
    bool other_coding = false;
    bool chunked_last = false;
    for (const std::string_view list : head.transfer_encoding) {
        for (const auto coding : list_elements(list)) {
            if (coding.empty()) {
                continue;
            }
            chunked_last = equals_ignoring_case(coding, "chunked");
            if (chunked_last) {
                ++chunked;
            } else {
                other_coding = true;
            }
        }
    }
    if (chunked > 1 || (chunked == 1 && !chunked_last) || (chunked == 0 && !other_coding)) {
        return BAD_REQUEST;
    }
    if (other_coding) {
        return NOT_IMPLEMENTED;
    }
    // The HTTP layer must read the body as the list says, or the two would disagree on its end.
    if (head.has_content_length || !head.read_as_chunked) {
        return BAD_REQUEST;
    }
    return std::nullopt;
}

}  // namespace

std::optional<unsigned> refuse_request_framing(const RequestFraming& head) {
    if (const auto status = refuse_host(head)) {
        return status;
    }
    return refuse_transfer_coding(head);
}

bool has_folded_line(std::string_view head) {
    for (auto end = head.find('\n'); end != std::string_view::npos && end + 1 < head.size();
         end = head.find('\n', end + 1)) {
        if (head[end + 1] == ' ' || head[end + 1] == '\t') {
            return true;
        }
    }
    return false;
}

}  // namespace velmo
