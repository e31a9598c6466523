/*
 * Checks both screens over a model's answer with tables of input and expected result. The first
 * table covers how reasoning tags are paired and cut. The second runs each answer under its own
 * log capture and compares the records, so no case sees the records of another.
 */
#include "query/input_pipeline/answer_screen.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace kestro::query {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(StripReasoningBlocks, Table) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  // Tags pair without nesting, the first opening one with the first closing one: with two opening
  // tags in a row the cut ends after "b", so "c" and the second closing tag stay.
  const Case cases[] = {
      {"<think>plan</think>Hello", "Hello"},
      {"<think>plan</think>\n\n  Hello \n", "Hello"},
      {"A<think>x</think>B<think>y</think>C", "ABC"},
      {"Answer<think>still thinking", "Answer"},
      {"a</think>b", "a</think>b"},
      {"a</think>b<think>c</think>d", "a</think>b"},
      {"<THINK>x</THINK>y", "<THINK>x</THINK>y"},
      {"<think>only reasoning</think>", ""},
      {"<think>a<think>b</think>c</think>d", "c</think>d"},
      // A tag formed across the join of a removed block counts too.
      {"<th<think>x</think>ink>y</think>z", "z"},
      {"", ""},
      {"\u3000plain answer\u00A0", "plain answer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_reasoning_blocks(c.answer), c.expected) << c.answer;
  }
}

TEST(ScanOutputForPii, OneWarningPerPatternWithoutTheAnswer) {
  struct Case {
    std::string answer;
    std::vector<std::string> labels;
  };
  // Labels stand in the order of the screen's pattern table, not in the order the words have in
  // the answer.
  const Case cases[] = {
      {"Write to jane.doe@example.org", {"possible email address"}},
      {"Follow @kestro", {"possible email address"}},
      {"Bring your Passport and the CVV", {"possible passport reference", "possible CVV reference"}},
      {"Your ssn and CREDIT CARD", {"possible SSN reference", "possible credit card reference"}},
      {"Two lessons learned", {}},
      {"", {}},
  };
  const std::string trace_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const Case& c : cases) {
    log::CaptureScope capture;
    scan_output_for_pii(c.answer, trace_id);
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), c.labels.size()) << c.answer;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, log::Level::kWarn);
      EXPECT_EQ(records[i].target, "kestro_desktop::input_pipeline");
      EXPECT_EQ(records[i].message,
                "[output-pipeline] PII pattern detected in LLM output — review recommended "
                "trace_id=" +
                    trace_id + " pii_type=\"" + c.labels[i] + "\"");
      // An empty answer is part of any text and would fail here, but it gives no record, so the
      // loop does not run for it.
      EXPECT_THAT(records[i].message, Not(HasSubstr(c.answer)));
    }
  }
}

}  // namespace
}  // namespace kestro::query
