// The PPTX reader: slides in the order ppt/presentation.xml lists them
// (else by the number in their part names), each a page numbered by its
// place in that list, with its speaker notes after it.
//
// Parts are read in a few walks of the archive (all slides, then all their
// relationships, then all notes), never one walk per part, so a package of
// very many slides costs time in proportion to its size.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "extractor/package_transforms.h"
#include "extractor_formats/office_readers.h"
#include "extractor_formats/package_parts.h"
#include "extractor_formats/text_quality.h"
#include "extractor_formats/xml_pull.h"
#include "extractor_formats/zip_archive.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kPptxFormatName = "PowerPoint file";
constexpr std::string_view kPresentation = "ppt/presentation.xml";

std::vector<std::string> listed_slides(ZipArchive& archive) {
  std::vector<std::string> slides;
  const auto presentation = read_zip_text(archive, kPresentation);
  if (!presentation) return slides;
  std::vector<Relationship> relationships;
  if (auto rels = read_zip_text(archive, relationships_part_name(kPresentation))) {
    relationships = parse_relationships(*rels);
  }
  XmlPull reader(*presentation);
  for (auto event = reader.next(); event != XmlPull::Event::kDone; event = reader.next()) {
    if ((event != XmlPull::Event::kStart && event != XmlPull::Event::kEmpty) || reader.local_name() != "sldId") {
      continue;
    }
    const auto id = attribute_value(reader, "r:id");
    if (!id) continue;
    const auto rel =
        std::find_if(relationships.begin(), relationships.end(), [&](const Relationship& r) { return r.id == *id; });
    if (rel != relationships.end()) slides.push_back(resolve_part_path("ppt", rel->target));
  }
  return slides;
}

// The slide parts by the number in their names, then by name.
std::vector<std::string> numbered_slides(ZipArchive& archive) {
  auto entries = collect_slide_entries(archive.member_names());
  std::stable_sort(entries.begin(), entries.end(), [](const SlideEntry& a, const SlideEntry& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  std::vector<std::string> slides;
  slides.reserve(entries.size());
  for (auto& entry : entries) slides.push_back(std::move(entry.name));
  return slides;
}

}  // namespace

Result<ExtractedText> read_pptx_text(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes);
  if (!archive)
    return fail(std::string(kPptxFormatName) + " could not be opened: the file is not a readable ZIP archive");
  std::vector<std::string> slides = listed_slides(*archive);
  if (slides.empty()) slides = numbered_slides(*archive);

  auto slide_xml = read_zip_texts(*archive, slides);
  std::vector<std::string> rels_parts;
  rels_parts.reserve(slides.size());
  for (std::size_t i = 0; i < slides.size(); ++i) {
    rels_parts.push_back(slide_xml[i] ? relationships_part_name(slides[i]) : std::string());
  }
  auto rels_xml = read_zip_texts(*archive, rels_parts);
  std::vector<std::string> notes_parts(slides.size());
  for (std::size_t i = 0; i < slides.size(); ++i) {
    if (!rels_xml[i]) continue;
    for (const auto& rel : parse_relationships(*rels_xml[i])) {
      if (rel.type.ends_with("/notesSlide")) {
        notes_parts[i] = resolve_part_path(part_folder(slides[i]), rel.target);
        break;
      }
    }
    rels_xml[i].reset();
  }
  auto notes_xml = read_zip_texts(*archive, notes_parts);

  // A part listed more than once is read once and turned into text once.
  std::unordered_map<const std::string*, std::string> texts;
  auto text_of = [&](const std::shared_ptr<const std::string>& xml) -> const std::string& {
    auto [it, fresh] = texts.try_emplace(xml.get());
    if (fresh) it->second = slide_text(*xml);
    return it->second;
  };
  std::string text;
  std::vector<PageStart> pages;
  bool truncated = false;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    if (!slide_xml[i]) continue;
    std::string slide = text_of(slide_xml[i]);
    if (!notes_parts[i].empty() && notes_xml[i]) {
      slide.push_back('\n');
      slide.append(text_of(notes_xml[i]));
    }
    append_section(text, pages, slide, true, static_cast<std::uint32_t>(std::min<std::size_t>(i + 1, UINT32_MAX)));
    if (text.size() >= kMaxTextBytes) {
      truncated = i + 1 < slides.size();
      break;
    }
  }
  ExtractedText bounded{std::move(text), std::move(pages), false};
  truncated = limit_extracted_text(bounded) || truncated;
  auto result = assess_text_quality(std::move(bounded.text), std::move(bounded.page_starts), kPptxFormatName);
  if (result) result->truncated = truncated;
  return result;
}

}  // namespace kestro::extractor
