// Finding parts inside an Office Open XML package. Internal to the readers.
#pragma once

#include <string>
#include <string_view>

#include "extractor_formats/zip_archive.h"

namespace kestro::extractor {

// The part the package relationships name as the main document (the first
// relationship whose type ends in "/officeDocument"), else `fallback`.
std::string office_main_part(ZipArchive& archive, std::string_view fallback);

// The target, resolved against `part`'s folder, of the first relationship of
// `part` whose type ends in `type_suffix`; `fallback` when there is none.
std::string related_part(ZipArchive& archive, std::string_view part, std::string_view type_suffix,
                         std::string_view fallback);

}  // namespace kestro::extractor
