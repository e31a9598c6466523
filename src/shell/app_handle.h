// The application handle: what every feature receives to reach the rest of
// the program. It resolves the program's folders, emits events, reaches the
// managed state and the command registry, and runs tasks on the runtime.
//
// Copies are cheap and share one application; any thread may use them. The
// runtime must outlive every copy.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "base/runtime.h"
#include "shell/events.h"
#include "shell/managed_state.h"

namespace kestro::shell {

class CommandRegistry;

// The label of the program's one window.
inline constexpr std::string_view kMainWindowLabel = "main";

struct AppHandleOptions {
  // The folder that holds the program's resources; the executable's folder
  // when unset (tests point it at a fixture folder).
  std::optional<std::filesystem::path> resource_dir;
};

class AppHandle {
 public:
  explicit AppHandle(Runtime& runtime, AppHandleOptions options = {});

  Runtime& runtime() const;
  ManagedState& state() const;
  CommandRegistry& commands() const;

  // Folders (see app_handle_paths.h); read from the environment at each call.
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> local_data_dir() const;
  Result<std::filesystem::path> resource_dir() const;
  // Created and checked private on each call.
  Result<std::filesystem::path> runtime_dir() const;

  // Sends an event to the window "main", or to the headless sink while there
  // is no window; with neither, the event is dropped.
  void emit(std::string_view event, const json::Value& payload) const;
  // emit() through a weak reference, for a component the managed state owns
  // (holding the handle itself would keep the state alive forever); after
  // the program has gone the event is dropped.
  std::function<void(std::string_view, const json::Value&)> weak_emitter() const;

  // The window installs its sink when it opens and clears it (null) when it
  // closes; the headless channel installs its own.
  void set_window_sink(std::shared_ptr<EventSink> sink) const;
  void set_headless_sink(std::shared_ptr<EventSink> sink) const;
  bool has_window() const;

  // Asks the program to end with `code`: returns at once; the mode that owns
  // the program (serve, the window, an in-process invoke) then runs its exit
  // path and ends with that code. The first request's code holds.
  void request_exit(int code) const;
  // The code of the first exit request, if any was made.
  std::optional<int> exit_requested() const;
  // The mode's reaction to a request, run on the requesting thread; a
  // request made before the handler is set reaches it when it is set.
  void set_exit_handler(std::function<void(int code)> handler) const;

  friend bool operator==(const AppHandle& a, const AppHandle& b) { return a.inner_ == b.inner_; }

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace kestro::shell
