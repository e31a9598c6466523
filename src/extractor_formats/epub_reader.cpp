// The EPUB reader: the package file named by META-INF/container.xml, its
// manifest and spine, and each HTML chapter of the spine as text, in
// reading order. Chapters are read in one walk of the archive.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "extractor_formats/html_reader.h"
#include "extractor_formats/office_readers.h"
#include "extractor_formats/package_parts.h"
#include "extractor_formats/text_quality.h"
#include "extractor_formats/xml_pull.h"
#include "extractor_formats/zip_archive.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kEpubFormatName = "EPUB book";

struct ManifestItem {
  std::string id;
  std::string href;
  std::string media_type;
};

// Whether the href, taken from the package folder, climbs above the
// archive's root: such an item names nothing of the book.
bool climbs_out(std::string_view folder, std::string_view href) {
  if (href.starts_with('/')) return false;
  std::ptrdiff_t depth = folder.empty() ? 0 : 1 + std::count(folder.begin(), folder.end(), '/');
  for (std::size_t start = 0; start <= href.size();) {
    std::size_t end = href.find_first_of("/#", start);
    if (end == std::string_view::npos) end = href.size();
    const std::string_view segment = href.substr(start, end - start);
    if (segment == "..") {
      if (--depth < 0) return true;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    if (end < href.size() && href[end] == '#') break;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<ExtractedText> read_epub(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes);
  if (!archive)
    return fail(fmt::format("{} could not be opened: {}", kEpubFormatName, "the file is not a readable ZIP archive"));
  const auto container = read_zip_text(*archive, "META-INF/container.xml");
  if (!container) return fail(fmt::format("{} has no META-INF/container.xml", kEpubFormatName));

  std::optional<std::string> package_path;
  {
    XmlPull reader(*container);
    for (auto event = reader.next(); event != XmlPull::Event::kDone; event = reader.next()) {
      if ((event == XmlPull::Event::kStart || event == XmlPull::Event::kEmpty) && reader.local_name() == "rootfile") {
        package_path = attribute_value(reader, "full-path");
        break;
      }
    }
  }
  if (!package_path) return fail(fmt::format("{} names no package file", kEpubFormatName));
  const auto package = read_zip_text(*archive, *package_path);
  if (!package) return fail(fmt::format("{} package file {} is missing", kEpubFormatName, *package_path));

  std::vector<ManifestItem> manifest;
  std::vector<std::string> spine;
  {
    XmlPull reader(*package);
    for (auto event = reader.next(); event != XmlPull::Event::kDone; event = reader.next()) {
      if (event != XmlPull::Event::kStart && event != XmlPull::Event::kEmpty) continue;
      if (reader.local_name() == "item") {
        auto id = attribute_value(reader, "id");
        auto href = attribute_value(reader, "href");
        if (id && href) {
          manifest.push_back({std::move(*id), std::move(*href), attribute_value(reader, "media-type").value_or("")});
        }
      } else if (reader.local_name() == "itemref") {
        if (auto idref = attribute_value(reader, "idref")) spine.push_back(std::move(*idref));
      }
    }
  }

  // The first manifest entry of each id.
  std::unordered_map<std::string_view, const ManifestItem*> by_id;
  for (const auto& item : manifest) by_id.try_emplace(item.id, &item);
  const std::string_view folder = part_folder(*package_path);
  std::vector<std::string> chapters;
  chapters.reserve(spine.size());
  for (const auto& idref : spine) {
    const auto it = by_id.find(idref);
    if (it == by_id.end() || it->second->media_type.find("html") == std::string::npos) continue;
    if (climbs_out(folder, it->second->href)) continue;
    chapters.push_back(resolve_part_path(folder, it->second->href));
  }
  auto chapter_xml = read_zip_texts(*archive, chapters);

  // A chapter the spine lists more than once is read at its first place
  // only: a spine repeating its chapters adds nothing to the book's text,
  // and a hostile one repeats them without end.
  std::unordered_set<const std::string*> seen;
  std::string text;
  std::vector<PageStart> no_marks;
  bool truncated = false;
  for (std::size_t i = 0; i < chapter_xml.size(); ++i) {
    if (!chapter_xml[i] || !seen.insert(chapter_xml[i].get()).second) continue;
    append_section(text, no_marks, html_to_text(*chapter_xml[i]), false, 0);
    if (text.size() >= kMaxTextBytes) {
      truncated = i + 1 < chapter_xml.size();
      break;
    }
  }
  ExtractedText bounded{std::move(text), {}, false};
  truncated = limit_extracted_text(bounded) || truncated;
  auto result = assess_text_quality(std::move(bounded.text), {}, kEpubFormatName);
  if (result) result->truncated = truncated;
  return result;
}

}  // namespace kestro::extractor
