// The exit of whole programs: the built program's serve mode on SIGTERM, and
// a fixture that ends as the window program does (immediate termination).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "backend/exit_path.h"
#include "backend/local_secret.h"
#include "endpoints/endpoints.h"
#include "platform/process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::Gate;
using kestro::testing::read_line;
using kestro::testing::TempDir;
using platform::ChildProcess;
using platform::ExitStatus;
using platform::StdStream;

class ProgramExitTest : public ::testing::Test {
 protected:
  ProgramExitTest() { ::chmod(tmp_.path().c_str(), 0700); }

  // Starts a built program with every folder it uses under the test's own.
  ChildProcess start(const std::string& program, std::vector<std::string> args, const std::string& backend) {
    auto child = ChildProcess::spawn({.program = testing::build_bin_dir() / program,
                                      .args = std::move(args),
                                      .env = {{"XDG_RUNTIME_DIR", tmp_.path().string()},
                                              {"HOME", (tmp_ / "home").string()},
                                              {"XDG_DATA_HOME", (tmp_ / "data").string()},
                                              {endpoints::kBackendUrlVar, backend},
                                              // The vault key in a file under the test's folder, not a keyring.
                                              {"KESTRO_CREDENTIAL_STORE", "file"},
                                              // Anything bound beyond loopback (a model download at
                                              // start-up) fails at once instead of leaving the machine.
                                              {"http_proxy", nowhere_},
                                              {"https_proxy", nowhere_},
                                              {"HTTPS_PROXY", nowhere_},
                                              {"ALL_PROXY", nowhere_},
                                              // Nor multicast DNS.
                                              {"KESTRO_MDNS_INTERFACES", "none"}},
                                      .out = StdStream::kPipe});
    EXPECT_TRUE(child.has_value()) << child.error().message;
    return std::move(*child);
  }

  // Every file the program left, with its content.
  std::vector<std::pair<fs::path, std::string>> files() const {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
      if (entry.is_regular_file()) out.emplace_back(entry.path(), testing::read_file(entry.path()));
    }
    return out;
  }

  std::string log_text() const {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp_ / "data" / "dur.ozizovid.ova" / "logs", ec)) {
      log += testing::read_file(entry.path());
    }
    return log;
  }

  // How long the exit path took by the program's own clock: from its first
  // line to its last ("exiting with code 0", or in the headless modes, which
  // return from it, "stopped with exit code 0"), read from the log's timestamps. Process
  // start and teardown, slow under a loaded machine, are not part of it.
  std::chrono::microseconds exit_path_duration() const {
    const std::string log = log_text();
    auto stamp_of = [&](std::string_view marker) -> std::optional<std::chrono::microseconds> {
      const auto at = log.find(marker);
      if (at == std::string::npos) return std::nullopt;
      const auto line_start = log.rfind('\n', at);
      const std::string line = log.substr(line_start == std::string::npos ? 0 : line_start + 1, 27);
      // 2026-01-01T12:34:56.123456Z
      const long long h = std::stoll(line.substr(11, 2)), m = std::stoll(line.substr(14, 2));
      const long long s = std::stoll(line.substr(17, 2)), us = std::stoll(line.substr(20, 6));
      return std::chrono::microseconds(((h * 60 + m) * 60 + s) * 1000000 + us);
    };
    const auto begin = stamp_of("[main] exit: asking the backend to prepare");
    auto end = stamp_of("[main] exiting with code 0");
    if (!end) end = stamp_of("[main] stopped with exit code 0");
    EXPECT_TRUE(begin && end) << log;
    if (!begin || !end) return std::chrono::hours(1);
    auto took = *end - *begin;
    if (took < took.zero()) took += std::chrono::hours(24);  // across midnight
    return took;
  }

  // The secret the backend received: 64 lower-case hex characters, found in
  // no file the program wrote, its log included.
  void expect_secret_kept(const FakeHttpServer& backend) {
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, kPrepareExitPath);
    const std::string secret = requests[0].header(kLocalHeader).value_or("");
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    const auto written = files();
    EXPECT_FALSE(log_text().empty());
    for (const auto& [path, content] : written) {
      EXPECT_EQ(content.find(secret), std::string::npos) << path;
    }
  }

  TempDir tmp_;
  // A proxy address where nothing listens: a server's port, closed again.
  const std::string nowhere_ = FakeHttpServer().url();
};

TEST_F(ProgramExitTest, ServeEndsWithCodeZeroWhetherAStrangeServerHoldsTheBackendsPortOrNoneDoes) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "backend answers 500" : "no backend");
    auto backend = std::make_unique<FakeHttpServer>();
    backend->route("POST", std::string(kPrepareExitPath), FakeResponse::text("boom", 500));
    const std::string address = backend->url();
    if (!listening) backend.reset();

    ChildProcess program = start("kestro_desktop", {"serve"}, address);
    platform::Fd out = program.take_stdout();
    // Start-up may print its own lines first.
    std::string line;
    do {
      line = read_line(out.get());
    } while (!line.empty() && line.rfind("kestro_desktop serving commands on", 0) != 0);
    ASSERT_FALSE(line.empty()) << "serve did not start";
    ASSERT_TRUE(program.signal(SIGTERM).has_value());
    EXPECT_EQ(program.wait(), (ExitStatus{0, std::nullopt}));
    // The figure is printed, not bounded: serve's exit also lets the start-up
    // work still running end, which a loaded machine makes slow. That a
    // silent backend is waited out for the time-out and no longer is the
    // next test's subject.
    std::printf(
        "serve's exit path took %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(exit_path_duration()).count()));
    // The test's server is not a companion serve started: it gets nothing,
    // and the log says so.
    if (listening) {
      EXPECT_TRUE(backend->requests().empty());
      const std::string log = log_text();
      EXPECT_NE(log.find("[backend] POST /api/system/prepare-exit not sent: "), std::string::npos) << log;
    }
    // The next round reads its own log only.
    fs::remove_all(tmp_ / "data" / "dur.ozizovid.ova" / "logs");
  }
}

TEST_F(ProgramExitTest, ExitWaitsOutASilentBackendThenKillsOnlyTheCompanionItStarted) {
  // Orphans of the fixture come to this process, so the companion's end is seen here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path stand_in = tmp_ / "ollama";
  fs::copy_file("/bin/sleep", stand_in);
  auto stranger = ChildProcess::spawn({.program = stand_in, .args = {"30"}});
  ASSERT_TRUE(stranger.has_value()) << stranger.error().message;

  FakeHttpServer backend;
  auto gate = std::make_shared<Gate>();
  FakeResponse never = FakeResponse::text("too late");
  never.hold = gate;
  backend.route("POST", std::string(kPrepareExitPath), never);

  constexpr auto kShortened = 300ms;
  ChildProcess program =
      start("backend_exit_fixture", {std::to_string(kShortened.count()), stand_in.string(), std::to_string(::getpid())},
            backend.url());
  platform::Fd out = program.take_stdout();
  const pid_t companion = std::stoi(read_line(out.get()));
  ASSERT_TRUE(program.signal(SIGTERM).has_value());
  EXPECT_EQ(program.wait(), (ExitStatus{0, std::nullopt}));
  const auto took = exit_path_duration();
  EXPECT_GE(took, kShortened);
  EXPECT_LT(took, kPrepareExitTimeout);
  gate->release();

  // The companion it started was killed at once; the other "ollama" runs on.
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 500 && reaped == 0; ++i) {
    reaped = ::waitpid(companion, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(reaped, companion);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(stranger->try_wait().has_value());
  (void)stranger->kill();
  stranger->wait();

  expect_secret_kept(backend);
  // The last line before the immediate end reached the file.
  const std::string log = log_text();
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(log.rfind("[main] exiting with code 0\n"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("[main] exiting with code 0\n"),
            log.size() - std::string_view("[main] exiting with code 0\n").size());
}

}  // namespace
}  // namespace kestro::backend
