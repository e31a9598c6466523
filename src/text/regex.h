// Regular expressions over UTF-8 text (PCRE2): patterns are compiled in UTF
// mode with Unicode properties, so case folding, `\b`, `\s` and `\w` follow
// Unicode, and inline flags such as "(?i)" and "(?x)" (extended mode with "#"
// comments) work as Perl defines them. A subject that is not well-formed
// UTF-8 is searched as it stands: an ill-formed sequence matches nothing.
//
// A compiled Regex is immutable and shared by its copies; any thread may
// search with it at any time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::text {

class Regex {
 public:
  // Fails with PCRE2's message and the byte offset where compiling stopped:
  // "<message> at offset <n>".
  static Result<Regex> compile(std::string_view pattern);

  // Whether the pattern matches anywhere in `subject`.
  bool search(std::string_view subject) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace kestro::text
