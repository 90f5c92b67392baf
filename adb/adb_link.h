// The ADB Link: connections to the local ADB server, which is launched when none answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <system_error>

namespace velmo {

// A fresh connection to the ADB server at 127.0.0.1:5037, owned by the caller; when nothing listens
// there, one "adb server nodaemon" is launched and the connection is retried briefly. Runs on the
// caller's executor.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::error_code>>
open_adb_connection();

// Run once at server start, detached: makes sure an ADB server listens before the first page needs
// it.
boost::asio::awaitable<void> adb_startup_probe();

}  // namespace velmo
