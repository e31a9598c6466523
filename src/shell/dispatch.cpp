/*
 * Registers command handlers and carries each UI call to the handler of its name. An entry joins
 * the declared arguments to a handler that either returns its reply or gives it later through a
 * Completion. For a known command, dispatch_command moves payload and responder into shared
 * ownership, then runs the call at once or posts it to the runtime. Arguments are checked first,
 * then states, and only then does the handler run. Replies go through one ReplySlot per call, so
 * competing paths cannot answer twice.
 */
#include "shell/dispatch.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"

namespace kestro::shell {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::dispatch";

// Answers one call once, whichever thread gets there first.
class ReplySlot {
 public:
  ReplySlot(std::string_view name, Responder respond) : name_(name), respond_(std::move(respond)) {}

  // Takes the responder out under the lock and calls it after the lock is released, so a slow
  // responder, or one that comes back to this slot, does not block on the mutex. A second caller
  // finds it empty and gets false; its reply is dropped.
  bool answer(Reply reply) {
    Responder respond;
    {
      std::lock_guard lock(mu_);
      respond.swap(respond_);
    }
    if (!respond) return false;
    respond(std::move(reply));
    return true;
  }

  // Turns true once the responder has been taken, which may be before it has finished running.
  bool answered() const {
    std::lock_guard lock(mu_);
    return !respond_;
  }

  std::string_view name() const { return name_; }

 private:
  mutable std::mutex mu_;
  // Only a view, so it is built from the entry's name and not from the invocation, which may be
  // gone before a late answer.
  std::string_view name_;
  Responder respond_;
};

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// For submit_query without its text this gives: invalid args `text` for command `submit_query`:
// command submit_query missing required key text.
std::string invalid_args_text(std::string_view key, std::string_view name, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, detail);
}

std::string missing_key_detail(std::string_view name, std::string_view key) {
  return fmt::format("command {} missing required key {}", name, key);
}

std::string bytes_payload_detail(std::string_view name, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name, key);
}

// Tells the caller only that the command failed; the cause goes to the log.
std::string internal_error_text(std::string_view name) {
  return fmt::format("INTERNAL_ERROR: command {} failed unexpectedly", name);
}

// ---------------------------------------------------------------------------
// Registry

struct CommandRegistry::Entry {
  // A view into the table, or into the registering code's string for a command outside it.
  std::string_view name;
  std::vector<ArgDecl> args;
  bool sync = false;
  // add fills this one and add_async the next, leaving the other empty; the dispatcher decides by
  // testing this one.
  Handler handler;
  AsyncHandler async_handler;
  HandlerOptions options;
};

struct CommandRegistry::Impl {
  // Lookups share it, and insert holds it alone.
  mutable std::shared_mutex mu;
  // Keys view the entries' names, which live in the table or in the
  // registering code's literals.
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> entries;
};

CommandRegistry::CommandRegistry() : impl_(std::make_unique<Impl>()) {}
CommandRegistry::~CommandRegistry() = default;

// All four registration functions end here. The entry is checked before the lock is taken, and a
// refused entry leaves the registry unchanged.
Status CommandRegistry::insert(std::unique_ptr<Entry> entry) {
  if (entry->sync && !entry->handler) {
    return fail(fmt::format("command {} runs on the delivering thread and cannot answer later", entry->name));
  }
  // Checks are looked up by argument during a call, so one for an undeclared key would silently
  // never run; it is refused at registration instead.
  for (const auto& [key, check] : entry->options.checks) {
    bool declared = false;
    for (const auto& arg : entry->args) declared = declared || arg.key == key;
    if (!declared) {
      return fail(fmt::format("command {} has no argument {} to check", entry->name, key));
    }
  }
  std::unique_lock lock(impl_->mu);
  // Copied out first, because entry is moved from in the next statement while the name is still
  // needed as the key and in the error text.
  auto name = entry->name;
  // emplace keeps the existing entry on a duplicate, so the first registration stays in force.
  if (!impl_->entries.emplace(name, std::move(entry)).second) {
    return fail(fmt::format("command {} is already registered", name));
  }
  return ok();
}

namespace {
std::unique_ptr<CommandRegistry::Entry> make_entry(std::string_view name, std::vector<ArgDecl> args, bool sync,
                                                   HandlerOptions options, Handler handler,
                                                   AsyncHandler async_handler) {
  auto entry = std::make_unique<CommandRegistry::Entry>();
  entry->name = name;
  entry->args = std::move(args);
  entry->sync = sync;
  entry->handler = std::move(handler);
  entry->async_handler = std::move(async_handler);
  entry->options = std::move(options);
  return entry;
}

// Keys and threading come from the table row. The entry also takes the row's own name, so the
// caller's string need not outlive the registration.
std::unique_ptr<CommandRegistry::Entry> table_entry(std::string_view name, HandlerOptions options, Handler handler,
                                                    AsyncHandler async_handler) {
  const CommandDecl* command = find_command(name);
  if (command == nullptr) return nullptr;
  return make_entry(command->name, {command->args.begin(), command->args.end()}, command->sync, std::move(options),
                    std::move(handler), std::move(async_handler));
}

// The entry keeps a view of the given name, which must therefore live as long as the registry, as
// a literal does.
std::unique_ptr<CommandRegistry::Entry> extra_entry(CommandDef def, HandlerOptions options, Handler handler,
                                                    AsyncHandler async_handler) {
  return make_entry(def.name, std::move(def.args), def.sync, std::move(options), std::move(handler),
                    std::move(async_handler));
}
}  // namespace

Status CommandRegistry::add(std::string_view name, Handler handler, HandlerOptions options) {
  auto entry = table_entry(name, std::move(options), std::move(handler), nullptr);
  if (!entry) return fail(fmt::format("command {} is not in the command table", name));
  return insert(std::move(entry));
}

Status CommandRegistry::add_async(std::string_view name, AsyncHandler handler, HandlerOptions options) {
  auto entry = table_entry(name, std::move(options), nullptr, std::move(handler));
  if (!entry) return fail(fmt::format("command {} is not in the command table", name));
  return insert(std::move(entry));
}

// For commands outside the table. Names in the table are refused, so a registration cannot replace
// the keys or threading declared there.
Status CommandRegistry::add(CommandDef def, Handler handler, HandlerOptions options) {
  if (find_command(def.name)) {
    return fail(fmt::format("command {} is in the command table; register it by name", def.name));
  }
  return insert(extra_entry(std::move(def), std::move(options), std::move(handler), nullptr));
}

Status CommandRegistry::add_async(CommandDef def, AsyncHandler handler, HandlerOptions options) {
  if (find_command(def.name)) {
    return fail(fmt::format("command {} is in the command table; register it by name", def.name));
  }
  return insert(extra_entry(std::move(def), std::move(options), nullptr, std::move(handler)));
}

// The pointer is used after the lock is released. That holds because entries are allocated
// separately, so a rehash does not move them, and nothing here removes or replaces one.
const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->entries.find(name);
  return it == impl_->entries.end() ? nullptr : it->second.get();
}

bool CommandRegistry::contains(std::string_view name) const { return find(name) != nullptr; }

// An unknown command and an undeclared state both give false.
bool CommandRegistry::declares_state(std::string_view name, std::type_index type) const {
  const Entry* entry = find(name);
  if (entry == nullptr) return false;
  return std::any_of(entry->options.states.begin(), entry->options.states.end(),
                     [&](const StateParam& p) { return p.type == type; });
}

std::size_t CommandRegistry::size() const {
  std::shared_lock lock(impl_->mu);
  return impl_->entries.size();
}

// ---------------------------------------------------------------------------
// Call

const json::Value* CommandCall::arg(std::string_view key) const {
  for (const auto& [k, v] : args_) {
    if (k == key) return v;
  }
  throw_logic(key, "not an argument of this command");
}

const json::Value& CommandCall::required(std::string_view key) const {
  const json::Value* v = arg(key);
  if (v == nullptr) throw_logic(key, "read as required but absent");
  return *v;
}

void CommandCall::throw_logic(std::string_view key, std::string_view what) const {
  throw std::logic_error(fmt::format("command {} argument {}: {}", name_, key, what));
}

// The declared states were filled in before the handler started, so a miss here means the
// handler's registration did not list the type.
std::shared_ptr<void> CommandCall::find_state(std::type_index type) const {
  for (const auto& [t, state] : states_) {
    if (t == type) return state;
  }
  throw std::logic_error(fmt::format("command {} did not declare state {}", name_, type.name()));
}

// The kind was checked before the handler ran, so a throw here means the handler reads the key as
// something other than its declaration.
std::string CommandCall::text(std::string_view key) const {
  const auto* s = required(key).if_string();
  if (s == nullptr) throw_logic(key, "not a text");
  return *s;
}

// Only absence gives nullopt; a present value of another kind still throws.
std::optional<std::string> CommandCall::optional_text(std::string_view key) const {
  if (arg(key) == nullptr) return std::nullopt;
  return text(key);
}

bool CommandCall::boolean(std::string_view key) const {
  const auto* b = required(key).if_bool();
  if (b == nullptr) throw_logic(key, "not a boolean");
  return *b;
}

std::optional<bool> CommandCall::optional_boolean(std::string_view key) const {
  if (arg(key) == nullptr) return std::nullopt;
  return boolean(key);
}

// Also fits arguments declared kU32 or kU16, since their largest value, 4294967295, lies within 64
// signed bits.
std::int64_t CommandCall::integer(std::string_view key) const {
  auto v = required(key).as_i64();
  if (!v) throw_logic(key, "not an integer");
  return *v;
}

std::optional<std::int64_t> CommandCall::optional_integer(std::string_view key) const {
  if (arg(key) == nullptr) return std::nullopt;
  return integer(key);
}

// Integers are accepted too, but beyond 2^53 a double cannot hold each of them exactly.
double CommandCall::number(std::string_view key) const {
  const auto* n = required(key).if_number();
  if (n == nullptr) throw_logic(key, "not a number");
  return n->as_f64();
}

std::optional<double> CommandCall::optional_number(std::string_view key) const {
  if (arg(key) == nullptr) return std::nullopt;
  return number(key);
}

// ---------------------------------------------------------------------------
// Completion

struct Completion::State {
  State(std::shared_ptr<ReplySlot> s) : slot(std::move(s)) {}
  // Runs when the last holder of the completion lets go. If nobody has answered by then, the
  // caller gets the internal error instead of waiting forever.
  ~State() {
    if (slot->answered()) return;
    log::error(kLogTarget, "[dispatch] command {} ended without an answer", slot->name());
    slot->answer(fail(internal_error_text(slot->name())));
  }
  std::shared_ptr<ReplySlot> slot;
};

// The result of answer is ignored on purpose: calls after the first have no effect.
void Completion::operator()(Reply reply) const { state_->slot->answer(std::move(reply)); }

// ---------------------------------------------------------------------------
// Dispatch

namespace {

template <class T>
std::string reader_detail(const json::Value& v) {
  auto read = json::from_value<T>(v);
  return read ? std::string() : std::move(read).error().message;
}

// True for an empty array, false for anything that is not an array.
bool all_of_kind(const json::Value& v, json::Value::Kind kind) {
  const auto* array = v.if_array();
  if (array == nullptr) return false;
  for (const auto& e : *array) {
    if (e.kind() != kind) return false;
  }
  return true;
}

// Empty when `v` is of the kind; otherwise the JSON reader's text for it. The
// common cases are checked directly so that large valid arguments are not
// written out and read again.
std::string kind_detail(ArgKind kind, const json::Value& v) {
  using Kind = json::Value::Kind;
  // The unsigned kinds need both tests: as_u64 must yield a value and the limit must hold, so for
  // kU16 65535 passes and 65536 gets the reader's text.
  switch (kind) {
    case ArgKind::kText:
      return v.is_string() ? "" : reader_detail<std::string>(v);
    case ArgKind::kBool:
      return v.is_bool() ? "" : reader_detail<bool>(v);
    case ArgKind::kInteger:
      return v.as_i64() ? "" : reader_detail<std::int64_t>(v);
    case ArgKind::kU32:
      return v.as_u64() && *v.as_u64() <= std::numeric_limits<std::uint32_t>::max() ? ""
                                                                                    : reader_detail<std::uint32_t>(v);
    case ArgKind::kU16:
      return v.as_u64() && *v.as_u64() <= std::numeric_limits<std::uint16_t>::max() ? ""
                                                                                    : reader_detail<std::uint16_t>(v);
    case ArgKind::kNumber:
      return v.is_number() ? "" : reader_detail<double>(v);
    case ArgKind::kNumberList:
      return all_of_kind(v, Kind::kNumber) ? "" : reader_detail<std::vector<double>>(v);
    case ArgKind::kRecordList:
      return all_of_kind(v, Kind::kObject) ? "" : reader_detail<std::vector<json::Object>>(v);
    case ArgKind::kObject:
      return v.is_object() ? "" : reader_detail<json::Object>(v);
    case ArgKind::kBackupTarget:
      // Its members are the backup feature's to check (through a registered
      // check); here only a value must be present.
      return v.is_null() ? json::text::invalid_type(json::describe(v), "a backup target") : "";
    case ArgKind::kAny:
      return "";
  }
  return "";
}

}  // namespace

struct DispatchAccess {
  // The failure text of the first parameter that cannot be extracted, in
  // declaration order, or nothing when `call` now holds every parameter.
  static std::optional<std::string> extract(const CommandRegistry::Entry& entry, const Payload& payload,
                                            CommandCall& call) {
    // Null for a bytes payload. A command with any declared argument, even an optional one, then
    // fails on its first.
    const json::Value* object = std::get_if<json::Value>(&payload);
    for (const ArgDecl& arg : entry.args) {
      if (object == nullptr) {
        return invalid_args_text(arg.key, entry.name, bytes_payload_detail(entry.name, arg.key));
      }
      const json::Value* value = object->find(arg.key);
      // Null stands for absence only where the argument is optional; a required null goes on to
      // the kind check, which decides.
      if (value == nullptr || (arg.optional && value->is_null())) {
        if (!arg.optional) {
          return invalid_args_text(arg.key, entry.name, missing_key_detail(entry.name, arg.key));
        }
        // Recorded as null rather than left out, so that CommandCall::arg can tell "not given"
        // from "not declared".
        call.args_.emplace_back(arg.key, nullptr);
        continue;
      }
      std::string detail = kind_detail(arg.kind, *value);
      // Registered checks see only values of the right kind, run in registration order and stop at
      // the first failure. An empty detail counts as a pass, so a check that refuses must supply a
      // text.
      for (const auto& [key, check] : entry.options.checks) {
        if (!detail.empty()) break;
        if (key != arg.key) continue;
        auto checked = check(*value);
        if (!checked) detail = checked.error().message;
      }
      if (!detail.empty()) return invalid_args_text(arg.key, entry.name, detail);
      // Stores the address of the value inside the payload, not a copy; it is good only while the
      // payload lives.
      call.args_.emplace_back(arg.key, value);
    }
    // States come after the arguments, so a call with both problems reports the argument. The
    // shared pointer keeps each state alive for the length of the call.
    for (const StateParam& param : entry.options.states) {
      auto state = call.app_.state().find(param.type);
      if (!state) return state_not_managed_text(param.key, entry.name);
      call.states_.emplace_back(param.type, std::move(state));
    }
    return std::nullopt;
  }

  // Runs on the delivering thread for sync commands and on a runtime thread otherwise. The handler
  // starts only when extraction has found every declared argument and state in order.
  static void run(const AppHandle& app, const CommandRegistry::Entry& entry, std::shared_ptr<json::Value> payload_json,
                  const Payload& payload, const std::shared_ptr<ReplySlot>& slot) {
    CommandCall call(entry.name, app);
    // Gives the call a share in the payload, which its argument pointers need once an async
    // handler has moved the call away and this function has returned.
    call.payload_ = payload_json;
    if (auto failure = extract(entry, payload, call)) {
      slot->answer(fail(std::move(*failure)));
      return;
    }
    try {
      if (entry.handler) {
        slot->answer(entry.handler(call));
      } else {
        // The completion is the only tie to a later answer: if the handler drops it unused, its
        // state answers with the internal error.
        entry.async_handler(std::move(call), Completion(std::make_shared<Completion::State>(slot)));
      }
    } catch (...) {
      // An async handler that throws may already have answered, or its completion may have done so
      // while unwinding; the slot then ignores the reply below. Exceptions raised later, in work
      // the handler passed on, do not arrive here.
      log::error(kLogTarget, "[dispatch] command {} threw: {}", entry.name,
                 exception_text(std::current_exception(), "an exception that is not a std::exception"));
      slot->answer(fail(internal_error_text(entry.name)));
    }
  }
};

// False means no such command, and the invocation is then untouched: the lookup comes before
// anything is moved out of it. True means the call was taken over, even when its answer is a
// failure.
bool dispatch_command(const AppHandle& app, Invocation&& invocation) {
  const CommandRegistry::Entry* entry = app.commands().find(invocation.name);
  if (entry == nullptr) return false;

  auto slot = std::make_shared<ReplySlot>(entry->name, std::move(invocation.respond));
  // The payload moves to the heap once; the call's argument views point
  // into it for as long as the call lives.
  auto payload = std::make_shared<Payload>(std::move(invocation.payload));
  // Shares ownership of the whole payload while pointing at the JSON value inside it. For a bytes
  // payload the pointer is null.
  std::shared_ptr<json::Value> payload_json(payload, std::get_if<json::Value>(payload.get()));

  if (entry->sync) {
    DispatchAccess::run(app, *entry, payload_json, *payload, slot);
    return true;
  }
  // Holds its own copies of the handle and the shared pointers, since the task may run after this
  // function has returned. The entry is a plain pointer and relies on the registry keeping its
  // entries.
  auto task = [app, entry, payload, payload_json, slot] {
    DispatchAccess::run(app, *entry, payload_json, *payload, slot);
  };
  bool posted =
      entry->options.blocking ? app.runtime().post_blocking(std::move(task)) : app.runtime().post(std::move(task));
  // A refused task never runs, and the slot does not answer by itself when destroyed, so the
  // caller must be told here.
  if (!posted) slot->answer(fail(kRuntimeStopped));
  return true;
}

void deliver_command(const AppHandle& app, Invocation invocation) {
  // dispatch_command leaves an unknown command's invocation as it was.
  if (dispatch_command(app, std::move(invocation))) return;
  // Reading the invocation after std::move is sound because the cast alone moves nothing. The
  // responder may be empty, and calling an empty one would throw.
  if (invocation.respond) invocation.respond(fail(command_not_found_text(invocation.name)));
}

}  // namespace kestro::shell
