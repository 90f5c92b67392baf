// Checks that the macOS toolchain gives what the project's code is written against: C++23's
// std::expected with its monadic members, <format>, std::ranges::to, exceptions across the static
// libc++abi, and __builtin_available, which only the compiler-rt builtins answer. It cannot run
// here; building and linking it, and reading its load commands (tests/macos/check-macho), is the
// check. Run on a Mac, it prints one line and exits 0.
#include <cstdio>
#include <expected>
#include <format>
#include <ranges>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::expected<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') {
        return std::unexpected(std::format("{:?} is not a digit", c));
    }
    return c - '0';
}

}  // namespace

int main(int argc, char**) {
    const auto digits = std::string_view("2026") |
                        std::views::transform([](char c) { return parse_digit(c).value_or(0); }) |
                        std::ranges::to<std::vector>();
    const auto doubled = parse_digit(argc > 1 ? 'x' : '7').transform([](int d) { return 2 * d; });
    std::string thrown;
    try {
        throw std::runtime_error("caught");
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    bool current = false;
    if (__builtin_available(macOS 13.0, *)) {
        current = true;
    }
    std::puts(
        std::format("{} {} {} macOS 13 or later: {}", digits, doubled.value_or(-1), thrown, current)
            .c_str());
    return doubled ? 0 : 1;
}
