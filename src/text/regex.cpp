/*
 * Compiles patterns with PCRE2 and searches text with them. The compiled code sits behind a shared
 * pointer that copies of a Regex hold in common, and it is freed with the last of them.
 */
#include "text/regex.h"

// Must come before the include: pcre2.h uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>

#include <fmt/format.h>

namespace kestro::text {

struct Regex::Code {
  pcre2_code* code = nullptr;
  // pcre2_code_free accepts null, so a Code that was never filled can be destroyed too.
  ~Code() { pcre2_code_free(code); }
};

Result<Regex> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error, message.data(), message.size());
    return fail(fmt::format("{} at offset {}", reinterpret_cast<const char*>(message.data()), offset));
  }
  auto owned = std::make_shared<Code>();
  owned->code = code;
  return Regex(std::move(owned));
}

bool Regex::search(std::string_view subject) const {
  // Match data is written during a search, so each call makes its own; sharing it would break
  // concurrent searches.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!data) return false;
  const int rc =
      pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(), nullptr);
  // A negative code is "no match" or a failure (a resource limit): both
  // read as no match.
  return rc >= 0;
}

}  // namespace kestro::text
