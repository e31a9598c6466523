// The command line as a user meets it: usage, version, the command list and
// refusals, answered by the built program before it opens anything; and the
// manual page saying the same as --help.
#include "app/command_line.h"

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "shell/commands_table.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::app {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;

// The built program with a fresh home: every folder it could use lies under `home`.
testing::ProgramRun run_program_with(const fs::path& home, const std::vector<std::string>& args) {
  // The folders below `home` are only named, not created, so any that the program makes shows up
  // as a new entry.
  return testing::run_program(testing::kestro_desktop_path(), args,
                              {{"HOME", home.string()},
                               {"XDG_DATA_HOME", (home / "data").string()},
                               {"XDG_CACHE_HOME", (home / "cache").string()},
                               {"XDG_RUNTIME_DIR", (home / "run").string()},
                               {"TMPDIR", (home / "tmp").string()},
                               {"DISPLAY", std::nullopt}});
}

// Lists folders as well as files, in no fixed order, which is enough for a comparison with an
// empty list. A missing `dir` throws.
std::vector<fs::path> everything_under(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

TEST(CommandLine, AnswersBeforeOpeningAnything) {
  const std::string version_line = std::string("kestro_desktop ") + std::string(kAppVersion) + "\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;             // exact
    std::string err_first_line;  // exact first line of standard error ("" for none)
  };
  // Only command lines that end early belong here; "serve" alone or no argument at all would start
  // a mode. The expected help and command list come from the functions linked into this test, so a
  // change of their wording needs no change here.
  const Case cases[] = {
      {{"--help"}, 0, usage_text(), ""},
      {{"-h"}, 0, usage_text(), ""},
      {{"--version"}, 0, version_line, ""},
      {{"commands"}, 0, command_list_text(), ""},
      {{"bogus"}, 2, "", "kestro_desktop: unknown argument 'bogus'"},
      {{"--bogus"}, 2, "", "kestro_desktop: unknown argument '--bogus'"},
      {{"--automation", "--bogus"}, 2, "", "kestro_desktop: unknown argument '--bogus'"},
      {{"serve", "extra"}, 2, "", "kestro_desktop: unknown argument 'extra'"},
      {{"--version", "x"}, 2, "", "kestro_desktop: unknown argument 'x'"},
      {{"invoke"}, 2, "", "kestro_desktop: invoke needs the name of a COMMAND"},
      {{"invoke", "a", "b", "c"}, 2, "", "kestro_desktop: invoke takes a COMMAND and at most one JSON argument"},
      {{"invoke", "greet", "{"},
       2,
       "",
       "kestro_desktop: the arguments are not valid JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new home for each case, so a file left by one is not blamed on the next.
    TempDir home;
    const testing::ProgramRun run = run_program_with(home.path(), c.args);
    EXPECT_EQ(run.exit_code, c.code);
    EXPECT_EQ(run.out, c.out);
    if (c.err_first_line.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      // The whole of standard error is compared: the reason, the usage line and nothing after
      // them.
      EXPECT_EQ(run.err, c.err_first_line + "\n" + kUsageLine + "\n");
    }
    // No data folder, log file, lock or socket.
    EXPECT_EQ(everything_under(home.path()), std::vector<fs::path>{});
  }
}

// Compares by position, so the order of the commands and of their keys is checked too.
TEST(CommandLine, CommandListIsTheDispatchersTable) {
  TempDir home;
  const testing::ProgramRun run = run_program_with(home.path(), {"commands"});
  ASSERT_EQ(run.exit_code, 0);
  std::istringstream lines(run.out);
  std::string line;
  std::size_t i = 0;
  const auto table = shell::command_table();
  for (; std::getline(lines, line); ++i) {
    // Stops the test before table[i] would be read past its end. The key loop guards its index in
    // the same way.
    ASSERT_LT(i, table.size()) << line;
    std::istringstream words(line);
    std::string name, key;
    words >> name;
    EXPECT_EQ(name, table[i].name);
    std::size_t k = 0;
    for (; words >> key; ++k) {
      ASSERT_LT(k, table[i].args.size()) << line;
      EXPECT_EQ(key, std::string(table[i].args[k].key) + (table[i].args[k].optional ? "?" : ""));
    }
    // A line with too few keys passes the loop above; only this count catches it. The count of
    // lines after the outer loop does the same for missing commands.
    EXPECT_EQ(k, table[i].args.size()) << line;
  }
  EXPECT_EQ(i, table.size());
  // Adding or removing a command means changing this number as well.
  EXPECT_EQ(i, 143u);
}

fs::path manual_page() {
  const char* data = std::getenv("KESTRO_TEST_DATA");  // <source>/tests/data
  // Two steps up from tests/data lead to the source root. Without the variable the path is
  // relative, so the test must then run from that root.
  return fs::path(data ? data : "tests/data") / ".." / ".." / "docs" / "kestro_desktop.1";
}

// Options, modes, environment variables and file names a text mentions (the
// page's title, the program's name in capitals, is none of them).
std::set<std::string> names_in(const std::string& text) {
  // Each alternative has its own group: options, mode words, variables, file names and folder
  // names. An option counts only at the start or after a blank or one of [ | ( and a comma, so
  // "wall-time" yields none. A variable needs an underscore, which leaves out COMMAND and JSON.
  static const std::regex name(
      R"((?:^|[\s\[|(,])(--?[a-z]+)|\b(serve|invoke|commands)\b|\b([A-Z][A-Z0-9]*_[A-Z0-9_]+)\b|\b([a-z_.]+\.(?:sock|db))\b|(com\.kestro\.desktop|dur\.ozizovid\.ova))");
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
    // Group 0 is skipped because it is the whole match, which for an option includes the character
    // before it.
    for (std::size_t group = 1; group < it->size(); ++group) {
      if ((*it)[group].matched && (*it)[group].str() != "KESTRO_DESKTOP") found.insert((*it)[group].str());
    }
  }
  return found;
}

TEST(CommandLine, ManualPageRendersCleanlyAndSaysWhatHelpSays) {
  const fs::path page = manual_page();
  ASSERT_TRUE(fs::exists(page)) << page;

  // All warnings are on and the formatted page is suppressed, so anything on standard error is a
  // complaint about the source.
  const testing::ProgramRun groff = testing::run_program("/usr/bin/groff", {"-ww", "-man", "-z", page.string()});
  EXPECT_EQ(groff.err, "");
  EXPECT_EQ(groff.exit_code, 0);

  // The roff source with its hyphen escapes read as plain hyphens.
  std::string source = testing::read_file(page);
  // Only the backslash is erased, so "\-\-help" becomes "--help", the form the pattern for options
  // can find. Each round removes one escape, which ends the loop.
  for (std::size_t at; (at = source.find("\\-")) != std::string::npos;) source.erase(at, 1);
  EXPECT_NE(source.find(std::string("\"kestro_desktop ") + std::string(kAppVersion) + "\""), std::string::npos)
      << "the page names another version";
  const auto help = names_in(usage_text());
  const auto man = names_in(source);
  // Checked in both directions: a name added to one text has to be added to the other.
  for (const auto& n : help) EXPECT_TRUE(man.count(n)) << n << " is in --help but not in the manual page";
  for (const auto& n : man) EXPECT_TRUE(help.count(n)) << n << " is in the manual page but not in --help";
}

}  // namespace
}  // namespace kestro::app
