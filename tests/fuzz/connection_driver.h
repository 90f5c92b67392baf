// Drives one connection of the local server from a fuzz target: the fuzzer's bytes are everything a
// client sends, followed by its end of stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmo::fuzz {

// Serves `prefix` then `input` as one client's bytes, then half-closes the client's end, on a fresh
// event loop run on the calling thread. Returns what the server sent back, once the connection's
// task and everything it started (relay sessions, proxied exchanges, the stand-in ADB server) have
// ended, so that nothing of the input outlives the call.
std::string serve_client_bytes(std::string_view prefix, std::span<const std::uint8_t> input);

// What every target does once before its first input: the program's process settings.
void prepare_process();

}  // namespace velmo::fuzz
