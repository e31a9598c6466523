/*
 * Runs a served kestro_desktop for the length of a test, in a home folder and environment of its
 * own. The constructor returns once the serving line has appeared or the start has failed, while a
 * thread gathers standard error for the methods that search it. Further invocations reuse the same
 * environment, and the database is opened with the key from the program's own file store. The
 * destructor stops a server that is still running and checks its exit code before it joins the
 * reader.
 */
#include "tests/support/served_program.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "identity/vault_key.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/run_program.h"

namespace kestro::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServingLine = "kestro_desktop serving commands on";
constexpr std::string_view kAppFolder = "com.kestro.desktop";

}  // namespace

// State shared by the methods and the standard error reader. The reader keeps a plain pointer to
// it, so the thread has to be joined before this is destroyed.
struct ServedProgram::Impl {
  std::shared_ptr<TempDir> home;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<platform::ChildProcess> server;
  platform::Fd server_out;
  std::thread err_reader;
  // Guards err, which the reader thread appends to while the test reads it.
  mutable std::mutex mu;
  std::string err;
  // Set once the process has been waited for, by a kill or by its own end, so that the destructor
  // does not signal it again.
  bool killed = false;
  std::optional<db::DbPool> pool;
};

namespace {

// Polls `read` until `text` occurs `times` times, at most kHangLimit (real time: the
// program's own pauses run on its clock, divided by the test clock scale).
bool wait_for_text(const std::function<std::string()>& read, const std::string& text, std::size_t times) {
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  // The whole text is read afresh each round, so a match split between two writes is still found.
  // With `times` 0 it succeeds at once.
  while (occurrences(read(), text) < times) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// How `child` ended, once it has; nothing when it still runs after kHangLimit.
std::optional<platform::ExitStatus> wait_until_ended(const platform::ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  // The first look comes before any sleep, so a child that has already ended costs no delay.
  auto status = child.try_wait();
  while (!status && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = child.try_wait();
  }
  return status;
}

}  // namespace

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

ServedProgram::ServedProgram(ServeOptions options) : impl_(std::make_unique<Impl>()) {
  // A home passed in is shared, so a later program can start on the data an earlier one left
  // there.
  impl_->home = options.home ? options.home : std::make_shared<TempDir>();
  const TempDir& home = *impl_->home;
  ::chmod(home.path().c_str(), 0700);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  // A loopback address where no server is expected to listen, so that requests sent through these
  // proxies fail instead of leaving the machine.
  const std::string nowhere = "http://127.0.0.1:9";
  impl_->env = {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {std::string(platform::kCredentialStoreVariable), std::string(platform::kCredentialStoreFileChoice)},
                {"http_proxy", nowhere},
                {"https_proxy", nowhere},
                {"HTTPS_PROXY", nowhere},
                {"ALL_PROXY", nowhere},
                // The Ollama watchdog of serve reaches no Ollama of the
                // machine unless the test names one.
                {"OLLAMA_HOST", nowhere},
                // Nor the llama-server of the follow-up rewrite.
                {"LLAMA_SERVER_HOST", nowhere},
                // Each serve's backend companion on a port of its own.
                {"BACKEND_URL", refused_url()}};
  // Multicast DNS stays off the machine's network unless the test names an
  // interface of a namespace of its own.
  if (!options.env.contains("KESTRO_MDNS_INTERFACES")) impl_->env.emplace_back("KESTRO_MDNS_INTERFACES", "none");
  for (const auto& [name, value] : options.env) impl_->env.emplace_back(name, value);
  auto child = platform::ChildProcess::spawn({.program = kestro_desktop_path(),
                                              .args = {"serve"},
                                              .env = impl_->env,
                                              .out = platform::StdStream::kPipe,
                                              .err = platform::StdStream::kPipe});
  if (!child) {
    ADD_FAILURE() << "serve did not start: " << child.error().message;
    return;
  }
  impl_->server = std::move(*child);
  impl_->server_out = impl_->server->take_stdout();
  // Standard error is drained all the time, since a full pipe would block the program. The lambda
  // owns the descriptor and ends when the read reports the end of the stream or an error other
  // than an interruption.
  impl_->err_reader = std::thread([impl = impl_.get(), fd = impl_->server->take_stderr()] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(impl->mu);
      impl->err.append(buf, static_cast<std::size_t>(n));
    }
  });
  // Start-up prints its own lines first; an empty line means the pipe closed.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  // Three outcomes leave the loop: nullopt when the deadline passed, "" when the pipe closed, or a
  // line that begins with the serving text. Any other line is start-up output and is skipped.
  std::optional<std::string> line;
  do {
    line = read_line(impl_->server_out.get(), deadline);
  } while (line && !line->empty() && line->rfind(kServingLine, 0) != 0);
  if (!line) {
    ADD_FAILURE() << "serve was not serving within " << kHangLimit.count() << " s; its threads:\n"
                  << thread_stacks(impl_->server->pid());
    // The process is killed and waited for before the handle is dropped. With no handle, serving()
    // is false and the destructor has no process to stop.
    kill();
    impl_->server.reset();
  } else if (line->empty()) {
    if (!options.start_may_end) ADD_FAILURE() << "serve ended before it was serving";
    // With start_may_end the test expects this outcome and can tell it from serving().
    impl_->server.reset();
  }
}

ServedProgram::~ServedProgram() {
  if (impl_->server && !impl_->killed) {
    (void)impl_->server->signal(SIGTERM);
    // SIGTERM gives the program the chance to end by itself, and the kill follows only after the
    // full limit. A killed run then also fails the exit code check below.
    auto status = wait_until_ended(*impl_->server);
    if (!status) {
      ADD_FAILURE() << "serve did not end within " << kHangLimit.count() << " s of SIGTERM; its threads:\n"
                    << thread_stacks(impl_->server->pid());
      (void)impl_->server->kill();
      status = impl_->server->wait();
    }
    EXPECT_EQ(status->code, 0) << "serve did not end cleanly";
  }
  // Serve has ended, and its companions never hold its standard error.
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
}

const std::shared_ptr<TempDir>& ServedProgram::home() const { return impl_->home; }

// The number is still given after a kill, when the process is already gone; -1 means that no
// server was kept.
int ServedProgram::pid() const { return impl_->server ? impl_->server->pid() : -1; }

void ServedProgram::kill() {
  if (!impl_->server) return;
  (void)impl_->server->kill();
  // Waiting collects the ended process, so that its number does not linger as a zombie.
  impl_->server->wait();
  impl_->killed = true;
}

int ServedProgram::wait_for_exit() {
  // Without a server, or once its end has been collected, there is no exit code to report.
  if (!impl_->server || impl_->killed) return -1;
  auto status = wait_until_ended(*impl_->server);
  if (!status) {
    ADD_FAILURE() << "serve did not end within " << kHangLimit.count() << " s; its threads:\n"
                  << thread_stacks(impl_->server->pid());
    kill();
    return -1;
  }
  // Nothing is left for the destructor to stop.
  impl_->killed = true;
  // An end without an exit code gives -1 too.
  return status->code.value_or(-1);
}

std::string ServedProgram::err() const {
  // The text is copied under the lock, so the caller's string does not change while the reader
  // goes on appending.
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

bool ServedProgram::wait_for_err(const std::string& text, std::size_t times) const {
  return wait_for_text([this] { return err(); }, text, times);
}

std::string ServedProgram::log_text() const {
  std::string text;
  std::error_code ec;
  const fs::path logs = *impl_->home / "data" / "dur.ozizovid.ova" / "logs";
  std::vector<fs::path> files;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  // Directory iteration has no set order; sorting by path keeps the joined text in the same order
  // from one poll to the next.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) text += read_file(f);
  return text;
}

bool ServedProgram::wait_for_log(const std::string& text, std::size_t times) const {
  return wait_for_text([this] { return log_text(); }, text, times);
}

bool ServedProgram::serving() const { return impl_->server.has_value(); }

InvokeAnswer ServedProgram::invoke(const std::string& command, const std::string& args) const {
  std::map<std::string, std::optional<std::string>> env;
  // Later pairs replace earlier ones, so a variable the test set wins over the default of the same
  // name.
  for (const auto& [name, value] : impl_->env) env[name] = value;
  ProgramRun run = run_program(kestro_desktop_path(), {"invoke", command, args}, env);
  InvokeAnswer answer{run.exit_code, std::move(run.out)};
  if (!answer.out.empty() && answer.out.back() == '\n') answer.out.pop_back();
  return answer;
}

Result<db::DbPool> ServedProgram::pool() const {
  // The pool is opened on the first call and handed out again afterwards, so the key is not read
  // each time.
  if (impl_->pool) return *impl_->pool;
  const fs::path app_dir = *impl_->home / "data" / std::string(kAppFolder);
  KESTRO_TRY(auto store, platform::open_credential_store(std::string(platform::kCredentialStoreFileChoice), app_dir));
  // The key comes from the store in the program's folder, so the program must have written it
  // there before a test asks for the pool.
  auto key = identity::read_vault_key_text(*store);
  if (!key) return fail("the program's vault key is not in its file store");
  db::DbPoolOptions options;
  options.connection.path = app_dir / "kestro.db";
  options.connection.key = std::move(*key);
  // The database has to exist already: a test is meant to look at the program's data, not at a new
  // empty file.
  options.connection.create_if_missing = false;
  KESTRO_TRY(impl_->pool, db::DbPool::create(std::move(options)));
  return *impl_->pool;
}

// Both failures are recorded in the running test and give a null pointer, so the caller must check
// the result before using it.
std::unique_ptr<platform::CredentialStore> session_keyring(const fs::path& home) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    ADD_FAILURE() << "run under scripts/with-keyring.sh (a private session bus with an unlocked keyring)";
    return nullptr;
  }
  auto store = platform::open_credential_store(std::nullopt, home / "data");
  if (!store) {
    ADD_FAILURE() << "the Secret Service store did not open: " << store.error().message;
    return nullptr;
  }
  return std::move(*store);
}

}  // namespace kestro::testing
