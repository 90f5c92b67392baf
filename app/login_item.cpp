#include "app/login_item.h"

namespace velmo {

std::expected<LoginItemRegistrar, std::error_code> LoginItemRegistrar::create(
    LoginItemSettings settings, std::string place) {
    if (settings.application_name.empty() || settings.application_path.empty()) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return LoginItemRegistrar(std::move(settings), std::move(place));
}

}  // namespace velmo
