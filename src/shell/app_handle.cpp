/*
 * Holds the application's shared state in one Inner, which the copies of a handle point to; the
 * methods are const because they change that state and not the handle. One mutex guards the two
 * event sinks, another the exit code and its handler. Events and exit requests follow one pattern:
 * copy the target under the lock, release it, then call.
 */
#include "shell/app_handle.h"

#include <mutex>

#include "shell/app_handle_paths.h"
#include "shell/dispatch.h"

namespace kestro::shell {

struct AppHandle::Inner {
  Inner(Runtime& rt, AppHandleOptions opts) : runtime(rt), options(std::move(opts)) {}

  Runtime& runtime;
  const AppHandleOptions options;
  ManagedState state;
  CommandRegistry commands;

  mutable std::mutex sinks_mu;
  std::shared_ptr<EventSink> window;
  std::shared_ptr<EventSink> headless;

  mutable std::mutex exit_mu;
  std::optional<int> exit_code;
  std::function<void(int)> exit_handler;
};

AppHandle::AppHandle(Runtime& runtime, AppHandleOptions options)
    : inner_(std::make_shared<Inner>(runtime, std::move(options))) {}

Runtime& AppHandle::runtime() const { return inner_->runtime; }
ManagedState& AppHandle::state() const { return inner_->state; }
CommandRegistry& AppHandle::commands() const { return inner_->commands; }

Result<std::filesystem::path> AppHandle::app_data_dir() const { return shell::app_data_dir(); }
Result<std::filesystem::path> AppHandle::local_data_dir() const { return shell::local_data_dir(); }
Result<std::filesystem::path> AppHandle::runtime_dir() const { return shell::runtime_dir(); }

Result<std::filesystem::path> AppHandle::resource_dir() const {
  if (inner_->options.resource_dir) return *inner_->options.resource_dir;
  return executable_dir();
}

void AppHandle::emit(std::string_view event, const json::Value& payload) const {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(inner_->sinks_mu);
    sink = inner_->window ? inner_->window : inner_->headless;
  }
  // Delivered outside the lock: a sink may take its time or emit in turn.
  if (sink) sink->emit(event, payload);
}

std::function<void(std::string_view, const json::Value&)> AppHandle::weak_emitter() const {
  return [weak = std::weak_ptr<Inner>(inner_)](std::string_view event, const json::Value& payload) {
    // The pointer gained here keeps the state alive until the event is delivered, even if the last
    // handle goes meanwhile.
    auto inner = weak.lock();
    if (!inner) return;
    std::shared_ptr<EventSink> sink;
    {
      std::lock_guard lock(inner->sinks_mu);
      sink = inner->window ? inner->window : inner->headless;
    }
    if (sink) sink->emit(event, payload);
  };
}

void AppHandle::set_window_sink(std::shared_ptr<EventSink> sink) const {
  // An emit that copied the old sink before this point may still deliver to it after the change.
  std::lock_guard lock(inner_->sinks_mu);
  inner_->window = std::move(sink);
}

void AppHandle::set_headless_sink(std::shared_ptr<EventSink> sink) const {
  std::lock_guard lock(inner_->sinks_mu);
  inner_->headless = std::move(sink);
}

bool AppHandle::has_window() const {
  std::lock_guard lock(inner_->sinks_mu);
  return inner_->window != nullptr;
}

void AppHandle::request_exit(int code) const {
  std::function<void(int)> handler;
  int first = code;
  {
    std::lock_guard lock(inner_->exit_mu);
    // After request_exit(3), a request_exit(5) leaves 3 in place, and the handler runs again with
    // 3.
    if (!inner_->exit_code) inner_->exit_code = code;
    first = *inner_->exit_code;
    handler = inner_->exit_handler;
  }
  // Called outside the lock, so the handler may itself use exit_requested(), which takes the same
  // mutex.
  if (handler) handler(first);
}

std::optional<int> AppHandle::exit_requested() const {
  std::lock_guard lock(inner_->exit_mu);
  return inner_->exit_code;
}

void AppHandle::set_exit_handler(std::function<void(int code)> handler) const {
  std::optional<int> pending;
  {
    std::lock_guard lock(inner_->exit_mu);
    inner_->exit_handler = handler;
    // Storing the handler and reading the code under one lock leaves no gap: a request made at the
    // same time either finds the new handler or has its code picked up here.
    pending = inner_->exit_code;
  }
  if (handler && pending) handler(*pending);
}

}  // namespace kestro::shell
