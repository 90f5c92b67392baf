// The proxy's kept connections to the origin, in the test's own process: how many stay while idle,
// and that they end once idle for the limit without another request to notice. The limit is
// shortened for the test, whose wait would otherwise be the program's 90 s.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/in_process.h"
#include "proxy/proxy.h"
#include "support/recording_origin.h"

namespace velmo::testing {
namespace {

// The descriptor limit the pool is measured against, and the share of it that idle connections may
// hold (four descriptors each: the connection under curl's number and the event loop's, and curl's
// wake-up pair per engine).
constexpr rlim_t DESCRIPTOR_LIMIT = 256;
// Descriptors that may stay open beyond the starting count once everything is idle again.
constexpr std::size_t DESCRIPTOR_SLACK = 6;
// Long enough for the forty exchanges to end and their connections to be counted before any is
// let go, on a loaded machine too.
constexpr auto IDLE_LIMIT = 10s;
// The idle limit with room for a loaded machine.
constexpr auto IDLE_END_WAIT = IDLE_LIMIT + 20s;

std::size_t own_descriptors() {
    return open_descriptors(::getpid());
}

TEST(IdleOriginConnections, AreBoundedAndLetGoWithoutAnotherRequest) {
    set_idle_connection_limit(IDLE_LIMIT);
    const Origin origin;
    ASSERT_NO_FATAL_FAILURE(use_as_web_app(origin));
    ASSERT_EQ(set_descriptor_limit(DESCRIPTOR_LIMIT), DESCRIPTOR_LIMIT);

    Loop loop;
    const auto baseline = own_descriptors();

    // Forty requests at once, each on a connection of its own; the origin keeps them all open.
    constexpr int REQUESTS = 40;
    std::vector<std::promise<unsigned>> answers(REQUESTS);
    std::vector<std::unique_ptr<ProxyCall>> calls(REQUESTS);
    for (int i = 0; i < REQUESTS; ++i) {
        loop.run([&, i] {
            calls[i] = proxy_request(loop.context, "GET", "slow/300", "n=" + std::to_string(i),
                                     nullptr, [&answers, i](ProxyResult result) {
                                         answers[i].set_value(result ? result->status : 0);
                                     });
        });
    }
    for (auto& answer : answers) {
        auto status = answer.get_future();
        ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(status.get(), 200u);
    }
    loop.run([&] { calls.clear(); });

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
}

}  // namespace
}  // namespace velmo::testing
