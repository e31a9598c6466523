// The office, OpenDocument and EPUB readers on the generated packages of
// tests/data/make_office_fixtures.py, through extract_text and through the
// file command of the built program.

#include "extractor_formats/office_readers.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "extractor/package_transforms.h"
#include "extractor_formats/extract_text.h"
#include "extractor_formats/zip_archive.h"
#include "tests/support/fixtures_test_support.h"
#include "tests/support/test_zip.h"

namespace kestro::extractor {
namespace {

// The serial is passed as text so that 45000 and 45000.5 are compared exactly as the reader must
// print them, with no number formatting in the test itself.
std::string sheet_line(std::string_view serial, bool is_1904 = false) {
  return "DateTime(serial " + std::string(serial) + ", date-time, " + (is_1904 ? "1904" : "1900") + " date system)";
}

// The caller states the kind and the file name plays no part in it, which lets WorkbookEdges send
// an .xls file in as "xlsx".
Result<ExtractedText> extract(std::string_view kind, const std::string& name) {
  const std::string bytes = fixture_bytes(name);
  return extract_text(kind, std::string_view(bytes), 50'000);
}

// For a failing case the text is the message the user sees, so one comparison covers both
// outcomes. In the first DOCX case "a\n\tb\n\t\n" is one table row: each cell's paragraph ends its
// line, a tab closes the cell and a last newline closes the row.
TEST(OfficeReaders, WordAndWorkbooksThroughTheFileCommand) {
  testing::TempDir home;
  struct Case {
    std::string file;
    bool ok;
    std::string text;
  };
  // Three files must give this same text, one of them a workbook under the other format's
  // extension. Rows are padded to the sheet's width, hence the tab after x, and a sheet without
  // cells still gets its heading.
  const std::string q1 = "=== Q1 ===\n1\t2.5\nx\t\n=== Empty ===\n";
  const Case cases[] = {
      {"docx/hello-table.docx", true, "Hello\na\n\tb\n\t\nc\n\td\n\t\n"},
      {"docx/hyperlink-only.docx", false, "DOCX contains no extractable text"},
      {"xlsx/q1-empty.xlsx", true, q1},
      {"xls/q1-empty.xls", true, q1},
      {"xls/q1-empty-renamed.xlsx", true, q1},
      {"xls/data.xls", false, "XLSX/XLS parse error: unrecognised spreadsheet format"},
      {"xlsx/kinds.xlsx", true,
       "=== Kinds ===\n3\t0.1\ttrue\t#ERR(Div0)\t" + sheet_line("45000") +
           "\n"
           "inline rich\tformula\t" +
           sheet_line("45000.5") +
           "\tDateTime(serial 1.25, duration, 1900 date system)\t2\n"
           "#ERR(NA)\tfalse\tshared\t-7\t\n"},
  };
  // The checks are EXPECT, not ASSERT, so one wrong file does not hide the results of those after
  // it.
  for (const auto& c : cases) {
    const Answer answer = invoke(home, "extract_file_text", fixture(c.file));
    EXPECT_EQ(answer.ok, c.ok) << c.file << ": " << answer.text;
    EXPECT_EQ(answer.text, c.text) << c.file;
  }
}

TEST(OfficeReaders, DocxPieces) {
  const auto text = extract("docx", "docx/pieces.docx");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->text, "Run one, two& three \xE2\x98\xBA\nouter\n\t\n\nlast\n");
  // A DOCX result carries no page marks, unlike the slide readers' results.
  EXPECT_TRUE(text->page_starts.empty());
  EXPECT_FALSE(text->truncated);
  // Calling the reader directly tests its own error for bytes that are no archive. Only the prefix
  // is compared, which leaves the detail after it free to change.
  const auto not_zip = read_docx_text("plain text");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().message.starts_with("DOCX parse error: ")) << not_zip.error().message;
}

TEST(OfficeReaders, WorkbookEdges) {
  struct Case {
    std::string file;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"xlsx/dates-1904.xlsx", true, "=== D ===\n" + sheet_line("1", true) + "\n"},
      {"xlsx/gaps.xlsx", true, "=== Gaps ===\nb\t5\t\n1\t\t2\n"},
      {"xlsx/no-cells.xlsx", false, "Spreadsheet contains no extractable text"},
      {"xls/dates.xls", true, "=== Dates ===\n" + sheet_line("45000") + "\t" + sheet_line("45000.5") + "\ttext\n"},
  };
  for (const auto& c : cases) {
    // All four files go in as "xlsx", the BIFF one included, so the workbook reader itself has to
    // tell the formats apart. In the gaps case both rows come out three cells wide: "b, 5, empty"
    // and "1, empty, 2". A 1904 serial is printed unconverted, with its date system named.
    const auto text = extract("xlsx", c.file);
    ASSERT_EQ(bool(text), c.ok) << c.file;
    EXPECT_EQ(text ? text->text : text.error().message, c.text) << c.file;
  }
}

TEST(OfficeReaders, Presentations) {
  const auto listed = extract("pptx", "pptx/listed-order.pptx");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->text, "Third by name\n\nFirst by name");
  // "Third by name" is 13 bytes and the blank line between slides adds 2, so the second page
  // starts at byte 15. Marks follow the presentation's order, not the order of the part names.
  EXPECT_EQ(listed->page_starts, (std::vector<PageStart>{{0, 1}, {15, 2}}));

  const auto numbered = extract("pptx", "pptx/numbered.pptx");
  ASSERT_TRUE(numbered) << numbered.error().message;
  // Slides are ordered by the value of their number; a plain string comparison would put 10 ahead
  // of 2.
  EXPECT_EQ(numbered->text, "Slide two\n\nSlide ten");

  // The listed slide 2 is missing and slide 3 blank; both keep their numbers.
  const auto notes = extract("pptx", "pptx/notes.pptx");
  ASSERT_TRUE(notes) << notes.error().message;
  // The slide's text ends its last paragraph with "\n"; the notes follow
  // after one more.
  EXPECT_EQ(notes->text, "Title\nline one\nline two\nPage\n\nSpeaker notes\n\nClosing");
  // The first slide's text with its newline takes 29 bytes, one more newline makes 30, the 13
  // bytes of notes end at 43, and the separator puts "Closing" at 45. Its page number is 4 because
  // pages 2 and 3 add no text and no mark but are still counted.
  EXPECT_EQ(notes->page_starts, (std::vector<PageStart>{{0, 1}, {45, 4}}));

  const auto not_zip = read_pptx_text("nothing");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().message.starts_with("PowerPoint file could not be opened: "));
}

TEST(OfficeReaders, OpenDocumentText) {
  const auto spaces = extract("odt", "odt/spaces.odt");
  ASSERT_TRUE(spaces) << spaces.error().message;
  // The run of 100 spaces must survive in full, so white space may not be collapsed after it has
  // been expanded.
  EXPECT_EQ(spaces->text, "Heading\na" + std::string(100, ' ') + "b\none two\tthree\nfour span");
  EXPECT_TRUE(spaces->page_starts.empty());

  const auto pages = extract("odp", "odp/three-pages.odp");
  ASSERT_TRUE(pages) << pages.error().message;
  EXPECT_EQ(pages->text, "Before the first page\n\nPage one\n\nPage two\n\nPage three");
  // Text ahead of the first page is kept but gets no mark. It is 21 bytes long, so page 1 starts
  // at 23 after the separator; each page title is 8 bytes, which puts the next ones at 33 and 43.
  EXPECT_EQ(pages->page_starts, (std::vector<PageStart>{{23, 1}, {33, 2}, {43, 3}}));

  // An archive that opens but lacks its content part has a message of its own, distinct from the
  // one for bytes that are no archive.
  const auto no_content = extract("odt", "odt/no-content.odt");
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error().message, "OpenDocument file has no content.xml");
  const auto not_zip = read_odf_text("nothing");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().message.starts_with("OpenDocument file could not be opened: "));
}

TEST(OfficeReaders, OpenDocumentSpreadsheet) {
  const auto sheets = extract("ods", "ods/two-sheets.ods");
  ASSERT_TRUE(sheets) << sheets.error().message;
  // Dates and durations keep their ISO form here, where the workbook reader prints serials. The
  // short rows are padded to three cells, and the empty sheet keeps its heading.
  EXPECT_EQ(sheets->text,
            "=== Data ===\nName\t\t3\ntrue\t2024-05-01\tPT12H30M00S\n0.5\t0.5\t\n0.5\t0.5\t\n=== Empty ===\n");
  const auto not_zip = read_ods("nothing");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().message.starts_with("OpenDocument spreadsheet could not be opened: "));
}

TEST(OfficeReaders, Epub) {
  const auto book = extract("epub", "epub/book.epub");
  ASSERT_TRUE(book) << book.error().message;
  EXPECT_EQ(book->text, "Chapter One\nThe first chapter.\n\nChapter Two\nThe second chapter.");
  // The cases follow the chain the reader has to walk: container, then the package file it names,
  // then that file itself. Each breaks at a different link and must name that link.
  const std::pair<std::string, std::string> failures[] = {
      {"epub/no-container.epub", "EPUB book has no META-INF/container.xml"},
      {"epub/no-rootfile.epub", "EPUB book names no package file"},
      {"epub/no-package.epub", "EPUB book package file OEBPS/content.opf is missing"},
  };
  for (const auto& [file, message] : failures) {
    const auto text = extract("epub", file);
    ASSERT_FALSE(text) << file;
    EXPECT_EQ(text.error().message, message);
  }
  const auto not_zip = read_epub("nothing");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().message.starts_with("EPUB book could not be opened: "));
}

// A spine that lists chapters again, or names items that are missing or
// lead out of the package: each chapter is read once, at its first place.
TEST(OfficeReaders, EpubSpineRepeatsAndStraysAreReadOnce) {
  // Items a and a2 differ in id and href but resolve to the same part, so repeats must be
  // recognised by the resolved path. The archive really holds etc/passwd, the name
  // resolve_part_path makes of the "out" href, so reading that member would show up in the text.
  auto book = [](const std::string& spine) {
    const std::string manifest =
        "<item id='a' href='a.xhtml' media-type='application/xhtml+xml'/>"
        "<item id='a2' href='./a.xhtml' media-type='application/xhtml+xml'/>"
        "<item id='b' href='b.xhtml' media-type='application/xhtml+xml'/>"
        "<item id='out' href='../../../etc/passwd' media-type='application/xhtml+xml'/>"
        "<item id='gone' href='gone.xhtml' media-type='application/xhtml+xml'/>";
    return testing::make_zip({
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml",
         "<container><rootfiles><rootfile full-path='OPS/book.opf'/></rootfiles></container>"},
        {"OPS/book.opf", "<package><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>"},
        {"OPS/a.xhtml", "<html><body><p>Chapter A, a chapter of its own words.</p></body></html>"},
        {"OPS/b.xhtml", "<html><body><p>Chapter B, different words again.</p></body></html>"},
        {"etc/passwd", "<p>not a chapter</p>"},
    });
  };
  std::string endless;
  // This gives 60,000 references to only two distinct chapters, about 1.2 MB of spine, and the
  // expected text is no longer than for a spine of two.
  for (int i = 0; i < 20000; ++i) endless += "<itemref idref='a'/><itemref idref='a2'/><itemref idref='b'/>";
  const std::pair<std::string, std::string> cases[] = {
      {"<itemref idref='a'/><itemref idref='b'/><itemref idref='a'/>",
       "Chapter A, a chapter of its own words.\n\nChapter B, different words again."},
      {"<itemref idref='out'/><itemref idref='gone'/><itemref idref='missing'/><itemref idref='b'/>",
       "Chapter B, different words again."},
      {endless, "Chapter A, a chapter of its own words.\n\nChapter B, different words again."},
  };
  for (const auto& [spine, text] : cases) {
    // The package is a temporary that is gone after this statement, so the result has to own its
    // text.
    const auto read = read_epub(book(spine));
    // Only the start of the spine goes into a failure message, because the endless one would flood
    // the log.
    ASSERT_TRUE(read) << spine.substr(0, 80) << ": " << read.error().message;
    EXPECT_EQ(read->text, text) << spine.substr(0, 80);
  }
}

TEST(OfficeReaders, HostileSheetsStayWithinTheirBounds) {
  // The stored dimension asks for 16,384 x 1,048,576 cells; only the two
  // rows that hold values are written.
  const auto wide = extract("xlsx", "hostile/dimension.xlsx");
  ASSERT_TRUE(wide) << wide.error().message;
  // A row of 16,384 cells has 16,383 tabs between them. The 1 is in the first column and the 2 in
  // the last, so both rows are padded to the full width while the empty rows between or after them
  // cost nothing.
  EXPECT_EQ(wide->text, "=== Wide ===\n1" + std::string(16383, '\t') + "\n" + std::string(16383, '\t') + "2\n");

  // A billion repeats of one cell: written until the text bound, never
  // stored (the bound is lowered here to keep the test quick).
  const auto repeat = read_ods(fixture_bytes("hostile/repeat.ods"), std::size_t{4} << 20);
  ASSERT_TRUE(repeat) << repeat.error().message;
  EXPECT_TRUE(repeat->truncated);
  // The size must equal the limit of 4,194,304 bytes exactly: the text is plain ASCII, so no byte
  // has to be given up to keep a character whole.
  EXPECT_EQ(repeat->text.size(), std::size_t{4} << 20);
  EXPECT_TRUE(repeat->text.starts_with("=== Wide ===\n7\t7\t7\t"));
}

TEST(OfficeReaders, HostileXmlStaysWithinItsBounds) {
  // Entities are never substituted; libxml2 refuses the nested definitions
  // outright, which ends the walk.
  const auto laughs = extract("odt", "hostile/laughs.odt");
  ASSERT_FALSE(laughs);
  EXPECT_EQ(laughs.error().message, "OpenDocument file contains no extractable text");

  // 300 MiB of document.xml: its first 64 MiB are read, the rest ignored.
  const auto big = read_docx_text(fixture_bytes("hostile/document-300m.docx"));
  ASSERT_TRUE(big) << big.error().message;
  // The lower bound sits under 64 MiB because markup takes up part of what is read. The upper
  // bound holds because the text cannot outgrow the XML it came from.
  EXPECT_GT(big->text.size(), std::size_t{50} << 20);
  EXPECT_LE(big->text.size(), kZipTextLimit);
  EXPECT_TRUE(big->text.starts_with("word0 word1 "));
}

TEST(OfficeReaders, HostileSlidesStayWithinTheirBounds) {
  // 100,000 slides sharing one compressed kernel: the archive's inflation
  // budget runs out after a few, and every later slide reads as missing.
  const std::string slides = fixture_bytes("hostile/slides-100000.pptx");
  const auto show = read_pptx_text(slides);
  ASSERT_FALSE(show);
  // Even the slides that are inflated before the budget ends give no text, so the result is the
  // error for an empty file.
  EXPECT_EQ(show.error().message, "PowerPoint file contains no extractable text");
  // The same walk over all 100,000 names with a small budget: the counter
  // stops at it and everything after reads as missing.
  constexpr std::uint64_t kSmallBudget = std::uint64_t{8} << 20;
  auto archive = ZipArchive::open(std::string_view(slides), kSmallBudget);
  ASSERT_TRUE(archive);
  std::vector<std::string> names;
  for (auto& entry : collect_slide_entries(archive->member_names())) names.push_back(std::move(entry.name));
  ASSERT_EQ(names.size(), 100000u);
  const auto parts = read_zip_texts(*archive, names);
  // The counter must stop on the budget exactly, 8,388,608 bytes, and not run past it by the rest
  // of a member.
  EXPECT_EQ(archive->inflated_bytes(), kSmallBudget);
  // Although 8 MiB were inflated, no part comes back: a member cut off by the budget counts as
  // missing and is not returned in part.
  EXPECT_EQ(std::count_if(parts.begin(), parts.end(), [](const auto& p) { return p != nullptr; }), 0);
}

}  // namespace
}  // namespace kestro::extractor
