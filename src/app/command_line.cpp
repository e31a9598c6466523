/*
 * Settles the command lines that can be answered without starting the program and turns away those
 * that fit no mode. The first word picks the path: invoke has its own check, the words that stand
 * alone refuse a follower, and whatever is left must be window flags. An empty optional means go
 * on and start the mode; a filled one carries the exit code and both texts, which the caller
 * prints. Nothing is printed here and no state is kept between calls.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include "app/entry.h"
#include "base/json/record.h"
#include "endpoints/endpoints.h"
#include "platform/credential_store.h"
#include "shell/commands_table.h"
#include "shell/headless.h"

namespace kestro::app {
namespace {

EarlyAnswer usage_error(const std::string& reason) {
  // Standard output stays empty on a refusal, so a script that reads it never takes the usage text
  // for an answer.
  return {shell::kExitUsage, "", fmt::format("{}: {}\n{}\n", kProgramName, reason, kUsageLine)};
}

bool is_window_flag(const std::string& arg) { return arg == kAutomationFlag; }

// Checks only the shape of the line. The name is not looked up in the command table, so an unknown
// command passes here and the start goes on.
std::optional<EarlyAnswer> check_invoke(const std::vector<std::string>& args) {
  // args[0] is "invoke".
  if (args.size() < 2) return usage_error("invoke needs the name of a COMMAND");
  if (args.size() > 3) return usage_error("invoke takes a COMMAND and at most one JSON argument");
  // With "-" the arguments are still waiting on standard input, so there is nothing to parse yet.
  // For other text only the verdict counts: the parsed value is dropped, and it is not checked to
  // be an object.
  if (args.size() == 3 && args[2] != "-") {
    if (auto parsed = json::parse(args[2]); !parsed) {
      return usage_error(fmt::format("the arguments are not valid JSON: {}", parsed.error().message));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string usage_text() {
  // The text is a format string, so a literal brace is doubled: '{{}}' prints as '{}'. The width
  // 32 keeps the second column straight: KESTRO_LOG has 10 characters and gets 22 blanks after it.
  return fmt::format(
      R"({usage}

Modes:
  kestro_desktop                  open the window (needs a display)
  kestro_desktop --automation     open the window for a WebDriver session (tests only)
  kestro_desktop serve            run without a window; commands over a private Unix socket
  kestro_desktop invoke COMMAND [JSON|-]
                                  run one command and print its JSON answer; through the
                                  running program when there is one. JSON holds the
                                  arguments ('{{}}' when left out); '-' reads them from
                                  standard input (use it for secrets)
  kestro_desktop commands         list every command with its argument keys ("?": optional)
  kestro_desktop --help, -h       print this text
  kestro_desktop --version        print the program's name and version

Files:
  data      $XDG_DATA_HOME/com.kestro.desktop (default ~/.local/share): kestro.db, its snapshot
  logs      $XDG_DATA_HOME/dur.ozizovid.ova/logs/kestro.log.YYYY-MM-DD
  socket    $XDG_RUNTIME_DIR/kestro/kestro_desktop.sock (else $TMPDIR/kestro-UID/)

Environment:
  {store}=file    keep keys in a 0600 file in the data folder instead of the
                                  desktop's Secret Service
  KESTRO_MODEL_DIR                folder of the sentence-embedding model (default ~/.kestro/models)
  KESTRO_EXTRACT_SECONDS          wall-time budget of reading one file (default 30)
  KESTRO_EXTRACT_MEMORY_MIB       memory budget of reading one file (default 1024)
  {log:<32}log filter, e.g. "info" or "debug,ort=warn"
  {backend_var:<32}address of the backend companion ({backend})
  {ollama_var:<32}address of Ollama ({ollama})
  {llama_var:<32}address of llama-server ({llama})
  VITE_API_URL                    API base of the cloud account service, taken whole
  KESTRO_SITE_URL, VITE_SITE_URL  the account web site of the browser sign-in (the first set)

The commands and their arguments: kestro_desktop commands, and docs/headless-channel.md.
)",
      fmt::arg("usage", kUsageLine), fmt::arg("store", platform::kCredentialStoreVariable),
      fmt::arg("log", kLogFilterVar), fmt::arg("backend_var", endpoints::kBackendUrlVar),
      fmt::arg("backend", endpoints::kDefaultBackendUrl), fmt::arg("ollama_var", endpoints::kOllamaHostVar),
      fmt::arg("ollama", endpoints::kDefaultOllamaHost), fmt::arg("llama_var", endpoints::kLlamaServerUrlVar),
      fmt::arg("llama", endpoints::kDefaultLlamaServerUrl));
}

std::string command_list_text() {
  std::string out;
  for (const shell::CommandDecl& command : shell::command_table()) {
    out += command.name;
    for (const shell::ArgDecl& arg : command.args) {
      // The blank goes before the key, so a command without arguments is its bare name with no
      // blank at the end.
      out += ' ';
      out += arg.key;
      if (arg.optional) out += '?';
    }
    out += '\n';
  }
  return out;
}

std::optional<EarlyAnswer> answer_before_start(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args[0];
  // Comes before the stand-alone check below, which would refuse the command name as a second
  // word.
  if (first == "invoke") return check_invoke(args);
  const bool help = first == "--help" || first == "-h";
  // These words stand alone on the command line.
  if ((help || first == "--version" || first == "commands" || first == "serve") && args.size() > 1) {
    return usage_error(fmt::format("unknown argument '{}'", args[1]));
  }
  if (help) return EarlyAnswer{0, usage_text(), ""};
  if (first == "--version") return EarlyAnswer{0, fmt::format("{} {}\n", kProgramName, kAppVersion), ""};
  if (first == "commands") return EarlyAnswer{0, command_list_text(), ""};
  // Has to return before the loop, which would refuse "serve" as an unknown argument.
  if (first == "serve") return std::nullopt;
  // The first argument that is no window flag is the one named: "--automation --bogus" complains
  // about --bogus. A repeated --automation passes.
  for (const std::string& arg : args) {
    if (!is_window_flag(arg)) return usage_error(fmt::format("unknown argument '{}'", arg));
  }
  return std::nullopt;
}

}  // namespace kestro::app
