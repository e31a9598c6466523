#include "window/plugin_host.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "shell/app_handle.h"
#include "window/app_context.h"
#include "window/path_commands.h"

namespace kestro::plugins {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::plugins";

using platform::WindowAction;
using platform::WindowFacts;
using shell::Reply;

// A call's arguments; a wrong or missing one throws ArgError, which the
// call answers with the dispatcher's invalid-arguments text.
struct ArgError {
  std::string text;
};

class Args {
 public:
  Args(std::string_view id, const json::Value& v) : id_(id), v_(v) {}

  const json::Value* find(std::string_view key) const {
    const json::Value* value = v_.find(key);
    return value != nullptr && !value->is_null() ? value : nullptr;
  }
  std::string text(std::string_view key) const {
    auto t = optional_text(key);
    if (!t) bad(key, fmt::format("command {} missing required key {}", id_, key));
    return *t;
  }
  std::optional<std::string> optional_text(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) bad(key, "expected a string");
    return *value->if_string();
  }
  bool flag(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) return false;
    if (!value->is_bool()) bad(key, "expected a boolean");
    return *value->if_bool();
  }
  std::vector<std::string> texts(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) bad(key, fmt::format("command {} missing required key {}", id_, key));
    if (!value->is_array()) bad(key, "expected a list of strings");
    std::vector<std::string> out;
    for (const json::Value& item : *value->if_array()) {
      if (!item.is_string()) bad(key, "expected a list of strings");
      out.push_back(*item.if_string());
    }
    return out;
  }
  // The member `key` as arguments of its own (an absent one is empty).
  Args nested(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) return Args(id_, empty());
    if (!value->is_object()) bad(key, "expected an object");
    return Args(id_, *value);
  }

  [[noreturn]] void bad(std::string_view key, std::string_view detail) const {
    throw ArgError{shell::invalid_args_text(key, id_, detail)};
  }

 private:
  static const json::Value& empty() {
    static const json::Value kEmpty = json::Object{};
    return kEmpty;
  }
  std::string_view id_;
  const json::Value& v_;
};

std::vector<platform::FileFilter> read_filters(const Args& options) {
  std::vector<platform::FileFilter> filters;
  const json::Value* list = options.find("filters");
  if (list == nullptr) return filters;
  if (!list->is_array()) options.bad("filters", "expected a list of {name, extensions}");
  for (const json::Value& item : *list->if_array()) {
    if (!item.is_object()) options.bad("filters", "expected a list of {name, extensions}");
    Args filter("filters", item);
    filters.push_back({filter.optional_text("name").value_or(""), filter.texts("extensions")});
  }
  return filters;
}

json::Value size_value(int width, int height) { return json::Object{{"width", width}, {"height", height}}; }
json::Value position_value(int x, int y) { return json::Object{{"x", x}, {"y", y}}; }

// What the window's queries answer, by command.
const std::map<std::string_view, std::function<json::Value(const WindowFacts&)>, std::less<>>& window_queries() {
  static const std::map<std::string_view, std::function<json::Value(const WindowFacts&)>, std::less<>> kQueries = {
      {"is_always_on_top", [](const WindowFacts& f) { return json::Value(f.always_on_top); }},
      {"is_closable", [](const WindowFacts& f) { return json::Value(f.closable); }},
      {"is_decorated", [](const WindowFacts& f) { return json::Value(f.decorated); }},
      {"is_enabled", [](const WindowFacts& f) { return json::Value(f.enabled); }},
      {"is_focused", [](const WindowFacts& f) { return json::Value(f.focused); }},
      {"is_fullscreen", [](const WindowFacts& f) { return json::Value(f.fullscreen); }},
      {"is_maximizable", [](const WindowFacts& f) { return json::Value(f.resizable); }},
      {"is_maximized", [](const WindowFacts& f) { return json::Value(f.maximized); }},
      {"is_minimizable", [](const WindowFacts& f) { return json::Value(f.minimizable); }},
      {"is_minimized", [](const WindowFacts& f) { return json::Value(f.minimized); }},
      {"is_resizable", [](const WindowFacts& f) { return json::Value(f.resizable); }},
      {"is_visible", [](const WindowFacts& f) { return json::Value(f.visible); }},
      {"inner_size", [](const WindowFacts& f) { return size_value(f.inner_width, f.inner_height); }},
      {"outer_size", [](const WindowFacts& f) { return size_value(f.outer_width, f.outer_height); }},
      {"inner_position", [](const WindowFacts& f) { return position_value(f.inner_x, f.inner_y); }},
      {"outer_position", [](const WindowFacts& f) { return position_value(f.outer_x, f.outer_y); }},
      {"scale_factor", [](const WindowFacts& f) { return json::Value(f.scale_factor); }},
      {"title", [](const WindowFacts& f) { return json::Value(f.title); }},
      {"theme", [](const WindowFacts& f) { return json::Value(f.theme); }},
  };
  return kQueries;
}

const std::map<std::string_view, WindowAction, std::less<>>& window_actions() {
  static const std::map<std::string_view, WindowAction, std::less<>> kActions = {
      {"close", WindowAction::kClose}, {"minimize", WindowAction::kMinimize}, {"maximize", WindowAction::kMaximize},
      {"hide", WindowAction::kHide},   {"show", WindowAction::kShow},         {"set_focus", WindowAction::kFocus},
  };
  return kActions;
}

bool is_scheme_char(char c) { return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Only web and mail addresses go to the default handler: a page must not
// open files, run scripts or reach other handlers through it.
constexpr std::string_view kOnlyWebAndMail = "only http, https and mailto addresses can be opened";

Status check_openable(std::string_view uri) {
  for (char c : uri) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(std::string(kOnlyWebAndMail));
  }
  const std::size_t colon = uri.find(':');
  std::string scheme;
  if (colon != std::string_view::npos && colon > 0) {
    for (char c : uri.substr(0, colon)) {
      if (!is_scheme_char(c)) {
        scheme.clear();
        break;
      }
      scheme += ascii::to_lower(c);
    }
  }
  const std::string_view rest = colon == std::string_view::npos ? "" : uri.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (rest.starts_with("//") && rest.size() > 2 && rest[2] != '/') return ok();
  } else if (scheme == "mailto") {
    if (!rest.empty()) return ok();
  }
  return fail(std::string(kOnlyWebAndMail));
}

// ---- the plugin commands, by "<plugin>|<command>" ----

// One granted call on its way to its command.
struct PluginCall {
  std::string_view id;
  const Args& args;
  const PluginServices& services;
  const shell::Responder& respond;
};

// The service a command works through; a command whose service is missing
// answers as if it did not exist on this platform, the window's as a window
// that is not there.
enum class Needs : std::uint8_t { kNothing, kWindow, kDialogs, kNotifier, kLauncher };

struct PluginCommand {
  Needs needs = Needs::kNothing;
  std::function<void(const PluginCall&)> run;
};

using CommandTable = std::map<std::string, PluginCommand, std::less<>>;

bool has_service(const PluginServices& services, Needs needs) {
  switch (needs) {
    case Needs::kNothing:
      return true;
    case Needs::kWindow:
      return services.window != nullptr;
    case Needs::kDialogs:
      return services.dialogs != nullptr;
    case Needs::kNotifier:
      return services.notifier != nullptr;
    case Needs::kLauncher:
      return services.launcher != nullptr;
  }
  return false;
}

// What every command of a plugin checks in its arguments before its own
// code runs, known to the table or not: the window's commands act on the
// main window only.
void check_plugin_arguments(std::string_view plugin, const Args& args) {
  if (plugin == "window") {
    if (auto label = args.optional_text("label"); label && *label != shell::kMainWindowLabel) {
      throw ArgError{fmt::format("window not found: {}", *label)};
    }
  }
}

Reply text_reply(Result<std::string> text) {
  return text ? Reply(json::Value(std::move(*text))) : Reply(fail(text.error().message));
}

void add_window_commands(CommandTable& table) {
  for (const auto& [name, window_action] : window_actions()) {
    table.emplace(fmt::format("window|{}", name),
                  PluginCommand{Needs::kWindow, [action = window_action](const PluginCall& call) {
                                  call.services.window->act(action);
                                  call.respond(json::Value());
                                }});
  }
  for (const auto& [name, window_query] : window_queries()) {
    table.emplace(fmt::format("window|{}", name),
                  PluginCommand{Needs::kWindow, [query = window_query](const PluginCall& call) {
                                  call.respond(query(call.services.window->facts()));
                                }});
  }
  // The window's own title-bar button maximizes only a window that can resize.
  for (const bool only_resizable : {false, true}) {
    table.emplace(only_resizable ? "window|internal_toggle_maximize" : "window|toggle_maximize",
                  PluginCommand{Needs::kWindow, [only_resizable](const PluginCall& call) {
                                  const WindowFacts facts = call.services.window->facts();
                                  if (!only_resizable || facts.resizable) {
                                    call.services.window->act(facts.maximized ? WindowAction::kUnmaximize
                                                                              : WindowAction::kMaximize);
                                  }
                                  call.respond(json::Value());
                                }});
  }
}

// The commands that answer at once from their arguments alone.
void add_immediate_commands(CommandTable& table) {
  using Answer = Reply (*)(const Args&);
  static constexpr std::pair<std::string_view, Answer> kAnswers[] = {
      {"app|name", [](const Args&) -> Reply { return json::Value(app_config::kProductName); }},
      {"app|version", [](const Args&) -> Reply { return json::Value(app_config::kVersionText); }},
      {"app|identifier", [](const Args&) -> Reply { return json::Value(app_config::kIdentifier); }},
      {"path|normalize", [](const Args& a) -> Reply { return json::Value(normalize_path(a.text("path"))); }},
      {"path|join", [](const Args& a) -> Reply { return json::Value(join_paths(a.texts("paths"))); }},
      {"path|resolve",
       [](const Args& a) -> Reply {
         std::vector<std::string> parts{std::filesystem::current_path().string()};
         for (std::string& p : a.texts("paths")) parts.push_back(std::move(p));
         return json::Value(join_paths(parts));
       }},
      {"path|is_absolute", [](const Args& a) -> Reply { return json::Value(is_absolute_path(a.text("path"))); }},
      {"path|dirname", [](const Args& a) { return text_reply(dirname_of(a.text("path"))); }},
      {"path|extname", [](const Args& a) { return text_reply(extname_of(a.text("path"))); }},
      {"path|basename",
       [](const Args& a) {
         const auto ext = a.optional_text("ext");
         return text_reply(basename_of(a.text("path"), ext ? std::optional<std::string_view>(*ext) : std::nullopt));
       }},
      {"notification|is_permission_granted", [](const Args&) -> Reply { return json::Value(true); }},
      {"notification|request_permission", [](const Args&) -> Reply { return json::Value("granted"); }},
      {"notification|permission_state", [](const Args&) -> Reply { return json::Value("granted"); }},
  };
  for (const auto& [name, answer] : kAnswers) {
    table.emplace(
        name, PluginCommand{Needs::kNothing, [answer](const PluginCall& call) { call.respond(answer(call.args)); }});
  }
}

void open_dialog(const PluginCall& call) {
  const Args options = call.args.nested("options");
  platform::OpenDialogOptions o;
  o.title = options.optional_text("title").value_or("");
  o.directory = options.flag("directory");
  o.multiple = options.flag("multiple");
  o.default_path = options.optional_text("defaultPath").value_or("");
  o.filters = read_filters(options);
  const bool multiple = o.multiple;
  call.services.dialogs->open(std::move(o),
                              [respond = call.respond, multiple](std::optional<std::vector<std::string>> paths) {
                                if (!paths || paths->empty()) return respond(json::Value());
                                if (!multiple) return respond(json::Value(paths->front()));
                                json::Array list;
                                for (std::string& p : *paths) list.emplace_back(std::move(p));
                                respond(json::Value(std::move(list)));
                              });
}

void save_dialog(const PluginCall& call) {
  const Args options = call.args.nested("options");
  platform::SaveDialogOptions o;
  o.title = options.optional_text("title").value_or("");
  o.default_path = options.optional_text("defaultPath").value_or("");
  o.filters = read_filters(options);
  call.services.dialogs->save(std::move(o), [respond = call.respond](std::optional<std::string> path) {
    respond(path ? json::Value(std::move(*path)) : json::Value());
  });
}

void message_dialog(const PluginCall& call) {
  const Args& args = call.args;
  // Like the other dialogs it takes its options as an object, though it reads none.
  (void)args.nested("options");
  platform::MessageDialogOptions o;
  o.message = args.text("message");
  o.title = args.optional_text("title").value_or("");
  const std::string kind = args.optional_text("kind").value_or("info");
  if (kind == "warning") {
    o.kind = platform::MessageKind::kWarning;
  } else if (kind == "error") {
    o.kind = platform::MessageKind::kError;
  } else if (kind != "info") {
    args.bad("kind", "expected \"info\", \"warning\" or \"error\"");
  }
  o.ok_label = args.optional_text("okButtonLabel").value_or("");
  call.services.dialogs->message(std::move(o), [respond = call.respond] { respond(json::Value()); });
}

void notify(const PluginCall& call) {
  const Args options = call.args.nested("options");
  platform::Notification n{options.text("title"), options.optional_text("body").value_or(""),
                           options.optional_text("icon").value_or("")};
  call.services.notifier->notify(std::move(n), [respond = call.respond](Status s) {
    respond(s ? Reply(json::Value()) : Reply(fail(s.error().message)));
  });
}

void refuse_start(const PluginCall& call) {
  log::warn(kLogTarget, "[shell] refused {}: the front end cannot start programs", call.id);
  call.respond(fail(start_refused_text(call.id)));
}

void open_address(const PluginCall& call) {
  const std::string uri = call.args.text("path");
  if (call.args.find("with") != nullptr) {
    return call.respond(fail("an address is opened only with the desktop's default handler"));
  }
  if (Status allowed = check_openable(uri); !allowed) return call.respond(fail(allowed.error().message));
  if (Status opened = call.services.launcher->open(uri); !opened) return call.respond(fail(opened.error().message));
  call.respond(json::Value());
}

void add_service_commands(CommandTable& table) {
  table.emplace("dialog|open", PluginCommand{Needs::kDialogs, open_dialog});
  table.emplace("dialog|save", PluginCommand{Needs::kDialogs, save_dialog});
  table.emplace("dialog|message", PluginCommand{Needs::kDialogs, message_dialog});
  table.emplace("notification|notify", PluginCommand{Needs::kNotifier, notify});
  table.emplace("notification|show", PluginCommand{Needs::kNotifier, notify});
  table.emplace("shell|execute", PluginCommand{Needs::kNothing, refuse_start});
  table.emplace("shell|spawn", PluginCommand{Needs::kNothing, refuse_start});
  table.emplace("shell|open", PluginCommand{Needs::kLauncher, open_address});
}

// Every plugin command this platform provides; any other granted command
// answers not_available_text.
const CommandTable& plugin_commands() {
  static const CommandTable kCommands = [] {
    CommandTable table;
    add_window_commands(table);
    add_immediate_commands(table);
    add_service_commands(table);
    return table;
  }();
  return kCommands;
}

}  // namespace

std::string not_available_text(std::string_view identifier) {
  return fmt::format("Command {} is not available on this platform", identifier);
}

std::string start_refused_text(std::string_view identifier) {
  return fmt::format("Command {} refused: the front end cannot start programs", identifier);
}

PluginHost::PluginHost(const app_config::AccessTable& table, PluginServices services)
    : table_(table), services_(std::move(services)) {}

void PluginHost::deliver(const shell::AppHandle& app, const app_config::Caller& caller,
                         shell::Invocation invocation) const {
  if (!app_config::is_plugin_command(invocation.name)) {
    shell::deliver_command(app, std::move(invocation));
    return;
  }
  auto granted = app_config::check_grant(table_, invocation.name, caller);
  if (!granted) {
    log::warn(kLogTarget, "[acl] refused {} from window {}", invocation.name, caller.window);
    invocation.respond(fail(granted.error().message));
    return;
  }
  static const json::Value kNoArgs = json::Object{};
  const json::Value* args = std::get_if<json::Value>(&invocation.payload);
  run(invocation.name, args != nullptr ? *args : kNoArgs, std::move(invocation.respond));
}

void PluginHost::run(std::string_view id, const json::Value& raw, shell::Responder respond) const {
  const std::string_view rest = id.substr(app_config::kPluginPrefix.size());
  const std::string_view plugin = rest.substr(0, rest.find('|'));
  static const json::Value kNoArgs = json::Object{};
  const Args args(id, raw.is_null() ? kNoArgs : raw);
  if (!raw.is_null() && !raw.is_object()) {
    respond(fail(shell::invalid_args_text("", id, "the arguments must be an object")));
    return;
  }
  try {
    check_plugin_arguments(plugin, args);
    const auto command = plugin_commands().find(rest);
    if (command == plugin_commands().end()) return respond(fail(not_available_text(id)));
    if (!has_service(services_, command->second.needs)) {
      return respond(fail(command->second.needs == Needs::kWindow ? std::string("window not found: main")
                                                                  : not_available_text(id)));
    }
    command->second.run(PluginCall{id, args, services_, respond});
  } catch (const ArgError& e) {
    respond(fail(e.text));
  }
}

}  // namespace kestro::plugins
