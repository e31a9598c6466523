/*
 * Covers the path of a log record from filter text to captured record, and the outline that stands
 * in for an error message that may hold user content. The tests work in memory and share no state
 * with each other.
 */
#include <gtest/gtest.h>

#include "base/error_outline.h"
#include "base/log.h"

namespace kestro::log {
namespace {

// A prefix matches whole "::" segments only: "vault::search" inherits debug from "vault", while
// "vaults" falls back to the general info level. The ort directive covers both "ort" itself and
// "ort::session".
TEST(LogFilter, ParsesDirectivesAndPicksTheLongestTargetPrefix) {
  Filter f;
  ASSERT_TRUE(Filter::parse("info,ort=warn,kestro_desktop::vault=debug", &f));
  EXPECT_TRUE(f.enabled(Level::kInfo, "kestro_desktop::db"));
  EXPECT_FALSE(f.enabled(Level::kDebug, "kestro_desktop::db"));
  EXPECT_TRUE(f.enabled(Level::kDebug, "kestro_desktop::vault"));
  EXPECT_TRUE(f.enabled(Level::kDebug, "kestro_desktop::vault::search"));
  EXPECT_FALSE(f.enabled(Level::kDebug, "kestro_desktop::vaults"));
  EXPECT_FALSE(f.enabled(Level::kInfo, "ort"));
  EXPECT_TRUE(f.enabled(Level::kWarn, "ort::session"));
}

TEST(LogFilter, RejectsInvalidFilterTexts) {
  Filter f;
  // Blank texts, a separator alone, an unknown level, an empty target and a space inside a
  // directive must each make parse() return false.
  for (const char* text : {"", "  ", ",", "ort=loud", "=warn", "a b"}) {
    EXPECT_FALSE(Filter::parse(text, &f)) << text;
  }
}

TEST(LogCapture, RecordsPassTheFilterAndKeepTheirTarget) {
  // Must exist before the first log call, since it supplies both the level and the sink that the
  // records are read from.
  CaptureScope capture(Level::kInfo);
  info("kestro_desktop::db", "[DB] opened {}", 1);
  debug("kestro_desktop::db", "[DB] hidden");
  auto records = capture.sink().records();
  // An ASSERT, because the lines below index records[0] and must not run on an empty list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "kestro_desktop::db");
  EXPECT_EQ(records[0].message, "[DB] opened 1");
}

}  // namespace
// The length counts only what follows ": ", so "canary question echoed" gives 22 bytes. When the
// part before the colon doesn't fit the pattern, nothing is kept and the whole message is counted:
// "CODE canary: x" gives 14.
TEST(ErrorOutline, KeepsTheKindAndStatusAndOnlyTheLengthOfTheRest) {
  const struct {
    std::string_view message;
    std::string_view outline;
  } cases[] = {
      {"CLOUD_ERROR 400 Bad Request: canary question echoed", "CLOUD_ERROR 400 Bad Request: (22 bytes)"},
      {"OLLAMA_ERROR 500 Internal Server Error: {\"q\":\"canary\"}",
       "OLLAMA_ERROR 500 Internal Server Error: (14 bytes)"},
      {"CLOUD_UNREACHABLE: request timed out", "CLOUD_UNREACHABLE: (17 bytes)"},
      {"STREAM_ERR: ", "STREAM_ERR: (0 bytes)"},
      // Anything that is not a code and a status counts as content.
      {"canary", "(6 bytes)"},
      {"my canary plan: tomorrow", "(24 bytes)"},
      {"Canary: x", "(9 bytes)"},
      {"CODE canary: x", "(14 bytes)"},
      {"CODE 400 canary's: x", "(20 bytes)"},
      {"", "(0 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_outline(c.message), c.outline) << c.message;
}

}  // namespace kestro::log
