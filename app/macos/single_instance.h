// One instance per session for the program started as a bare executable. A second launch of the
// bundle reaches the running one as AppKit's reopen event; a second start of the executable itself
// (from a terminal, or a LaunchAgent while the bundle runs) finds the first through a local socket
// and asks it to open the web app, as a second launch on Linux does over the session bus. Portable
// POSIX: flock and a Unix-domain socket, tested on Linux.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

namespace velmo {

// What a second start asks of the running instance.
enum class InstanceRequest : char {
    // The user started the program again: show them the web app.
    open_web_app = 'o',
    // A start at login (AUTO_RUN_FLAG) while the program already runs: nothing to do.
    nothing = 'n',
};

// The instance socket's path: in $TMPDIR, which launchd makes private to the user, or failing
// that in /tmp with the user's id in the name. Its lock file is the same path with ".lock" added.
std::expected<std::filesystem::path, std::error_code> instance_socket_path();

// The running instance's end of the socket: a thread of its own accepts each second start and
// calls `on_request` (on that thread) with what it asks. Destroying it stops the thread and
// removes the socket.
class InstanceListener {
  public:
    using OnRequest = std::function<void(InstanceRequest)>;

    InstanceListener(int lock_fd, int listen_fd, int stop_read, int stop_write,
                     std::filesystem::path socket_path, OnRequest on_request);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

  private:
    void serve();

    int lock_fd_;
    int listen_fd_;
    int stop_read_;
    int stop_write_;
    std::filesystem::path socket_path_;
    OnRequest on_request_;
    std::thread thread_;
};

// Claims the session's instance at `socket_path`. When no other process holds it, this one does
// from now on: the listener is returned. When another does, it is sent `request` and null is
// returned: this process is the second and should end. An error when neither could be done.
std::expected<std::unique_ptr<InstanceListener>, std::error_code> claim_instance(
    const std::filesystem::path& socket_path, InstanceRequest request,
    InstanceListener::OnRequest on_request);

}  // namespace velmo
