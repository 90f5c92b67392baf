#include "proxy/log_line.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

namespace velmo::proxy_detail {

void write_log_line(std::initializer_list<std::string_view> parts) {
    static std::shared_mutex log_lock;
    std::array<iovec, 8> pieces;
    std::size_t count = 0;
    std::size_t length = 0;
    for (const auto part : parts) {
        pieces[count++] = {const_cast<char*>(part.data()), part.size()};
        length += part.size();
    }
    pieces[count++] = {const_cast<char*>("\n"), 1};
    length += 1;
    const auto write_all = [&] {
        std::size_t first = 0;
        while (first < count) {
            const ssize_t n =
                ::writev(STDOUT_FILENO, &pieces[first], static_cast<int>(count - first));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // A partial write: skip what went out and write the rest.
            auto left = static_cast<std::size_t>(n);
            while (first < count && left >= pieces[first].iov_len) {
                left -= pieces[first++].iov_len;
            }
            if (first < count) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
                pieces[first].iov_len -= left;
            }
        }
    };
    if (length <= PIPE_BUF) {
        std::shared_lock lock(log_lock);
        write_all();
    } else {
        std::unique_lock lock(log_lock);
        write_all();
    }
}

}  // namespace velmo::proxy_detail
