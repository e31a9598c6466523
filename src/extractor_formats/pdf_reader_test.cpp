/*
 * Checks both PDF readers against fixture files, alone and through extract_pdf_text, comparing
 * exact text, page starts, messages and log lines. OpenFixture keeps a file open while a reader
 * works on it, and message_of folds text or error into one string for comparison. Later tests run
 * the readers from eight threads at once and on a huge sparse file built on the spot. Several
 * tests need the PDFium library beside the test program, and those that check logs capture records
 * only within their own scope.
 */
#include "extractor_formats/pdf_reader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "extractor/pdf_objects.h"
#include "extractor/pdfium.h"
#include "extractor_formats/extract_text.h"
#include "tests/support/fixtures_test_support.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2^40 bytes, far more than these documents hold, so this cap cuts nothing.
constexpr std::uint64_t kNoCap = std::uint64_t{1} << 40;

fs::path pdf_fixture(const std::string& name) { return fixture("pdf-text/" + name); }

// An open fixture file, closed on destruction.
struct OpenFixture {
  explicit OpenFixture(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFixture() {
    if (fd >= 0) ::close(fd);
  }
  OpenFixture(const OpenFixture&) = delete;
  OpenFixture& operator=(const OpenFixture&) = delete;
  // Hands out the bare descriptor, so the source is usable only while this object lives.
  DocumentSource source() const { return OpenFile{fd}; }
  int fd;
};

Result<ExtractedText> extract_fixture(const std::string& name, std::uint64_t cap = kNoCap) {
  OpenFixture file(pdf_fixture(name));
  EXPECT_GE(file.fd, 0) << name;
  return extract_pdf_text(file.source(), cap);
}

const pdfium::Api& pdfium_api() {
  const pdfium::Api* api = bind_pdfium();
  // Throwing ends the calling test as failed; ASSERT cannot be used in a helper that returns a
  // value.
  if (api == nullptr) throw std::runtime_error("libpdfium.so is not beside the test program");
  return *api;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view w : text::split_white_space(text)) words.emplace_back(w);
  return words;
}

// Success and failure look alike here, so a test that cares which it was must look at the result
// itself.
std::string message_of(const Result<ExtractedText>& result) { return result ? result->text : result.error().message; }

// Bytes no PDF parser can make sense of, the same on every run.
std::string random_bytes() {
  std::mt19937 generator(42);
  std::string bytes(3000, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  bytes[0] = 'x';  // not even the start of a header
  return bytes;
}

const std::string kPageOne =
    "Quarterly report 2026\nRevenue grew by 12 percent in the third quarter.\nCaf\u00e9 costs were flat.\n";
const std::string kPageTwo = "Page two\nThe team will travel to the coast in August.\n";

TEST(PdfText, PagesFromPdfium) {
  ASSERT_NE(bind_pdfium(), nullptr);
  auto two = extract_fixture("two-pages.pdf");
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_EQ(two->text, kPageOne + kPageTwo);
  // Starts are byte offsets; size() counts the "é" as two bytes, as the reader does.
  EXPECT_THAT(two->page_starts, ElementsAre(PageStart{0, 1}, PageStart{kPageOne.size(), 2}));
  EXPECT_FALSE(two->truncated);

  // The ligature U+FB01 comes out as "fi".
  auto ligature = extract_fixture("ligature.pdf");
  ASSERT_TRUE(ligature.has_value()) << ligature.error().message;
  EXPECT_EQ(ligature->text, "file\n");

  // Bytes in memory read the same as the file.
  const std::string bytes = fixture_bytes("pdf-text/two-pages.pdf");
  auto from_memory = extract_pdf_text(std::string_view(bytes), kNoCap);
  ASSERT_TRUE(from_memory.has_value());
  EXPECT_EQ(*from_memory, *two);
}

TEST(PdfText, CapAndFailedPages) {
  log::CaptureScope capture(log::Level::kDebug);
  // Page 2 of this file does not exist: with the cap reached on page 1 it is
  // never opened, so no failure is logged for it.
  auto capped = extract_fixture("broken-page.pdf", 10);
  ASSERT_TRUE(capped.has_value()) << capped.error().message;
  EXPECT_EQ(capped->text, "abcdefghij");
  EXPECT_TRUE(capped->truncated);
  EXPECT_THAT(capped->page_starts, ElementsAre(PageStart{0, 1}));
  // Must run before the uncapped extraction below, which logs a failure for page 2 into the same
  // capture.
  for (const auto& record : capture.sink().records()) EXPECT_THAT(record.message, ::testing::Not(HasSubstr("page 2")));

  // Byte 10 lies inside the "é": the cut moves back before it.
  auto accent = extract_fixture("cap-accent.pdf", 10);
  // Nine letters fill bytes 0 to 8 and the "é" takes 9 and 10, so a cut at 10 would split it and
  // the text ends at 9.
  ASSERT_TRUE(accent.has_value());
  EXPECT_EQ(accent->text, "aaaaaaaaa");
  EXPECT_TRUE(accent->truncated);

  auto broken = extract_fixture("broken-page.pdf");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->text, "abcdefghijklmnopqrstuvwxy\n");
  // A skipped page leaves neither a start nor a truncation mark; only the log tells of it.
  EXPECT_THAT(broken->page_starts, ElementsAre(PageStart{0, 1}));
  EXPECT_FALSE(broken->truncated);
  bool logged = false;
  for (const auto& record : capture.sink().records()) {
    if (record.level == log::Level::kDebug &&
        record.message.starts_with("[extractor] PDFium page 2 text extraction failed: ")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // Every page failing is not the same as a scan.
  EXPECT_EQ(message_of(extract_fixture("all-broken.pdf")), kPdfUnreadable);
}

TEST(PdfText, BothReadersGiveTheSameWords) {
  const pdfium::Api& api = pdfium_api();
  for (const std::string name :
       {"two-pages.pdf", "owner-only.pdf", "truetype.pdf", "type0.pdf", "cmap-no-slash.pdf", "ligature.pdf", "form.pdf",
        "broken-page.pdf", "bad-stream.pdf", "cap-accent.pdf", "page-loop.pdf"}) {
    OpenFixture file(pdf_fixture(name));
    auto first = read_pdf_with_pdfium(api, file.source(), kNoCap);
    // An empty outer optional means PDFium could not open the file; an empty inner one means its
    // text was rejected.
    ASSERT_TRUE(first.has_value() && first->text.has_value()) << name;
    const PdfReading second = read_pdf_with_object_reader(file.source(), kNoCap);
    ASSERT_TRUE(second.text.has_value()) << name << ": " << second.message;
    // Words are compared, not raw text, since the readers may space and break lines differently.
    EXPECT_EQ(words_of(second.text->text), words_of(first->text->text)) << name;
    // Two empty lists would compare equal, so this keeps the check above from passing on nothing.
    EXPECT_FALSE(words_of(second.text->text).empty()) << name;
  }
}

TEST(PdfText, ObjectReaderDetails) {
  // Text layout: lines on their own lines, the TJ offsets joining "tr" and
  // "avel" and parting "coast" and "in".
  const PdfReading two = read_pdf_with_object_reader(OpenFixture(pdf_fixture("two-pages.pdf")).source(), kNoCap);
  ASSERT_TRUE(two.text.has_value()) << two.message;
  EXPECT_EQ(two.text->text, kPageOne + kPageTwo);
  EXPECT_THAT(two.text->page_starts, ElementsAre(PageStart{0, 1}, PageStart{kPageOne.size(), 2}));

  const std::pair<std::string, std::string> pages[] = {
      {"truetype.pdf", "Stra\u00dfe costs \u20ac 12\nCaf\u00e9 and \u0161ibenik with \u0160koda and \u017eir\n"},
      {"type0.pdf", "Thanks for the maps\nsmile \U0001F600 and CDE codes\n"},
      {"form.pdf", "Text before the form\nText inside the form\n"},
      // Entered once: the form that draws itself gives its text once.
      {"self-form.pdf", "A page with a looping form\nThe form draws itself\n"},
      // The Pages node that lists itself is passed over the second time.
      {"page-loop.pdf", "A page tree that loops\n"},
  };
  for (const auto& [name, text] : pages) {
    OpenFixture file(pdf_fixture(name));
    const PdfReading reading = read_pdf_with_object_reader(file.source(), kNoCap);
    ASSERT_TRUE(reading.text.has_value()) << name << ": " << reading.message;
    EXPECT_EQ(reading.text->text, text) << name;
  }

  // A page whose content cannot be decoded is a failed page.
  log::CaptureScope capture(log::Level::kDebug);
  const PdfReading bad = read_pdf_with_object_reader(OpenFixture(pdf_fixture("bad-stream.pdf")).source(), kNoCap);
  ASSERT_TRUE(bad.text.has_value());
  EXPECT_EQ(bad.text->text, "The first page reads well\n");
  EXPECT_THAT(bad.text->page_starts, ElementsAre(PageStart{0, 1}));
  bool logged = false;
  for (const auto& record : capture.sink().records()) {
    // "PDF page" is the object reader's wording; PDFium's reader logs "PDFium page", so the prefix
    // shows which reader failed.
    logged = logged || record.message.starts_with("[extractor] PDF page 2 text extraction failed: ");
  }
  EXPECT_TRUE(logged);
}

TEST(PdfText, FontMapRepairCanBeSwitchedOff) {
  OpenFixture file(pdf_fixture("cmap-no-slash.pdf"));
  const PdfReading repaired = read_pdf_with_object_reader(file.source(), kNoCap);
  ASSERT_TRUE(repaired.text.has_value()) << repaired.message;
  EXPECT_EQ(repaired.text->text, "Thanks without a slash\nthe map still reads\n");
  const PdfReading unrepaired = read_pdf_with_object_reader(file.source(), kNoCap, false);
  const std::string text = unrepaired.text ? unrepaired.text->text : unrepaired.message;
  // Without the repair the reader may give wrong text or reject it; either is accepted as long as
  // the right words are missing.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Thanks")));
}

TEST(PdfText, ObjectReaderAnswers) {
  struct Case {
    std::string name;
    std::string answer;
  };
  const Case cases[] = {
      {"locked.pdf", std::string(kPdfPasswordProtected)},
      {"owner-only.pdf", kPageOne + kPageTwo},
      {"scan.pdf", std::string(kPdfNoText)},
      {"private-use.pdf", std::string(kPdfUnreadable)},
      {"all-broken.pdf", std::string(kPdfUnreadable)},
  };
  for (const auto& c : cases) {
    const PdfReading reading = read_pdf_with_object_reader(OpenFixture(pdf_fixture(c.name)).source(), kNoCap);
    EXPECT_EQ(reading.text ? reading.text->text : reading.message, c.answer) << c.name;
  }
  const std::string junk = random_bytes();
  // Parsed directly for its message, which the reader must pass on unchanged after its prefix.
  auto parsed = PdfDocument::open_memory(junk);
  ASSERT_FALSE(parsed.has_value());
  const PdfReading reading = read_pdf_with_object_reader(std::string_view(junk), kNoCap);
  EXPECT_EQ(reading.message, std::string(kPdfParseError) + parsed.error().message);
}

TEST(PdfText, PrivateUseGlyphsAreJunk) {
  log::CaptureScope capture(log::Level::kInfo);
  EXPECT_EQ(message_of(extract_fixture("private-use.pdf")), kPdfUnreadable);
  std::vector<std::string> rejections;
  for (const auto& record : capture.sink().records()) {
    if (record.message.starts_with("[extractor] PDF text rejected as unreadable ("))
      rejections.push_back(record.message);
  }
  // One line from each reader, both naming the reason with the measurements.
  ASSERT_EQ(rejections.size(), 2u);
  for (const auto& line : rejections) {
    EXPECT_THAT(line,
                StartsWith("[extractor] PDF text rejected as unreadable (junk characters): TextQuality { chars: 300,"));
  }
}

// Each thread makes three rounds over five files with both readers. PDFium's documents take turns
// under the mutex, while the object reader runs in parallel, each call with a document of its own.
TEST(PdfText, EightThreadsAtOnce) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"two-pages.pdf", kPageOne + kPageTwo},
      {"type0.pdf", "Thanks for the maps\nsmile \U0001F600 and CDE codes\n"},
      {"locked.pdf", std::string(kPdfPasswordProtected)},
      {"scan.pdf", std::string(kPdfNoText)},
      {"ligature.pdf", "file\n"},
  };
  // One slot per thread, made before any starts, so the threads write without a lock and the
  // vector never moves.
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it; the captured references stay valid since
    // all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& [name, answer] : expected) {
          OpenFixture file(pdf_fixture(name));
          const std::string got = message_of(extract_pdf_text(file.source(), kNoCap));
          // The object reader alone must agree, on the same open file.
          const PdfReading second = read_pdf_with_object_reader(file.source(), kNoCap);
          const std::string alone = second.text ? second.text->text : second.message;
          if (got != answer || alone != answer) errors[t] += name + " ";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

// The highest resident size so far, in KiB on Linux. It never goes down, so a difference between
// two calls shows only growth past the earlier peak.
long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(PdfText, HugeSparseFileIsReadFromItsPath) {
  // A text page, then an unused stream of 700 MiB of zeros (a hole in the
  // file), then the cross-reference table.
  testing::TempDir dir;
  const fs::path path = dir / "huge.pdf";
  const std::uint64_t hole = std::uint64_t{700} << 20;
  const std::string content = "BT /F1 24 Tf 72 720 Td (A very large report) Tj ET";
  // Object numbers follow the position here, from 1, and the references in the text rely on it: "3
  // 0 R" is the third entry. A new entry must go at the end and would shift the number 6 used
  // below.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string head = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the "1 0 obj" line the table must name.
    offsets.push_back(head.size());
    head += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  offsets.push_back(head.size());
  head += "6 0 obj\n<< /Length " + std::to_string(hole) + " >>\nstream\n";
  // Where the tail starts in the file: the head's own length plus 734,003,200 bytes of hole.
  const std::uint64_t after_hole = head.size() + hole;
  std::string tail = "\nendstream\nendobj\n";
  // Computed while tail holds only the end of object 6, so it points at the "xref" keyword added
  // next.
  const std::uint64_t xref = after_hole + tail.size();
  tail += "xref\n0 7\n0000000000 65535 f \n";
  // Each entry must be 20 bytes: ten digits, a space, five digits, a space, the letter, a space
  // and the line feed.
  for (std::uint64_t o : offsets) tail += fmt::format("{:010d} 00000 n \n", o);
  tail += fmt::format("trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Writing past the end extends the file and leaves the gap unwritten; it reads as zeros
    // without those bytes ever being held in memory.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(after_hole)),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const long before = peak_resident_kib();
  auto text = extract_text("pdf", DocumentPath{path.string()}, kNoCap);
  const long after = peak_resident_kib();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(text->text, "A very large report\n");
  // The bound is far below the size of the hole, so a peak that grew by the whole file fails here.
  EXPECT_LT(after - before, 64L * 1024);
  // The object reader alone also reads it from the open file.
  OpenFixture file(path);
  const PdfReading second = read_pdf_with_object_reader(file.source(), kNoCap);
  ASSERT_TRUE(second.text.has_value()) << second.message;
  EXPECT_EQ(second.text->text, "A very large report\n");
  // Measured against the first reading, so both extractions together stay within the bound.
  EXPECT_LT(peak_resident_kib() - before, 64L * 1024);
}

}  // namespace
}  // namespace kestro::extractor
