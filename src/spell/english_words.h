// The correctly spelt English words the corrector never changes: Hunspell
// with the system's American English dictionary (Debian's hunspell-en-us).
//
// Loaded once and never changed afterwards; `knows` may be called from any
// thread (one Hunspell handle, used under its own lock). A missing or
// unreadable dictionary gives nothing: the corrector then knows only the
// vault's words.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace kestro::spell {

// Where Debian puts the dictionary's two files (en_US.aff, en_US.dic).
inline constexpr std::string_view kEnglishDictionaryDir = "/usr/share/hunspell";
inline constexpr std::string_view kEnglishDictionaryName = "en_US";

class EnglishWords {
 public:
  // The dictionary `name` (.aff and .dic) of `dir`; nothing when either file
  // is missing or Hunspell refuses them. Blocking (reads the files).
  static std::shared_ptr<const EnglishWords> load(
      const std::filesystem::path& dir = std::filesystem::path(kEnglishDictionaryDir),
      std::string_view name = kEnglishDictionaryName);

  ~EnglishWords();
  EnglishWords(const EnglishWords&) = delete;
  EnglishWords& operator=(const EnglishWords&) = delete;

  // Whether `word` (ASCII letters, as typed: "Who", "who" and "WHO" alike) is
  // a correctly spelt word of the dictionary.
  bool knows(std::string_view word) const;

 private:
  struct Impl;
  explicit EnglishWords(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::spell
