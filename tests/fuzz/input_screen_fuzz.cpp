// The normaliser and the injection screen over any bytes: the result is
// well-formed UTF-8 of at most 8192 characters, with single blanks as its only
// white space, and normalising it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "query/input_pipeline/input_screen.h"
#include "tests/fuzz/query_text_fuzz_support.h"
#include "text/unicode.h"

using kestro::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = kestro::query::normalise_input(input);
  check(kestro::utf8::is_valid(out));

  std::size_t chars = 0;
  bool previous_blank = true;  // no blank at the start
  for (std::size_t pos = 0; pos < out.size();) {
    const char32_t c = kestro::text::next_char(out, pos);
    ++chars;
    if (kestro::text::is_white_space(c)) {
      check(c == U' ' && !previous_blank);
      previous_blank = true;
    } else {
      previous_blank = false;
    }
  }
  check(chars <= kestro::query::kMaxInputChars);
  // Only a cut right after a joining blank leaves one at the end.
  if (!out.empty() && out.back() == ' ') check(chars == kestro::query::kMaxInputChars);
  if (out.empty() || out.back() != ' ') check(kestro::query::normalise_input(out) == out);

  const auto label = kestro::query::detect_prompt_injection(out);
  if (label) check(*label == kestro::query::kInjectionDetected);
  return 0;
}
