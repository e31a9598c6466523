/*
 * Opens files, starts programs and shows files in a file manager through GIO and GLib. Opening
 * relies on the application registered for the content type guessed from the file's name.
 * Revealing asks a file manager over the session bus first and falls back to opening the parent
 * folder when that fails. GLib reports failures through a GError, which is turned into a failed
 * Status and freed on the way. GLib objects and strings are released by hand, so an early return
 * has to come after the releases.
 */
#include "platform/file_launcher.h"

#include <gio/gio.h>

#include <filesystem>

#include "base/log.h"

namespace kestro::platform {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::open_file";
constexpr int kBusTimeoutMs = 5000;

// Takes ownership of the error: the message is copied before the error is freed, so the caller
// must not use the pointer afterwards. A null error gives "unknown error".
std::string launcher_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The registered application for files named like `file_name`, judged by
// the name alone.
GAppInfo* default_app_for_name(const std::string& file_name) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(file_name.c_str(), nullptr, 0, &uncertain);
  if (type == nullptr) return nullptr;
  // The returned reference belongs to the caller, who must unref it. FALSE also admits
  // applications that cannot take URIs.
  GAppInfo* app = g_app_info_get_default_for_type(type, FALSE);
  g_free(type);
  return app;
}

Status open_folder(const std::string& path) {
  // The parent of "/a/b.txt" is "/a". A bare "b.txt" has an empty parent, which file_url refuses
  // because it is not an absolute path.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  KESTRO_TRY(std::string url, file_url(folder));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return fail(launcher_error(error));
  return {};
}

class DesktopFileLauncher final : public FileLauncher {
 public:
  std::optional<std::string> default_app_executable(std::string_view extension) override {
    GAppInfo* app = default_app_for_name("file." + std::string(extension));
    if (app == nullptr) return std::nullopt;
    std::optional<std::string> out;
    // The executable's name belongs to `app`, so it is looked up before the unref below. A program
    // not found in PATH leaves the result empty.
    if (const char* exe = g_app_info_get_executable(app); exe != nullptr) {
      if (gchar* found = g_find_program_in_path(exe); found != nullptr) {
        out = found;
        g_free(found);
      }
    }
    g_object_unref(app);
    return out;
  }

  Status start(const std::string& executable, const std::vector<std::string>& args) override {
    std::vector<gchar*> argv;
    // The array borrows the strings' own buffers, and the casts only satisfy GLib's signature. The
    // closing null marks the end of the arguments.
    argv.push_back(const_cast<gchar*>(executable.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Without DO_NOT_REAP_CHILD GLib hands the child to init: nothing waits.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr, &error)) {
      return fail(launcher_error(error));
    }
    return {};
  }

  Status open(const std::string& path) override {
    const std::string name = std::filesystem::path(path).filename().string();
    GAppInfo* app = default_app_for_name(name);
    if (app == nullptr) return fail("No application is registered to open " + name);
    GFile* file = g_file_new_for_path(path.c_str());
    GList* files = g_list_append(nullptr, file);
    GError* error = nullptr;
    const bool started = g_app_info_launch(app, files, nullptr, &error);
    // This frees the list's links but not the file in it, which needs its own unref.
    g_list_free(files);
    g_object_unref(file);
    g_object_unref(app);
    if (!started) return fail(launcher_error(error));
    return {};
  }

  Status reveal(const std::string& path) override {
    KESTRO_TRY(std::string url, file_url(path));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      log::info(kLogTarget, "[open_file] no session bus ({}); opening the folder", launcher_error(error));
      return open_folder(path);
    }
    const gchar* uris[] = {url.c_str(), nullptr};
    // "^as" reads the null-terminated `uris` array and the last "s" takes the empty string. The
    // call blocks for up to kBusTimeoutMs, and a null reply means `error` is set.
    GVariant* reply = g_dbus_connection_call_sync(bus, kFileManagerBusName, kFileManagerObjectPath, kFileManagerBusName,
                                                  "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      log::info(kLogTarget, "[open_file] no file manager answered ({}); opening the folder", launcher_error(error));
      return open_folder(path);
    }
    g_variant_unref(reply);
    return {};
  }
};

}  // namespace

std::shared_ptr<FileLauncher> make_desktop_file_launcher() { return std::make_shared<DesktopFileLauncher>(); }

Result<std::string> file_url(std::string_view path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(std::string(path).c_str(), nullptr, &error);
  if (uri == nullptr) return fail(launcher_error(error));
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace kestro::platform
