#include "server/adb_read_buffer.h"

#include <new>
#include <vector>

#include "base/page_memory.h"

namespace velmo {
namespace {

// How many finished sessions' buffers a worker keeps, and how much of each stays resident.
constexpr std::size_t KEPT_BUFFERS_PER_WORKER = 8;
constexpr std::size_t KEPT_RESIDENT_BYTES = 16 * 1024;

// The kept buffers of this thread: a session acquires and releases its buffer on its own worker,
// so no lock is needed.
std::vector<std::byte*>& kept_buffers() {
    struct Kept {
        std::vector<std::byte*> buffers;
        ~Kept() {
            for (auto* pages : buffers) {
                unmap_pages(pages, ADB_READ_BUFFER_SIZE);
            }
        }
    };
    thread_local Kept kept;
    return kept.buffers;
}

}  // namespace

std::error_code AdbReadBuffer::acquire() {
    auto& kept = kept_buffers();
    if (!kept.empty()) {
        pages_ = kept.back();
        kept.pop_back();
        return {};
    }
    auto pages = map_pages(ADB_READ_BUFFER_SIZE);
    if (!pages) {
        return pages.error();
    }
    pages_ = *pages;
    return {};
}

void AdbReadBuffer::release() noexcept {
    if (pages_ == nullptr) {
        return;
    }
    auto& kept = kept_buffers();
    bool keep = kept.size() < KEPT_BUFFERS_PER_WORKER;
    if (keep && touched_ > KEPT_RESIDENT_BYTES) {
        keep =
            discard_pages(pages_ + KEPT_RESIDENT_BYTES, ADB_READ_BUFFER_SIZE - KEPT_RESIDENT_BYTES);
    }
    if (keep) {
        try {
            kept.push_back(pages_);
        } catch (const std::bad_alloc&) {
            keep = false;
        }
    }
    if (!keep) {
        unmap_pages(pages_, ADB_READ_BUFFER_SIZE);
    }
    pages_ = nullptr;
}

}  // namespace velmo
