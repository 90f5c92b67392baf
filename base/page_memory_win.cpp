#include <windows.h>

#include "base/page_memory.h"

namespace velmo {

std::expected<std::byte*, std::error_code> map_pages(std::size_t size) noexcept {
    // Committed pages are zero and take physical memory only once touched, as anonymous mappings
    // do; the commit only counts them against the system's commit limit.
    void* pages = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (pages == nullptr) {
        return std::unexpected(
            std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    return static_cast<std::byte*>(pages);
}

bool discard_pages(std::byte* pages, std::size_t size) noexcept {
    // Decommitting and committing again gives the pages back and makes them zero again, as
    // MADV_DONTNEED does. (DiscardVirtualMemory leaves their contents undefined.) A failed commit
    // leaves a hole in the buffer: the caller then unmaps it.
    return ::VirtualFree(pages, size, MEM_DECOMMIT) &&
           ::VirtualAlloc(pages, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void unmap_pages(std::byte* pages, std::size_t) noexcept {
    ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace velmo
