// The live-data classification and the web-search policy over any bytes:
// nothing crashes, and every text cut from well-formed input (a place, a
// policy word) is well-formed, so no cut falls inside a character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/utf8.h"
#include "data_router/live_query.h"
#include "tests/fuzz/query_text_fuzz_support.h"
#include "web_search_policy/web_search_policy.h"

using kestro::fuzz::check;
namespace dr = kestro::data_router;
namespace policy = kestro::web_search_policy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = kestro::utf8::is_valid(input);

  const dr::LiveQuery query = dr::classify_live_query(input);
  if (const auto* weather = std::get_if<dr::Weather>(&query)) {
    if (valid) check(kestro::utf8::is_valid(weather->place));
    check(weather->place.size() <= input.size());
  }
  const std::string cleaned = dr::clean_place(input);
  if (valid) check(kestro::utf8::is_valid(cleaned));
  check(cleaned.size() <= input.size());
  // The text against itself as a phrase: any text with a word contains it.
  if (dr::contains_phrase(input, input)) check(!input.empty());

  for (const std::string& word : policy::split_policy_words(input)) {
    check(!word.empty() && word.front() != '\'');
    check(kestro::utf8::is_valid(word));
  }
  const std::size_t half = size / 2;
  (void)policy::needs_web_search(input.substr(0, half), input.substr(half), true, size % 2 == 0);
  return 0;
}
