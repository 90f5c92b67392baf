#include "proxy/engine_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/descriptor_limit.h"
#include "base/memory_release.h"

namespace velmo::proxy_detail {
namespace {

// Idle connections kept for reuse, each with its engine. Keeping only a few per transfer in
// progress, as curl does by default, closed most of the connections that a burst of requests opened
// once a lull followed, and the next burst opened them anew.
constexpr std::size_t IDLE_CONNECTION_POOL_SIZE = 512;
// An idle engine holds four descriptors: its kept connection, under curl's number and as the event
// loop's duplicate, and the wake-up socket pair that curl makes for every multi handle.
constexpr std::size_t DESCRIPTORS_PER_IDLE_ENGINE = 4;
// Idle engines hold at most this fraction (one part in so many) of the descriptor limit, which is
// read when an engine comes back, since it may be raised while the program runs. The rest is for
// the listener, the browsers' connections, the relays and the transfers in progress: a pool that
// grew to the size of a burst once starved the listener until the next proxied request came.
constexpr std::size_t IDLE_DESCRIPTOR_SHARE = 4;

}  // namespace

ProxyClient::ProxyClient() : settings_(read_client_settings()) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ProxyClient::lock_shared);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ProxyClient::unlock_shared);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

std::shared_ptr<Engine> ProxyClient::lend_engine(asio::io_context& loop) {
    {
        std::lock_guard lock(pool_mutex_);
        auto* source = &idle_[&loop];
        if (source->empty()) {
            for (auto& [_, engines] : idle_) {
                if (!engines.empty()) {
                    source = &engines;
                    break;
                }
            }
        }
        if (!source->empty()) {
            auto engine = std::move(source->back());
            source->pop_back();
            --idle_count_;
            engine->wake();
            return engine;
        }
    }
    return std::make_shared<Engine>(*this, share_, loop);
}

bool ProxyClient::take_back(const std::shared_ptr<Engine>& engine,
                            asio::io_context& loop) noexcept {
    std::lock_guard lock(pool_mutex_);
    if (idle_count_ >= idle_engine_limit()) {
        return false;
    }
    std::vector<std::shared_ptr<Engine>>* engines = nullptr;
    try {
        engines = &idle_[&loop];
        engines->push_back(engine);
    } catch (const std::exception&) {
        // No room to keep it: the connection is closed instead.
        return false;
    }
    try {
        engine->rest();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "proxy: keeping a connection failed: %s\n", e.what());
        engines->pop_back();
        engine->wake();
        return false;
    }
    ++idle_count_;
    return true;
}

void ProxyClient::drop_idle(const std::shared_ptr<Engine>& engine) noexcept {
    {
        std::lock_guard lock(pool_mutex_);
        const auto found = [&] {
            for (auto& [_, engines] : idle_) {
                if (const auto it = std::ranges::find(engines, engine); it != engines.end()) {
                    engines.erase(it);
                    return true;
                }
            }
            return false;
        }();
        if (!found) {
            return;
        }
        --idle_count_;
    }
    engine->leave();
}

void ProxyClient::lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<ProxyClient*>(userptr)->shared_locks_[data].lock();
}

void ProxyClient::unlock_shared(CURL*, curl_lock_data data, void* userptr) {
    static_cast<ProxyClient*>(userptr)->shared_locks_[data].unlock();
}

std::size_t ProxyClient::idle_engine_limit() noexcept {
    // Without a limit (as on Windows, which sets sockets none), the pool's own size is the cap.
    const auto limit = descriptor_limit();
    if (!limit) {
        return IDLE_CONNECTION_POOL_SIZE;
    }
    return std::min<std::size_t>(IDLE_CONNECTION_POOL_SIZE,
                                 *limit / IDLE_DESCRIPTOR_SHARE / DESCRIPTORS_PER_IDLE_ENGINE);
}

const std::shared_ptr<ProxyClient>& proxy_client() {
    static const auto* client = [] {
        // The program has done this before its threads started; a process that only embeds the
        // proxy gets the same policy from its first proxied request on.
        configure_allocator();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return new std::shared_ptr<ProxyClient>(std::make_shared<ProxyClient>());
    }();
    return *client;
}

}  // namespace velmo::proxy_detail
