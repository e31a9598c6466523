// The context builder over any budget and segment list, and the token
// truncation over any text: well-formed UTF-8 in gives well-formed UTF-8 out,
// every block has its heading, and a cut text is a prefix of the original
// within its limit, marked with "…".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "query/context_builder/context_builder.h"
#include "tests/fuzz/query_text_fuzz_support.h"

using kestro::fuzz::check;

namespace {

void check_truncation(const std::string& text, std::size_t tokens) {
  const std::string out = kestro::query::truncate_to_tokens(text, tokens);
  if (text.size() <= tokens * 4) {
    check(out == text);
    return;
  }
  const std::string_view mark = "…";
  check(out.size() >= mark.size() && out.ends_with(mark));
  const std::string_view kept(out.data(), out.size() - mark.size());
  check(kept.size() <= tokens * 4);
  check(std::string_view(text).starts_with(kept));
  if (kestro::utf8::is_valid(text)) check(kestro::utf8::is_valid(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestro::fuzz::discard_logs();
  FuzzedDataProvider input(data, size);
  const std::size_t budget = input.ConsumeIntegralInRange<std::size_t>(0, 8000);
  std::vector<kestro::query::ContextSegment> segments;
  bool all_valid = true;
  while (input.remaining_bytes() > 0 && segments.size() < 16) {
    kestro::query::ContextSegment segment;
    segment.priority = input.ConsumeIntegral<std::uint8_t>();
    segment.name = input.ConsumeRandomLengthString(16);
    segment.content = input.ConsumeRandomLengthString(4096);
    all_valid = all_valid && kestro::utf8::is_valid(segment.name) && kestro::utf8::is_valid(segment.content);
    check_truncation(segment.content, segment.content.size() % 97);
    segments.push_back(std::move(segment));
  }
  const std::string context = kestro::query::build_context(budget, std::move(segments));
  check(context.empty() || context.starts_with("\n### "));
  check(context.empty() || context.ends_with("\n"));
  if (all_valid) check(kestro::utf8::is_valid(context));
  return 0;
}
