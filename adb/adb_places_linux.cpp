#include "adb/adb_places.h"

namespace velmo {
namespace {

// The SDK's own variables (the current one first), and Android Studio's default SDK in the home
// directory.
constexpr SdkPlace SDK_PLACES[] = {
    {"in $ANDROID_HOME", "ANDROID_HOME", "it", ""},
    {"in $ANDROID_SDK_ROOT", "ANDROID_SDK_ROOT", "it", ""},
    {"in ~/Android/Sdk", "HOME", "$HOME", "Android/Sdk"},
};

}  // namespace

std::span<const SdkPlace> sdk_places() {
    return SDK_PLACES;
}

}  // namespace velmo
