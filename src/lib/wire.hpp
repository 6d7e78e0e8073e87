// Texts of the application core that leave the program or must match outside
// ones exactly: error-stream prefixes and the desktop sign-in addresses.
#pragma once

#include <string_view>

namespace tarvix::wire {

// "could not open " + address + " in the browser: " + error
inline constexpr std::string_view k_open_failed = "could not open ";
inline constexpr std::string_view k_open_failed_in_browser = " in the browser: ";
// "could not open the sign-in callback: " + error
inline constexpr std::string_view k_callback_failed = "could not open the sign-in callback: ";

// The sign-in start: this path with the query pair to=desktop, on http or https.
inline constexpr std::string_view k_sign_in_start_path = "/api/auth-bridge/start";
inline constexpr std::string_view k_sign_in_start_name = "to";
inline constexpr std::string_view k_sign_in_start_value = "desktop";

// The link the browser opens when the sign-in is done, without its fragment,
// and the web application's page that takes the fragment over.
inline constexpr std::string_view k_callback_link = "com.tarvix.desktop://auth/callback";
inline constexpr std::string_view k_callback_page_path = "/auth/callback";

}  // namespace tarvix::wire
