#include "tests/support/served_program.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "identity/vault_key.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "tests/support/run_program.h"

namespace kestro::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServingLine = "kestro_desktop serving commands on";
constexpr std::string_view kAppFolder = "com.kestro.desktop";

}  // namespace

struct ServedProgram::Impl {
  TempDir home;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<platform::ChildProcess> server;
  platform::Fd server_out;
  std::optional<db::DbPool> pool;
};

ServedProgram::ServedProgram() : impl_(std::make_unique<Impl>()) {
  const TempDir& home = impl_->home;
  ::chmod(home.path().c_str(), 0700);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  const std::string nowhere = "http://127.0.0.1:9";
  impl_->env = {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {std::string(platform::kCredentialStoreVariable), std::string(platform::kCredentialStoreFileChoice)},
                {"http_proxy", nowhere},
                {"https_proxy", nowhere},
                {"HTTPS_PROXY", nowhere},
                {"ALL_PROXY", nowhere}};
  auto child = platform::ChildProcess::spawn(
      {.program = kestro_desktop_path(), .args = {"serve"}, .env = impl_->env, .out = platform::StdStream::kPipe});
  if (!child) {
    ADD_FAILURE() << "serve did not start: " << child.error().message;
    return;
  }
  impl_->server = std::move(*child);
  impl_->server_out = impl_->server->take_stdout();
  // Start-up prints its own lines first; an empty line means the pipe closed.
  std::string line;
  do {
    line = read_line(impl_->server_out.get());
  } while (!line.empty() && line.rfind(kServingLine, 0) != 0);
  if (line.empty()) {
    ADD_FAILURE() << "serve ended before it was serving";
    impl_->server.reset();
  }
}

ServedProgram::~ServedProgram() {
  if (!impl_->server) return;
  (void)impl_->server->signal(SIGTERM);
  const auto status = impl_->server->wait();
  EXPECT_EQ(status.code, 0) << "serve did not end cleanly";
}

bool ServedProgram::serving() const { return impl_->server.has_value(); }

InvokeAnswer ServedProgram::invoke(const std::string& command, const std::string& args) const {
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [name, value] : impl_->env) env[name] = value;
  ProgramRun run = run_program(kestro_desktop_path(), {"invoke", command, args}, env);
  InvokeAnswer answer{run.exit_code, std::move(run.out)};
  if (!answer.out.empty() && answer.out.back() == '\n') answer.out.pop_back();
  return answer;
}

Result<db::DbPool> ServedProgram::pool() const {
  if (impl_->pool) return *impl_->pool;
  const fs::path app_dir = impl_->home / "data" / std::string(kAppFolder);
  KESTRO_TRY(auto store, platform::open_credential_store(std::string(platform::kCredentialStoreFileChoice), app_dir));
  auto key = identity::read_vault_key_text(*store);
  if (!key) return fail("the program's vault key is not in its file store");
  db::DbPoolOptions options;
  options.connection.path = app_dir / "kestro.db";
  options.connection.key = std::move(*key);
  options.connection.create_if_missing = false;
  KESTRO_TRY(impl_->pool, db::DbPool::create(std::move(options)));
  return *impl_->pool;
}

}  // namespace kestro::testing
