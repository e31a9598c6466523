/*
 * Tests the program's entry at two levels. Small steps, such as choosing the library path, the log
 * folder and the core dump setting, are called directly, the last in a forked child because it
 * changes the whole process. Full runs start the built program through run_program_in, which gives
 * it a private environment, waits for its end and gathers the exit code and log text for the test
 * to check. One run calls run_program inside the test process, because only there can the hooks be
 * left unset.
 */
#include "app/entry.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/log_file.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace kestro::app {
namespace {

namespace fs = std::filesystem;
using kestro::testing::ScopedEnv;
using kestro::testing::TempDir;

TEST(ProgramEntry, OnnxRuntimeLibraryBesideTheExecutableWinsOverAnInheritedPath) {
  TempDir with_lib, without_lib;
  // An empty file will do, since the lookup only asks whether the path exists and does not load
  // it.
  kestro::testing::write_file(with_lib / std::string(kOrtLibraryName), "");
  const std::string lib = (with_lib / std::string(kOrtLibraryName)).string();

  struct Case {
    std::optional<std::string> inherited;
    std::optional<fs::path> exe_dir;
    std::optional<std::string> want;
  };
  // The variable changes only where the folder holds the library. A folder without it, or no
  // folder at all, leaves the inherited value, or its absence, as it was.
  const Case cases[] = {
      {"/opt/other/libonnxruntime.so", with_lib.path(), lib},
      {std::nullopt, with_lib.path(), lib},
      {"/opt/other/libonnxruntime.so", without_lib.path(), "/opt/other/libonnxruntime.so"},
      {std::nullopt, without_lib.path(), std::nullopt},
      {"/opt/other/libonnxruntime.so", std::nullopt, "/opt/other/libonnxruntime.so"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kOrtDylibVar, c.inherited);
    // The call must return true exactly in the rows that expect `lib`; an empty `want` compares
    // unequal to it and so stands for false.
    EXPECT_EQ(publish_onnxruntime_path(c.exe_dir), c.want == lib);
    const char* now = std::getenv(kOrtDylibVar);
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.want);
  }
}

TEST(ProgramEntry, LogFolderFollowsXdgDataHomeThenHomeThenTheWorkingFolder) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").string());
    EXPECT_EQ(log_dir(), dir / "data" / "dur.ozizovid.ova" / "logs");
  }
  {
    // A relative XDG_DATA_HOME counts as not set, so the path is built from HOME with .local/share
    // below it.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", (dir / "home").string());
    EXPECT_EQ(log_dir(), dir / "home" / ".local/share" / "dur.ozizovid.ova" / "logs");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    // HOME has to be unset as well, or it would be used before the working folder.
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(log_dir(), fs::current_path() / "dur.ozizovid.ova" / "logs");
  }
}

// The code stays -1 when the program could not be started. `log` joins the text of all files in
// the log folder, and `log_file` is the last one listed.
struct Exit {
  int code = -1;
  std::string log;
  fs::path log_file;
};

// Starts the built program with a private HOME and data folder and SIGTERM
// blocked from birth, so a SIGTERM sent at once waits for the program's own
// handling instead of killing it half-started.
Exit run_program_in(const TempDir& dir, std::vector<std::string> args, bool send_term,
                    std::optional<fs::path> data_home = std::nullopt) {
  if (!data_home) data_home = dir / "data";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Inherited values are dropped before the private ones are added, so that no name appears
    // twice. KESTRO_LOG goes without a replacement, so a filter set by the person running the
    // tests cannot hide the expected lines.
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_DATA_HOME=", 0) == 0 || kv.rfind("KESTRO_LOG=", 0) == 0) continue;
    // No display: the window mode stops at once.
    if (kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_DATA_HOME=" + data_home->string());
  // Pointers are taken only once `env` is complete: a later push_back could move the strings and
  // leave them dangling. The argument list below follows the same order.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string exe = (kestro::testing::build_bin_dir() / "kestro_desktop").string();
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &mask);
  // Without this flag the mask set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  Exit out;
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return out;
  if (send_term) ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal is reported as a shell does: SIGTERM is 15, so it gives 143 and cannot be
  // mistaken for the program's own exit code 1.
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const fs::path logs = *data_home / "dur.ozizovid.ova" / "logs";
  std::error_code ec;
  // With the error code a missing log folder gives an empty loop instead of an exception, and the
  // log stays empty.
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    out.log_file = entry.path();
    out.log += kestro::testing::read_file(entry.path());
  }
  return out;
}

// A line break at the end adds no empty line, and a last line without one is kept. For "a\nb" the
// first round takes "a" and moves to 2; the second finds no break and takes the rest, "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(ProgramEntry, ProgramLogsToTodaysFileAndEndsCleanlyWithoutADisplay) {
  TempDir dir;
  // The window mode, with a SIGTERM waiting: without a display it stops
  // before any window or signal handling, and says so in its exit code.
  Exit run = run_program_in(dir, {}, /*send_term=*/true);
  ASSERT_EQ(run.code, 1) << run.log;

  // The run may straddle midnight; the file is named for the day it began.
  const auto now = std::chrono::system_clock::now();
  const std::string names[] = {log::daily_file_name(kLogPrefix, now),
                               log::daily_file_name(kLogPrefix, now - std::chrono::hours(24))};
  EXPECT_TRUE(run.log_file.filename() == names[0] || run.log_file.filename() == names[1]) << run.log_file;

  const auto lines = lines_of(run.log);
  ASSERT_GE(lines.size(), 2u) << run.log;
  for (const auto& line : lines) {
    // "<UTC time stamp> INFO kestro_desktop::<module> <message>"
    ASSERT_GE(line.size(), 28u) << line;
    EXPECT_EQ(line[4], '-') << line;
    EXPECT_EQ(line[10], 'T') << line;
    EXPECT_EQ(line[26], 'Z') << line;
    // The time stamp fills 27 characters, positions 0 to 26 with the Z last, so the level starts
    // at 27. The text compared is 21 characters long. A single warning in the run would fail here.
    EXPECT_EQ(line.substr(27, 21), " INFO kestro_desktop:") << line;
  }
  // The log file must hold no terminal colour codes, which start with the escape character.
  EXPECT_EQ(run.log.find('\x1b'), std::string::npos);
  // The version is written out here, so it has to be raised together with kAppVersion.
  EXPECT_NE(lines.front().find("[main] kestro_desktop 0.1.15 starting"), std::string::npos);
  EXPECT_NE(lines.back().find("[main] stopped with exit code 1"), std::string::npos) << lines.back();
}

TEST(ProgramEntry, ModeWithoutItsModuleAnswersWithExitCodeTwo) {
  // The program sets every mode now, so the entry runs here without them.
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  // The entry takes writable char pointers, so the words live in strings that outlast the call.
  std::string words[] = {"kestro_desktop", "invoke", "app_version", "{}"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data()};
  // The words pass the early check, so the run reaches the choice of mode with logging started.
  // The log is flushed before the return and can be read at once. SIGINT and SIGTERM stay blocked
  // in this thread afterwards.
  EXPECT_EQ(run_program(4, argv, ProgramHooks{}), 2);
  std::string log;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / "data" / "dur.ozizovid.ova" / "logs", ec)) {
    log += kestro::testing::read_file(entry.path());
  }
  EXPECT_NE(log.find("WARN kestro_desktop::main [main] the invoke mode is not available"), std::string::npos) << log;
}

TEST(ProgramEntry, CoreDumpsCanBeSwitchedOffForTheProcess) {
  // In a child of its own: the test process stays dumpable.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each step has its own exit code, which tells the parent which one failed. _exit leaves
    // without running the exit handlers or flushing the buffers copied from the test process.
    if (!disable_core_dumps()) ::_exit(1);
    rlimit core{};
    // The hard limit must be zero too, otherwise the process could raise the soft one again.
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) ::_exit(2);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgramEntry, StopsAtOnceWhenTheLogFileCannotBeOpened) {
  TempDir dir;
  // A file where the data folder should be: no log folder can exist below it.
  kestro::testing::write_file(dir / "not-a-folder", "x");
  // The failed creation of the folder is ignored, then opening the log file fails, and the run
  // ends with 1 before a mode is chosen. No signal is sent, so the program has to stop by itself.
  Exit run = run_program_in(dir, {}, /*send_term=*/false, dir / "not-a-folder");
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.log.empty());
}

}  // namespace
}  // namespace kestro::app
