// The built-in PDF reader from any bytes: parsing, the font-map repair, the
// page tree walk and the content-stream interpreter never crash, never hang
// and always answer with UTF-8 text or a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "extractor/pdf_fonts.h"
#include "extractor_formats/pdf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto reading = kestro::extractor::read_pdf_with_object_reader(bytes, 1 << 20);
  if (reading.text && !kestro::utf8::is_valid(reading.text->text)) std::abort();
  if (!reading.text && reading.message.empty()) std::abort();
  // The same bytes as a character map.
  if (auto map = kestro::extractor::CharMap::parse(bytes)) {
    if (auto text = map->text_of({0x41, 2}); text && !kestro::utf8::is_valid(*text)) std::abort();
  }
  return 0;
}
