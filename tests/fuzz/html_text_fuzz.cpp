// Saved web pages from any bytes: decoding, the nesting scan and the markup
// walk must never crash, and what comes out is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "extractor_formats/html_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::extractor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string decoded = decode_html_bytes(bytes);
  if (!kestro::utf8::is_valid(decoded)) std::abort();
  const std::string text = html_to_text(decoded);
  if (!kestro::utf8::is_valid(text)) std::abort();
  // Raw bytes straight into the walk too (mail bodies and chapters come that way).
  (void)html_to_text(bytes);
  return 0;
}
