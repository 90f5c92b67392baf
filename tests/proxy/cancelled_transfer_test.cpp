// Exchanges that the browser gives up on, in the test's own process: whatever the moment of the
// cancellation, nothing of the exchange stays behind in memory, and the event loop never touches a
// descriptor that curl has already closed, nor one whose number another owner has taken since.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/in_process.h"
#include "proxy/proxy.h"
#include "support/recording_origin.h"

// Every change of the event loops' registrations in this process passes here (the loops are
// compiled into the test), so that a change made for a descriptor that is closed (EBADF) or that
// the loop never registered (ENOENT: a number reused since) is counted.
std::atomic<int> failed_registration_changes = 0;

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    using Function = int (*)(int, int, int, epoll_event*);
    static const auto real = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "epoll_ctl"));
    const int result = real(epfd, op, fd, event);
    if (result != 0 && (errno == EBADF || errno == ENOENT)) {
        ++failed_registration_changes;
    }
    return result;
}

namespace velmo::testing {
namespace {

// Exchanges cancelled before the measurement starts: curl's caches, the pool's engine and the
// allocator's own lists reach their working size.
constexpr int WARM_UP_CANCELLATIONS = 300;
constexpr int CANCELLATIONS = 2000;
// Growth of the live heap over all the cancellations that is still noise. A fault that leaves the
// state of one socket behind per exchange (100 bytes and more each) exceeds it several times over.
constexpr std::size_t HEAP_GROWTH_LIMIT = 48 * 1024;
// Descriptors the test holds at most: a bystander per cancellation, and room for the rest.
constexpr rlim_t DESCRIPTORS_NEEDED = CANCELLATIONS + 256;

std::size_t live_heap() {
    return mallinfo2().uordblks;
}

// One exchange cancelled at a moment of its course, by `index`: in the loop turn that started it
// (its connection still being made), or a few milliseconds later (sent, or waiting for the answer).
void cancel_one(Loop& loop, int index) {
    std::unique_ptr<ProxyCall> call;
    loop.run([&] {
        call = proxy_request(loop.context, "GET", "slow/10", "n=" + std::to_string(index), nullptr,
                             [](ProxyResult) {});
    });
    const int moment = index % 4;
    if (moment > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(moment * moment));
    }
    loop.run([&] { call.reset(); });
}

// Sockets of other owners, as the server's connections are, each taking the lowest free number:
// that which a cancelled exchange's connection had, so that a later connection gets another. Room
// for them is made before the measurement.
class Bystanders {
  public:
    explicit Bystanders(std::size_t count) { fds_.reserve(count); }
    ~Bystanders() {
        for (const int fd : fds_) {
            ::close(fd);
        }
    }
    Bystanders(const Bystanders&) = delete;
    Bystanders& operator=(const Bystanders&) = delete;

    void add() { fds_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

    // Each still open: nobody closed one behind its owner's back.
    bool intact() const {
        return std::ranges::all_of(fds_,
                                   [](int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; });
    }

  private:
    std::vector<int> fds_;
};

TEST(CancelledExchanges, LeaveNothingBehind) {
#ifdef VELMO_SANITIZE
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory";
#endif
    const Origin origin;
    ASSERT_NO_FATAL_FAILURE(use_as_web_app(origin));
    ASSERT_GE(set_descriptor_limit(std::max(descriptor_limit(), DESCRIPTORS_NEEDED)),
              DESCRIPTORS_NEEDED)
        << "the descriptor limit leaves no room";
    Loop loop;

    for (int i = 0; i < WARM_UP_CANCELLATIONS; ++i) {
        cancel_one(loop, i);
    }
    // What the last cancellations left to run (closing waits, their handlers) has run.
    std::this_thread::sleep_for(200ms);
    loop.run([] {});
    Bystanders bystanders(CANCELLATIONS);
    const auto before = live_heap();
    for (int i = 0; i < CANCELLATIONS; ++i) {
        cancel_one(loop, i);
        bystanders.add();
    }
    std::this_thread::sleep_for(200ms);
    loop.run([] {});
    const auto after = live_heap();
    std::printf("live heap: %zu bytes before, %zu after %d cancelled exchanges (%+td)\n", before,
                after, CANCELLATIONS,
                static_cast<std::ptrdiff_t>(after) - static_cast<std::ptrdiff_t>(before));
    EXPECT_LT(after, before + HEAP_GROWTH_LIMIT);
    EXPECT_EQ(failed_registration_changes.load(), 0);
    EXPECT_TRUE(bystanders.intact());
}

}  // namespace
}  // namespace velmo::testing
