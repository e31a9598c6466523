// A world for connector sync runs: a manual clock that the database's clock
// follows (2026-03-05 12:00:00 UTC at the start), a migrated test pool, a
// runtime on that clock, an application handle whose events are recorded,
// the log captured, and a fake source behind both connector types.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "connector_sync/connector_tasks.h"
#include "connectors/connector_registry.h"
#include "shell/app_handle.h"
#include "shell/events.h"
#include "tests/support/db_clock.h"
#include "tests/support/test_db.h"

namespace kestro::testing {

// Every event as its headless line, in order.
class RecordedEvents final : public shell::EventSink {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    lines_.push_back(shell::event_line(event, payload));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records each run it is given, then does what `behaviour` says (by default
// stores nothing and succeeds).
class FakeConnectorSource {
 public:
  using Behaviour = std::function<Result<std::uint64_t>(const connector_sync::SourceRun&)>;

  connector_sync::ConnectorSource source() {
    return [this](const connector_sync::SourceRun& run) -> Result<std::uint64_t> {
      Behaviour behaviour;
      {
        std::lock_guard lock(mu_);
        runs_.push_back(run.connector);
        since_.push_back(run.modified_since);
        behaviour = behaviour_;
      }
      return behaviour ? behaviour(run) : Result<std::uint64_t>(0);
    };
  }
  void set_behaviour(Behaviour behaviour) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(behaviour);
  }
  std::vector<connectors::ConnectorRecord> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::string> run_ids() const {
    std::vector<std::string> ids;
    for (const auto& record : runs()) ids.push_back(record.id);
    return ids;
  }
  std::vector<std::optional<std::string>> modified_since() const {
    std::lock_guard lock(mu_);
    return since_;
  }

 private:
  mutable std::mutex mu_;
  Behaviour behaviour_;
  std::vector<connectors::ConnectorRecord> runs_;
  std::vector<std::optional<std::string>> since_;
};

class ConnectorSyncWorld : public ::testing::Test {
 protected:
  ConnectorSyncWorld() {
    app_.set_headless_sink(events_);
    app_.state().manage(std::make_shared<connector_sync::ConnectorSyncState>(
        connector_sync::ConnectorSources{.nas_smb = source_.source(), .gdrive = source_.source()}));
  }

  const db::DbPool& pool() const { return *pool_; }

  // A connector row; `set` is the rest of an UPDATE's SET list, if any.
  void add(const std::string& id, const std::string& set = "", const std::string& type = "nas_smb") {
    ASSERT_TRUE(connectors::insert_connector(
        pool(), connectors::CreateConnectorParams{id, type, "Name " + id, std::nullopt, "root"}));
    if (!set.empty()) sql("UPDATE connectors SET " + set + " WHERE id = '" + id + "'");
  }
  void sql(const std::string& statement) {
    auto c = pool().acquire();
    ASSERT_TRUE(c);
    auto done = (*c)->execute_batch(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().message;
  }
  std::vector<std::string> column(const std::string& query) const { return column_texts(pool(), query); }
  std::string one(const std::string& query) const {
    auto values = column(query);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " rows>";
  }
  connectors::ConnectorRecord record(const std::string& id) const {
    auto read = connectors::get_connector(pool(), id);
    return read && *read ? **read : connectors::ConnectorRecord{};
  }
  std::string log_text() { return log_.sink().text(); }
  std::size_t log_count(const std::string& what) {
    std::size_t n = 0;
    for (const auto& r : log_.sink().records()) n += r.message.find(what) != std::string::npos ? 1 : 0;
    return n;
  }

  ManualClock clock_{SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + std::chrono::hours(12))};
  DbClockScope db_clock_{clock_};
  TempDir dir_;
  std::shared_ptr<db::DbPool> pool_ = migrated_test_pool(dir_ / "connectors.db");
  FakeConnectorSource source_;
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  log::CaptureScope log_{log::Level::kDebug};
  Runtime runtime_{RuntimeOptions{.scheduler = &clock_}};
  shell::AppHandle app_{runtime_};
};

}  // namespace kestro::testing
