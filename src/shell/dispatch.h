// The command dispatcher: every call from the front end names a command and
// carries one JSON object of named arguments. The dispatcher finds the
// command's handler, checks and extracts the arguments the command declares,
// runs the handler (at once on the delivering thread for synchronous
// commands, otherwise as a task on the runtime) and answers the call exactly
// once, with a JSON value or an error text.
//
// Feature modules register their handlers with the registry of the
// application handle when they are built:
//
//   app.commands().add("vault_search", [](const CommandCall& call) -> Reply {
//     auto& pool = call.state<DbPool>();
//     KESTRO_TRY(auto hits, search(pool, call.text("query")));
//     return json::to_value(hits);
//   }, HandlerOptions().state<DbPool>("pool"));
//
// A command of the table without a registered handler is unknown: it is
// answered "Command {name} not found", as is any name outside the table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/commands_table.h"

namespace kestro::shell {

// A payload that is raw bytes instead of a JSON value.
struct RawBytes {
  std::string data;
};
using Payload = std::variant<json::Value, RawBytes>;

// The outcome of a call: a JSON value, or the error text the caller sees.
using Reply = Result<json::Value>;
using Responder = std::function<void(Reply)>;

// One call as the transport hands it over. `respond` is called exactly once,
// on whichever thread answers.
struct Invocation {
  std::string name;
  Payload payload;
  Responder respond;
};

// The failure texts of the dispatcher and the transport.
std::string command_not_found_text(std::string_view name);
std::string invalid_args_text(std::string_view key, std::string_view name, std::string_view detail);
std::string missing_key_detail(std::string_view name, std::string_view key);
std::string bytes_payload_detail(std::string_view name, std::string_view key);
// The answer of a handler that threw or dropped its completion.
std::string internal_error_text(std::string_view name);

// What a handler receives: its checked arguments, its managed states and the
// application handle. A JSON argument is read through the accessor of its
// kind; asking for a key the command does not declare, or for the wrong
// kind, throws std::logic_error (a fault in the handler, answered as an
// internal error).
class CommandCall {
 public:
  std::string_view name() const { return name_; }
  const AppHandle& app() const { return app_; }

  // The argument's value; null for an optional argument that was absent or null.
  const json::Value* arg(std::string_view key) const;

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  // Integers of every range (the table's ranges all fit).
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> optional_integer(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> optional_number(std::string_view key) const;
  // A structured argument read as the feature's own type.
  template <class T>
  T read(std::string_view key) const {
    auto value = json::from_value<T>(required(key));
    if (!value) throw_logic(key, value.error().message);
    return std::move(*value);
  }

  // A managed state the handler declared.
  template <class T>
  T& state() const {
    return *shared_state<T>();
  }
  template <class T>
  std::shared_ptr<T> shared_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

 private:
  friend struct DispatchAccess;
  CommandCall(std::string_view name, AppHandle app) : name_(name), app_(std::move(app)) {}
  const json::Value& required(std::string_view key) const;
  std::shared_ptr<void> find_state(std::type_index type) const;
  [[noreturn]] void throw_logic(std::string_view key, std::string_view what) const;

  std::string_view name_;
  AppHandle app_;
  std::shared_ptr<const json::Value> payload_;
  std::vector<std::pair<std::string_view, const json::Value*>> args_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
};

// Answers an asynchronous handler's call. Copies share one answer: the first
// call answers, later ones are ignored. If every copy is dropped unanswered,
// the call is answered with the internal-error text and the fault is logged.
class Completion {
 public:
  void operator()(Reply reply) const;
  struct State;
  explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// A handler that answers by returning.
using Handler = std::function<Reply(const CommandCall&)>;
// A handler that answers later through its completion (task commands only).
using AsyncHandler = std::function<void(CommandCall, Completion)>;

// A managed-state parameter: the dispatcher looks the state up before the
// handler runs and fails the call when it is not registered.
struct StateParam {
  std::string_view key;
  std::type_index type;
};
template <class T>
StateParam state_param(std::string_view key) {
  return {key, std::type_index(typeid(T))};
}

// A reader for a structured argument whose shape the feature defines; its
// error text becomes the "invalid args" detail.
using ArgCheck = std::function<Status(const json::Value&)>;
template <class T>
ArgCheck check_as() {
  return [](const json::Value& v) -> Status {
    auto read = json::from_value<T>(v);
    if (!read) return fail(std::move(read).error());
    return ok();
  };
}

// Written as HandlerOptions().state<DbPool>("pool").run_blocking().
struct HandlerOptions {
  // Extracted after the JSON arguments, in this order.
  std::vector<StateParam> states;
  std::vector<std::pair<std::string_view, ArgCheck>> checks;
  // Task commands only: run on the blocking pool instead of a task thread,
  // for handlers that wait on files, the database or the network.
  bool blocking = false;

  template <class T>
  HandlerOptions& state(std::string_view key) {
    states.push_back(state_param<T>(key));
    return *this;
  }
  HandlerOptions& check(std::string_view key, ArgCheck check) {
    checks.emplace_back(key, std::move(check));
    return *this;
  }
  HandlerOptions& run_blocking() {
    blocking = true;
    return *this;
  }
};

// A command that is not in the table, with its own argument list. Its texts
// must outlive the registry (string literals).
struct CommandDef {
  std::string_view name;
  std::vector<ArgDecl> args;
  bool sync = false;
};

// The handlers registered so far. Registration happens at start-up; any
// thread may look up at any time.
class CommandRegistry {
 public:
  CommandRegistry();
  ~CommandRegistry();
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // A command of the table. Fails for a name outside the table, a name
  // registered twice, an asynchronous handler for a synchronous command, or
  // a check for a key the command does not declare.
  Status add(std::string_view name, Handler handler, HandlerOptions options = {});
  Status add_async(std::string_view name, AsyncHandler handler, HandlerOptions options = {});
  // A command beyond the table; a table name is refused here.
  Status add(CommandDef def, Handler handler, HandlerOptions options = {});
  Status add_async(CommandDef def, AsyncHandler handler, HandlerOptions options = {});

  bool contains(std::string_view name) const;
  std::size_t size() const;

  // Whether the command's handler declares a managed state of this type
  // (HandlerOptions::state); false for a name without a handler.
  bool declares_state(std::string_view name, std::type_index type) const;
  template <class T>
  bool declares_state(std::string_view name) const {
    return declares_state(name, std::type_index(typeid(T)));
  }

  struct Entry;
  const Entry* find(std::string_view name) const;

 private:
  Status insert(std::unique_ptr<Entry> entry);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Takes the call when its command has a handler and returns true: the call
// is answered now (synchronous commands, and every argument failure of one)
// or when its task ends. Returns false, leaving `invocation` untouched and
// unanswered, for an unknown command.
bool dispatch_command(const AppHandle& app, Invocation&& invocation);

// What the transport does with every call: dispatch it, and answer an
// unknown command with command_not_found_text.
void deliver_command(const AppHandle& app, Invocation invocation);

}  // namespace kestro::shell
