// Which of the shell's plugin commands the front end may call, from which
// window and origin, and with which scope. The table is compiled in: built
// once with the application context and only read afterwards.
//
// A plugin command's identifier is "plugin:<plugin>|<command>". The
// program's own commands (bare names) never go through this table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kestro::app_config {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// A wildcard pattern over labels or addresses: '*' matches any run of
// characters, '?' exactly one, '[...]' one of a set ('!' or '^' first
// negates, 'a-z' is a range), '\' takes the next character literally.
class WildcardPattern {
 public:
  // Fails on an unterminated set or a trailing '\'.
  static Result<WildcardPattern> compile(std::string_view text);
  bool matches(std::string_view subject) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { kLiteral, kAnyOne, kAnyRun, kSet } kind = kLiteral;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// Where a grant applies: the program's own pages, or remote pages whose
// address matches the pattern.
struct GrantOrigin {
  bool local = true;
  std::optional<WildcardPattern> remote_url;
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<WildcardPattern> windows;
  std::vector<WildcardPattern> webviews;
  std::optional<std::uint64_t> scope;
};

using ScopeValue = std::variant<std::string, bool, std::vector<std::string>>;
using ScopeEntry = std::map<std::string, ScopeValue, std::less<>>;

struct CommandScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessTable {
  GrantMap allowed;  // by identifier, byte order
  GrantMap denied;
  std::map<std::uint64_t, CommandScope> scopes;
  std::map<std::string, CommandScope, std::less<>> global_scopes;  // by plugin name
  bool own_commands_subject = false;
};

// The program's table: 125 allowed commands with 133 grants, every grant for
// the program's own pages in the window "main"; scope 1 for the shell's
// execute. Fails only if a compiled-in pattern does not compile.
Result<AccessTable> build_access_table();

// The page a call comes from.
struct CallOrigin {
  bool local = true;  // one of the program's own pages
  std::string url;    // the page's address
};

struct Caller {
  std::string_view window;
  std::string_view webview;
  CallOrigin origin;
};

// What an allowed call receives: the grants that matched and, for each grant
// with a scope number, that scope, then the plugin's global scope if any.
struct GrantedCall {
  std::vector<const CommandGrant*> grants;
  std::vector<const CommandScope*> scopes;
};

bool is_plugin_command(std::string_view identifier);
std::string not_allowed_text(std::string_view identifier);

// The grant check the shell runs before any plugin command; refuses with
// not_allowed_text. The result points into `table`.
Result<GrantedCall> check_grant(const AccessTable& table, std::string_view identifier, const Caller& caller);

}  // namespace kestro::app_config
