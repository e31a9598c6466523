// The in-process set-up of the Ollama tests (model pulls, the local model
// commands, the watchdog): a fake Ollama and a fake llama-server /health on
// loopback ports, every pause on a manual clock, a settings database with
// "tiny:1b" as the chat model, PATH reduced to a folder of the test's own
// (where a test may put a stand-in `ollama`), no llama-server anywhere (a
// llama-server start ends at once after its first pause), and the events
// and the log captured.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "companions/companions.h"
#include "config/config_table.h"
#include "llm/model_manager/llama_server.h"
#include "llm/model_manager/model_settings.h"
#include "llm/model_manager/ollama_models.h"
#include "platform/fake/memory_credential_store.h"
#include "shell/dispatch.h"
#include "tests/support/event_lines.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/wait.h"

namespace kestro::llm::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeOllama;
using kestro::testing::FakeResponse;
using kestro::testing::PullScript;
using kestro::testing::ReplyStream;
using kestro::testing::ScopedEnv;
using kestro::testing::TempDir;

using kestro::testing::free_port;

using kestro::testing::count_of;
using kestro::testing::eventually;

class OllamaFixture : public ::testing::Test {
 protected:
  OllamaFixture() {
    fs::permissions(run_.path(), fs::perms::owner_all, fs::perm_options::replace);
    pool_ = testing::migrated_test_pool(data_ / "settings.db");
    app_.state().manage(pool_);
    app_.state().manage(
        std::static_pointer_cast<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>()));
    app_.state().manage(std::make_shared<LlamaServerOptions>(LlamaServerOptions{bin_.path()}));
    app_.state().manage(lock_);
    app_.set_headless_sink(events_);
    companions::allow_companion_starts(app_);
    EXPECT_TRUE(config::write_config_row(*pool_, kActiveChatModelKey, "tiny:1b"));
    testing::write_file(gguf_, "GGUF");
    health_.route("GET", "/health", [this](const testing::RecordedRequest&) {
      return healthy_.load() ? FakeResponse::json(R"({"status":"ok"})") : FakeResponse::json("{}", 503);
    });
  }
  ~OllamaFixture() override { companions::stop_companions(app_, companions::kOllamaImage, /*wait=*/true); }

  void add_model(const std::string& name) { ollama_.add_model({name, gguf_, {}}); }
  // The fake Ollama program as `ollama` on PATH.
  void install_stand_in_ollama() { fs::create_symlink(testing::build_bin_dir() / "fake-ollama", path_dir_ / "ollama"); }
  // The stand-in's start lines ("serve OLLAMA_HOST=… OLLAMA_NOPRUNE=…").
  std::vector<std::string> stand_in_starts() const {
    std::vector<std::string> out;
    if (!fs::exists(starts_file_)) return out;
    const std::string text = testing::read_file(starts_file_);
    for (std::size_t at = 0; at < text.size();) {
      const auto lf = text.find('\n', at);
      out.push_back(text.substr(at, lf - at));
      at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return out;
  }

  std::string log_text() const { return log_.sink().text(); }
  bool logged(std::string_view text) const { return log_text().find(text) != std::string::npos; }
  std::size_t log_count(std::string_view text) const { return count_of(log_text(), text); }
  std::vector<std::string> events() const { return events_->lines(); }
  std::size_t event_count(std::string_view prefix) const { return events_->count(prefix); }
  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& line : events_->lines()) {
      if (line.rfind(std::string(name) + " ", 0) == 0) out.push_back(line.substr(name.size() + 1));
    }
    return out;
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : ollama_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // Sends a command through the dispatcher; its answer arrives later.
  std::future<shell::Reply> call(const std::string& name, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed);
    shell::deliver_command(app_, {name, parsed ? std::move(*parsed) : json::Value(),
                                  [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return promise->get_future();
  }
  shell::Reply answer(std::future<shell::Reply> reply) {
    EXPECT_TRUE(eventually([&] { return reply.wait_for(0s) == std::future_status::ready; })) << log_text();
    return reply.get();
  }
  // Lets time pass a second at a time, whenever something waits on the
  // clock, until `done` holds. Requests whose time-outs run on this clock
  // (llama-server's start) may time out under it: check only what does
  // not depend on them.
  template <class Pred>
  bool drive_until(Pred done) {
    return eventually([&] {
      if (done()) return true;
      if (clock_.pending_timers() > 0) clock_.advance(1s);
      return false;
    });
  }

  mutable log::CaptureScope log_;
  TempDir run_, bin_, data_, path_dir_;
  fs::path gguf_ = data_ / "tiny.gguf";
  fs::path starts_file_ = path_dir_ / "ollama.starts";
  FakeOllama ollama_;
  FakeHttpServer health_;
  std::atomic<bool> healthy_{false};
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", run_.path().string()};
  ScopedEnv ollama_host_{"OLLAMA_HOST", ollama_.host()};
  ScopedEnv llama_url_{"LLAMA_SERVER_URL", health_.url()};
  ScopedEnv llama_host_{"LLAMA_SERVER_HOST", "http://127.0.0.1:9"};
  ScopedEnv vram_{"KESTRO_VRAM_MB_OVERRIDE", "0"};
  ScopedEnv path_{"PATH", path_dir_.path().string()};
  ScopedEnv models_{"OLLAMA_MODELS", (data_ / "models").string()};
  ScopedEnv starts_{"FAKE_OLLAMA_RECORD", starts_file_.string()};
  ScopedEnv silent_{"FAKE_OLLAMA_SILENT", "1"};
  std::shared_ptr<ModelPullLock> lock_ = std::make_shared<ModelPullLock>();
  std::shared_ptr<testing::EventLines> events_ = std::make_shared<testing::EventLines>();
  ManualClock clock_;
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 8, .scheduler = &clock_}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<db::DbPool> pool_;
};

}  // namespace kestro::llm::test
