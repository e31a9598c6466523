// The desktop's file and message dialogs, for the front end's dialog plugin
// and for the core (the vault's folder picker). The Linux implementation
// shows GTK's native chooser above the window "main"; tests use
// fake/fake_dialogs.h.
//
// Any thread may ask; the dialog itself runs on the window's main thread,
// and `done` is called there exactly once (with nothing when the user
// cancels or no dialog can be shown).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestro::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "pdf", "txt"
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;  // choose folders instead of files
  bool multiple = false;
  std::string default_path;  // a folder to start in, or a file to preselect
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { kInfo, kWarning, kError };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::kInfo;
  std::string ok_label;  // empty: the toolkit's own "OK"
};

using PathsChosen = std::function<void(std::optional<std::vector<std::string>>)>;
using PathChosen = std::function<void(std::optional<std::string>)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void open(OpenDialogOptions options, PathsChosen done) = 0;
  virtual void save(SaveDialogOptions options, PathChosen done) = 0;
  // `done` once the user has dismissed the message.
  virtual void message(MessageDialogOptions options, std::function<void()> done) = 0;
};

// One folder chosen by the user, or nothing. The chooser opens in the
// user's home folder ($HOME), where a typed path also resolves; without a
// home it opens where the dialog service chooses.
void pick_folder(Dialogs& dialogs, std::string title, PathChosen done);

}  // namespace kestro::platform
