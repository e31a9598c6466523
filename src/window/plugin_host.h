// The shell's plugin commands, and the one way a page's call enters the
// program. A call named "plugin:<plugin>|<command>" passes the grant check of
// the access table before any plugin code runs; every other name is one of
// the program's own commands and goes straight to the dispatcher without
// consulting the table.
//
// Provided here: the window's actions and queries, the application's name,
// version and identifier, the path plugin's text operations, the file and
// message dialogs, notifications, and opening http, https and mailto
// addresses with the desktop's default handler. The shell's execute and
// spawn start nothing: only the core starts companion programs. Every other
// granted command answers not_available_text.
//
// Main (window) thread: deliver and run are called there, and window
// actions run there at once; dialogs and notifications answer later through
// the call's responder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "platform/dialogs.h"
#include "platform/notifications.h"
#include "platform/uri_launcher.h"
#include "platform/window_control.h"
#include "shell/dispatch.h"
#include "window/access_table.h"

namespace kestro::plugins {

struct PluginServices {
  platform::WindowControl* window = nullptr;  // null while there is no window
  std::shared_ptr<platform::Dialogs> dialogs;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::UriLauncher> launcher;
};

std::string not_available_text(std::string_view identifier);
std::string start_refused_text(std::string_view identifier);

class PluginHost {
 public:
  // `table` must outlive the host.
  PluginHost(const app_config::AccessTable& table, PluginServices services);

  // One call from a page of `caller`.
  void deliver(const shell::AppHandle& app, const app_config::Caller& caller, shell::Invocation invocation) const;

  // A plugin command that has passed the grant check.
  void run(std::string_view identifier, const json::Value& args, shell::Responder respond) const;

 private:
  const app_config::AccessTable& table_;
  PluginServices services_;
};

}  // namespace kestro::plugins
