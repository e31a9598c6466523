// For whole-program tests: a private home (for ServedProgram) whose default
// handler of http and https addresses is a stand-in browser, a shell script
// that runs `script_body` with the address as "$1". The desktop's default
// handler finds it through the home's own application list
// (XDG_DATA_HOME/applications and ~/.config/mimeapps.list). Header only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace kestro::testing {

inline std::shared_ptr<TempDir> home_with_stand_in_browser(const std::string& script_body) {
  namespace fs = std::filesystem;
  auto home = std::make_shared<TempDir>();
  const fs::path script = home->path() / "stand-in-browser.sh";
  write_file(script, "#!/bin/sh\n" + script_body + "\n");
  ::chmod(script.c_str(), 0700);
  fs::create_directories(home->path() / "data" / "applications");
  write_file(home->path() / "data" / "applications" / "kestro-stand-in-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  fs::create_directories(home->path() / ".config");
  write_file(home->path() / ".config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=kestro-stand-in-browser.desktop\n"
             "x-scheme-handler/https=kestro-stand-in-browser.desktop\n");
  return home;
}

}  // namespace kestro::testing
