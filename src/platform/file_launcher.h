// Opens files with the desktop's applications and shows them in its file
// manager. Which files may be handed over is the caller's decision; nothing
// here runs a file itself or goes through a shell.
//
//   open         the application registered for the MIME type of the file
//                name's extension (the content is never looked at), started
//                through GIO with the file as its one argument
//   reveal       the file selected in the file manager through
//                org.freedesktop.FileManager1.ShowItems on the session bus,
//                else its containing folder opened
//   start        an executable with the given arguments, not waited for
//
// Any thread may call; the calls block briefly (a D-Bus call waits at most
// five seconds). Failures are the system's error texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::platform {

inline constexpr const char* kFileManagerBusName = "org.freedesktop.FileManager1";
inline constexpr const char* kFileManagerObjectPath = "/org/freedesktop/FileManager1";

class FileLauncher {
 public:
  virtual ~FileLauncher() = default;
  // The executable (an existing file) of the application registered for the
  // MIME type of files with this extension (without the dot); nothing when
  // none is registered or its executable cannot be found.
  virtual std::optional<std::string> default_app_executable(std::string_view extension) = 0;
  virtual Status start(const std::string& executable, const std::vector<std::string>& args) = 0;
  virtual Status open(const std::string& path) = 0;
  virtual Status reveal(const std::string& path) = 0;
};

std::shared_ptr<FileLauncher> make_desktop_file_launcher();

// The file URL of an absolute path (its bytes percent-encoded where a URL
// needs it); fails for a relative path.
Result<std::string> file_url(std::string_view path);

}  // namespace kestro::platform
