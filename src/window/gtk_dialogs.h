// GTK's file chooser and message dialogs above the window "main" (the
// platform's Dialogs). Shown on the GTK main thread; any thread may ask.
#pragma once

#include <memory>

#include "platform/dialogs.h"

struct _GtkWindow;

namespace kestro::window {

// The program's toplevel window "main" (by its role), or null. Main thread.
_GtkWindow* find_main_window();

std::shared_ptr<platform::Dialogs> make_gtk_dialogs();

}  // namespace kestro::window
