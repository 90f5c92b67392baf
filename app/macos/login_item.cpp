// Start at login on a build without a registration of its own: every operation fails with
// "not available on this build", which "Run at startup" reports as it reports any failure.
#include "app/login_item.h"

namespace velmo {
namespace {

class UnavailableCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "velmo.login_item"; }
    std::string message(int) const override { return "not available on this build"; }
};

std::error_code not_available() {
    static const UnavailableCategory category;
    return {1, category};
}

}  // namespace

std::expected<std::string, std::error_code> default_login_item_place() {
    return std::unexpected(not_available());
}

std::expected<bool, std::error_code> LoginItemRegistrar::is_registered() const {
    return std::unexpected(not_available());
}

std::error_code LoginItemRegistrar::add_registration() const {
    return not_available();
}

std::error_code LoginItemRegistrar::remove_registration() const {
    return not_available();
}

std::string LoginItemRegistrar::location() const {
    return place_;
}

}  // namespace velmo
