#include "platform/dialogs.h"

#include <utility>

namespace kestro::platform {

void pick_folder(Dialogs& dialogs, std::string title, PathChosen done) {
  OpenDialogOptions options;
  options.title = std::move(title);
  options.directory = true;
  dialogs.open(std::move(options), [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
    if (paths && !paths->empty()) {
      done(std::move(paths->front()));
    } else {
      done(std::nullopt);
    }
  });
}

}  // namespace kestro::platform
