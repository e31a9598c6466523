// RTF from any bytes: the state machine never crashes, never reads past its
// input, and its text is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "extractor_formats/rtf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!kestro::utf8::is_valid(kestro::extractor::rtf_to_text(bytes))) std::abort();
  (void)kestro::extractor::read_rtf(bytes);
  return 0;
}
