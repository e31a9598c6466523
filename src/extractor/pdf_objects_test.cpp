#include "extractor/pdf_objects.h"

#include <map>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::extractor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes a PDF by hand from numbered object bodies, in the given file order,
// with a correct cross-reference table. Numbers run 1..N without gaps.
std::string make_pdf(const std::map<int, std::string>& bodies, const std::vector<int>& file_order, int root) {
  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::map<int, std::size_t> offsets;
  for (int number : file_order) {
    offsets[number] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", number, bodies.at(number));
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", bodies.size() + 1);
  for (const auto& [number, offset] : offsets) out += fmt::format("{:010d} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", bodies.size() + 1, root, xref);
  return out;
}

std::string cmap_stream() {
  const std::string data =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n"
      "1 beginbfchar <41> <0041> endbfchar\nendcmap end end";
  return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", data.size(), data);
}

// Two fonts with ToUnicode references (objects 7 and 4, written to the file
// in that order), a font whose ToUnicode is a name, a font without one, and a
// non-font dictionary that has a ToUnicode reference.
std::string two_font_pdf() {
  std::map<int, std::string> b;
  b[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  b[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  b[3] =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 10 0 R"
      " /Resources << /Font << /F1 4 0 R /F2 7 0 R /F3 9 0 R /F4 11 0 R >> >> >>";
  b[4] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 5 0 R >>";
  b[5] = cmap_stream();
  b[6] = cmap_stream();
  b[7] = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /ToUnicode 6 0 R >>";
  b[8] = "<< /Type /Widget /ToUnicode 5 0 R >>";
  b[9] = "<< /Type /Font /Subtype /Type0 /BaseFont /X /ToUnicode /Identity-H >>";
  const std::string text = "BT /F1 12 Tf 72 720 Td (A) Tj ET";
  b[10] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text);
  b[11] = "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>";
  return make_pdf(b, {1, 2, 3, 7, 6, 5, 4, 8, 9, 10, 11}, 1);
}

TEST(PdfFontMaps, FontsWithReferencedMapsInAscendingObjectOrder) {
  auto doc = PdfDocument::open_memory(two_font_pdf());
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  auto maps = collect_pdf_font_maps(*doc);
  ASSERT_TRUE(maps.has_value()) << maps.error().message;
  EXPECT_THAT(*maps, ElementsAre(PdfObjectId{5, 0}, PdfObjectId{6, 0}));
}

TEST(PdfFontMaps, ReadsAFileFromDisk) {
  testing::TempDir dir;
  testing::write_file(dir / "fonts.pdf", two_font_pdf());
  auto doc = PdfDocument::open_file(dir / "fonts.pdf");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_THAT(*collect_pdf_font_maps(*doc), ElementsAre(PdfObjectId{5, 0}, PdfObjectId{6, 0}));
}

TEST(PdfFontMaps, NameInsteadOfReferenceYieldsNothing) {
  std::map<int, std::string> b;
  b[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  b[2] = "<< /Type /Pages /Kids [] /Count 0 >>";
  b[3] = "<< /Type /Font /Subtype /Type0 /BaseFont /X /ToUnicode /Identity-H >>";
  auto doc = PdfDocument::open_memory(make_pdf(b, {1, 2, 3}, 1));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_THAT(*collect_pdf_font_maps(*doc), IsEmpty());
}

TEST(PdfFontMaps, NotAPdfIsAnError) {
  for (const std::string& bytes :
       {std::string(), std::string("hello, world"), std::string("%PDF-1.4\n garbage \x01\x02")}) {
    auto doc = PdfDocument::open_memory(bytes);
    if (doc.has_value()) {
      // qpdf may recover an empty object table from junk; then there is no font.
      auto maps = collect_pdf_font_maps(*doc);
      if (maps.has_value()) {
        EXPECT_THAT(*maps, IsEmpty());
      }
    } else {
      // The parser's own words, without the file's name; not a password case.
      EXPECT_FALSE(doc.error().message.empty());
      EXPECT_THAT(doc.error().message, ::testing::Not(::testing::HasSubstr("in memory")));
      EXPECT_NE(doc.error().kind, kPdfNeedsPassword);
    }
  }
  testing::TempDir dir;
  EXPECT_FALSE(PdfDocument::open_file(dir / "missing.pdf").has_value());
}

}  // namespace
}  // namespace kestro::extractor
