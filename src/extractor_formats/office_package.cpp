/*
 * Follows the relationship lists in a zipped office package to the name of a part, taking the
 * first match in list order. The name found is not checked against the archive, so reading it can
 * still fail.
 */
#include "extractor_formats/office_package.h"

#include "extractor_formats/package_parts.h"

namespace kestro::extractor {

std::string related_part(ZipArchive& archive, std::string_view part, std::string_view type_suffix,
                         std::string_view fallback) {
  if (auto rels = read_zip_text(archive, relationships_part_name(part))) {
    for (const auto& rel : parse_relationships(*rels)) {
      // Only the end of the type is compared, since the transitional and strict forms of Office
      // Open XML use different URI prefixes.
      if (rel.type.ends_with(type_suffix)) return resolve_part_path(part_folder(part), rel.target);
    }
  }
  return std::string(fallback);
}

std::string office_main_part(ZipArchive& archive, std::string_view fallback) {
  if (auto rels = read_zip_text(archive, "_rels/.rels")) {
    for (const auto& rel : parse_relationships(*rels)) {
      if (rel.type.ends_with("/officeDocument")) return resolve_part_path("", rel.target);
    }
  }
  return std::string(fallback);
}

}  // namespace kestro::extractor
