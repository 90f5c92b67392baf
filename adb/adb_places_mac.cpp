#include "adb/adb_places.h"

namespace velmo {
namespace {

// The SDK's own variables (the current one first), and where Android Studio for macOS puts the SDK
// when asked nothing.
constexpr SdkPlace SDK_PLACES[] = {
    {"in $ANDROID_HOME", "ANDROID_HOME", "it", ""},
    {"in $ANDROID_SDK_ROOT", "ANDROID_SDK_ROOT", "it", ""},
    {"in ~/Library/Android/sdk", "HOME", "$HOME", "Library/Android/sdk"},
};

}  // namespace

std::span<const SdkPlace> sdk_places() {
    return SDK_PLACES;
}

}  // namespace velmo
