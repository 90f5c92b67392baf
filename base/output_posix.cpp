#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "base/output.h"

namespace velmo {

void write_standard_output(std::span<const std::string_view> pieces) noexcept {
    std::array<iovec, OUTPUT_PIECES_LIMIT> vectors;
    std::size_t count = 0;
    for (const auto piece : pieces.first(std::min(pieces.size(), vectors.size()))) {
        vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    std::size_t first = 0;
    while (first < count) {
        const ssize_t n = ::writev(STDOUT_FILENO, &vectors[first], static_cast<int>(count - first));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A partial write: skip what went out and write the rest.
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= vectors[first].iov_len) {
            left -= vectors[first++].iov_len;
        }
        if (first < count) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
}

std::size_t atomic_output_size() noexcept {
    return PIPE_BUF;
}

}  // namespace velmo
