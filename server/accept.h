// Taking connections from the bridge's listener: each platform accepts in its own way, and no
// accepted socket may leak into the programs the bridge starts (the ADB server, the URL opener).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>

namespace velmo {

// Opens `acceptor` for `protocol` as a socket that no child process inherits, able to bind the
// bridge's address again at once after a restart but never while another program listens there.
boost::system::error_code open_acceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp& protocol);

// Readies a listening `acceptor` for accept_connection.
boost::system::error_code prepare_for_accepting(boost::asio::ip::tcp::acceptor& acceptor);

// Waits for a pending connection and accepts it as a socket of `loop` that no child process
// inherits. A peer that left before it was accepted gives connection_reset or connection_aborted.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>>
accept_connection(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::io_context& loop);

}  // namespace velmo
