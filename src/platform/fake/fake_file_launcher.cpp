/*
 * Scripts and records launches in memory, so a test can check what would have been started without
 * running anything. One mutex guards the scripted answers and the records, and the accessors
 * return copies, which stay valid while other threads go on calling.
 */
#include "platform/fake/fake_file_launcher.h"

#include <utility>

namespace kestro::platform {

void FakeFileLauncher::register_app(std::string extension, std::string executable) {
  std::lock_guard lock(mu_);
  // Registering an extension again replaces its earlier executable.
  apps_[std::move(extension)] = std::move(executable);
}

void FakeFileLauncher::fail_starts(std::string text) {
  std::lock_guard lock(mu_);
  start_failure_ = std::move(text);
}

std::optional<std::string> FakeFileLauncher::default_app_executable(std::string_view extension) {
  std::lock_guard lock(mu_);
  auto it = apps_.find(extension);
  if (it == apps_.end()) return std::nullopt;
  return it->second;
}

Status FakeFileLauncher::start(const std::string& executable, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  // Returns before the record is made, so starts() lists only the starts that succeeded.
  if (!start_failure_.empty()) return fail(start_failure_);
  starts_.push_back({executable, args});
  return {};
}

Status FakeFileLauncher::open(const std::string& path) {
  std::lock_guard lock(mu_);
  opened_.push_back(path);
  return {};
}

Status FakeFileLauncher::reveal(const std::string& path) {
  std::lock_guard lock(mu_);
  shown_.push_back(path);
  return {};
}

std::vector<FakeFileLauncher::Start> FakeFileLauncher::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::vector<std::string> FakeFileLauncher::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::string> FakeFileLauncher::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

}  // namespace kestro::platform
