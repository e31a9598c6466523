/*
 * Stands in for dialogs, notifications and link opening by storing each request and answering it
 * from scripted state. A dialog call stores its options, takes the next scripted answer and then
 * runs the callback before returning. Callbacks run with the mutex released, because std::mutex is
 * not recursive and a callback may call the same fake again.
 */
#include "platform/fake/fake_shell_services.h"

#include <utility>

namespace kestro::platform {

void FakeDialogs::answer_next(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(paths));
}

// Takes the lock itself, so callers must have released it. Answers are used up in the order given,
// and open and save draw from the same queue.
std::optional<std::vector<std::string>> FakeDialogs::next_answer() {
  std::lock_guard lock(mu_);
  if (answers_.empty()) return std::nullopt;
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void FakeDialogs::open(OpenDialogOptions options, PathsChosen done) {
  {
    std::lock_guard lock(mu_);
    opened_.push_back(std::move(options));
  }
  done(next_answer());
}

void FakeDialogs::save(SaveDialogOptions options, PathChosen done) {
  {
    std::lock_guard lock(mu_);
    saved_.push_back(std::move(options));
  }
  auto answer = next_answer();
  // Only the first scripted path is used; an empty list counts as a cancel, as nothing does.
  if (answer && !answer->empty()) {
    done(std::move(answer->front()));
  } else {
    done(std::nullopt);
  }
}

void FakeDialogs::message(MessageDialogOptions options, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(options));
  }
  done();
}

std::vector<OpenDialogOptions> FakeDialogs::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}
std::vector<SaveDialogOptions> FakeDialogs::saved() const {
  std::lock_guard lock(mu_);
  return saved_;
}
std::vector<MessageDialogOptions> FakeDialogs::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void FakeNotifier::fail_with(std::string text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

void FakeNotifier::notify(Notification notification, std::function<void(Status)> done) {
  std::string failure;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, so the outcome below matches the decision to record even if the
    // script changes meanwhile. A failed notification is left out of sent().
    failure = failure_;
    if (failure.empty()) sent_.push_back(std::move(notification));
  }
  if (failure.empty()) {
    done(ok());
  } else {
    done(fail(failure));
  }
}

std::vector<Notification> FakeNotifier::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

Status FakeUriLauncher::open(std::string_view uri) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(uri);
  return ok();
}

std::vector<std::string> FakeUriLauncher::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace kestro::platform
