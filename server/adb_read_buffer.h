// The buffer into which a relay session reads from the ADB server, and the few that each worker
// keeps for its next sessions.
#pragma once

#include <cstddef>
#include <span>
#include <system_error>

namespace velmo {

// The most the session reads from the ADB server at once, and so the largest message it sends to
// the page.
inline constexpr std::size_t ADB_READ_BUFFER_SIZE = 1024 * 1024;

// The buffer lives in anonymous pages of its own: they are zero from the start and become resident
// only when a read first fills them, so an idle session costs next to nothing although the whole
// buffer exists from the start. (Heap memory could be reused and dirty, and zero-filling it would
// make it resident.) A finished session's buffer is kept for the next session on the same worker:
// mapping and unmapping one per session would cost more than the rest of the session's set-up,
// since an unmap interrupts every processor running this program. Pages beyond the first few that
// a session filled are given back first, so a kept buffer, like a fresh one, costs next to nothing.
// Acquired and released on the session's own worker thread.
class AdbReadBuffer {
  public:
    AdbReadBuffer() = default;
    AdbReadBuffer(const AdbReadBuffer&) = delete;
    AdbReadBuffer& operator=(const AdbReadBuffer&) = delete;
    ~AdbReadBuffer() { release(); }

    // Takes a kept buffer or maps a fresh one; the error when no memory could be had.
    std::error_code acquire();

    // The whole buffer, ADB_READ_BUFFER_SIZE bytes, once acquired.
    std::span<std::byte> space() const { return {pages_, ADB_READ_BUFFER_SIZE}; }

    // Records that a read filled the first `size` bytes.
    void filled(std::size_t size) { touched_ = touched_ > size ? touched_ : size; }

  private:
    void release() noexcept;

    std::byte* pages_ = nullptr;
    std::size_t touched_ = 0;
};

}  // namespace velmo
