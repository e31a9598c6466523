/*
 * Derives the tick of the last user input from the idle time that the X screen saver extension
 * reports, opening and closing a display connection on each call and returning nothing when any
 * step fails.
 */
#include "platform/idle_time.h"

#include <chrono>
#include <cstdlib>

// Xlib's macros (Status, Bool, None, ...) stay inside this file.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kestro::platform {

std::optional<LastInput> read_last_input() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return std::nullopt;
  std::optional<LastInput> out;
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) {
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
        LastInput input;
        input.now_tick = static_cast<std::uint32_t>(now.count());
        // Both ticks are milliseconds cut to 32 bits, so the subtraction may wrap: now 100 and
        // idle 300 give 4294967096. Subtracting that from now in 32 bits still yields 300.
        input.last_input_tick = input.now_tick - static_cast<std::uint32_t>(info->idle);
        out = input;
      }
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return out;
}

}  // namespace kestro::platform
