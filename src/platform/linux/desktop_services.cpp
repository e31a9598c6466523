/*
 * Sends desktop notifications over the session bus and opens addresses with the user's default
 * program. Notifications use blocking D-Bus calls, so they run on the runtime's blocking pool and
 * report through a callback; opening an address runs on the caller's thread and returns its status
 * directly. Both turn a GError into text through take_error, which also frees it.
 */
#include "platform/linux/desktop_services.h"

#include <gio/gio.h>

#include <utility>

#include <fmt/format.h>

namespace kestro::platform {
namespace {

constexpr int kNotifyTimeoutMs = 5000;

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier(Runtime& runtime, std::string app_name) : runtime_(runtime), app_name_(std::move(app_name)) {}

  void notify(Notification n, std::function<void(Status)> done) override {
    // The task holds its own copies and no pointer to the notifier, which may therefore be
    // destroyed while a send is queued. `done` is copied, not moved, because the next line still
    // needs it when the pool refuses the task.
    auto work = [app = app_name_, n = std::move(n), done]() { done(send(app, n)); };
    if (!runtime_.post_blocking(work)) done(fail("the program is stopping"));
  }

 private:
  static Status send(const std::string& app, const Notification& n) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return fail(fmt::format("no session bus for notifications: {}", take_error(error)));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // g_variant_new consumes both builders, left empty here for no actions and no hints. The 0
    // asks for a new notification instead of replacing one, and -1 leaves the display time to the
    // service.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kNotificationsBusName, kNotificationsObjectPath, kNotificationsBusName, "Notify",
        g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, n.icon.c_str(), n.title.c_str(), n.body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return fail(fmt::format("the notification service did not take it: {}", take_error(error)));
    g_variant_unref(reply);
    return ok();
  }

  Runtime& runtime_;
  std::string app_name_;
};

class DefaultHandlerLauncher final : public UriLauncher {
 public:
  Status open(std::string_view uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, &error)) {
      return fail(fmt::format("no program opened {}: {}", uri, take_error(error)));
    }
    return ok();
  }
};

}  // namespace

std::shared_ptr<Notifier> make_dbus_notifier(Runtime& runtime, std::string app_name) {
  return std::make_shared<DbusNotifier>(runtime, std::move(app_name));
}

std::shared_ptr<UriLauncher> make_default_handler_launcher() { return std::make_shared<DefaultHandlerLauncher>(); }

}  // namespace kestro::platform
