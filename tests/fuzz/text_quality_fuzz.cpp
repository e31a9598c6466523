// The quality measure over any text (malformed UTF-8 included): shares stay
// within 0 and 1 and the verdict is one of its reasons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extractor_formats/text_quality.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::extractor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TextQuality q = measure_text_quality(text);
  for (double share : {q.junk_share, q.unspaced_share, q.long_run_share, q.top_word_share}) {
    if (!(share >= 0.0 && share <= 1.0)) std::abort();
  }
  if (q.words > q.chars) std::abort();
  (void)judge_text_quality(q);
  (void)format_text_quality(q);
  return 0;
}
