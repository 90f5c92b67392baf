// The portable UTF-8 check that replaced GLib's in the ADB link, held against GLib itself, and
// paths made from and shown as UTF-8 text keeping POSIX bytes as they are.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "base/environment.h"

namespace velmo {
namespace {

TEST(IsValidUtf8, AgreesWithGlib) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "",
        "plain ASCII /opt/sdk",
        "\xc3\xbc",              // U+00FC
        "\xe2\x82\xac",          // U+20AC
        "\xf0\x9f\x98\x80",      // U+1F600
        "\xef\xbf\xbf",          // U+FFFF, a noncharacter, which GLib accepts
        "\xf4\x8f\xbf\xbf",      // U+10FFFF, the last
        "\xf4\x90\x80\x80",      // above U+10FFFF
        "\xc0\xaf",              // overlong "/"
        "\xe0\x80\xaf",          // overlong "/"
        "\xf0\x80\x80\xaf",      // overlong "/"
        "\xc1\xbf",              // overlong U+007F
        "\xe0\x9f\xbf",          // overlong U+07FF
        "\xed\xa0\x80",          // a surrogate
        "\xed\x9f\xbf",          // U+D7FF, just below the surrogates
        "\xee\x80\x80",          // U+E000, just above
        "\xff",                  // never in UTF-8
        "\xf8\x88\x80\x80\x80",  // the old five-byte form
        "\x80",                  // a lone continuation
        "\xc3",                  // cut short
        "\xe2\x82",              // cut short
        "abc\xf0\x9f\x98",       // cut short at the end
        "\xc3\x28",              // a lead byte without its continuation
        "a\0b"s,                 // a NUL inside
        "/home/\xd9\xa5\xd9\xa0/sdk-\xff",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(is_valid_utf8(text),
                  static_cast<bool>(
                      g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)));
    }
}

TEST(Utf8Paths, PosixBytesPassUnchanged) {
    for (const std::string text : {"/opt/sdk", "relative/\xc3\xbc", "/sdk-\xff/adb", ""}) {
        const auto path = path_from_utf8(text);
        EXPECT_EQ(path.native(), text);
        EXPECT_EQ(utf8_text(path), text);
    }
}

}  // namespace
}  // namespace velmo
