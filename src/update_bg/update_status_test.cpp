/*
 * Pins the exact text of both status forms, since the user interface and the log lines depend on
 * it. The JSON cases cover each alternative of the variant, and the percent writer is also tried
 * alone with an absent value.
 */
#include "update_bg/update_status.h"

#include <vector>

#include <gtest/gtest.h>

namespace kestro::update_bg {
namespace {

// Key order and the lack of spaces are part of the comparison. The failed case holds quotes, to
// show that the message is escaped.
TEST(UpdateStatus, EachStateWritten) {
  const struct {
    UpdateStatus status;
    std::string_view json;
  } cases[] = {
      {UpdateIdle{}, R"({"state":"idle"})"},
      {UpdateChecking{}, R"({"state":"checking"})"},
      {UpdateCurrent{}, R"({"state":"current"})"},
      {UpdateDownloading{"1.2.0", 42}, R"({"state":"downloading","version":"1.2.0","percent":42})"},
      {UpdateDownloading{"1.2.0", 100}, R"({"state":"downloading","version":"1.2.0","percent":100})"},
      {UpdateReady{"1.2.0"}, R"({"state":"ready","version":"1.2.0"})"},
      {UpdateFailed{"UPDATE_CHECK_FAILED: \"x\""}, R"({"state":"failed","message":"UPDATE_CHECK_FAILED: \"x\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_status_json(c.status), c.json);
}

// Calls the percent writer directly, because UpdateDownloading holds a plain integer and cannot
// express an absent percentage. The object around it is built by hand for that reason.
TEST(UpdateStatus, AbsentPercentIsNull) {
  for (const auto& [percent, json] :
       {std::pair{std::optional<std::uint8_t>(), R"({"state":"downloading","version":"2.0","percent":null})"},
        std::pair{std::optional<std::uint8_t>(42), R"({"state":"downloading","version":"2.0","percent":42})"}}) {
    json::Writer writer;
    writer.begin_object();
    writer.key("state");
    writer.string_value("downloading");
    writer.key("version");
    writer.string_value("2.0");
    serialize_update_percent(writer, percent);
    writer.end_object();
    EXPECT_EQ(writer.text(), json);
  }
}

TEST(UpdateStatus, TextFormForLogLines) {
  const std::vector<std::pair<UpdateStatus, std::string>> cases = {
      {UpdateIdle{}, "Idle"},
      {UpdateChecking{}, "Checking"},
      {UpdateCurrent{}, "Current"},
      {UpdateDownloading{"0.2.0", 42}, R"(Downloading { version: "0.2.0", percent: 42 })"},
      {UpdateReady{"0.2.0"}, R"(Ready { version: "0.2.0" })"},
      {UpdateFailed{"X: say \"hi\" \\ then\nstop\x01"}, R"(Failed { message: "X: say \"hi\" \\ then\nstop\u{1}" })"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(update_status_text(status), text);
}

}  // namespace
}  // namespace kestro::update_bg
