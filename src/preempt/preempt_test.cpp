#include "preempt/preempt.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace kestro::preempt {
namespace {

std::size_t preemptions(log::CaptureScope& capture) {
  std::size_t n = 0;
  for (const auto& record : capture.sink().records()) {
    if (record.message == kPreemptedLine) {
      EXPECT_EQ(record.target, kLogTarget);
      EXPECT_EQ(record.level, log::Level::kInfo);
      ++n;
    }
  }
  return n;
}

TEST(BackgroundJobSlot, TheNextQuestionCancelsARunningJobOnce) {
  log::CaptureScope capture;
  preempt_background_job();  // whatever an earlier test left
  const std::size_t before = preemptions(capture);

  JobHandle running;
  register_background_job(running);
  EXPECT_FALSE(running.token().cancelled());
  preempt_background_job();
  EXPECT_TRUE(running.token().cancelled());
  EXPECT_EQ(preemptions(capture), before + 1);
  // The slot is empty now: nothing more to cancel or log.
  preempt_background_job();
  EXPECT_EQ(preemptions(capture), before + 1);

  // A registration preempts the job in the slot first.
  JobHandle first;
  JobHandle second;
  register_background_job(first);
  register_background_job(second);
  EXPECT_TRUE(first.token().cancelled());
  EXPECT_FALSE(second.token().cancelled());
  EXPECT_EQ(preemptions(capture), before + 2);

  // A job that has finished is left alone and not logged.
  second.mark_finished();
  preempt_background_job();
  EXPECT_FALSE(second.token().cancelled());
  EXPECT_EQ(preemptions(capture), before + 2);
}

}  // namespace
}  // namespace kestro::preempt
