#include <gtest/gtest.h>

#include "base/log.h"

namespace kestro::log {
namespace {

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
  for (const char* text : {"", "  ", ",", "ort=loud", "=warn", "a b"}) {
    EXPECT_FALSE(Filter::parse(text, &f)) << text;
  }
}

TEST(LogCapture, RecordsPassTheFilterAndKeepTheirTarget) {
  CaptureScope capture(Level::kInfo);
  info("kestro_desktop::db", "[DB] opened {}", 1);
  debug("kestro_desktop::db", "[DB] hidden");
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "kestro_desktop::db");
  EXPECT_EQ(records[0].message, "[DB] opened 1");
}

}  // namespace
}  // namespace kestro::log
