// Fakes of the shell's services for tests: they record what they are asked
// and answer as the test scripts them, at once, on the calling thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/notifications.h"
#include "platform/uri_launcher.h"

namespace kestro::platform {

class FakeDialogs final : public Dialogs {
 public:
  // The next open/save answers; nothing scripted means the user cancelled.
  void answer_next(std::optional<std::vector<std::string>> paths);

  void open(OpenDialogOptions options, PathsChosen done) override;
  void save(SaveDialogOptions options, PathChosen done) override;
  void message(MessageDialogOptions options, std::function<void()> done) override;

  std::vector<OpenDialogOptions> opened() const;
  std::vector<SaveDialogOptions> saved() const;
  std::vector<MessageDialogOptions> messages() const;

 private:
  std::optional<std::vector<std::string>> next_answer();
  mutable std::mutex mu_;
  std::deque<std::optional<std::vector<std::string>>> answers_;
  std::vector<OpenDialogOptions> opened_;
  std::vector<SaveDialogOptions> saved_;
  std::vector<MessageDialogOptions> messages_;
};

class FakeNotifier final : public Notifier {
 public:
  // Every later notify fails with `text` (empty: succeeds again).
  void fail_with(std::string text);
  void notify(Notification notification, std::function<void(Status)> done) override;
  std::vector<Notification> sent() const;

 private:
  mutable std::mutex mu_;
  std::string failure_;
  std::vector<Notification> sent_;
};

class FakeUriLauncher final : public UriLauncher {
 public:
  Status open(std::string_view uri) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace kestro::platform
