// The program's window on GTK 3 and WebKitGTK: the window "main" showing the
// compiled-in front end.
//
// Pages come from the scheme kestro://localhost/ (registered secure), each
// page with its content-security policy. Commands come from the page as
// POST requests to ipc://localhost/<command> with the JSON arguments as the
// body, and only from our own origin; each is answered once, 200 with the
// JSON value or 400 with the error text as a JSON string. Events reach the
// page in emission order by evaluating the transport's event function. The
// web view never leaves our origin: http and https links open in the
// default browser, everything else is refused. A close request of the
// window runs the program's exit path.
//
// Calls named "plugin:…" go through the access table's grant check and then
// the shell's plugins (plugins/plugin_host.h); the window is their window
// "main". The window has no system frame: the page marks its drag region,
// and a press there moves the window, a double click maximises or restores.
//
// Everything here runs on the GTK main thread except post_to_main_thread
// and the event sink, which any thread may use.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/dialogs.h"
#include "platform/notifications.h"
#include "platform/uri_launcher.h"
#include "shell/app_handle.h"
#include "window/app_context.h"

namespace kestro::window {

inline constexpr std::string_view kPageScheme = "kestro";
inline constexpr std::string_view kCommandScheme = "ipc";
inline constexpr std::string_view kOwnOrigin = "kestro://localhost";
// The largest body a command from the page may have.
inline constexpr std::size_t kMaxCommandBodyBytes = std::size_t{16} << 20;
// The function of the page's transport that receives events.
inline constexpr std::string_view kEventFunction = "__kestroEvent";

struct WindowOptions {
  // Lets WebKit's automation (WebDriver) drive the window: the web context
  // allows automation, and "main" is made when the automation session asks
  // for its web view instead of at start.
  bool automation = false;
};

// Opens the display; false when there is none.
bool open_display();

// Runs `fn` on the GTK main thread; calls run in the order posted.
void post_to_main_thread(std::function<void()> fn);

// The services the page's plugins reach.
struct WindowServices {
  std::shared_ptr<platform::Dialogs> dialogs;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::UriLauncher> launcher;
};

// Makes the window (or, with automation, waits for the session to ask for
// it) and runs the GTK main loop. Returns only when the window could not be
// shown; a close request ends the process through the exit path.
int run_window(const shell::AppHandle& app, const app_config::AppContext& context, const WindowOptions& options,
               const WindowServices& services);

// Requests on the window "main" for another start of the program: the
// keyboard focus (raised, on the current desktop), and out of the minimised
// state. Main thread; false when the window is not open.
bool focus_main_window();
bool restore_main_window();

// The name of the page's message handler for the frameless window's own
// handling: a press on the page's drag region ("drag") and a double click
// on it ("toggle-maximize").
inline constexpr std::string_view kWindowMessageHandler = "kestroWindow";

// Whether a command call from `origin` may reach the dispatcher.
bool command_origin_allowed(std::string_view origin);

}  // namespace kestro::window
