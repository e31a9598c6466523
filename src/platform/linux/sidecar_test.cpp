/*
 * Runs real shell scripts and a copy of a system program through the sidecar lookup, start and
 * run-to-completion calls, and through the companion process records. The sidecar tests write
 * scripts under companion names into temporary folders and look them up with find_sidecar; three
 * of them go on to start or run the command found. A started sidecar is observed through its event
 * channel, which drain reads to its end. The time-out test drives a ManualClock while the run
 * blocks on a second thread, so no real 30 seconds pass.
 */
#include "platform/sidecar.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/companion_records.h"
#include "tests/support/temp_dir.h"

namespace kestro::platform {
namespace {

using namespace std::chrono_literals;
using kestro::testing::TempDir;
using kestro::testing::write_file;

namespace fs = std::filesystem;

// The shebang line and the owner's execute bit let the file be started as a program; the mode
// becomes 0700.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Blocks until receive yields nothing, so a channel that did not close would hang the calling test
// here.
std::vector<SidecarEvent> drain(const Channel<SidecarEvent>& events) {
  std::vector<SidecarEvent> out;
  while (auto e = events.receive()) out.push_back(std::move(*e));
  return out;
}

TEST(Sidecar, LookupTakesOnlyCompanionNamesBesideTheProgramThenOnPath) {
  TempDir beside, on_path, cwd;
  write_script(beside / "ollama", "exit 0\n");
  write_script(on_path / "llama-server", "exit 0\n");
  // The same name in both folders makes the search order visible.
  write_script(on_path / "ollama", "exit 0\n");
  // This name exists in the working folder alone, so any success below would mean a PATH entry was
  // resolved against that folder.
  write_script(cwd / "kestro-backend", "exit 0\n");
  // Placed there so that the refusal below comes from the name and not from a missing file.
  write_script(beside / "sh", "exit 0\n");

  const SidecarPlaces places{beside.path(), on_path.path().string()};
  auto ollama = find_sidecar("ollama", places);
  ASSERT_TRUE(ollama) << ollama.error().message;
  EXPECT_EQ(ollama->program(), beside / "ollama") << "beside the program wins over PATH";
  auto llama = find_sidecar("llama-server", places);
  ASSERT_TRUE(llama);
  EXPECT_EQ(llama->program(), on_path / "llama-server");

  // Not a companion, even though a program of that name is there.
  auto other = find_sidecar("sh", places);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "sh is not a companion program of this application");

  // Empty PATH entries (leading, doubled, trailing) never mean the current folder.
  const fs::path old = fs::current_path();
  // The working folder belongs to the whole process. The checks in the loop are EXPECT, which do
  // not leave the test, so the line that restores it is reached.
  fs::current_path(cwd.path());
  for (const std::string& path :
       std::vector<std::string>{"", ":", "::" + on_path.path().string() + "/nothing:", "relative:."}) {
    auto backend = find_sidecar("kestro-backend", {beside.path(), path});
    EXPECT_FALSE(backend) << "PATH=" << path;
  }
  fs::current_path(old);
  EXPECT_NE(find_sidecar("kestro-backend", {beside.path(), ""}).error().message.find("found neither beside"),
            std::string::npos);
}

TEST(Sidecar, StartedSidecarSendsItsLinesThenItsEnd) {
  TempDir dir;
  // The third printf leaves its line open, so the "/" printed by pwd lands on the same line.
  write_script(dir / "ollama",
               "printf 'one\\ntwo\\r\\n'\n"
               "printf 'warn\\n' >&2\n"
               "printf 'last without line feed'\n"
               "pwd\n"
               "echo \"$KESTRO_SIDECAR_TEST $1\"\n"
               "exit 3\n");
  auto command = find_sidecar("ollama", {dir.path(), ""});
  ASSERT_TRUE(command);
  command->arg("serve").env("KESTRO_SIDECAR_TEST", "set").current_dir("/");
  std::vector<std::string> collected_pids;
  // Records "pid:code", with -1 for an end without an exit code. The vector is read after drain
  // returns, so the callback must have finished before the channel closes.
  auto started = start_sidecar(*command, [&](const ChildProcess& child, const ExitStatus& status) {
    collected_pids.push_back(std::to_string(child.pid()) + ":" + std::to_string(status.code.value_or(-1)));
  });
  ASSERT_TRUE(started) << started.error().message;
  const auto events = drain(started->events);

  std::vector<std::string> out, err;
  for (const auto& e : events) {
    if (e.kind == SidecarEvent::Kind::kStdout) out.push_back(e.data);
    if (e.kind == SidecarEvent::Kind::kStderr) err.push_back(e.data);
  }
  // Lines are split at the line feed alone: the carriage return of "two\r" stays in the data.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two\r", "last without line feed/", "set serve"}));
  EXPECT_EQ(err, (std::vector<std::string>{"warn"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, SidecarEvent::Kind::kTerminated);
  EXPECT_EQ(events.back().status, (ExitStatus{3, std::nullopt}));
  // A single entry shows that the callback ran once, with the pid of the started child.
  EXPECT_EQ(collected_pids, (std::vector<std::string>{std::to_string(started->child.pid()) + ":3"}));
  EXPECT_TRUE(started->child.try_wait().has_value()) << "collected by the watcher";
}

TEST(Sidecar, EndIsReportedEvenWhenALeftOverProcessKeepsTheStreamsOpen) {
  TempDir dir;
  // The grandchild keeps both pipes open long after the sidecar has gone.
  write_script(dir / "ollama", "echo started\nsleep 30 &\necho $! > \"$0.grandchild\"\nexit 0\n");
  auto command = find_sidecar("ollama", {dir.path(), ""});
  ASSERT_TRUE(command);
  auto started = start_sidecar(*command);
  ASSERT_TRUE(started);
  const auto events = drain(started->events);
  // One line and the end: the process left behind adds no event and does not delay the channel's
  // close.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, "started");
  EXPECT_EQ(events[1].kind, SidecarEvent::Kind::kTerminated);
  EXPECT_EQ(events[1].status, (ExitStatus{0, std::nullopt}));
  // The script writes $! to "$0.grandchild", so the file lies next to the script. The sleep is
  // killed here to keep it from outliving the test.
  const int grandchild = std::stoi(testing::read_file(dir / "ollama.grandchild"));
  ::kill(grandchild, SIGKILL);
}

TEST(Sidecar, RunToCompletionCapturesBothStreamsOrTimesOutOnTheScheduler) {
  TempDir dir;
  // Without --list-devices, exec replaces the shell with sleep, so killing the sidecar leaves no
  // child that holds the pipes.
  write_script(dir / "llama-server",
               "if [ \"$1\" = --list-devices ]; then echo 'Vulkan0: Card (8192 MiB, 8000 MiB free)'; echo note >&2; "
               "exit 0; fi\nexec sleep 1000\n");
  ManualClock clock;
  auto command = find_sidecar("llama-server", {dir.path(), ""});
  ASSERT_TRUE(command);
  // A copy takes the argument, which leaves *command without one for the run that hangs.
  SidecarCommand probe = *command;
  probe.arg("--list-devices");
  auto done = run_sidecar(probe, 30s, clock);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->out, "Vulkan0: Card (8192 MiB, 8000 MiB free)\n");
  EXPECT_EQ(done->err, "note\n");
  EXPECT_EQ(done->status.code, 0);
  EXPECT_EQ(clock.pending_timers(), 0u) << "the time-out is cancelled";

  // A run that never ends is killed when the clock passes the time-out.
  Result<SidecarOutput> hung = fail("not run");
  // The loop below waits for the run's timer before the clock moves. Advancing earlier would count
  // the 30 s from a later time, and join would never return.
  std::thread runner([&] { hung = run_sidecar(*command, 30s, clock); });
  while (clock.pending_timers() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(29s);
  // 29 s + 1 s reaches the 30 s time-out exactly.
  clock.advance(1s);
  runner.join();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, kSidecarTimedOut);
}

TEST(CompanionRecords, StopsOnlyRecordedProcessesThatStillMatch) {
  TempDir dir, bin;
  // The copy gives a harmless long-running process the program name of a companion.
  fs::copy_file("/bin/sleep", bin / "llama-server");
  const CompanionRecords records(dir / "companions");
  auto start = [&] {
    auto child = ChildProcess::spawn({.program = bin / "llama-server", .args = {"30"}});
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  ChildProcess recorded = start();
  ChildProcess decoy = start();  // same program and name, never recorded
  ChildProcess reused = start();
  ASSERT_TRUE(records.add("llama-server", recorded.pid()));
  ASSERT_TRUE(records.add("llama-server", reused.pid()));
  ASSERT_EQ(records.list("llama-server").size(), 2u);
  EXPECT_TRUE(records.list("ollama").empty());

  // The file is private and holds one JSON line.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "companions" / ("llama-server." + std::to_string(recorded.pid()))).c_str(), &st), 0);
  // The mask keeps the permission bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A record whose start time no longer matches stands for a reused id.
  const fs::path reused_file = dir / "companions" / ("llama-server." + std::to_string(reused.pid()));
  std::string text = testing::read_file(reused_file);
  const auto at = text.find("\"start_ticks\":");
  // The key with its quotes and colon is 14 characters, so the digit goes in front of the value:
  // 5000 would become 15000.
  text.insert(at + 14, "1");
  testing::write_file(reused_file, text);
  // A damaged record is ignored.
  testing::write_file(dir / "companions" / "llama-server.77", "not json");

  const std::vector<int> stopped = records.stop_matching("llama-server", /*wait=*/true);
  EXPECT_EQ(stopped, std::vector<int>{recorded.pid()});
  // An end by signal has no exit code, so the first field is empty.
  EXPECT_EQ(recorded.wait(), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_FALSE(decoy.try_wait()) << "an unrecorded process of the same name still runs";
  EXPECT_FALSE(reused.try_wait()) << "a process whose record does not match still runs";
  EXPECT_TRUE(records.list("llama-server").empty()) << "the records of the image are gone";
  // Both processes still run at this point; kill ends them and wait collects them, so no zombie
  // stays behind.
  for (auto* c : {&decoy, &reused}) {
    (void)c->kill();
    c->wait();
  }
}

}  // namespace
}  // namespace kestro::platform
