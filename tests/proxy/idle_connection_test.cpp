// The proxy's kept connections to the origin, in the test's own process: how many stay while idle,
// and that they end once idle for the limit without another request to notice. No fixed port is
// involved, so the long wait runs beside the other tests instead of holding up those that share
// the program's ports.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/proxy.h"
#include "support/recording_origin.h"

namespace velmo::testing {
namespace {

namespace asio = boost::asio;

// The descriptor limit the pool is measured against, and the share of it that idle connections may
// hold (four descriptors each: the connection under curl's number and the event loop's, and curl's
// wake-up pair per engine).
constexpr rlim_t DESCRIPTOR_LIMIT = 256;
// Descriptors that may stay open beyond the starting count once everything is idle again.
constexpr std::size_t DESCRIPTOR_SLACK = 6;
// The idle limit (90 s) with room for a loaded machine.
constexpr auto IDLE_END_WAIT = 100s;

std::size_t own_descriptors() {
    return open_descriptors(::getpid());
}

TEST(IdleOriginConnections, AreBoundedAndLetGoWithoutAnotherRequest) {
#ifdef VELMO_SANITIZE
    GTEST_SKIP() << "waits out the 90 s idle timer, which the normal build's run covers";
#endif
    const Origin origin;
    ASSERT_TRUE(origin.ready());
    // Read by the proxy at its first request.
    ASSERT_EQ(::setenv("VELMO_WEB_APP_ORIGIN", origin.http_url().c_str(), 1), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = DESCRIPTOR_LIMIT;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    const auto baseline = own_descriptors();

    // Forty requests at once, each on a connection of its own; the origin keeps them all open.
    constexpr int REQUESTS = 40;
    std::vector<std::promise<unsigned>> answers(REQUESTS);
    std::vector<std::unique_ptr<ProxyCall>> calls(REQUESTS);
    for (int i = 0; i < REQUESTS; ++i) {
        asio::post(loop, [&, i] {
            calls[i] = proxy_request(loop, "GET", "slow/300", "n=" + std::to_string(i), nullptr,
                                     [&answers, i](ProxyResult result) {
                                         answers[i].set_value(result ? result->status : 0);
                                     });
        });
    }
    for (auto& answer : answers) {
        auto status = answer.get_future();
        ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(status.get(), 200u);
    }
    asio::post(loop, [&] { calls.clear(); });

    // Idle connections take at most a quarter of the limit; some are kept.
    EXPECT_TRUE(eventually(
        [&] { return own_descriptors() <= baseline + DESCRIPTOR_LIMIT / 4 + DESCRIPTOR_SLACK; },
        2s))
        << baseline << " descriptors at the start, " << own_descriptors() << " now";
    EXPECT_GT(own_descriptors(), baseline + DESCRIPTOR_SLACK);
    EXPECT_TRUE(
        eventually([&] { return own_descriptors() <= baseline + DESCRIPTOR_SLACK; }, IDLE_END_WAIT))
        << baseline << " descriptors at the start, " << own_descriptors() << " now";
    EXPECT_EQ(origin.requests().size(), static_cast<std::size_t>(REQUESTS));

    work.reset();
    loop.stop();
    runner.join();
}

}  // namespace
}  // namespace velmo::testing
