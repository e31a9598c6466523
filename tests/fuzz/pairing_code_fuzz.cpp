// Any text as a typed pairing code: a refusal is always the one text, and a
// code that reads formats back to a code that reads to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tcp_sync/pairing_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::tcp_sync;
  const auto key = parse_pairing_code(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!key) {
    if (key.error().message != kPairingCodeError) std::abort();
    return 0;
  }
  const auto again = parse_pairing_code(format_pairing_code(*key));
  if (!again || *again != *key) std::abort();
  return 0;
}
