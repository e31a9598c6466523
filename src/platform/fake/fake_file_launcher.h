// A file launcher for tests: records every start, open and ShowItems call
// and answers as the test scripts it, at once, on the calling thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_launcher.h"

namespace kestro::platform {

class FakeFileLauncher final : public FileLauncher {
 public:
  struct Start {
    std::string executable;
    std::vector<std::string> args;
    friend bool operator==(const Start&, const Start&) = default;
  };

  // The executable registered for an extension (none by default).
  void register_app(std::string extension, std::string executable);
  // Every later start fails with `text` (empty: succeeds again).
  void fail_starts(std::string text);

  std::optional<std::string> default_app_executable(std::string_view extension) override;
  Status start(const std::string& executable, const std::vector<std::string>& args) override;
  Status open(const std::string& path) override;
  Status reveal(const std::string& path) override;

  std::vector<Start> starts() const;
  std::vector<std::string> opened() const;
  std::vector<std::string> shown() const;  // ShowItems calls

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> apps_;
  std::string start_failure_;
  std::vector<Start> starts_;
  std::vector<std::string> opened_;
  std::vector<std::string> shown_;
};

}  // namespace kestro::platform
