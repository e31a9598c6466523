// Documents built to exhaust a reader, through the built program: each file
// gets its answer within the extraction budget and far below the memory
// ceiling, a folder of them among ordinary files is indexed to its end, and
// serve answers other calls while a file takes its budget.
//
// The budget is real wall time by nature (a worker process runs against
// it), so the tests set it to 2 s instead of the default 30 s; the memory
// budget stays at its default. The files are written at test time by
// tests/data/make_hostile_documents.py, never kept in the repository.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace kestro::vault {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

constexpr int kBudgetSeconds = 2;
constexpr std::size_t kOrdinaryFiles = 100;
// The bound on the resident memory of every process of the program.
constexpr long kMemoryCeilingKiB = 1200L * 1024;
// What a file may take beyond its budget: the sanitized program's own start
// and the worker's, on a loaded machine.
constexpr auto kStartAllowance = std::chrono::seconds(20);

const std::map<std::string, std::string>& budget_env() {
  static const std::map<std::string, std::string> env = {{"KESTRO_EXTRACT_SECONDS", std::to_string(kBudgetSeconds)}};
  return env;
}

// The answer each hostile file must get (a pattern): its text, a reader's
// reason, or the budget's. A file whose reader ends close to the 2 s budget
// in the sanitized build may get either its text or the budget's reason.
enum class Outcome { kText, kFailure, kEither };

struct Hostile {
  std::string file;
  Outcome outcome;
  std::string answer;
};

const std::vector<Hostile>& hostile_files() {
  static const std::vector<Hostile> files = {
      {"xobject-cycle.pdf", Outcome::kText, "Level 0"},
      {"deflate-bomb.pdf", Outcome::kEither, "Bomb|took longer than 2 s"},
      {"garbage-objects.pdf", Outcome::kFailure, "took longer than 2 s"},
      {"huge-chapter.epub", Outcome::kFailure, "took longer than 2 s"},
      {"many-spine-items.epub", Outcome::kEither, "Short\\.|took longer than 2 s"},
      {"big-page.html", Outcome::kFailure, "took longer than 2 s"},
      {"many-attributes.html", Outcome::kText, "Attributes everywhere\\."},
      {"folded-headers.eml", Outcome::kText, "The body of a message with one very long header\\."},
      {"many-parts.eml", Outcome::kText, "Part 0 of many\\."},
      {"huge-bin.rtf", Outcome::kEither, "After the data\\.|took longer than 2 s"},
  };
  return files;
}

// The generated files, written once for the whole program.
class HostileDocuments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempDir;
    const auto made = testing::run_program(
        KESTRO_PYTHON, {KESTRO_HOSTILE_GENERATOR, files_->path().string(), std::to_string(kOrdinaryFiles)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  static fs::path hostile(const std::string& name) { return files_->path() / "hostile" / name; }
  static fs::path ordinary() { return files_->path() / "ordinary"; }

  static TempDir* files_;
};

TempDir* HostileDocuments::files_ = nullptr;

std::string path_args(const fs::path& path) { return json::Value(json::Object{{"path", path.string()}}).dump(); }

// The program's folders under `home`, so that nothing of a run reaches the
// real ones.
std::map<std::string, std::string> private_home_env(const TempDir& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()}};
}

// One run of the program with its answer, and the largest resident set of
// the program and of every process it started (its workers): wait4 counts
// the descendants the program collected.
struct MeasuredRun {
  int exit_code = -1;
  std::string out;
  long peak_kib = 0;
};

MeasuredRun run_measured(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const fs::path& out_file) {
  std::vector<std::string> words = {testing::kestro_desktop_path().string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    if (!env.contains(kv.substr(0, kv.find('=')))) vars.push_back(kv);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  MeasuredRun run;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = testing::read_file(out_file);
  run.peak_kib = usage.ru_maxrss;
  return run;
}

TEST_F(HostileDocuments, EachFileIsAnsweredWithinItsBudgetAndTheMemoryCeiling) {
  TempDir home;
  std::map<std::string, std::string> env = private_home_env(home);
  env.insert(budget_env().begin(), budget_env().end());
  for (const Hostile& file : hostile_files()) {
    const auto started = Clock::now();
    const auto run =
        run_measured({"invoke", "extract_file_text", path_args(hostile(file.file))}, env, home / "answer.txt");
    const auto took = Clock::now() - started;
    if (file.outcome != Outcome::kEither) {
      EXPECT_EQ(run.exit_code, file.outcome == Outcome::kText ? 0 : 1) << file.file << ": " << run.out;
    }
    EXPECT_THAT(run.out, ::testing::ContainsRegex(file.answer)) << file.file;
    EXPECT_LT(took, std::chrono::seconds(kBudgetSeconds) + kStartAllowance) << file.file;
    EXPECT_GT(run.peak_kib, 0) << file.file;
    EXPECT_LT(run.peak_kib, kMemoryCeilingKiB) << file.file;
    std::printf("%-24s %6.1f s  peak %ld MiB\n", file.file.c_str(), std::chrono::duration<double>(took).count(),
                run.peak_kib / 1024);
  }
}

// A reader that keeps growing is stopped at the memory budget, long before
// its wall time runs out.
TEST_F(HostileDocuments, AReaderThatKeepsGrowingStopsAtTheMemoryBudget) {
  TempDir home;
  std::map<std::string, std::string> env = private_home_env(home);
  env["KESTRO_EXTRACT_SECONDS"] = "120";
  env["KESTRO_EXTRACT_MEMORY_MIB"] = "256";
  const auto run =
      run_measured({"invoke", "extract_file_text", path_args(hostile("deflate-bomb.pdf"))}, env, home / "answer.txt");
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_THAT(run.out, ::testing::HasSubstr("needed more than 256 MiB"));
  // The worker is stopped within one look at its memory of the budget.
  EXPECT_LT(run.peak_kib, 400L * 1024);
}

// A content stream of a few mebibytes that inflates to gigabytes is read as
// far as the document's inflation budget, well inside the memory budget.
TEST_F(HostileDocuments, ADeflateBombIsReadWithinItsInflationBudget) {
  TempDir home;
  std::map<std::string, std::string> env = private_home_env(home);
  env["KESTRO_EXTRACT_SECONDS"] = "120";
  const auto run =
      run_measured({"invoke", "extract_file_text", path_args(hostile("deflate-bomb.pdf"))}, env, home / "answer.txt");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_THAT(run.out, ::testing::HasSubstr("Bomb"));
  EXPECT_LT(run.peak_kib, kMemoryCeilingKiB);
}

// The final "vault-indexing" event among serve's event lines.
std::optional<json::Value> final_event(const std::string& err) {
  std::istringstream lines(err);
  std::optional<json::Value> last;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"vault-indexing\"") == std::string::npos || line.find("\"done\":true") == std::string::npos) {
      continue;
    }
    if (auto value = json::parse(line)) last = std::move(*value);
  }
  return last;
}

TEST_F(HostileDocuments, AFolderOfThemAndOrdinaryFilesIsIndexedToTheEnd) {
  TempDir folder;
  std::size_t fewest_stored = kOrdinaryFiles;
  std::size_t either = 0;
  for (const Hostile& file : hostile_files()) {
    fs::create_hard_link(hostile(file.file), folder / file.file);
    if (file.outcome == Outcome::kText) ++fewest_stored;
    if (file.outcome == Outcome::kEither) ++either;
  }
  for (const auto& entry : fs::directory_iterator(ordinary())) {
    fs::create_hard_link(entry.path(), folder / entry.path().filename().string());
  }
  testing::ServedProgram program(testing::ServeOptions{.env = budget_env(), .home = nullptr});
  ASSERT_TRUE(program.serving());
  const auto answer = program.invoke("vault_index_folder", path_args(folder.path()));
  ASSERT_EQ(answer.exit_code, 0) << answer.out;
  const auto counts = json::parse(answer.out);
  ASSERT_TRUE(counts) << answer.out;
  const std::uint64_t queued = (*counts)["queued"].as_u64().value_or(0);
  EXPECT_GE(queued, fewest_stored) << answer.out;
  EXPECT_LE(queued, fewest_stored + either) << answer.out;
  ASSERT_TRUE(program.wait_for_err("\"done\":true"));
  const auto event = final_event(program.err());
  ASSERT_TRUE(event) << program.err();
  std::map<std::string, std::string> failed;
  const json::Value& listed = (*event)["payload"]["failed"];
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string file(listed[i]["file"].as_str().value_or(""));
    failed[fs::path(file).filename().string()] = std::string(listed[i]["reason"].as_str().value_or(""));
  }
  for (const Hostile& file : hostile_files()) {
    if (file.outcome == Outcome::kText) {
      EXPECT_FALSE(failed.contains(file.file)) << file.file;
      continue;
    }
    if (file.outcome == Outcome::kFailure) {
      ASSERT_TRUE(failed.contains(file.file)) << file.file;
    }
    if (failed.contains(file.file)) {
      EXPECT_THAT(failed[file.file], ::testing::ContainsRegex(file.answer)) << file.file;
    }
  }
  // Every file is either stored or listed as failed.
  EXPECT_EQ(failed.size() + queued, kOrdinaryFiles + hostile_files().size()) << (*event)["payload"]["failed"].dump();
}

// The form-cycle PDF, and a file that takes its whole budget: serve answers
// other calls while each is read and after it.
TEST_F(HostileDocuments, ServeAnswersWhileAFileIsReadAndAfter) {
  testing::ServedProgram program(testing::ServeOptions{.env = budget_env(), .home = nullptr});
  ASSERT_TRUE(program.serving());
  // The calls beside it load the machine: here the form-cycle PDF may end at
  // the budget too (its text is checked above); what counts is that serve
  // goes on answering.
  struct Case {
    std::string file;
    std::string pattern;
    bool takes_the_budget;
  };
  const Case cases[] = {
      {"xobject-cycle.pdf", "Level 0|took longer than 2 s", false},
      {"garbage-objects.pdf", "took longer than 2 s", true},
  };
  for (const Case& c : cases) {
    std::atomic<bool> reading{true};
    auto read = std::async(std::launch::async, [&] {
      auto answer = program.invoke("extract_file_text", path_args(hostile(c.file)));
      reading = false;
      return answer;
    });
    std::size_t answered_while_reading = 0;
    while (reading) {
      const auto node = program.invoke("get_node_id", "{}");
      EXPECT_EQ(node.exit_code, 0) << node.out;
      if (reading) ++answered_while_reading;
    }
    const auto answer = read.get();
    EXPECT_THAT(answer.out, ::testing::ContainsRegex(c.pattern)) << c.file;
    if (c.takes_the_budget) {
      EXPECT_GE(answered_while_reading, 1u) << c.file;
    }
    const auto after = program.invoke("get_node_id", "{}");
    EXPECT_EQ(after.exit_code, 0) << after.out;
    EXPECT_TRUE(program.serving());
  }
}

}  // namespace
}  // namespace kestro::vault
