// The POSIX helpers whose macOS form cannot run here, tested through their portable logic: the
// file actions of a posix_spawn call under each system's way of closing descriptors, the reading
// of macOS's executable path with its size retry, and the exit watch's shared reaping on this
// system's own watch.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/executable_path.h"
#include "base/process.h"
#include "base/spawn_setup.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a descriptor of the child refers to, by name.
using DescriptorTable = std::map<int, std::string>;

// The child's descriptors after `steps`, applied as each system's posix_spawn applies them: the
// file actions in order, then, under named_only, every descriptor that no action named is closed.
// An action that the closing's system does not have fails the test.
DescriptorTable child_descriptors(DescriptorTable table, const std::vector<SpawnStep>& steps,
                                  DescriptorClosing closing) {
    using enum SpawnStep::Action;
    std::set<int> named;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.descriptor);
        switch (step.action) {
            case open_null_for_reading:
                table[step.descriptor] = "null device for reading";
                break;
            case open_null_for_writing:
                table[step.descriptor] = "null device for writing";
                break;
            case duplicate:
                if (!table.contains(step.source)) {
                    ADD_FAILURE() << "duplicates the closed descriptor " << step.source;
                    break;
                }
                table[step.descriptor] = table.at(step.source);
                break;
            case inherit:
                EXPECT_EQ(closing, DescriptorClosing::named_only) << "Linux has no inherit action";
                EXPECT_TRUE(table.contains(step.descriptor)) << "inherits a closed descriptor";
                break;
            case close_from:
                EXPECT_EQ(closing, DescriptorClosing::close_from) << "macOS closes no range";
                table.erase(table.lower_bound(step.descriptor), table.end());
                break;
        }
        named.insert(step.descriptor);
    }
    if (closing == DescriptorClosing::named_only) {
        std::erase_if(table, [&](const auto& entry) { return !named.contains(entry.first); });
    }
    return table;
}

TEST(SpawnSteps, GiveTheChildItsStreamsAndNothingElseOnEachSystem) {
    // Ours, with a descriptor that a library opened without close-on-exec.
    const DescriptorTable parent = {
        {0, "our input"}, {1, "our output"}, {2, "our error"}, {5, "a library's socket"}};
    const struct {
        const char* name;
        ChildInput input;
        DescriptorTable expected;
    } cases[] = {
        {"input kept",
         ChildInput::ours,
         {{0, "our input"}, {1, "null device for writing"}, {2, "null device for writing"}}},
        {"input from the null device",
         ChildInput::null_device,
         {{0, "null device for reading"},
          {1, "null device for writing"},
          {2, "null device for writing"}}},
    };
    for (const auto closing : {DescriptorClosing::close_from, DescriptorClosing::named_only}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (closing == DescriptorClosing::close_from ? ", Linux" : ", macOS"));
            const auto steps = spawn_steps({.input = c.input}, closing);
            EXPECT_EQ(child_descriptors(parent, steps, closing), c.expected);
        }
    }
}

TEST(SpawnSteps, PrepareACallThisSystemAccepts) {
    for (const auto input : {ChildInput::ours, ChildInput::null_device}) {
        for (const bool new_session : {false, true}) {
            const SpawnPreparation preparation({.input = input, .new_session = new_session});
            EXPECT_FALSE(preparation.error()) << preparation.error().message();
        }
    }
}

// A stand-in for _NSGetExecutablePath that answers `path` as it does, and records the buffer
// sizes it was given.
struct PathAnswer {
    std::string path;
    // How the stand-in misbehaves, if it does.
    enum class Fault { none, always_wants_more, fails_without_size } fault = Fault::none;
    std::vector<std::uint32_t> sizes;

    int operator()(char* buffer, std::uint32_t* size) {
        sizes.push_back(*size);
        switch (fault) {
            case Fault::always_wants_more:
                *size += 1;
                return -1;
            case Fault::fails_without_size:
                return -1;
            case Fault::none:
                break;
        }
        const auto needed = static_cast<std::uint32_t>(path.size() + 1);
        if (*size < needed) {
            *size = needed;
            return -1;
        }
        std::memcpy(buffer, path.c_str(), needed);
        return 0;
    }
};

class ReadExecutablePath : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("velmo-executable-path-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        write_file(root_ / "bin" / "velmo");
        fs::create_directory_symlink(root_ / "bin", root_ / "link");
        // A real path longer than the first buffer, as a deep folder gives on a Mac too.
        deep_ = root_;
        for (int level = 0; level < 12; ++level) {
            deep_ /= std::string(100, static_cast<char>('a' + level));
        }
        fs::create_directories(deep_);
        deep_ /= "velmo";
        write_file(deep_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static void write_file(const fs::path& path) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }

    fs::path root_;
    fs::path deep_;
};

TEST_F(ReadExecutablePath, ResolvesWhatTheSystemAnswersAndRetriesWithTheSizeItAsks) {
    using Fault = PathAnswer::Fault;
    const auto real = fs::canonical(root_ / "bin" / "velmo");
    const std::string deep = fs::canonical(deep_).string();
    const auto needed = static_cast<std::uint32_t>(deep.size() + 1);
    const struct {
        const char* name;
        std::string answer;
        Fault fault;
        std::expected<fs::path, std::errc> expected;
        std::vector<std::uint32_t> sizes;
    } cases[] = {
        {"fits at once", real.string(), Fault::none, real, {1024}},
        {"longer than the first buffer", deep, Fault::none, fs::path(deep), {1024, needed}},
        {"through a link and dots",
         (root_ / "link" / "." / ".." / "link" / "velmo").string(),
         Fault::none,
         real,
         {1024}},
        {"names nothing",
         (root_ / "bin" / "gone").string(),
         Fault::none,
         std::unexpected(std::errc::no_such_file_or_directory),
         {1024}},
        {"always wants more",
         real.string(),
         Fault::always_wants_more,
         std::unexpected(std::errc::filename_too_long),
         {1024, 1025, 1026}},
        {"fails without a size",
         real.string(),
         Fault::fails_without_size,
         std::unexpected(std::errc::filename_too_long),
         {1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathAnswer answer{.path = c.answer, .fault = c.fault};
        const auto path = read_executable_path(std::ref(answer));
        if (c.expected) {
            ASSERT_TRUE(path) << path.error().message();
            EXPECT_EQ(*path, *c.expected);
        } else {
            ASSERT_FALSE(path) << *path;
            EXPECT_EQ(path.error(), c.expected.error());
        }
        EXPECT_EQ(answer.sizes, c.sizes);
    }
}

// The reaping that every POSIX system shares, on this system's watch: the child is collected
// (no defunct process is left) and the callback runs on the loop, whichever way the child ends.
TEST(WatchProcessExit, ReapsTheChildAndCallsBackOnTheLoop) {
    for (const char* script : {"exit 0", "exit 3", "kill -TERM $$"}) {
        SCOPED_TRACE(script);
        boost::asio::io_context loop;
        auto started = start_program({.arguments = {"/bin/sh", "-c", script}});
        ASSERT_TRUE(started) << started.error().message();
        const auto child = static_cast<pid_t>(started->native());
        bool called = false;
        watch_process_exit(loop.get_executor(), std::move(*started), "test exit watch",
                           [&] { called = true; });
        loop.run_for(10s);
        EXPECT_TRUE(called);
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// The path macOS takes for a child that cannot be watched (one that has ended already): a thread
// waits for it instead. Brought about here by leaving no descriptor for the watch.
TEST(WatchProcessExit, FallsBackToAThreadWhenTheChildCannotBeWatched) {
    boost::asio::io_context loop;
    auto started = start_program({.arguments = {"/bin/sh", "-c", "exit 0"}});
    ASSERT_TRUE(started) << started.error().message();
    const auto child = static_cast<pid_t>(started->native());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(STDIN_FILENO);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none_left = saved;
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
    EXPECT_EQ(::dup(STDIN_FILENO), -1) << "a descriptor is left for the watch";
    auto work = boost::asio::make_work_guard(loop);
    bool called = false;
    watch_process_exit(loop.get_executor(), std::move(*started), "test exit watch", [&] {
        called = true;
        work.reset();
    });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    loop.run_for(10s);
    EXPECT_TRUE(called);
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace velmo
