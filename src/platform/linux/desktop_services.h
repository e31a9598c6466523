// The Linux desktop services that need no window: notifications through the
// desktop notification service over D-Bus (gio), and the default handler of
// an address's scheme (gio's application registry, which honours the
// user's mimeapps.list).
#pragma once

#include <memory>
#include <string>

#include "base/runtime.h"
#include "platform/notifications.h"
#include "platform/uri_launcher.h"

namespace kestro::platform {

inline constexpr const char* kNotificationsBusName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsObjectPath = "/org/freedesktop/Notifications";

// Each notification is one Notify call on the session bus under `app_name`,
// made on the runtime's blocking pool (at most five seconds); `done` gets
// the bus's error when there is no bus or no service answers.
std::shared_ptr<Notifier> make_dbus_notifier(Runtime& runtime, std::string app_name);

std::shared_ptr<UriLauncher> make_default_handler_launcher();

}  // namespace kestro::platform
