#include "proxy/log_line.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "base/output.h"

namespace velmo::proxy_detail {

void write_log_line(std::initializer_list<std::string_view> parts) {
    static std::shared_mutex log_lock;
    std::array<std::string_view, OUTPUT_PIECES_LIMIT> pieces;
    std::size_t count = 0;
    std::size_t length = 0;
    for (const auto part : parts) {
        pieces[count++] = part;
        length += part.size();
    }
    pieces[count++] = "\n";
    length += 1;
    const std::span<const std::string_view> line(pieces.data(), count);
    if (length <= atomic_output_size()) {
        std::shared_lock lock(log_lock);
        write_standard_output(line);
    } else {
        std::unique_lock lock(log_lock);
        write_standard_output(line);
    }
}

}  // namespace velmo::proxy_detail
