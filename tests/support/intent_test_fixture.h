// The in-process set-up of the intent-memory tests: a migrated test database,
// a fake Ollama that OLLAMA_HOST points at, a runtime whose timers run on a
// manual clock, commands delivered through the real dispatcher, and the log
// captured at debug level.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "core/vault-engine/index/vectors.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/wait.h"

namespace kestro::intent_memory::test {

using namespace std::chrono_literals;
using kestro::testing::EmbedMode;
using kestro::testing::FakeOllama;

using kestro::testing::count_of;
using kestro::testing::eventually;

// Tests reach the same database by two routes: the SQL helpers go straight to pool_, while call
// and answer go through the dispatcher to the application, whose state holds that pool. A test can
// therefore plant rows, run a command and inspect what it left.
class IntentMemoryFixture : public ::testing::Test {
 protected:
  IntentMemoryFixture() { app_.state().manage(pool_); }
  std::string log_text() const { return log_.sink().text(); }
  bool logged(std::string_view text) const { return log_text().find(text) != std::string::npos; }
  std::size_t log_count(std::string_view text) const { return count_of(log_text(), text); }

  // A failure is recorded without stopping the test and gives an empty list, so callers must cope
  // with no rows.
  std::vector<db::Row> rows(std::string_view sql) const {
    auto connection = pool_->acquire();
    EXPECT_TRUE(connection);
    if (!connection) return {};
    auto result = (*connection)->query(sql);
    EXPECT_TRUE(result) << sql;
    return result ? *result : std::vector<db::Row>{};
  }
  // The query must name its column n, as in "SELECT COUNT(*) AS n FROM intent_memory". No row, or
  // a value that is not an integer, gives -1.
  std::int64_t number(std::string_view sql) const {
    auto r = rows(sql);
    return r.empty() ? -1 : r.front().integer("n").value_or(-1);
  }
  void exec(std::string_view sql) const {
    auto connection = pool_->acquire();
    // ASSERT leaves only this function; the calling test carries on after the recorded failure.
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute_batch(sql)) << sql;
  }
  // One example row; `created` is a datetime('now', ...) modifier.
  std::int64_t add_example(const std::string& text, const std::vector<float>& vector, const std::string& source,
                           double confidence, const std::string& created = "+0 seconds", int hits = 0,
                           std::optional<std::string> last_used = std::nullopt) const {
    auto connection = pool_->acquire();
    EXPECT_TRUE(connection);
    if (!connection) return -1;
    const std::string bytes = vector::encode_embedding_blob(vector);
    const db::Blob blob(bytes.begin(), bytes.end());
    // The intent is fixed to 'Chat'. The creation time counts from SQLite's own 'now', not from
    // clock_: "-2 days" dates the row two days back in real time, and advancing the manual clock
    // does not age it.
    auto inserted = (*connection)
                        ->execute(
                            "INSERT INTO intent_memory (query_text, embedding, intent, source, confidence, hit_count, "
                            "last_used_at, "
                            "created_at) VALUES (?1, ?2, 'Chat', ?3, ?4, ?5, ?6, datetime('now', ?7))",
                            text, blob, source, confidence, hits, last_used, created);
    EXPECT_TRUE(inserted);
    // The last row id belongs to the connection, so it is read from the one that did the insert.
    return (*connection)->last_insert_rowid();
  }
  double confidence_of(std::int64_t id) const {
    auto r = rows("SELECT confidence FROM intent_memory WHERE id = " + std::to_string(id));
    return r.empty() ? -1.0 : r.front().real("confidence").value_or(-1.0);
  }
  // "(deleted)" means no row has this id; "?" means the row exists but its source could not be
  // read as text.
  std::string source_of(std::int64_t id) const {
    auto r = rows("SELECT source FROM intent_memory WHERE id = " + std::to_string(id));
    return r.empty() ? "(deleted)" : r.front().text("source").value_or("?");
  }

  // Delivers one call through the dispatcher and waits (bounded) for it.
  shell::Reply call(const std::string& name, const std::string& args) {
    // The reply callback shares ownership of the promise: get() may return here while set_value is
    // still finishing on another thread, and the promise must outlive that call.
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed);
    // Arguments that do not parse fail the test, yet the command is still delivered, with a
    // default JSON value.
    shell::deliver_command(app_, {name, parsed ? std::move(*parsed) : json::Value(),
                                  [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    EXPECT_TRUE(eventually([&] { return future.wait_for(0s) == std::future_status::ready; })) << name;
    return future.get();
  }
  // The answer's compact JSON, or "ERR: " and the error text.
  std::string answer(const std::string& name, const std::string& args) {
    auto reply = call(name, args);
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }

  // Mutable because the const log helpers go through its sink.
  mutable log::CaptureScope log_{log::Level::kDebug};
  testing::TempDir dir_;
  FakeOllama ollama_;
  // Members are built in declaration order and destroyed in reverse. The fake server must come
  // before this line, which reads its address, and the variable is set before the runtime and
  // application exist.
  testing::ScopedEnv host_{"OLLAMA_HOST", ollama_.host()};
  ManualClock clock_;
  // The runtime keeps a pointer to clock_, so the clock has to be declared earlier and outlive it.
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .scheduler = &clock_}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<db::DbPool> pool_ = testing::migrated_test_pool(dir_ / "vault.db");
};

}  // namespace kestro::intent_memory::test
