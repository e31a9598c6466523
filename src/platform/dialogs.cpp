#include "platform/dialogs.h"

#include <cstdlib>
#include <utility>

namespace kestro::platform {

void pick_folder(Dialogs& dialogs, std::string title, PathChosen done) {
  OpenDialogOptions options;
  options.title = std::move(title);
  options.directory = true;
  // GTK's chooser otherwise opens on its "Recent" view, which holds no
  // folders and where a typed path does nothing.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') options.default_path = home;
  dialogs.open(std::move(options), [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
    if (paths && !paths->empty()) {
      done(std::move(paths->front()));
    } else {
      done(std::nullopt);
    }
  });
}

}  // namespace kestro::platform
