#include "extractor_formats/mail_reader.h"

#include <gtest/gtest.h>

#include "extractor_formats/extract_text.h"
#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kFromDate = "From: Ann Example <ann@example.org>\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n";

TEST(ReadEmail, HeadersAndBodies) {
  const std::pair<std::string, std::string> cases[] = {
      {"mail/html-only.eml", "Subject: Html only\n" + std::string(kFromDate) + "\nHello there\nSecond paragraph"},
      {"mail/attachment-first.eml", "Subject: Mixed\n" + std::string(kFromDate) + "\nInline body"},
      {"mail/attached-only.eml", "Subject: Only attached\n" + std::string(kFromDate)},
      {"mail/empty-subject.eml", "Subject: \n" + std::string(kFromDate) + "\nBody text"},
      {"mail/encoded.eml",
       "Subject: Gr\u00FC\u00DFe aus K\u00F6ln\n" + std::string(kFromDate) + "\nCaf\u00E9 cr\u00E8me br\u00FBl\u00E9e"},
  };
  for (const auto& [name, text] : cases) {
    const std::string bytes = fixture_bytes(name);
    auto read = extract_text("eml", std::string_view(bytes), 0);
    ASSERT_TRUE(read) << name << ": " << read.error().message;
    EXPECT_EQ(read->text, text) << name;
  }
}

TEST(ReadEmail, EdgeCases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // No header lines, just a body.
      {"Content-Type: text/plain\n\n  just the body  \n", "\njust the body"},
      // Header names are matched without regard to case; folded values unfolded
      // (the line break goes, the blanks stay).
      {"SUBJECT:  Folded\n  subject \nfrom: x@y\n\nBody\n", "Subject: Folded  subject\nFrom: x@y\n\nBody"},
      // A plain part that is not the first in an alternative still wins over HTML.
      {"Subject: s\nContent-Type: multipart/alternative; boundary=z\n\n--z\nContent-Type: text/html\n\n"
       "<p>html</p>\n--z\nContent-Type: text/plain\n\nplain\n--z--\n",
       "Subject: s\n\nplain"},
      // Base64 bodies in a declared charset.
      {"Content-Type: text/plain; charset=windows-1251\nContent-Transfer-Encoding: base64\n\nz/Do\n",
       "\n\u041F\u0440\u0438"},
  };
  for (const auto& [mail, text] : cases) {
    auto read = read_email(mail);
    ASSERT_TRUE(read) << mail << ": " << read.error().message;
    EXPECT_EQ(read->text, text) << mail;
  }
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"", "Email could not be read: no message found in the data"},
      {"just words, no headers", "Email could not be read: invalid header name"},
      {"\n\n", "Email contains no extractable text"},
  };
  for (const auto& [mail, error] : failures) {
    auto read = read_email(mail);
    ASSERT_FALSE(read) << mail;
    EXPECT_EQ(read.error().message, error) << mail;
  }
  auto blank = read_email("Content-Type: text/plain\n\n   \n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "Email contains no extractable text");
}

// Mail built to make the MIME parser slow: its text still comes out, cut
// where the message passes the part count or a folded field's length.
TEST(ReadEmail, HostileStructureIsBounded) {
  std::string many_parts = "Subject: parts\nContent-Type: multipart/mixed; boundary=\"B 1\"\n\n";
  for (int i = 0; i < 1500; ++i) many_parts += "--B 1\nContent-Type: text/plain\n\nPart " + std::to_string(i) + "\n";
  many_parts += "--B 1--\n";
  // Unbounded, a field folded this often keeps the parser busy for many
  // seconds.
  std::string folded = "Subject: folded\nX-Long: start\n";
  for (int i = 0; i < 100000; ++i) folded += " more\n";
  folded += "From: x@y\n\nBody\n";
  std::string nested_folded = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\nX-L: a\n";
  for (int i = 0; i < 20000; ++i) nested_folded += " more\n";
  nested_folded += "\nInner body\n--b--\n";
  struct Case {
    std::string mail;
    std::string text_start;
    std::size_t max_size;
    bool truncated;
  };
  const Case cases[] = {
      {many_parts, "Subject: parts\n\nPart 0", 64, true},
      // The fields after the long one stay.
      {folded, "Subject: folded\nFrom: x@y\n\nBody", 64, false},
      {nested_folded, "\nInner body", 16, false},
  };
  for (const Case& c : cases) {
    auto read = read_email(c.mail);
    ASSERT_TRUE(read) << c.text_start << ": " << read.error().message;
    EXPECT_TRUE(read->text.starts_with(c.text_start)) << read->text.substr(0, 200);
    EXPECT_LE(read->text.size(), c.max_size) << c.text_start;
    EXPECT_EQ(read->truncated, c.truncated) << c.text_start;
  }
}

}  // namespace
}  // namespace kestro::extractor
