#include "proxy/reply_memory.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/memory_release.h"
#include "proxy/proxy.h"

namespace velmo::proxy_detail {
namespace {

// Freed bodies stay with the arenas (see base/memory_release_posix.cpp): a few hundred large
// replies held for slow clients left hundreds of MiB with the allocator after the clients had gone.
// Releasing a body of at least TRIM_WORTHY_BODY_SIZE (below it, bodies came from the arenas under
// the allocator's defaults too) arms one trim of every arena. The trim waits for TRIM_QUIET_TIME
// without such a release, so that a steady flow of large replies goes on reusing its memory instead
// of faulting it in anew, but for at most TRIM_LONGEST_DELAY, so that a trickle does not keep an
// earlier burst's memory for ever.
constexpr std::size_t TRIM_WORTHY_BODY_SIZE = 128 * 1024;
constexpr std::chrono::seconds TRIM_QUIET_TIME{1};
constexpr std::chrono::seconds TRIM_LONGEST_DELAY{10};

// Gives the memory that freed reply bodies left in the arenas back to the system, once per lull.
// Runs on a thread of its own, which sleeps until a trim is armed: a trim walks every arena and
// can take a while after a burst, which a worker would spend away from its connections, and the
// thread depends on no connection's event loop, which may be gone when the last body is freed.
class MemoryTrimmer {
  public:
    MemoryTrimmer() {
        std::thread([this] { run(); }).detach();
    }

    void note_release() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        last_release_ = now;
        if (!armed_) {
            armed_ = true;
            armed_at_ = now;
            changed_.notify_one();
        }
    }

  private:
    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return armed_; });
            const auto due =
                std::min(last_release_ + TRIM_QUIET_TIME, armed_at_ + TRIM_LONGEST_DELAY);
            if (std::chrono::steady_clock::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            armed_ = false;
            lock.unlock();
            release_free_memory();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    std::chrono::steady_clock::time_point armed_at_;
    std::chrono::steady_clock::time_point last_release_;
};

}  // namespace

void note_body_release(std::size_t size) noexcept {
    if (size < TRIM_WORTHY_BODY_SIZE) {
        return;
    }
    try {
        // Never destroyed: bodies may be freed while the process exits.
        static auto* const trimmer = new MemoryTrimmer;
        trimmer->note_release();
    } catch (const std::exception& e) {
        // Without its thread the memory stays with the allocator, which reuses it.
        std::fprintf(stderr, "proxy: giving memory back is not possible: %s\n", e.what());
    }
}

}  // namespace velmo::proxy_detail

namespace velmo {

void ReplyBodyRelease::notify() noexcept {
    proxy_detail::note_body_release(std::exchange(size_, 0));
}

}  // namespace velmo
