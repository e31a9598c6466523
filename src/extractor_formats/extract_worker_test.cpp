#include "extractor_formats/extract_worker.h"

#include <signal.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

namespace fs = std::filesystem;

TEST(ExtractBudget, SettingsAndTheirTexts) {
  struct Case {
    std::optional<std::string> seconds;
    std::optional<std::string> mib;
    std::string time_text;
    std::string memory_text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "took longer than 30 s", "needed more than 1 GiB"},
      {"2", "256", "took longer than 2 s", "needed more than 256 MiB"},
      {"45", "3072", "took longer than 45 s", "needed more than 3 GiB"},
      // Not a positive whole number, or absurd: the default holds.
      {"0", "-1", "took longer than 30 s", "needed more than 1 GiB"},
      {"1.5", "12abc", "took longer than 30 s", "needed more than 1 GiB"},
      {"999999999", "99999999999", "took longer than 30 s", "needed more than 1 GiB"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv seconds(kExtractSecondsVar, c.seconds);
    testing::ScopedEnv memory(kExtractMemoryVar, c.mib);
    const ExtractBudget budget = extract_budget_from_env();
    EXPECT_EQ(over_time_text(budget), c.time_text) << c.seconds.value_or("unset");
    EXPECT_EQ(over_memory_text(budget), c.memory_text) << c.mib.value_or("unset");
  }
}

// The worker's answers are the in-process readers' answers, texts, page
// starts, truncation and failures alike, file after file in one worker; and
// the readers' log lines reach this process's log.
TEST(ExtractWorker, AnswersAsTheReadersDoInProcess) {
  ExtractWorker worker(testing::kestro_desktop_path(), ExtractBudget{});
  ExtractWorker in_process(std::nullopt, ExtractBudget{});
  struct Case {
    std::string kind;
    fs::path path;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {"pdf", fixture("pdf/two-pages.pdf"), 1'000'000}, {"pdf", fixture("pdf/two-pages.pdf"), 10},
      {"pdf", fixture("pdf/locked.pdf"), 1'000'000},    {"pdf", fixture("pdf-text/private-use.pdf"), 1'000'000},
      {"eml", fixture("mail/encoded.eml"), 1'000'000},  {"txt", fixture("missing.txt"), 1'000'000},
  };
  log::CaptureScope capture;
  for (const Case& c : cases) {
    const DocumentPath source{c.path.string(), PathInErrors::kLeftOut};
    const auto expected = in_process.extract(c.kind, source, c.cap);
    const std::string before = capture.sink().text();
    const auto got = worker.extract(c.kind, source, c.cap);
    EXPECT_EQ(got.has_value(), expected.has_value()) << c.path;
    if (got && expected) {
      EXPECT_EQ(*got, *expected) << c.path;
    } else if (!got && !expected) {
      EXPECT_EQ(got.error().message, expected.error().message) << c.path;
    }
    ASSERT_TRUE(worker.worker_pid()) << c.path;
    if (c.path.filename() == "private-use.pdf") {
      // The rejection is logged by the worker and again in process.
      const std::string after = capture.sink().text();
      EXPECT_THAT(after.substr(before.size()), ::testing::HasSubstr("rejected as unreadable")) << c.path;
    }
  }
}

// A worker that is stopped from outside is replaced for the next file.
TEST(ExtractWorker, AWorkerThatDiedIsReplaced) {
  ExtractWorker worker(testing::kestro_desktop_path(), ExtractBudget{});
  const DocumentPath source{fixture("pdf/two-pages.pdf").string(), PathInErrors::kQuoted};
  ASSERT_TRUE(worker.extract("pdf", source, 1'000'000));
  const auto first = worker.worker_pid();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // The dead worker is noticed when the next request is written or its
  // answer read; either way the file is read by a new worker or fails with
  // the reader's stop, and the file after it is read.
  (void)worker.extract("pdf", source, 1'000'000);
  const auto again = worker.extract("pdf", source, 1'000'000);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(worker.worker_pid(), first);
}

}  // namespace
}  // namespace kestro::extractor
