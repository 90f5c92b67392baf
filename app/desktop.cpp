#include "app/desktop.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include "base/config.h"
#include "base/environment.h"
#include "base/notifier.h"

namespace velmo {
namespace {

constexpr std::string_view PRODUCT_NAME = "Velmo";

// What went wrong with the registration: the step ("writing", say) and the system's reason.
struct LoginItemFailure {
    const char* step;
    std::error_code error;
};

void report(const LoginItemRegistrar& login_item, const LoginItemFailure& failure) {
    const std::string location = login_item.location();
    const std::string reason = failure.error.message();
    std::fprintf(stderr, "run at startup: %s %s: %s\n", failure.step, location.c_str(),
                 reason.c_str());
    std::string step = failure.step;
    step.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(step.front())));
    notify_user(UserNotice::login_item_failed, "Velmo could not change \"Run at startup\"",
                step + " " + location + " failed: " + reason +
                    ". The bridge keeps running; the check mark of \"Run at startup\" shows "
                    "whether Velmo starts when you log in.");
}

std::expected<bool, LoginItemFailure> read_registration(const LoginItemRegistrar& login_item) {
    const auto registered = login_item.is_registered();
    if (!registered) {
        return std::unexpected(LoginItemFailure{"reading", registered.error()});
    }
    return *registered;
}

}  // namespace

std::string icon_tooltip_title(std::string_view edition) {
    return std::string(PRODUCT_NAME) + " (" + std::string(edition) + ")";
}

int fatal(const Failure& failure) {
    std::fprintf(stderr, "%s: %s\n", failure.step.c_str(), failure.error.c_str());
    return 1;
}

std::expected<LoginItemRegistrar, Failure> make_login_item() {
    const auto path = own_executable();
    if (!path) {
        return std::unexpected(Failure{"executable path", path.error().message()});
    }
    const std::string text = utf8_text(*path);
    if (!is_valid_utf8(text)) {
        return std::unexpected(Failure{"executable path", "not valid UTF-8"});
    }
    const auto place = default_login_item_place();
    if (!place) {
        return std::unexpected(Failure{"login item place", place.error().message()});
    }
    auto login_item = LoginItemRegistrar::create({.application_name = std::string(LOGIN_ITEM_NAME),
                                                  .application_path = text,
                                                  .arguments = {std::string(AUTO_RUN_FLAG)}},
                                                 *place);
    if (!login_item) {
        return std::unexpected(Failure{"login item", login_item.error().message()});
    }
    return std::move(*login_item);
}

bool read_registration_at_start(const LoginItemRegistrar& login_item) {
    const auto registered = read_registration(login_item);
    if (!registered) {
        report(login_item, registered.error());
    }
    return registered.value_or(false);
}

void toggle_run_at_startup(const LoginItemRegistrar& login_item, const ShowCheckMark& show) {
    std::optional<LoginItemFailure> failure;
    if (const auto before = read_registration(login_item); !before) {
        failure = before.error();
    } else if (*before) {
        if (const auto error = login_item.remove_registration()) {
            failure = {"removing", error};
        }
    } else if (const auto error = login_item.add_registration()) {
        failure = {"writing", error};
    }
    // What the desktop will find at the next login, whatever happened above.
    const auto after = read_registration(login_item);
    if (!after && !failure) {
        failure = after.error();
    }
    show(after.value_or(false));
    if (failure) {
        report(login_item, *failure);
    }
}

}  // namespace velmo
