// The background-job slot: one per process, holding the cancellation handle
// of the memory job the last answer left running. Every new question, in any
// session, empties it and cancels that job if it is still running, so the
// memory work of an answer runs only until the next question starts.
//
// The slot's lock guards the slot alone (a few in-memory steps). Any thread
// may call these functions; none waits for the job.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/cancel.h"

namespace kestro::preempt {

inline constexpr std::string_view kLogTarget = "kestro::preempt";
inline constexpr std::string_view kPreemptedLine = "[memory] background job preempted by a new query";

// One background job as the slot sees it: the token the job checks at each
// of its suspension points, and whether the job has finished (the job marks
// it when it ends, whichever way). Copies share both.
class JobHandle {
 public:
  JobHandle() : finished_(std::make_shared<std::atomic<bool>>(false)) {}

  const CancelToken& token() const { return cancel_; }
  void mark_finished() const { finished_->store(true, std::memory_order_release); }
  bool finished() const { return finished_->load(std::memory_order_acquire); }

 private:
  CancelToken cancel_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Empties the slot; a job it held that has not finished is cancelled and the
// preemption logged at info level. A finished job is neither cancelled nor
// logged.
void preempt_background_job();

// Preempts, then puts `job` in the slot.
void register_background_job(JobHandle job);

// Whether the slot holds a job that has not finished (tests wait on it).
bool background_job_running();

}  // namespace kestro::preempt
