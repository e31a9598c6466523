// The archive layer over any bytes: opening, and reading members by the
// names office files, e-books and the content test use, with a small
// inflation budget so that bombs stay cheap. Reads never exceed their limit
// or the budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extractor_formats/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::extractor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t kBudget = 4 << 20;
  auto zip = ZipArchive::open(bytes, kBudget);
  if (!zip) return 0;
  for (const char* name :
       {"mimetype", "[Content_Types].xml", "META-INF/container.xml", "content.xml", "word/document.xml", "a", ""}) {
    if (auto member = read_zip_bytes(*zip, name, 4096); member && member->size() > 4096) std::abort();
    (void)read_zip_text(*zip, name);
    if (zip->inflated_bytes() > kBudget) std::abort();
  }
  return 0;
}
