/*
 * Builds the table of plugin commands the main window may call and checks calls against it.
 * build_access_table joins the lists below into identifiers such as "plugin:dialog|open" and gives
 * each its grants. check_grant keeps the grants that fit the caller's origin and its webview or
 * window, and returns them with their scopes. A refusal has the same text whether the command is
 * unknown, denied or not granted to this caller. The returned call points into the table, so the
 * table must outlive it and stay unchanged meanwhile.
 */
#include "window/access_table.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestro::app_config {
namespace {

struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The plugin commands the front end may call. `toolkit_version` is the
// shell's own version query (our shell is the GTK and WebKitGTK toolkit).
const std::vector<PluginCommands>& allowed_commands() {
  // Built once, on the first call, even when several threads arrive together.
  static const std::vector<PluginCommands> kAllowed = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "toolkit_version", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"execute", "open", "spawn"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "show",
        "theme",
        "title",
        "toggle_maximize"}},
  };
  return kAllowed;
}

// These carry a second grant identical to the first.
constexpr std::array<std::string_view, 8> kDoubled = {
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:notification|is_permission_granted",
    "plugin:notification|notify",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
};

// Must equal the identifier that build_access_table joins, or the grant is left without its scope.
constexpr std::string_view kExecute = "plugin:shell|execute";
// Ties the grant to its entry in the table's scopes; both sides use this number.
constexpr std::uint64_t kExecuteScope = 1;
constexpr std::string_view kMainWindow = "main";

// Allows "npm run dev" in ../backend and three sidecar programs by name. check_grant hands these
// entries on with the call and does not compare them with any arguments itself.
CommandScope execute_scope() {
  CommandScope scope;
  scope.allow.push_back({{"name", std::string("npm")},
                         {"args", std::vector<std::string>{"run", "dev"}},
                         {"cwd", std::string("../backend")}});
  for (const char* sidecar : {"llama-server", "ollama", "kestro-backend"}) {
    scope.allow.push_back({{"name", std::string(sidecar)}, {"sidecar", true}});
  }
  return scope;
}

bool set_matches(const std::vector<std::pair<char, char>>& ranges, bool negated, char c) {
  // Compared as unsigned bytes, because where char is signed a byte from 0x80 up would sort below
  // ASCII. A range with its ends reversed matches nothing.
  const auto u = static_cast<unsigned char>(c);
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (u >= static_cast<unsigned char>(lo) && u <= static_cast<unsigned char>(hi)) in = true;
  }
  // Negation flips the result: for "[!a-c]" and "b", both are true and the answer is false.
  return in != negated;
}

// An empty list matches nothing, so a grant without webview patterns depends on its windows.
bool any_matches(const std::vector<WildcardPattern>& patterns, std::string_view subject) {
  for (const WildcardPattern& p : patterns) {
    if (p.matches(subject)) return true;
  }
  return false;
}

// A local grant never fits a remote call, even if it has a URL pattern. One that is neither local
// nor has a pattern fits no call.
bool origin_matches(const GrantOrigin& grant, const CallOrigin& origin) {
  if (grant.local) return origin.local;
  return !origin.local && grant.remote_url && grant.remote_url->matches(origin.url);
}

}  // namespace

Result<WildcardPattern> WildcardPattern::compile(std::string_view text) {
  WildcardPattern p;
  p.text_ = std::string(text);
  auto add = [&p](Token::Kind kind, char literal) {
    Token t;
    t.kind = kind;
    t.literal = literal;
    p.tokens_.push_back(std::move(t));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*') {
      add(Token::kAnyRun, 0);
    } else if (c == '?') {
      add(Token::kAnyOne, 0);
    } else if (c == '\\') {
      // Without this check, the read of the escaped character would run past the end.
      if (i + 1 == text.size()) return fail(fmt::format("the pattern {:?} ends with an escape", text));
      add(Token::kLiteral, text[++i]);
    } else if (c == '[') {
      Token set;
      set.kind = Token::kSet;
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        set.negated = true;
        ++j;
      }
      bool closed = false;
      // A "]" in first place, also after "!" or "^", belongs to the set: "[]a]" holds "]" and "a".
      for (bool first = true; j < text.size(); first = false) {
        if (text[j] == ']' && !first) {
          closed = true;
          break;
        }
        const char lo = text[j];
        // A "-" makes a range only with a character other than "]" behind it: "[a-c]" is one
        // range, "[a-]" holds "a" and "-". A single character is stored as a range from itself to
        // itself.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          set.ranges.emplace_back(lo, text[j + 2]);
          j += 3;
        } else {
          set.ranges.emplace_back(lo, lo);
          j += 1;
        }
      }
      if (!closed) return fail(fmt::format("the pattern {:?} has an unterminated set", text));
      p.tokens_.push_back(std::move(set));
      // Leaves i on the closing "]", and the loop's own step moves past it.
      i = j;
    } else {
      add(Token::kLiteral, c);
    }
  }
  return p;
}

// Iterative matching with one back-tracking point per '*' (the last one).
bool WildcardPattern::matches(std::string_view s) const {
  std::size_t t = 0, i = 0;
  std::size_t star_t = std::string_view::npos, star_i = 0;
  while (i < s.size()) {
    if (t < tokens_.size()) {
      const Token& tok = tokens_[t];
      if (tok.kind == Token::kAnyRun) {
        // The run first takes no characters; this position is kept so that it can grow later.
        star_t = t++;
        star_i = i;
        continue;
      }
      const bool one = tok.kind == Token::kAnyOne || (tok.kind == Token::kLiteral && tok.literal == s[i]) ||
                       (tok.kind == Token::kSet && set_matches(tok.ranges, tok.negated, s[i]));
      if (one) {
        ++t;
        ++i;
        continue;
      }
    }
    // Also reached when the tokens run out before the text does. Without an earlier "*" there is
    // nothing left to try.
    if (star_t == std::string_view::npos) return false;
    // The last "*" takes one more character and the tokens after it start again. For "*ab" on
    // "aab", "a" fits at 0 but "b" fails at 1, so the run takes the first "a" and "ab" fits from
    // 1.
    t = star_t + 1;
    i = ++star_i;
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::kAnyRun) ++t;
  // The text is used up, and "*" tokens at the end may stand for nothing, so "main*" matches
  // "main".
  return t == tokens_.size();
}

// Fills only the allowed commands and the scopes. check_grant also reads the denied commands and
// the global scopes, so entries put there later take effect.
Result<AccessTable> build_access_table() {
  AccessTable table;
  for (const PluginCommands& plugin : allowed_commands()) {
    for (std::string_view command : plugin.commands) {
      const std::string id = fmt::format("{}{}|{}", kPluginPrefix, plugin.plugin, command);
      bool doubled = false;
      for (std::string_view d : kDoubled) doubled = doubled || d == id;
      std::vector<CommandGrant>& grants = table.allowed[id];
      for (int n = doubled ? 2 : 1; n > 0; --n) {
        // Compiled anew for each grant because the pattern is moved into it.
        KESTRO_TRY(WildcardPattern main, WildcardPattern::compile(kMainWindow));
        CommandGrant grant;
        grant.windows.push_back(std::move(main));
        if (id == kExecute) grant.scope = kExecuteScope;
        grants.push_back(std::move(grant));
      }
    }
  }
  table.scopes.emplace(kExecuteScope, execute_scope());
  return table;
}

bool is_plugin_command(std::string_view identifier) { return identifier.starts_with(kPluginPrefix); }

std::string not_allowed_text(std::string_view identifier) {
  return fmt::format("Command {} not allowed by ACL", identifier);
}

Result<GrantedCall> check_grant(const AccessTable& table, std::string_view identifier, const Caller& caller) {
  if (auto denied = table.denied.find(identifier); denied != table.denied.end()) {
    for (const CommandGrant& g : denied->second) {
      // Denials come first and look at the origin only, so a fitting one refuses the call from
      // every window and webview.
      if (origin_matches(g.origin, caller.origin)) return fail(not_allowed_text(identifier));
    }
  }
  auto allowed = table.allowed.find(identifier);
  if (allowed == table.allowed.end()) return fail(not_allowed_text(identifier));
  GrantedCall call;
  for (const CommandGrant& g : allowed->second) {
    if (!origin_matches(g.origin, caller.origin)) continue;
    // Either label is enough: a webview match makes up for a window that does not match, and the
    // reverse.
    if (!any_matches(g.webviews, caller.webview) && !any_matches(g.windows, caller.window)) continue;
    call.grants.push_back(&g);
    if (g.scope) {
      // A scope number without an entry adds no scope, but the grant still counts.
      if (auto s = table.scopes.find(*g.scope); s != table.scopes.end()) call.scopes.push_back(&s->second);
    }
  }
  if (call.grants.empty()) return fail(not_allowed_text(identifier));
  // An identifier shorter than the prefix would make substr throw. The lookup above lets through
  // only keys of the table, and build_access_table gives each of them the prefix.
  const std::string_view rest = identifier.substr(kPluginPrefix.size());
  // The plugin's name is the part before "|", "shell" for "plugin:shell|execute". Its global scope
  // is added once, after those of the grants.
  if (auto g = table.global_scopes.find(rest.substr(0, rest.find('|'))); g != table.global_scopes.end()) {
    call.scopes.push_back(&g->second);
  }
  return call;
}

}  // namespace kestro::app_config
