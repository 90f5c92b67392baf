// The relay's read buffer pages: zero from the start, zero again once given back, and still usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/page_memory.h"

namespace velmo {
namespace {

constexpr std::size_t PAGES_SIZE = 1024 * 1024;
constexpr std::size_t KEPT = 16 * 1024;

bool all_zero(std::span<const std::byte> bytes) {
    return std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; });
}

TEST(PageMemory, MappedPagesAreZeroAndDiscardedOnesZeroAgainWhileTheFirstStay) {
    const auto mapped = map_pages(PAGES_SIZE);
    ASSERT_TRUE(mapped) << mapped.error().message();
    const std::span<std::byte> pages(*mapped, PAGES_SIZE);
    EXPECT_TRUE(all_zero(pages));
    std::ranges::fill(pages, std::byte{0x5a});
    // As the relay keeps a buffer: the first pages stay, the rest go back.
    ASSERT_TRUE(discard_pages(pages.data() + KEPT, PAGES_SIZE - KEPT));
    EXPECT_TRUE(
        std::ranges::all_of(pages.first(KEPT), [](std::byte b) { return b == std::byte{0x5a}; }));
    EXPECT_TRUE(all_zero(pages.subspan(KEPT)));
    // Still mapped and writable.
    pages.back() = std::byte{1};
    EXPECT_EQ(pages.back(), std::byte{1});
    unmap_pages(pages.data(), PAGES_SIZE);
}

}  // namespace
}  // namespace velmo
