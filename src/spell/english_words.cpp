#include "spell/english_words.h"

#include <hunspell/hunspell.hxx>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace kestro::spell {
namespace {

// Hunspell shares one process-wide table between its handles, made by the
// first handle and freed with the last, without a lock of its own: handles
// are made and destroyed one at a time.
std::mutex& handle_lifetime_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

struct EnglishWords::Impl {
  // Hunspell keeps per-call state in its handle: one caller at a time.
  mutable std::mutex mu;
  std::unique_ptr<Hunspell> hunspell;
  Impl(const std::string& aff, const std::string& dic) {
    std::lock_guard lock(handle_lifetime_mu());
    hunspell = std::make_unique<Hunspell>(aff.c_str(), dic.c_str());
  }
  ~Impl() {
    std::lock_guard lock(handle_lifetime_mu());
    hunspell.reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

EnglishWords::EnglishWords(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EnglishWords::~EnglishWords() = default;

std::shared_ptr<const EnglishWords> EnglishWords::load(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path aff = dir / (std::string(name) + ".aff");
  const std::filesystem::path dic = dir / (std::string(name) + ".dic");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(aff, ec) || !std::filesystem::is_regular_file(dic, ec)) return nullptr;
  try {
    auto impl = std::make_unique<Impl>(aff.string(), dic.string());
    // A dictionary that did not load knows not even the commonest word.
    if (!impl->hunspell->spell(std::string("the"))) return nullptr;
    return std::shared_ptr<const EnglishWords>(new EnglishWords(std::move(impl)));
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool EnglishWords::knows(std::string_view word) const {
  if (word.empty()) return false;
  std::lock_guard lock(impl_->mu);
  try {
    return impl_->hunspell->spell(std::string(word));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kestro::spell
