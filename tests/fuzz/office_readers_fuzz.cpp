// One office reader over any bytes: the first byte picks how the rest is
// used, as a whole file, or as the XML parts of a package built around it
// (parts separated by NUL bytes), so the XML walks are reached without the
// fuzzer having to find a valid archive. The reader is chosen at build time
// (KESTRO_OFFICE_READER). Every answer must pass the shared checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extractor_formats/office_readers.h"
#include "tests/fuzz/office_fuzz_support.h"

namespace {

using namespace kestro::extractor;
using fuzz::split_parts;
using fuzz::stored_zip;
using kestro::Result;

constexpr std::string_view kRels =
    "<Relationships><Relationship Id='r1' Type='x/officeDocument' Target='%'/></Relationships>";

std::string rels_to(std::string_view target) {
  std::string rels(kRels);
  rels.replace(rels.find('%'), 1, target);
  return rels;
}

Result<ExtractedText> run(std::string_view input, bool whole) {
#if KESTRO_OFFICE_READER == 1
  if (whole) return read_docx_text(input);
  const auto p = split_parts(input, 2);
  return read_docx_text(
      stored_zip({{"_rels/.rels", p[1].empty() ? rels_to("word/document.xml") : p[1]}, {"word/document.xml", p[0]}}));
#elif KESTRO_OFFICE_READER == 2
  if (whole) return read_workbook_text(input);
  const auto p = split_parts(input, 3);
  return read_workbook_text(stored_zip(
      {{"xl/workbook.xml",
        "<workbook><workbookPr date1904='0'/><sheets><sheet name='S' r:id='a'/>"
        "<sheet name='T' r:id='a'/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id='a' Target='s.xml'/></Relationships>"},
       {"xl/s.xml", p[0]},
       {"xl/sharedStrings.xml", p[1]},
       {"xl/styles.xml", p[2]}}));
#elif KESTRO_OFFICE_READER == 3
  if (whole) return read_pptx_text(input);
  const auto p = split_parts(input, 3);
  return read_pptx_text(
      stored_zip({{"ppt/slides/slide1.xml", p[0]},
                  {"ppt/slides/_rels/slide1.xml.rels",
                   "<Relationships><Relationship Id='n' Type='x/notesSlide' Target='../n.xml'/></Relationships>"},
                  {"ppt/n.xml", p[1]},
                  {"ppt/slides/slide2.xml", p[2]}}));
#elif KESTRO_OFFICE_READER == 4
  if (whole) return read_odf_text(input);
  return read_odf_text(stored_zip({{"content.xml", std::string(input)}}));
#elif KESTRO_OFFICE_READER == 5
  // A small text bound keeps huge repeat counts cheap.
  if (whole) return read_ods(input, 1 << 20);
  return read_ods(stored_zip({{"content.xml", std::string(input)}}), 1 << 20);
#else
  if (whole) return read_epub(input);
  const auto p = split_parts(input, 2);
  return read_epub(stored_zip(
      {{"META-INF/container.xml", "<container><rootfiles><rootfile full-path='O/p.opf'/></rootfiles></container>"},
       {"O/p.opf", p[0]},
       {"O/c.xhtml", p[1]}}));
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::check(run(input, (data[0] & 1) == 0));
  return 0;
}
