/*
 * Tests companion starts and stops with real processes, and the output reader with scripted
 * events. The fixture gives each test its own runtime folder and a copy of sleep under a
 * companion's name, so records and stops act on live process ids without the real programs. The
 * reader's tests need no process: pump() feeds a channel and waits for the exit handler.
 */
#include "companions/companions.h"

#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::companions {
namespace {

using namespace std::chrono_literals;
using kestro::testing::ScopedEnv;
using kestro::testing::TempDir;
namespace fs = std::filesystem;

class CompanionsTest : public ::testing::Test {
 protected:
  CompanionsTest() {
    // Leaves the runtime folder open to its owner alone, with no rights for group or others.
    fs::permissions(run_.path(), fs::perms::owner_all, fs::perm_options::replace);
    // The copy runs under the file name llama-server, which lets the tests tell a recorded process
    // from one that only shares the name.
    fs::copy_file("/bin/sleep", bin_ / "llama-server");
  }
  platform::SidecarCommand llama_server() {
    auto command = platform::find_sidecar(kLlamaServerImage, {bin_.path(), ""});
    EXPECT_TRUE(command);
    // The argument for sleep: 30 seconds outlasts the checks, yet a process left over by a failed
    // test ends by itself.
    command->arg("30");
    return *command;
  }
  platform::CompanionRecords records() { return *companion_records(app_); }

  // Declaration order matters: runtime_dir_ reads run_'s path, and app_ needs runtime_.
  // Destruction runs the other way, so the environment is restored before the folders go.
  TempDir run_, bin_;
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", run_.path().string()};
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
};

// Follows one companion from start to collection and checks both halves, the record on disk and
// the entry in memory.
TEST_F(CompanionsTest, AStartedCompanionIsRecordedUntilItIsCollected) {
  auto started = start_companion(app_, kLlamaServerImage, llama_server());
  ASSERT_TRUE(started) << started.error().message;
  const auto listed = records().list(kLlamaServerImage);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].pid, started->child.pid());
  EXPECT_EQ(companion_processes(app_)->children(kLlamaServerImage).size(), 1u);

  stop_companions(app_, kLlamaServerImage, /*wait=*/true);
  // try_wait can be asked at once because the stop waited; a signal death has no exit code, only
  // SIGKILL.
  EXPECT_EQ(started->child.try_wait(), (platform::ExitStatus{std::nullopt, SIGKILL}));
  // The watcher drops the record once it has collected the process.
  while (auto e = started->events.receive()) {
  }
  EXPECT_TRUE(records().list().empty());
}

// Three processes run the same binary: left is only recorded, ours is started the normal way,
// decoy is neither. The stop must end the first two and spare the third.
TEST_F(CompanionsTest, StoppingReachesWhatACrashedRunLeftAndSparesEveryOtherProcess) {
  // A process a dead run started: recorded, but not among this run's own.
  auto left = platform::ChildProcess::spawn({.program = bin_ / "llama-server", .args = {"30"}});
  auto decoy = platform::ChildProcess::spawn({.program = bin_ / "llama-server", .args = {"30"}});
  ASSERT_TRUE(left && decoy);
  // Writing the record by hand puts left in the state of a process whose run has died.
  ASSERT_TRUE(records().add(kLlamaServerImage, left->pid()));
  auto ours = start_companion(app_, kLlamaServerImage, llama_server());
  ASSERT_TRUE(ours);

  // Another image's stop touches none of them.
  stop_companions(app_, kOllamaImage, /*wait=*/true);
  // An empty try_wait means still running, so the stop for the other image ended neither.
  EXPECT_FALSE(left->try_wait());
  EXPECT_FALSE(ours->child.try_wait());

  stop_companions(app_, kLlamaServerImage, /*wait=*/true);
  EXPECT_EQ(left->wait(), (platform::ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_EQ(ours->child.wait(), (platform::ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_FALSE(decoy->try_wait()) << "a process of the same name that no run started";
  (void)decoy->kill();
  // The test spawned decoy itself, so it must also collect it after the kill.
  decoy->wait();
}

// Both kinds of start must fail with kProgramEnding and leave neither a kept child nor a record.
TEST_F(CompanionsTest, OnceTheExitPathClosedStartsNothingIsLeftRunning) {
  EXPECT_FALSE(companion_starts_closed(app_));
  close_companion_starts(app_);
  EXPECT_TRUE(companion_starts_closed(app_));
  auto started = start_companion(app_, kLlamaServerImage, llama_server());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kProgramEnding);
  auto detached = start_detached_companion(app_, kLlamaServerImage, llama_server());
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message, kProgramEnding);
  EXPECT_TRUE(companion_processes(app_)->children(kLlamaServerImage).empty());
  EXPECT_TRUE(records().list().empty());
}

// The permission is off until a mode turns it on, so a fresh handle answers false.
TEST_F(CompanionsTest, OnlyModesThatLiveOnMayStartCompanions) {
  EXPECT_FALSE(companion_starts_allowed(app_));
  allow_companion_starts(app_);
  EXPECT_TRUE(companion_starts_allowed(app_));
}

// The output reader over a scripted event stream: what it hands on, in
// order, until the end.
struct PumpedOutput {
  std::vector<std::string> lines;
  // Stays empty until on_exit has run, which tells "no end seen" from the text "None".
  std::optional<std::string> exit_code;
};

// Plays the script through the reader and returns what the handlers got. The script must hold a
// kTerminated event, since the wait below ends only when on_exit fulfils the promise.
PumpedOutput pump(const std::vector<platform::SidecarEvent>& script) {
  Channel<platform::SidecarEvent> events;
  // Shared with the handlers, because they live on a detached thread that may still hold them
  // after this function returns.
  auto out = std::make_shared<PumpedOutput>();
  auto ended = std::make_shared<std::promise<void>>();
  pump_companion_output(events, {.on_line = [out](const std::string& line) { out->lines.push_back(line); },
                                 .on_exit =
                                     [out, ended](const std::string& code) {
                                       out->exit_code = code;
                                       // Comes last in the handler: fulfilling the promise makes
                                       // the lines and the code visible to the waiting thread, so
                                       // out needs no lock.
                                       ended->set_value();
                                     }});
  for (const auto& event : script) events.send(event);
  ended->get_future().wait();
  return *out;
}

TEST(PumpCompanionOutput, HandsOnEveryLineThenTheExitCodeAndReadsNoFurther) {
  using Kind = platform::SidecarEvent::Kind;
  struct Case {
    std::vector<platform::SidecarEvent> script;
    std::vector<std::string> lines;
    std::string exit_code;
  };
  // The first script covers the reader's rules together: the error event is passed over, the byte
  // \xff arrives unchanged, an empty line still counts, and the line after the end is not handed
  // on. The others cover a plain exit without output and a death by signal.
  const Case cases[] = {
      {{{Kind::kStdout, "one", {}},
        {Kind::kError, "read failed", {}},
        {Kind::kStderr, "two \xff", {}},
        {Kind::kStdout, "", {}},
        {Kind::kTerminated, "", {1, std::nullopt}},
        {Kind::kStdout, "after the end", {}}},
       {"one", "two \xff", ""},
       "Some(1)"},
      {{{Kind::kTerminated, "", {0, std::nullopt}}}, {}, "Some(0)"},
      {{{Kind::kStderr, "killed", {}}, {Kind::kTerminated, "", {std::nullopt, SIGKILL}}}, {"killed"}, "None"},
  };
  for (const auto& c : cases) {
    const PumpedOutput out = pump(c.script);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace kestro::companions
