// The pool that lends engines: the process's one HTTP client, with the idle engines that keep its
// connections to the origin.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "proxy/client_settings.h"
#include "proxy/engine.h"

namespace velmo::proxy_detail {

// The one HTTP client of the process: settings read once, the TLS sessions that its engines share
// (so that a new connection resumes a session that another engine began), and the idle engines
// with their kept connections. Idle engines are kept per loop, so that a connection mostly stays
// on the thread that last used it; a loop that has none borrows another loop's.
class ProxyClient : public std::enable_shared_from_this<ProxyClient> {
  public:
    ProxyClient();

    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    const ClientSettings& settings() const { return settings_; }

    // An idle engine for a transfer of `loop`: the one that loop used last, another loop's, or a
    // new one. Any thread.
    std::shared_ptr<Engine> lend_engine(asio::io_context& loop);

    // Takes back an engine whose transfer has ended, unless the pool is full. False when it is not
    // taken: the caller then closes it. Any thread, with the engine unlocked.
    bool take_back(const std::shared_ptr<Engine>& engine, asio::io_context& loop) noexcept;

    // Takes an engine whose rest ended out of the pool and closes it; one that was lent meanwhile
    // stays with its transfer. Any thread, with the engine unlocked.
    void drop_idle(const std::shared_ptr<Engine>& engine) noexcept;

  private:
    static void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* userptr);

    static void unlock_shared(CURL*, curl_lock_data data, void* userptr);

    // How many idle engines the descriptor limit leaves room for, up to the pool's size.
    static std::size_t idle_engine_limit() noexcept;

    const ClientSettings settings_;
    CURLSH* share_ = nullptr;
    // One lock per kind of data that curl shares, as its share interface asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shared_locks_;
    std::mutex pool_mutex_;
    // Idle engines by the loop that used them last, the most recently used last.
    std::unordered_map<asio::io_context*, std::vector<std::shared_ptr<Engine>>> idle_;
    std::size_t idle_count_ = 0;
};

// The shared client, made by the first request that needs it; later callers, and callers that
// arrive while it is being made, get the same one. Never destroyed: connections and threads may
// still use it at exit.
const std::shared_ptr<ProxyClient>& proxy_client();

}  // namespace velmo::proxy_detail
