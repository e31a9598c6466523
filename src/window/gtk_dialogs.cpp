/*
 * Shows GTK file choosers and message boxes and hands the user's answer to a callback. Each
 * request is posted to the main thread with its options and callback moved into the task, which
 * looks up the parent window and builds the dialog there. open and save both end in run_chooser,
 * while message wires up its own dialog. While a dialog is up, its signal connection owns the
 * callback, so the response handlers take the callback out first, then release the dialog, and
 * call it last.
 */
#include "window/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/app_handle.h"
#include "window/window.h"

namespace kestro::window {

using platform::Dialogs;
using platform::FileFilter;
using platform::MessageDialogOptions;
using platform::MessageKind;
using platform::OpenDialogOptions;
using platform::PathChosen;
using platform::PathsChosen;
using platform::SaveDialogOptions;
namespace {

constexpr const char* kOpenFolderTitle = "Choose a folder";
constexpr const char* kOpenFileTitle = "Choose a file";
constexpr const char* kSaveTitle = "Save as";

// Moves `done` to the heap and ties its life to the connection: GLib runs the deleter when the
// closure goes away, at the latest with the instance. The handler is not disconnected after the
// first signal; running once is up to the handlers, which empty the stored callback. They cast the
// pointer back, so Done must be exactly the type they name.
template <class Done>
void connect_once(gpointer instance, const char* signal, GCallback callback, Done done) {
  g_signal_connect_data(
      instance, signal, callback, new Done(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags{});
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without a dot: "png" becomes the pattern "*.png".
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Starts in `path` when it is a folder, or in its folder with it selected.
void start_at(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // "/data/report.txt" splits into "/data" and "report.txt". The folder is used even when the file
  // itself does not exist yet. Both strings are newly allocated and are freed at the end.
  gchar* folder = g_path_get_dirname(path.c_str());
  gchar* name = g_path_get_basename(path.c_str());
  if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
  // A save dialog can propose a name that does not exist yet, whereas an open dialog can only
  // select a file that is there.
  if (saving) {
    gtk_file_chooser_set_current_name(chooser, name);
  } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
  g_free(folder);
  g_free(name);
}

// GTK passes ownership of the list and of each name in it, so each string is freed once copied and
// the list cells afterwards.
std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next) {
    out.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return out;
}

using ChooserDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Shows the chooser; `done` once with the chosen files, or nothing.
void run_chooser(GtkFileChooserNative* native, ChooserDone done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  connect_once(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                 auto& finish = *static_cast<ChooserDone*>(data);
                 std::optional<std::vector<std::string>> files;
                 // The names must be read while the dialog still exists. Any response other than
                 // accept, such as cancelling or closing, leaves `files` empty.
                 if (response == GTK_RESPONSE_ACCEPT) files = chosen_files(GTK_FILE_CHOOSER(dialog));
                 ChooserDone call = std::move(finish);
                 finish = [](std::optional<std::vector<std::string>>) {};
                 g_object_unref(dialog);  // frees `data` too
                 call(std::move(files));
               }),
               std::move(done));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class GtkDialogs final : public Dialogs {
 public:
  void open(OpenDialogOptions o, PathsChosen done) override {
    // `mutable` lets the body move `done` onwards; the captures would otherwise be const.
    post_to_main_thread([o = std::move(o), done = std::move(done)]() mutable {
      const GtkFileChooserAction action =
          o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      const std::string title = !o.title.empty() ? o.title : o.directory ? kOpenFolderTitle : kOpenFileTitle;
      // The null labels select GTK's default button texts. The parent is looked up when the task
      // runs, not when the caller asked.
      GtkFileChooserNative* native =
          gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(find_main_window()), action, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
      gtk_file_chooser_set_select_multiple(chooser, o.multiple ? TRUE : FALSE);
      start_at(chooser, o.default_path, false);
      add_filters(chooser, o.filters);
      run_chooser(native, std::move(done));
    });
  }

  void save(SaveDialogOptions o, PathChosen done) override {
    post_to_main_thread([o = std::move(o), done = std::move(done)]() mutable {
      const std::string title = !o.title.empty() ? o.title : kSaveTitle;
      GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(find_main_window()),
                                                                 GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      start_at(chooser, o.default_path, true);
      add_filters(chooser, o.filters);
      // run_chooser reports a list, but saving wants one path: the first is taken, and an accepted
      // but empty list counts as cancelled.
      run_chooser(native, [done = std::move(done)](std::optional<std::vector<std::string>> files) {
        if (files && !files->empty()) {
          done(std::move(files->front()));
        } else {
          done(std::nullopt);
        }
      });
    });
  }

  void message(MessageDialogOptions o, std::function<void()> done) override {
    post_to_main_thread([o = std::move(o), done = std::move(done)]() mutable {
      const GtkMessageType type = o.kind == MessageKind::kError     ? GTK_MESSAGE_ERROR
                                  : o.kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING
                                                                    : GTK_MESSAGE_INFO;
      // The message goes in as an argument to "%s", so percent signs in it are shown and not read
      // as format directives. No stock buttons are requested because the only one is added next.
      GtkWidget* dialog =
          gtk_message_dialog_new(GTK_WINDOW(find_main_window()),
                                 static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                 GTK_BUTTONS_NONE, "%s", o.message.c_str());
      // The underscore marks the keyboard mnemonic, and a caller's own label is read the same way.
      gtk_dialog_add_button(GTK_DIALOG(dialog), o.ok_label.empty() ? "_OK" : o.ok_label.c_str(), GTK_RESPONSE_OK);
      if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
      using MessageDone = std::function<void()>;
      // The response code is ignored: pressing the button and closing the window both count as
      // done. The order is the same as in run_chooser, with a check at the end because the caller
      // may have passed an empty function.
      connect_once(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     MessageDone call = std::move(*static_cast<MessageDone*>(data));
                     *static_cast<MessageDone*>(data) = [] {};
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (call) call();
                   }),
                   std::move(done));
      gtk_widget_show(dialog);
    });
  }
};

}  // namespace

_GtkWindow* find_main_window() {
  // The list belongs to the caller but the windows in it do not, so only the list is freed and the
  // returned pointer is borrowed. A window without a role is skipped, and the first match ends the
  // loop.
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    GtkWindow* win = GTK_WINDOW(w->data);
    const char* role = gtk_window_get_role(win);
    if (role != nullptr && std::string_view(role) == shell::kMainWindowLabel) found = win;
  }
  g_list_free(windows);
  return found;
}

std::shared_ptr<Dialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace kestro::window
