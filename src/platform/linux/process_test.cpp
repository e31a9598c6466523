/*
 * Runs real programs through ChildProcess::spawn and checks what reaches them and how their end is
 * reported. Tests that compare output or plain exit codes go through run(), which pipes standard
 * output, drains it and then waits; the others keep the handle and drive stop, kill, try_wait and
 * wait themselves. An expected ExitStatus holds an exit code or a signal number, with the other
 * one empty. Grace periods run on a ManualClock, so they pass when a test advances it and not with
 * real time.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::platform {
namespace {

using kestro::testing::read_line;
using kestro::testing::ScopedEnv;
using kestro::testing::TempDir;

// The read reports end of file once all write ends of the pipe are closed, so this blocks until
// the child, and whatever inherited its output, is done with it. A read error ends the loop in the
// same way.
std::string read_all(Fd fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof(buf))) > 0) data.append(buf, static_cast<std::size_t>(n));
  return data;
}

// Runs the program to its end with its standard output captured.
std::pair<std::string, ExitStatus> run(SpawnOptions options) {
  options.out = StdStream::kPipe;
  auto child = ChildProcess::spawn(options);
  if (!child) {
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the caller goes on with an empty result.
    ADD_FAILURE() << child.error().message;
    return {};
  }
  // Draining comes before waiting: a child that writes more than the pipe holds would block in its
  // write and never exit if wait() came first.
  std::string out = read_all(child->take_stdout());
  return {out, child->wait()};
}

TEST(ChildProcess, ArgumentsEnvironmentAndFolderReachTheChildUnchanged) {
  // No shell sees the arguments: quoting, blanks and substitutions arrive as written.
  const std::vector<std::string> args = {"plain", "two words", "a;b|c", "$(id) `id` $HOME", "", "*"};
  // printf repeats its format for each remaining argument, so the six arguments print six
  // bracketed lines and the empty one shows as []. The backslash and the n reach printf as two
  // characters, and printf makes the line feed.
  auto [printed, status] = run({.program = "/usr/bin/printf", .args = [&] {
                                  std::vector<std::string> a = {"[%s]\\n"};
                                  a.insert(a.end(), args.begin(), args.end());
                                  return a;
                                }()});
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(printed, want);
  EXPECT_EQ(status, (ExitStatus{0, std::nullopt}));

  ScopedEnv inherited("KESTRO_PROCESS_TEST_INHERITED", "from-parent");
  ScopedEnv replaced("KESTRO_PROCESS_TEST_REPLACED", "old");
  ScopedEnv removed("KESTRO_PROCESS_TEST_REMOVED", "gone");
  auto [env, env_status] = run({.program = "env",  // found on PATH
                                .env = {{"KESTRO_PROCESS_TEST_REPLACED", "new"}, {"KESTRO_PROCESS_TEST_ADDED", "x=y"}},
                                .unset_env = {"KESTRO_PROCESS_TEST_REMOVED"}});
  EXPECT_EQ(env.find("KESTRO_PROCESS_TEST_REMOVED"), std::string::npos) << env;
  // The line feeds on both sides pin a whole line, so a longer name with the same ending or a
  // longer value does not match.
  EXPECT_NE(env.find("\nKESTRO_PROCESS_TEST_INHERITED=from-parent\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nKESTRO_PROCESS_TEST_REPLACED=new\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("KESTRO_PROCESS_TEST_REPLACED=old"), std::string::npos) << env;
  EXPECT_NE(env.find("\nKESTRO_PROCESS_TEST_ADDED=x=y\n"), std::string::npos) << env;

  TempDir dir;
  auto [cwd, cwd_status] = run({.program = "/bin/pwd", .args = {"-P"}, .working_dir = dir.path()});
  // pwd -P prints the path with links resolved, so the expected path is resolved too; the
  // temporary folder may lie behind a link.
  EXPECT_EQ(cwd, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, ExitStatusTellsCodeFromSignal) {
  EXPECT_EQ(run({.program = "/bin/true"}).second, (ExitStatus{0, std::nullopt}));
  EXPECT_EQ(run({.program = "/bin/sh", .args = {"-c", "exit 7"}}).second, (ExitStatus{7, std::nullopt}));
  EXPECT_EQ(run({.program = "/bin/sh", .args = {"-c", "kill -USR1 $$"}}).second, (ExitStatus{std::nullopt, SIGUSR1}));

  // A program that cannot be started fails in spawn itself, instead of giving a child that exits
  // with an error code.
  auto missing = ChildProcess::spawn({.program = "/nonexistent/kestro-companion"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("cannot start /nonexistent/kestro-companion"), std::string::npos);
  EXPECT_FALSE(ChildProcess::spawn({.program = "kestro-no-such-program-on-path"}).has_value());
}

TEST(ChildProcess, DescriptorsOfTheProgramDoNotLeakIntoTheChild) {
  // Opened the careless way, without close-on-exec, as a lock file might be.
  // Placed high, so that the child's own first descriptor cannot be taken for it.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor from 100 up and leaves close-on-exec off on the
  // copy.
  const int stray = ::fcntl(null_fd, F_DUPFD, 100);
  ::close(null_fd);
  ASSERT_GE(stray, 100);
  auto [listing, status] = run({.program = "/bin/ls", .args = {"/proc/self/fd"}});
  ::close(stray);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(("\n" + listing).find("\n" + std::to_string(stray) + "\n"), std::string::npos) << listing;
  // Standard error must be listed, which proves that the check above did not pass on an empty
  // listing.
  EXPECT_NE(("\n" + listing).find("\n2\n"), std::string::npos) << listing;
}

TEST(ChildProcess, StopEndsAChildStartedWhileTheStopSignalsAreBlocked) {
  // The program blocks SIGTERM in every thread; its children must not inherit that.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}});
  // The mask is restored before the assertion, so a failed spawn does not leave this thread with
  // SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().message;

  ManualClock clock;  // never advanced: SIGTERM alone must do
  // With an inherited block the SIGTERM would stay pending, and sleep would end by itself after 30
  // seconds with code 0, which fails this comparison.
  EXPECT_EQ(child->stop(std::chrono::seconds(5), &clock), (ExitStatus{std::nullopt, SIGTERM}));
  EXPECT_EQ(clock.pending_timers(), 0u);
  // Collected: later signals are no-ops and the status stays.
  EXPECT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->try_wait(), (ExitStatus{std::nullopt, SIGTERM}));
}

TEST(ChildProcess, StopForcesAChildThatIgnoresSigtermOnceTheGraceHasPassed) {
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as well, and exec keeps
  // the process ID that the handle knows.
  auto child = ChildProcess::spawn(
      {.program = "/bin/sh", .args = {"-c", "trap '' TERM; echo ready; exec /bin/sleep 30"}, .out = StdStream::kPipe});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  Fd out = child->take_stdout();
  // The line is printed after the trap is set. Without waiting for it, SIGTERM could arrive early
  // and end the shell.
  ASSERT_EQ(read_line(out.get()), "ready");

  ManualClock clock;
  // stop() blocks until the child has ended, so it runs on another thread while this one moves the
  // clock.
  auto stopped = std::async(std::launch::async, [&] { return child->stop(std::chrono::seconds(5), &clock); });
  // The SIGTERM is ignored; only the grace timer ends the child.
  while (clock.pending_timers() == 0) std::this_thread::yield();
  EXPECT_FALSE(child->try_wait().has_value());
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(stopped.get(), (ExitStatus{std::nullopt, SIGKILL}));
}

TEST(ChildProcess, WaitersOnSeveralThreadsAllSeeTheOneStatus) {
  auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_FALSE(child->try_wait().has_value());
  std::vector<std::future<ExitStatus>> waiters;
  // The copies refer to one child, and the system hands out an exit status once, so the waiters
  // that do not collect it must get the recorded one.
  for (int i = 0; i < 4; ++i)
    waiters.push_back(std::async(std::launch::async, [copy = *child] { return copy.wait(); }));
  ASSERT_TRUE(child->kill().has_value());
  for (auto& w : waiters) EXPECT_EQ(w.get(), (ExitStatus{std::nullopt, SIGKILL}));
}

}  // namespace
}  // namespace kestro::platform
