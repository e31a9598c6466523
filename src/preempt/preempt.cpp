#include "preempt/preempt.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/memory_lock.h"

namespace kestro::preempt {
namespace {

struct Slot {
  std::mutex mu;
  std::optional<JobHandle> job;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

void preempt_background_job() {
  std::optional<JobHandle> taken;
  {
    MemoryLock lock(slot().mu, "job slot");
    taken.swap(slot().job);
  }
  if (!taken || taken->finished()) return;
  // The job stops at its next suspension point and drops what is left.
  taken->token().cancel();
  log::info(kLogTarget, "{}", kPreemptedLine);
}

void register_background_job(JobHandle job) {
  preempt_background_job();
  MemoryLock lock(slot().mu, "job slot");
  // Whatever a concurrent registration left here is released uncancelled.
  slot().job = std::move(job);
}

bool background_job_running() {
  MemoryLock lock(slot().mu, "job slot");
  return slot().job && !slot().job->finished();
}

}  // namespace kestro::preempt
