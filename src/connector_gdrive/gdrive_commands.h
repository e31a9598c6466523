// The Google Drive connection commands: `gdrive_connect` asks the backend
// companion where the Google sign-in starts and opens that address in the
// browser, `gdrive_disconnect` asks it to forget the grant, and
// `gdrive_connection_status` reports the grant's state. Each call is one
// request with its own client and time-out; nothing is kept between calls,
// nothing is logged, and every failure is the command's error text.
//
// Blocking (one HTTP request and the opener): the commands run on the
// blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::platform {
class UriLauncher;
}

namespace kestro::connector_gdrive {

inline constexpr std::string_view kGoogleAuthPath = "/api/auth/google?purpose=drive";
inline constexpr std::string_view kGoogleStatusPath = "/api/auth/google/status";
inline constexpr auto kConnectTimeout = std::chrono::seconds(15);
inline constexpr auto kDisconnectTimeout = std::chrono::seconds(15);
inline constexpr auto kStatusTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kOnlyWebAddresses = "only http and https addresses are opened";

struct GdriveConnectionStatus {
  bool connected = false;
  std::optional<std::string> email;
  bool can_connect = false;
};
constexpr auto json_fields(json::Tag<GdriveConnectionStatus>) {
  using S = GdriveConnectionStatus;
  return json::record<S>("GdriveConnectionStatus", json::field("connected", &S::connected),
                         json::field("email", &S::email), json::field("can_connect", &S::can_connect));
}

// Whether the opener may be given `address`: http or https with a host. The
// backend names the address, and the default handler of another scheme
// (file:, a custom one) could start a program.
bool is_openable_web_address(std::string_view address);

Status gdrive_connect(const shell::AppHandle& app, platform::UriLauncher& launcher);
Status gdrive_disconnect(const shell::AppHandle& app);
Result<GdriveConnectionStatus> gdrive_connection_status(const shell::AppHandle& app);

// The three commands; connect opens the address through the managed
// platform::UriLauncher (the window's), else the desktop's default handler.
Status register_gdrive_commands(shell::CommandRegistry& registry);

}  // namespace kestro::connector_gdrive
