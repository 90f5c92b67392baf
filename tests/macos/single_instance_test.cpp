// One instance per session over a local socket: a second start reaches the first and hands over
// its request, whatever a previous instance left behind and whatever a stray peer does.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "app/macos/single_instance.h"
#include "support/velmo_process.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

struct Counter {
    std::atomic<int> opened = 0;
    InstanceListener::OnRequest on_request() {
        return [this](InstanceRequest request) {
            EXPECT_EQ(request, InstanceRequest::open_web_app);
            ++opened;
        };
    }
};

TEST(SingleInstance, ASecondStartHandsItsRequestToTheFirst) {
    TempDir dir;
    const fs::path socket = dir.path() / "instance";
    Counter first;
    auto claimed = claim_instance(socket, InstanceRequest::open_web_app, first.on_request());
    ASSERT_TRUE(claimed);
    ASSERT_NE(*claimed, nullptr) << "nobody ran before: this is the first";
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A start at login asks for nothing, the user's start for the web app; they are handled in
    // order, so one opening after both means the first asked for none.
    Counter second;
    for (const auto request : {InstanceRequest::nothing, InstanceRequest::open_web_app}) {
        const auto handed_over = claim_instance(socket, request, second.on_request());
        ASSERT_TRUE(handed_over) << handed_over.error().message();
        EXPECT_EQ(*handed_over, nullptr) << "the first runs: this start is the second";
    }
    EXPECT_TRUE(eventually([&] { return first.opened == 1; }));
    EXPECT_EQ(second.opened, 0);

    // Once the first has ended, the next start is the first again.
    claimed->reset();
    EXPECT_FALSE(fs::exists(socket));
    auto next = claim_instance(socket, InstanceRequest::open_web_app, second.on_request());
    ASSERT_TRUE(next);
    EXPECT_NE(*next, nullptr);
}

TEST(SingleInstance, WhatAnEndedInstanceLeftBehindDoesNotCount) {
    TempDir dir;
    const fs::path socket = dir.path() / "instance";
    {
        // A socket file nobody listens on, as an instance that crashed leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{.sun_family = AF_UNIX};
        socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    Counter first;
    auto claimed = claim_instance(socket, InstanceRequest::open_web_app, first.on_request());
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_NE(*claimed, nullptr);
}

TEST(SingleInstance, AStrayPeerHoldsUpNobody) {
    TempDir dir;
    const fs::path socket = dir.path() / "instance";
    Counter first;
    auto claimed = claim_instance(socket, InstanceRequest::open_web_app, first.on_request());
    ASSERT_TRUE(claimed && *claimed);

    const auto connect_raw = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{.sun_family = AF_UNIX};
        socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // One that says something unknown, one that says nothing and stays.
    const int unknown = connect_raw();
    ASSERT_EQ(::write(unknown, "x", 1), 1);
    ::close(unknown);
    const int silent = connect_raw();

    const auto started = std::chrono::steady_clock::now();
    Counter second;
    ASSERT_EQ(claim_instance(socket, InstanceRequest::open_web_app, second.on_request()), nullptr);
    EXPECT_TRUE(eventually([&] { return first.opened == 1; }));
    // The silent peer is given up after the read timeout, a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ::close(silent);
}

TEST(SingleInstance, RefusesAPathTooLongForASocket) {
    Counter counter;
    const auto claimed = claim_instance(fs::path("/tmp") / std::string(200, 'x'),
                                        InstanceRequest::open_web_app, counter.on_request());
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), std::errc::filename_too_long);
}

}  // namespace
}  // namespace velmo
