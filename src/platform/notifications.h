// Desktop notifications, for the front end's notification plugin and for
// the core. The Linux implementation calls the desktop notification service
// (org.freedesktop.Notifications on the session bus) under the product's
// name; tests use fake/fake_notifier.h.
//
// Any thread may call notify; `done` runs once, on another thread, with the
// service's failure when the notification could not be handed over.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace kestro::platform {

struct Notification {
  std::string title;
  std::string body;
  std::string icon;  // an icon name or file; empty for none
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(Notification notification, std::function<void(Status)> done) = 0;
};

}  // namespace kestro::platform
