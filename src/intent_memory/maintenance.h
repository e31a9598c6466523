// The start-up upkeep of the intent_memory table: learned examples age and
// are culled once per start, and the built-in seed examples that the table
// lacks are embedded and inserted, retried while the embedding server is
// unavailable.
//
// Blocking: statements on pooled connections and embedding requests. Run on
// the blocking pool. Each statement stands alone (no transaction), so the
// query pipeline may read the table while seeding inserts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/runtime.h"
#include "db/pool.h"
#include "shell/app_handle.h"

namespace kestro::net {
class HttpClient;
}

namespace kestro::intent_memory {

inline constexpr std::string_view kIntentLogTarget = "kestro_desktop::intent_memory";
inline constexpr int kSeedAttempts = 40;
inline constexpr auto kSeedRetryPause = std::chrono::seconds(15);

// Learned rows older than 60 days lose 3 % of their confidence; those older
// than 180 days never hit, and those below 0.1, are deleted. Seeds are never
// touched. Each statement runs whatever the others did; one INFO record
// shows each outcome as Ok(n) or Err(...).
void decay_intent_memory(const db::DbPool& pool);

enum class SeedOutcome { kDone, kRetry };

// One seeding attempt: the missing seeds in built-in order, each embedded and
// inserted at confidence 0.5 with source "seed". The first embedding that
// fails ends the attempt with kRetry (rows inserted so far stay); a failed
// insert is passed over.
SeedOutcome seed_intent_memory(const db::DbPool& pool, net::HttpClient& client);

// The start-up task: the decay once, then up to 40 seeding attempts, 15 s
// apart on the runtime's scheduler, until one answers done. Each attempt
// runs on the blocking pool; no thread is held during the pauses. Returns at
// once; `on_end` (when set) runs once the task has ended, also when the
// runtime stops first (then on the stopping thread, or not at all when the
// work is dropped).
void run_intent_memory_maintenance(Runtime& runtime, std::shared_ptr<const db::DbPool> pool,
                                   std::function<void()> on_end = {});

// run_intent_memory_maintenance with the managed pool (once per program
// start).
void start_intent_memory_maintenance(const shell::AppHandle& app);

}  // namespace kestro::intent_memory
