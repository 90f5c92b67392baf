#include "adb/adb_link.h"

namespace velmo {

boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::error_code>>
open_adb_connection() {
    co_return std::unexpected(std::make_error_code(std::errc::connection_refused));
}

boost::asio::awaitable<void> adb_startup_probe() {
    co_return;
}

}  // namespace velmo
