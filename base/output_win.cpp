#include <windows.h>

#include <algorithm>
#include <array>

#include "base/output.h"

namespace velmo {
namespace {

// WriteFile takes one buffer: short lines are gathered on the stack, longer ones go out piece by
// piece.
constexpr std::size_t GATHERED_SIZE = 4096;

bool write_all(HANDLE output, const char* bytes, std::size_t size) noexcept {
    while (size > 0) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!WriteFile(output, bytes, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

}  // namespace

void write_standard_output(std::span<const std::string_view> pieces) noexcept {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return;
    }
    std::size_t total = 0;
    for (const auto piece : pieces) {
        total += piece.size();
    }
    if (total <= GATHERED_SIZE) {
        std::array<char, GATHERED_SIZE> line;
        std::size_t size = 0;
        for (const auto piece : pieces) {
            size = std::copy(piece.begin(), piece.end(), line.begin() + size) - line.begin();
        }
        write_all(output, line.data(), size);
        return;
    }
    for (const auto piece : pieces) {
        if (!write_all(output, piece.data(), piece.size())) {
            return;
        }
    }
}

std::size_t atomic_output_size() noexcept {
    return GATHERED_SIZE;
}

}  // namespace velmo
