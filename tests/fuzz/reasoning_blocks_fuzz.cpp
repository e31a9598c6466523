// Reasoning-block removal and the personal-data scan over any answer: no
// opening tag survives, nothing grows, no white space is left at either end,
// and well-formed text stays well-formed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "query/input_pipeline/answer_screen.h"
#include "tests/fuzz/query_text_fuzz_support.h"
#include "text/unicode.h"

using kestro::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestro::fuzz::discard_logs();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = kestro::query::strip_reasoning_blocks(input);
  check(out.size() <= input.size());
  check(out.find("<think>") == std::string::npos);
  check(kestro::text::trim_white_space(out).size() == out.size());
  if (kestro::utf8::is_valid(input)) check(kestro::utf8::is_valid(out));
  kestro::query::scan_output_for_pii(out, "00000000-0000-4000-8000-000000000000");
  return 0;
}
