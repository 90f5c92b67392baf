// The proxy driven in the test's own process, as the server's connections drive it: an event loop
// on a thread of its own, and requests made and cancelled on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "proxy/proxy.h"
#include "support/recording_origin.h"

namespace velmo::testing {

// Makes `origin` the web app of the proxy in this process, which reads VELMO_WEB_APP_ORIGIN at its
// first request. (Fatal failures end only this function: call it in ASSERT_NO_FATAL_FAILURE.)
inline void use_as_web_app(const Origin& origin) {
    ASSERT_TRUE(origin.ready());
    ASSERT_EQ(::setenv("VELMO_WEB_APP_ORIGIN", origin.http_url().c_str(), 1), 0);
}

// This process's soft limit of descriptors.
inline rlim_t descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Sets this process's soft limit of descriptors to `count`, as far as the hard limit allows, and
// returns the limit now in force.
inline rlim_t set_descriptor_limit(rlim_t count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(limit.rlim_max, count);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return descriptor_limit();
}

// An event loop on a thread of its own, as the server's worker threads run them.
class Loop {
  public:
    Loop() : thread_([this] { context.run(); }) {}
    ~Loop() {
        work_.reset();
        context.stop();
        thread_.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Runs `work` on the loop and waits for it.
    template <class Work>
    void run(Work work) {
        std::promise<void> done;
        boost::asio::post(context, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    boost::asio::io_context context;

  private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(context);
    std::thread thread_;
};

// A browser's request body that is all there at once.
class WholeBody final : public RequestBody {
  public:
    explicit WholeBody(std::string bytes) : bytes_(std::move(bytes)) {}

    void read_some(std::function<void(std::error_code, std::string_view)> on_chunk) override {
        on_chunk({}, sent_ ? std::string_view() : std::string_view(bytes_));
        sent_ = true;
    }

  private:
    std::string bytes_;
    bool sent_ = false;
};

// Proxies one request on `loop` and waits for its answer: the origin's reply, or nothing when the
// request is declined (or no answer comes in time, which fails the test).
inline ProxyResult fetch(Loop& loop, std::string_view method, std::string_view path,
                         std::string_view query = {}, std::shared_ptr<RequestBody> body = nullptr) {
    std::promise<ProxyResult> answer;
    auto answered = answer.get_future();
    std::unique_ptr<ProxyCall> call;
    loop.run([&] {
        call =
            proxy_request(loop.context, method, path, query, std::move(body),
                          [&answer](ProxyResult result) { answer.set_value(std::move(result)); });
    });
    ProxyResult result;
    if (answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        result = answered.get();
    } else {
        ADD_FAILURE() << "no answer to " << method << " /" << path;
    }
    loop.run([&] { call.reset(); });
    return result;
}

}  // namespace velmo::testing
