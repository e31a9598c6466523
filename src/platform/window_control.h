// What the shell's window plugin asks of the window "main": actions and a
// snapshot of its state. The GTK window implements it; tests use a fake.
// Main (GTK) thread only.
#pragma once

#include <string>

namespace kestro::platform {

enum class WindowAction {
  kClose,  // a close request: the program's exit path runs
  kMinimize,
  kMaximize,
  kUnmaximize,
  kHide,
  kShow,
  kFocus,    // raise and give the keyboard focus
  kRestore,  // out of the minimised state
};

struct WindowFacts {
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = false;
  bool resizable = false;
  bool closable = false;
  bool minimizable = false;
  bool always_on_top = false;
  bool enabled = false;
  // Physical pixels: the content area and the frame around it.
  int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  double scale_factor = 1;
  std::string title;
  std::string theme;  // "light" or "dark"
};

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void act(WindowAction action) = 0;
  virtual WindowFacts facts() const = 0;
};

}  // namespace kestro::platform
