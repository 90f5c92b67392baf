#include <sys/mman.h>

#include <cerrno>

#include "base/page_memory.h"

namespace velmo {

std::expected<std::byte*, std::error_code> map_pages(std::size_t size) noexcept {
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return static_cast<std::byte*>(pages);
}

void unmap_pages(std::byte* pages, std::size_t size) noexcept {
    ::munmap(pages, size);
}

}  // namespace velmo
