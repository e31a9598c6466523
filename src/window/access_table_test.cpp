// The compiled-in access table and the grant check.
#include "window/access_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestro::app_config {
namespace {

// The caller the refusal cases vary from: one of the program's own pages, with window and webview
// both "main".
const Caller kMainLocal{"main", "main", {true, "kestro://localhost/index.html"}};

// Spells the refusal text out by hand instead of calling not_allowed_text, so a change to that
// wording fails the comparisons below.
std::string refused(std::string_view id) { return "Command " + std::string(id) + " not allowed by ACL"; }

// Walks the built table once, checking every grant and counting as it goes, then compares the
// totals. An added, dropped or moved command therefore has to be matched by new numbers here.
TEST(AccessTable, HoldsExactlyTheCompiledInGrantsAndScope) {
  auto built = build_access_table();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const AccessTable& t = *built;
  std::size_t grants = 0;
  std::map<std::string, int> per_plugin;
  std::string previous;
  for (const auto& [id, list] : t.allowed) {
    ASSERT_TRUE(is_plugin_command(id)) << id;
    // `previous` starts empty and so sorts before any identifier, which lets the first comparison
    // pass.
    EXPECT_LT(previous, id);  // byte order
    previous = id;
    ASSERT_FALSE(list.empty()) << id;
    grants += list.size();
    for (const CommandGrant& g : list) {
      EXPECT_TRUE(g.origin.local) << id;
      ASSERT_EQ(g.windows.size(), 1u) << id;
      EXPECT_EQ(g.windows[0].text(), "main") << id;
      EXPECT_TRUE(g.webviews.empty()) << id;
      // Compares two booleans, so it fails both when the execute grant loses its scope and when
      // any other command gains one.
      EXPECT_EQ(g.scope.has_value(), id == "plugin:shell|execute") << id;
    }
    // 7 is the length of "plugin:". For "plugin:shell|execute" the rest is "shell|execute", and
    // cutting at '|' counts it under "shell".
    const std::string rest = id.substr(7);
    ++per_plugin[rest.substr(0, rest.find('|'))];
  }
  EXPECT_EQ(t.allowed.size(), 125u);
  EXPECT_EQ(grants, 133u);
  // These figures count identifiers, not grants, and add up to 125. The 8 grants beyond that come
  // from identifiers listed more than once.
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"notification", 16},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"shell", 3},
                                                    {"tray", 12},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 35}}));
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  EXPECT_FALSE(t.own_commands_subject);
  ASSERT_EQ(t.scopes.size(), 1u);
  // The scope's number matters as well as its content: at() throws if the single scope is stored
  // under anything but 1.
  const CommandScope& s = t.scopes.at(1);
  EXPECT_TRUE(s.deny.empty());
  ASSERT_EQ(s.allow.size(), 4u);
  // Entries compare by variant alternative as well as value, so "args" has to be a list of strings
  // and "sidecar" below the boolean true, not a text.
  EXPECT_EQ(s.allow[0], (ScopeEntry{{"args", std::vector<std::string>{"run", "dev"}},
                                    {"cwd", std::string("../backend")},
                                    {"name", std::string("npm")}}));
  const char* sidecars[] = {"llama-server", "ollama", "kestro-backend"};
  for (int i = 0; i < 3; ++i) {
    // Offset by one because entry 0 is the npm command; the order of the sidecars is checked too.
    EXPECT_EQ(s.allow[i + 1], (ScopeEntry{{"name", std::string(sidecars[i])}, {"sidecar", true}}));
  }
  // The file-system plugin holds no grant at all.
  for (const auto& [id, list] : t.allowed) EXPECT_FALSE(id.starts_with("plugin:fs|")) << id;
}

// Runs the check against the real table, changing the identifier or one part of the caller at a
// time, so that a wrong answer points at the part that was misjudged.
TEST(AccessTable, GrantCheckFollowsIdentifierWindowWebviewAndOrigin) {
  auto table = build_access_table();
  ASSERT_TRUE(table.has_value());
  const Caller other_window{"other", "other", kMainLocal.origin};
  // Keeps window and webview at "main", so only the origin can be the cause of a refusal.
  const Caller remote{"main", "main", {false, "https://kestro.invalid/"}};
  const Caller main_window_other_view{"main", "side", kMainLocal.origin};
  struct Case {
    std::string id;
    Caller caller;
    bool allowed;
  };
  // Granting some commands of a plugin does not open the others: window|close passes while
  // window|set_title is refused. The last three rows cover an unknown plugin, an empty command
  // name and a plugin name in the wrong case, all of which must miss because identifiers are
  // compared exactly.
  std::vector<Case> cases = {
      {"plugin:window|close", kMainLocal, true},
      {"plugin:window|close", main_window_other_view, true},  // the window pattern is enough
      {"plugin:window|close", other_window, false},
      {"plugin:window|close", remote, false},
      {"plugin:dialog|open", remote, false},
      {"plugin:window|set_title", kMainLocal, false},
      {"plugin:window|start_dragging", kMainLocal, false},
      {"plugin:window|unminimize", kMainLocal, false},
      {"plugin:shell|kill", kMainLocal, false},
      {"plugin:shell|stdin_write", kMainLocal, false},
      {"plugin:shell|spawn", kMainLocal, true},
      {"plugin:app|app_hide", kMainLocal, false},
      {"plugin:webview|create_webview", kMainLocal, false},
      {"plugin:tray|new", kMainLocal, true},
      {"plugin:nope|close", kMainLocal, false},
      {"plugin:window|", kMainLocal, false},
      {"plugin:Window|close", kMainLocal, false},
  };
  // The file-system plugin's commands: registered by the shell, granted to nobody.
  for (const char* fs : {"copy_file",
                         "create",
                         "exists",
                         "fstat",
                         "ftruncate",
                         "lstat",
                         "mkdir",
                         "open",
                         "read",
                         "read_dir",
                         "read_file",
                         "read_text_file",
                         "read_text_file_lines",
                         "read_text_file_lines_next",
                         "remove",
                         "rename",
                         "seek",
                         "size",
                         "stat",
                         "truncate",
                         "unwatch",
                         "watch",
                         "write",
                         "write_file",
                         "write_text_file"}) {
    cases.push_back({std::string("plugin:fs|") + fs, kMainLocal, false});
  }
  for (const Case& c : cases) {
    auto got = check_grant(*table, c.id, c.caller);
    // Stops the test on a mismatch, so error() below is read only for a call that really was
    // refused.
    ASSERT_EQ(got.has_value(), c.allowed) << c.id << " from " << c.caller.window;
    if (!got) {
      EXPECT_EQ(got.error().message, refused(c.id));
    }
  }

  // The execute grant brings its scope; a doubled grant is one more match
  // and nothing else.
  auto execute = check_grant(*table, "plugin:shell|execute", kMainLocal);
  ASSERT_TRUE(execute.has_value());
  // One scope and no more: the single execute grant carries number 1, and the table has no global
  // scopes to append.
  ASSERT_EQ(execute->scopes.size(), 1u);
  EXPECT_EQ(execute->scopes[0]->allow.size(), 4u);
  auto doubled = check_grant(*table, "plugin:notification|notify", kMainLocal);
  ASSERT_TRUE(doubled.has_value());
  // The identifier is listed twice and both grants match this caller. Neither has a scope number,
  // so the scope list stays empty.
  EXPECT_EQ(doubled->grants.size(), 2u);
  EXPECT_TRUE(doubled->scopes.empty());
  EXPECT_FALSE(check_grant(*table, "plugin:notification|notify", other_window).has_value());
}

// Builds a small table by hand, since the compiled-in one holds neither remote grants nor denials
// and could not exercise those branches.
TEST(AccessTable, DeniedGrantsAndRemoteOriginsWhenATableHasThem) {
  auto main = WildcardPattern::compile("ma?n");
  auto remote_url = WildcardPattern::compile("https://*.example.com/*");
  ASSERT_TRUE(main && remote_url);
  AccessTable t;
  CommandGrant g;
  g.origin = {false, *remote_url};
  g.windows = {*main};
  // The grant is copied here, which lets the same `g` go into the denied map later. Its webview
  // list stays empty, so the window pattern alone decides: "ma?n" matches "main".
  t.allowed["plugin:x|y"].push_back(g);
  // Matches the address pattern with the first '*' taking "app" and the last taking "page".
  const Caller from_remote{"main", "main", {false, "https://app.example.com/page"}};
  EXPECT_TRUE(check_grant(t, "plugin:x|y", from_remote).has_value());
  // A remote grant does not extend to the program's own pages, even though the window matches.
  EXPECT_FALSE(check_grant(t, "plugin:x|y", kMainLocal).has_value());
  EXPECT_FALSE(check_grant(t, "plugin:x|y", {"main", "main", {false, "https://example.org/"}}).has_value());
  // The identical grant now sits in both maps, and the denial wins. The caller gets the same text
  // as for a command that was never granted.
  t.denied["plugin:x|y"].push_back(g);
  EXPECT_EQ(check_grant(t, "plugin:x|y", from_remote).error().message, refused("plugin:x|y"));
}

TEST(WildcardPatternTest, MatchesAndCompiles) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  };
  // A pattern must cover the whole subject, hence "main" against "main2" fails. For "a*b*c" on
  // "aXXbYYbc" the second '*' has to run past a 'b' and take "YYb" before the final 'c'. In "[]]"
  // the ']' right after the opening bracket is a member of the set, not its end.
  for (const Case& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "main2", false},
                                         {"main", "mai", false},
                                         {"", "", true},
                                         {"*", "", true},
                                         {"a*b*c", "aXXbYYbc", true},
                                         {"a*b*c", "aXXbYYbd", false},
                                         {"m?in", "main", true},
                                         {"[mn]ain", "nain", true},
                                         {"[!m]ain", "main", false},
                                         {"[a-c]x", "bx", true},
                                         {"[]]", "]", true},
                                         {"\\*", "*", true},
                                         {"\\*", "a", false}}) {
    auto p = WildcardPattern::compile(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.subject), c.match) << c.pattern << " / " << c.subject;
  }
  EXPECT_FALSE(WildcardPattern::compile("[ab").has_value());
  EXPECT_FALSE(WildcardPattern::compile("ab\\").has_value());
}

}  // namespace
}  // namespace kestro::app_config
