/*
 * Runs one table of labelled inputs through the kind sniffer twice, first as memory buffers and
 * then as open files, so both sources must agree. The file pass also checks the position left
 * behind, and a write-only descriptor provides input that cannot be read. Two further tests pin
 * the indexable kinds and the wording given for kinds without a reader. Larger samples come from
 * fixture files, short ones are written inline.
 */
#include "extractor_formats/document_kinds.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

using namespace std::string_literals;

// kind is empty where the content must not be recognised; label is printed on a mismatch, since a
// loop hides which case ran.
struct KindCase {
  std::string label;
  std::string bytes;
  std::optional<std::string_view> kind;
};

std::vector<KindCase> kind_cases() {
  // Near misses sit beside the hits. "%PDF" lacks the dash, "x%PDF-1.4" has a letter in front, and
  // in the 1,024-byte case <html> starts at offset 1103, after the part that is read. The EM SPACE
  // before <HTML> shows that the HTML test skips Unicode blanks, where the PDF test skips ASCII
  // ones. Some fixtures carry an extension that disagrees with their content, such as report.pdf
  // holding a DOCX.
  return {
      {"blanks, CR and LF before %PDF-1.7", "   \r\n%PDF-1.7\n%\xE2\xE3", kind::kPdf},
      {"tab and form feed before %PDF-", "\t\f%PDF-", kind::kPdf},
      {"%PDF alone", "%PDF", std::nullopt},
      {"x%PDF-", "x%PDF-1.4", std::nullopt},
      {"rtf", "{\\rtf1\\ansi hello}", kind::kRtf},
      {"4-byte ZIP signature", fixture_bytes("kinds/zip-signature-only"), std::nullopt},
      {"DOCX saved as .pdf", fixture_bytes("kinds/report.pdf"), kind::kDocx},
      {"slide show .ppsm", fixture_bytes("kinds/show.ppsm"), kind::kPptx},
      {"macro-enabled .ppsm", fixture_bytes("kinds/macro.ppsm"), kind::kPptx},
      {"Excel template .xltx", fixture_bytes("kinds/template.xltx"), kind::kXlsx},
      {"ODF graphics mimetype beside [Content_Types].xml", fixture_bytes("kinds/drawing.odg"), std::nullopt},
      {"ODF text mimetype with blanks around it", fixture_bytes("kinds/text.odt"), kind::kOdt},
      {"epub", fixture_bytes("kinds/book.epub"), kind::kEpub},
      {"mimetype that is not UTF-8", fixture_bytes("kinds/badmime.docx"), kind::kDocx},
      {"zip without either entry", fixture_bytes("kinds/plain.zip"), std::nullopt},
      {"EncryptedPackage", fixture_bytes("ole/budget.xlsx"), kind::kOfficeEncrypted},
      {"WordDocument", fixture_bytes("ole/letter.docx"), kind::kDoc},
      {"WordDocument as a storage", fixture_bytes("ole/storage-only.ole"), kind::kDoc},
      {"/Book", fixture_bytes("ole/old.xls"), kind::kXls},
      {"/Workbook", fixture_bytes("ole/new.xls"), kind::kXls},
      {"a workbook written by xlwt", fixture_bytes("xls/two-sheets.xls"), kind::kXls},
      {"a PDF", fixture_bytes("pdf/two-pages.pdf"), kind::kPdf},
      {"a password-protected PDF", fixture_bytes("pdf/locked.pdf"), kind::kPdf},
      {"PowerPoint Document", fixture_bytes("ole/slides.ppt"), kind::kPpt},
      {"__substg1.0_ entry", fixture_bytes("ole/mail.msg"), kind::kMsg},
      {"compound file with none of them", fixture_bytes("ole/other.ole"), std::nullopt},
      {"OLE2 signature and nothing else", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, std::nullopt},
      {"BOM, two blanks, <!DOCTYPE HTML>", "\xEF\xBB\xBF  <!DOCTYPE HTML><p>x", kind::kHtml},
      {"xml declaration then <html>", "<?xml version='1.0'?><html>", kind::kHtml},
      {"hello <html>", "hello <html>", std::nullopt},
      {"<html> past the first 1,024 bytes", "<p>" + std::string(1100, 'a') + "<html>", std::nullopt},
      {"upper-case <HTML> after Unicode blanks", "\xE2\x80\x83\n<HTML>", kind::kHtml},
      {"short head <ht", "<ht", std::nullopt},
      {"empty", "", std::nullopt},
  };
}

TEST(SniffDocumentKind, Buffers) {
  for (const auto& c : kind_cases()) {
    // The view points into the vector returned by kind_cases, which the range loop keeps alive
    // until it ends.
    EXPECT_EQ(sniff_document_kind(std::string_view(c.bytes)), c.kind) << c.label;
  }
}

TEST(SniffDocumentKind, OpenFilesAreLeftAtTheirStart) {
  testing::TempDir dir;
  int i = 0;
  for (const auto& c : kind_cases()) {
    const auto file = dir / ("case" + std::to_string(i++));
    testing::write_file(file, c.bytes);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The position the caller left does not matter; the start is read.
    ::lseek(fd, static_cast<off_t>(c.bytes.size() / 2), SEEK_SET);
    EXPECT_EQ(sniff_document_kind(OpenFile{fd}), c.kind) << c.label;
    // Reading through the same descriptor shows both that it was left at the start and that it is
    // still open. For the empty case the expected count is 0.
    std::string again(c.bytes.size(), '\0');
    EXPECT_EQ(::read(fd, again.data(), again.size()), static_cast<ssize_t>(c.bytes.size())) << c.label;
    EXPECT_EQ(again, c.bytes) << c.label;
    ::close(fd);
  }
}

TEST(SniffDocumentKind, UnreadableFileHasNoKind) {
  // A descriptor open for writing only cannot be read.
  testing::TempDir dir;
  const auto file = dir / "w";
  // The content is a valid PDF opening, so only the failed read can explain the missing kind.
  testing::write_file(file, "%PDF-1.7");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sniff_document_kind(OpenFile{fd}), std::nullopt);
  ::close(fd);
}

TEST(DocumentKinds, IndexableKinds) {
  for (std::string_view kind :
       {"pdf", "rtf", "xls", "odt", "ods", "odp", "docx", "xlsx", "pptx", "epub", "html", "office-encrypted"}) {
    EXPECT_TRUE(is_indexable_kind(kind)) << kind;
  }
  // The first three are known kinds that are not indexed. "PDF" checks that case matters, and ""
  // that an empty kind matches nothing.
  for (std::string_view kind : {"doc", "ppt", "msg", "txt", "htm", "eml", "PDF", ""}) {
    EXPECT_FALSE(is_indexable_kind(kind)) << kind;
  }
}

TEST(DocumentKinds, UnreadableFormatReasons) {
  // The last two have no entry in the name table and take the fallback, which adds a dot even to
  // an empty kind.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"doc", "no reader for Word 97\u20132003 documents (.doc)"},
      {"ppt", "no reader for PowerPoint 97\u20132003 presentations (.ppt)"},
      {"msg", "no reader for Outlook messages (.msg)"},
      {"epub", "no reader for EPUB e-books"},
      {"odp", "no reader for OpenDocument presentations (.odp)"},
      {"ods", "no reader for OpenDocument spreadsheets (.ods)"},
      {"odt", "no reader for OpenDocument text (.odt)"},
      {"pptx", "no reader for PowerPoint presentations (.pptx)"},
      {"html", "no reader for web pages (HTML)"},
      {"xyz", "no reader for .xyz"},
      {"", "no reader for ."},
  };
  for (const auto& [kind, reason] : cases) EXPECT_EQ(unreadable_format_reason(kind), reason) << kind;
  // The dash is U+2013 EN DASH.
  EXPECT_NE(unreadable_format_reason("doc").find("\xE2\x80\x93"), std::string::npos);
}

}  // namespace
}  // namespace kestro::extractor
