/*
 * Runs in-memory documents through extract_text and checks which kind wins, which reader answers
 * and what text or failure comes back. Each table row pairs a caller's kind with bytes, and its
 * result is flattened to one string for comparison. The remaining tests cover the cap on plain
 * text and the cut made by limit_extracted_text.
 */
#include "extractor_formats/extract_text.h"

#include <gtest/gtest.h>

#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

// The prefix keeps a failure from matching a document whose text has the same words.
std::string outcome(const Result<ExtractedText>& r) { return r ? "text: " + r->text : "error: " + r.error().message; }

TEST(ExtractText, ContentTestAndDispatch) {
  const std::string letters60(60, 'a');
  const std::string encrypted = fixture_bytes("ole/budget.xlsx");
  const std::string word97 = fixture_bytes("ole/letter.docx");
  const std::string message = fixture_bytes("ole/mail.msg");
  struct Case {
    std::string kind;
    std::string bytes;
    std::string expected;
  };
  // The generic check needs more than 50 letters or digits: 50 sevens fail, 51 pass, and two
  // Cyrillic letters plus 49 x's make 51.
  const Case cases[] = {
      // The content's kind wins; known formats without a reader are refused.
      {"docx", word97, "error: no reader for Word 97\u20132003 documents (.doc)"},
      {"txt", message, "error: no reader for Outlook messages (.msg)"},
      {"xlsx", encrypted, "error: This Office file is password-protected"},
      {"txt", encrypted, "error: This Office file is password-protected"},
      {"office-encrypted", "plain words", "error: This Office file is password-protected"},
      // Plain text: as decoded, untrimmed, no verdict.
      {"txt", "  a\xFF b \n", "text:   a\xEF\xBF\xBD b \n"},
      {"csv", "", "text: "},
      {"md", std::string(400, 'z'), "text: " + std::string(400, 'z')},
      // The generic check counts letters and digits of every script.
      {"doc", "notes: " + letters60, "text: notes: " + letters60},
      {"bin", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10), "error: No text extractor for .bin files"},
      {"log", std::string(50, '7') + "!!!", "error: No text extractor for .log files"},
      {"log", std::string(51, '7'), "text: " + std::string(51, '7')},
      {"dat", "\xD0\x96\xD0\x96 " + std::string(49, 'x'), "text: \xD0\x96\xD0\x96 " + std::string(49, 'x')},
      {"", "x", "error: No text extractor for . files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(extract_text(c.kind, std::string_view(c.bytes), 10)), c.expected) << c.kind;
  }
}

// Sixteen bytes pass a cap of 10 whole, since the plain reader is never given the cap.
TEST(ExtractText, PlainTextIgnoresTheCap) {
  auto r = extract_text("md", std::string_view("0123456789abcdef"), 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "0123456789abcdef");
  EXPECT_FALSE(r->truncated);
  EXPECT_TRUE(r->page_starts.empty());
}

TEST(ExtractedTextLimit, CutsOnACharacterBoundary) {
  // The literal is split because "\xAC" would otherwise take the following "cd" as more hex
  // digits.
  ExtractedText t{
      "ab\xE2\x82\xAC"
      "cd",
      {{0, 1}, {2, 2}, {5, 3}},
      false};
  // The text is exactly 7 bytes, so a length equal to the bound is not cut.
  EXPECT_FALSE(limit_extracted_text(t, 7));
  EXPECT_FALSE(t.truncated);
  EXPECT_TRUE(limit_extracted_text(t, 4));  // would split the euro sign
  EXPECT_EQ(t.text, "ab");
  // A page starting right at the new end, offset 2, stays; the one at 5 goes.
  EXPECT_EQ(t.page_starts, (std::vector<PageStart>{{0, 1}, {2, 2}}));
  EXPECT_TRUE(t.truncated);
}

}  // namespace
}  // namespace kestro::extractor
