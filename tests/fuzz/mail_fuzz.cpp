// Mail messages from any bytes: the reader answers a text or a failure line
// and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "extractor_formats/mail_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = kestro::extractor::read_email(bytes);
  if (read && !kestro::utf8::is_valid(read->text)) std::abort();
  return 0;
}
